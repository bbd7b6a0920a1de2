// The installation paths fixed when the program is built, and the paths
// derived from them.
//
// Every accessor returns the same value for the life of the process; the
// values are computed on first use (thread-safe) and never written.
#ifndef SUPERVISOR_INSTALL_PATHS_H_
#define SUPERVISOR_INSTALL_PATHS_H_

#include <string>

namespace supervisor {

// The server's installation directory: target tree of component linking and
// parent of the NSS configuration directory.
const std::string& serverInstallDir();
// Root of the volumes from which session components are linked.
const std::string& imageVolumesDir();
// Root of the per-platform session launcher directories.
const std::string& launcherBinDir();

// imageVolumesDir() + "/session-init/opt/session-components" (concatenated as
// text, so a build-time root with a trailing slash keeps it).
const std::string& sessionComponentsDir();
// imageVolumesDir() + "/meridane-init/opt/meridane/bin/meridane-server/bundled".
const std::string& meridaneBundleDir();
// serverInstallDir() joined with "nss".
std::string nssConfigDir();

}  // namespace supervisor

#endif  // SUPERVISOR_INSTALL_PATHS_H_
