// The interactive-session driver: finds the session launcher for this
// platform, hands it the launch profile byte for byte, supervises it and
// returns its exit status. The package audit runs around it.
#ifndef SUPERVISOR_SESSION_LAUNCHER_H_
#define SUPERVISOR_SESSION_LAUNCHER_H_

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/sysinfo.h"
#include "slogger/logger.h"
#include "supervisor/driver.h"
#include "supervisor/launch_profile.h"

namespace supervisor {

struct LauncherSettings {
  std::string launcher_bin_dir;      // root of the per-platform launcher directories
  base::SystemPaths system;          // where the system facts that give the platform are read
  std::vector<std::string> args;     // the supervisor's arguments after the program name
  std::vector<std::string> environ;  // the supervisor's environment, NAME=VALUE
  std::chrono::nanoseconds grace;    // SIGTERM to SIGKILL
};

// The settings of this process: build-time launcher root, the system's own
// release files,
// its own environment and the build's grace period.
LauncherSettings DefaultLauncherSettings(std::vector<std::string> args);

// The launcher's environment: `environ` without its PATH entries, then
// PATH=<dir>[:<old PATH>] last.
std::vector<std::string> LauncherEnviron(const std::vector<std::string>& environ, const std::string& launcher_dir);

// Runs the session; returns the supervisor's exit status. Failures are
// logged here, so the result carries no error.
DriverResult StartVexhostLauncher(const base::Context& ctx, const slogger::Logger& logger, const LaunchProfile& profile,
                                  std::string_view raw_input, const LauncherSettings& settings);

}  // namespace supervisor

#endif  // SUPERVISOR_SESSION_LAUNCHER_H_
