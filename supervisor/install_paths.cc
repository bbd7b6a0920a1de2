#include "supervisor/install_paths.h"

#include "base/path.h"
#include "supervisor/build_config.h"

namespace supervisor {

const std::string& serverInstallDir() {
  static const std::string dir = build::kServerInstallDir;
  return dir;
}

const std::string& imageVolumesDir() {
  static const std::string dir = build::kImageVolumesDir;
  return dir;
}

const std::string& launcherBinDir() {
  static const std::string dir = build::kLauncherBinDir;
  return dir;
}

const std::string& sessionComponentsDir() {
  static const std::string dir = imageVolumesDir() + "/session-init/opt/session-components";
  return dir;
}

const std::string& meridaneBundleDir() {
  static const std::string dir = imageVolumesDir() + "/meridane-init/opt/meridane/bin/meridane-server/bundled";
  return dir;
}

std::string nssConfigDir() { return base::JoinPath(serverInstallDir(), "nss"); }

}  // namespace supervisor
