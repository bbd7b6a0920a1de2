#include "supervisor/session/launcher.h"

#include "base/helper_processes.h"
#include "base/process.h"
#include "base/signals.h"
#include "base/task.h"
#include "supervisor/build_settings.h"
#include "supervisor/install_paths.h"
#include "supervisor/child_runner.h"
#include "supervisor/packagescan/scan_phases.h"
#include "supervisor/session/platform.h"

namespace supervisor {

LauncherSettings DefaultLauncherSettings(std::vector<std::string> args) {
  return LauncherSettings{launcherBinDir(), base::SystemPaths{}, std::move(args), base::Environ(),
                          build::GracePeriod()};
}

std::vector<std::string> LauncherEnviron(const std::vector<std::string>& environ, const std::string& launcher_dir) {
  std::vector<std::string> env;
  std::string old_path;
  bool seen_path = false;
  for (const std::string& entry : environ) {
    if (entry.rfind("PATH=", 0) == 0) {
      if (!seen_path) old_path = entry.substr(5);  // getenv sees the first one
      seen_path = true;
      continue;
    }
    env.push_back(entry);
  }
  env.push_back("PATH=" + PrependToPath(launcher_dir, old_path));
  return env;
}

DriverResult StartVexhostLauncher(const base::Context& ctx, const slogger::Logger& logger, const LaunchProfile& profile,
                                  std::string_view raw_input, const LauncherSettings& settings) {
  base::OSFacts os = base::ReadOSFacts(settings.system);
  logger.Debug("System info:", {slogger::String("os", os.name), slogger::String("vendor", os.vendor),
                                slogger::String("version", os.version_id), slogger::String("release", os.release)});
  std::string platform = PlatformOf(os);
  logger.Debug("Platform detected", {slogger::String("platform", platform)});

  std::string self;
  if (auto own = selfPath(); own.ok()) {
    self = *own;
  } else {
    logger.Error("Unable to resolve own executable path", {slogger::Err(own.error())});
  }

  auto launcher = ResolveVexhostLauncher(settings.launcher_bin_dir, platform, self);
  if (!launcher.ok()) {
    logger.Error("vexhost-launcher not found", {slogger::Err(launcher.error())});
    return {.status = 1, .task_abandoned = false, .error = base::Error()};
  }

  int status;
  bool abandoned;
  {
    // From here until the end phase is over, SIGINT and SIGTERM stop the
    // launcher instead of the supervisor; the package audit's end phase
    // after that ignores them anyway.
    base::TerminationWatch signals(ctx);
    base::Context scan_ctx = base::WithoutCancel(signals.ctx());
    auto scan = beginSessionPackageScan(scan_ctx, logger, profile);

    base::Command cmd;
    // A launcher found in the current directory must not be looked up in PATH.
    cmd.path = launcher->path.find('/') == std::string::npos ? "./" + launcher->path : launcher->path;
    cmd.args.push_back(launcher->path);
    cmd.args.insert(cmd.args.end(), settings.args.begin(), settings.args.end());
    cmd.env = LauncherEnviron(settings.environ, launcher->dir);
    cmd.stdin_mode = base::StdinMode::kBuffer;
    cmd.stdin_view = raw_input;  // the entry point keeps the bytes until exit

    logger.Debug("Running vexhost-launcher", {slogger::String("path", launcher->path)});
    ChildResult result = RunChildCmd(signals.ctx(), logger, cmd, settings.grace);
    if (!result.error.ok()) {
      (void)base::CatchPanic([&] { logger.Error("Error running job process", {slogger::Err(result.error)}); });
    }
    status = result.status;

    abandoned = endSessionPackageScan(scan_ctx, logger, std::move(scan));
    // The helpers of a scan task abandoned in either phase end here, while
    // the signals are still caught.
    base::EndHelperProcesses();
  }
  return {.status = status, .task_abandoned = abandoned, .error = base::Error()};
}

}  // namespace supervisor
