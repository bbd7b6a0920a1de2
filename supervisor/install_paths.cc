#include "supervisor/install_paths.h"

#include "base/path.h"
#include "supervisor/build_config.h"

namespace supervisor {

// Never destroyed: a background task abandoned at the end of a session may
// still use them while the process exits.

const std::string& serverInstallDir() {
  static const std::string* const dir = new std::string(build::kServerInstallDir);
  return *dir;
}

const std::string& imageVolumesDir() {
  static const std::string* const dir = new std::string(build::kImageVolumesDir);
  return *dir;
}

const std::string& launcherBinDir() {
  static const std::string* const dir = new std::string(build::kLauncherBinDir);
  return *dir;
}

const std::string& sessionComponentsDir() {
  static const std::string* const dir = new std::string(imageVolumesDir() + "/session-init/opt/session-components");
  return *dir;
}

const std::string& meridaneBundleDir() {
  static const std::string* const dir = new std::string(imageVolumesDir() + "/meridane-init/opt/meridane/bin/meridane-server/bundled");
  return *dir;
}

std::string nssConfigDir() { return base::JoinPath(serverInstallDir(), "nss"); }

}  // namespace supervisor
