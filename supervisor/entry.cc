#include "supervisor/entry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include "base/context.h"
#include "base/env.h"
#include "base/file.h"
#include "base/helper_processes.h"
#include "base/process.h"
#include "rpc/rpc.h"
#include "slogger/slogger.h"
#include "supervisor/install_paths.h"
#include "supervisor/job/adhoc_job.h"
#include "supervisor/launch_profile.h"
#include "supervisor/options.h"
#include "supervisor/session/components.h"
#include "supervisor/session/launcher.h"
#include "supervisor/session/nss_config.h"
#include "supervisor/session/platform.h"
#include "supervisor/version.h"

namespace supervisor {
namespace {

// Before the logger exists, failures are plain lines on standard error.
int Fatal(const char* what, const base::Error& err) {
  std::string line = what;
  line += err.message();
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return 1;
}

// Prints one line on standard output; returns the status of a print mode.
int PrintLine(std::string line) {
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return 0;
}

// Ends the process with `status` without running exit handlers or static
// destructors. A task the driver abandoned may still run when main returns,
// and exit() would then destroy static objects (here and in the libraries
// below) that it may be using; only standard I/O is flushed first.
[[noreturn]] void LeaveWithoutStaticDestructors(int status) {
  std::fflush(nullptr);
  ::_exit(status);
}

// The variable that asks for JSON log lines, for collectors that parse them.
constexpr char kLogFormatVariable[] = "SUPERVISOR_LOG_FORMAT";

}  // namespace

base::Result<std::string> ReadInput(int fd, size_t limit) {
  // A regular file says how large it is: one allocation of the right size.
  // A pipe's first read is small (base::ReadAll): most profiles fit in it.
  size_t hint = 0;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) hint = static_cast<size_t>(st.st_size);
  return base::ReadAll(fd, "/dev/stdin", limit, std::min(hint, limit));
}

int RunSupervisor(const std::vector<std::string>& args) {
  if (args.size() >= 2 && args[1] == "--print-platform") return PrintLine(DetectPlatform());
  // Like the platform, a query that touches nothing: no option of the table
  // (anywhere else it is an option that is not defined).
  if (args.size() >= 2 && args[1] == "--version") return PrintLine(build::VersionLine());
  if (args.size() >= 2 && args[1] == "--link-components") {
    std::vector<std::string> wrapped(args.begin() + 2, args.end());
    return Fatal("Unable to run wrapped job: ", LinkComponentsAndExec(wrapped));
  }

  if (base::Error err = LinkComponents(); !err.ok()) return Fatal("Unable to link session components: ", err);
  if (base::Error err = RenderNssConfig(nssConfigDir(), base::ProcessEnvLookup()); !err.ok()) {
    return Fatal("Unable to write in-session NSS config: ", err);
  }

  auto raw = ReadInput(STDIN_FILENO, kMaxInputBytes);
  if (!raw.ok()) return Fatal("Unable to read input: ", raw.error());
  // The one copy of the input: the profile is decoded from it in place, and
  // the launcher is fed from it unchanged.
  const std::string raw_input = std::move(raw).value();

  auto parsed = ReadLaunchProfile(ProfileSource{raw_input, -1}, DefaultProfileHost(base::ProcessEnvLookup()));
  if (!parsed.ok()) return Fatal("Unable to parse input: ", parsed.error());

  // A bad option or a help request: the parser has written its message and
  // the usage summary.
  auto opts = ParseOptions(args, base::ErrorHandling::kExitOnError, *parsed);
  if (!opts.ok()) return base::FlagExitStatus(opts.error());
  const Options options = std::move(opts).value();

  // The container user completes the profile; from here on it is only read.
  parsed->ApplyContainerUserHomeDir(options.container_user_home_dir);
  parsed->ApplyContainerUser(options.container_user_uid, options.container_user_gid, options.container_user_groups);
  const LaunchProfile profile = std::move(parsed).value();

  slogger::Logger logger =
      slogger::NewDefaultFormat(options.log_level, slogger::FormatNamed(base::Getenv(kLogFormatVariable)));
  slogger::SetDefault(logger);
  // The RPC client is below the logger: the connects it had to repeat for a
  // busy server are logged here, on the calling thread.
  rpc::SetConnectRetryReporter([logger](const rpc::ConnectRetries& r) {
    logger.Info("RPC connect to a busy server needed retries",
                {slogger::String("path", r.socket_path), slogger::Int("attempts", r.attempts),
                 slogger::Int("waited_ms", std::chrono::duration_cast<std::chrono::milliseconds>(r.waited).count()),
                 slogger::Bool("connected", r.connected)});
  });
  logger.Debug("Session: ", {slogger::String("projectId", profile.context.project_id)});

  DriverResult result;
  if (profile.context.project_id == kAdhocJobProjectID) {
    result = StartAdhocJob(logger, options, profile);
    if (!result.error.ok()) logger.Error("Error running adhoc job", {slogger::Err(result.error)});
  } else {
    std::vector<std::string> launcher_args(args.begin() + (args.empty() ? 0 : 1), args.end());
    result = StartVexhostLauncher(base::Context::Background(), logger, profile, raw_input,
                                  DefaultLauncherSettings(std::move(launcher_args)));
  }
  // Nothing started for the supervisor outlives it, whichever task left it.
  base::EndHelperProcesses();
  if (result.task_abandoned) LeaveWithoutStaticDestructors(result.status & 0xFF);
  return result.status & 0xFF;
}

}  // namespace supervisor
