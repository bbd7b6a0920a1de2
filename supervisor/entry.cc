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
#include "base/path.h"
#include "base/process.h"
#include "base/signals.h"
#include "rpc/rpc.h"
#include "slogger/slogger.h"
#include "supervisor/check.h"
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

// The variable that asks for JSON log lines, for collectors that parse them.
constexpr char kLogFormatVariable[] = "SUPERVISOR_LOG_FORMAT";

bool JSONLines() { return slogger::FormatNamed(base::Getenv(kLogFormatVariable)) == slogger::FormatJSON; }

// Before the logger exists, failures are lines of their own on standard
// error: "WHAT: ERROR" as plain text, or in JSON mode a log line whose
// message is WHAT and whose `error` is the error's text, so that a collector
// reads every line the program writes. Returns `status`.
int Fatal(std::string_view what, const base::Error& err, int status = 1) {
  if (JSONLines()) {
    std::string_view message = what;
    if (message.ends_with(": ")) message.remove_suffix(2);
    slogger::NewDefaultFormat(slogger::kError, slogger::FormatJSON).Error(std::string(message), {slogger::Err(err)});
    return status;
  }
  std::string line(what);
  line += err.message();
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return status;
}

bool IsHelpRequest(std::string_view arg) { return arg == "-h" || arg == "-help" || arg == "--help"; }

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

// `supervisor --check [OPTIONS] [< PROFILE]`: one line per check on standard
// output; 1 when a check failed.
int RunCheckMode(const std::vector<std::string>& args) {
  const CheckSettings defaults = DefaultCheckSettings(std::nullopt);
  auto profile = ReadCheckProfile(STDIN_FILENO, defaults.bound);
  std::vector<CheckLine> lines;
  CheckSettings settings = defaults;
  if (profile.ok()) {
    settings.profile = std::move(profile).value();
  } else {
    lines.push_back({CheckResult::kWarn, "launch profile", profile.error().message(),
                     "give the profile as a file or a closed pipe, or no input (</dev/null)"});
  }
  std::vector<CheckLine> checked = RunChecks(std::vector<std::string>(args.begin() + 2, args.end()), settings);
  lines.insert(lines.end(), checked.begin(), checked.end());
  const bool json = JSONLines();
  std::string out;
  int status = 0;
  for (const CheckLine& line : lines) {
    out += FormatCheckLine(line, json);
    if (line.result == CheckResult::kFail) status = 1;
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return status;
}

}  // namespace

base::Result<base::ReadBuffer> ReadInput(int fd, size_t limit) {
  // A regular file says how large it is: one mapping of the right size. A
  // pipe's grows with what it brings.
  size_t hint = 0;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) hint = static_cast<size_t>(st.st_size);
  return base::ReadAllToBuffer(fd, "/dev/stdin", limit, std::min(hint, limit));
}

int RunSupervisor(const std::vector<std::string>& args) {
  if (args.size() >= 2 && args[1] == "--print-platform") return PrintLine(DetectPlatform());
  // Like the platform, a query that touches nothing: no option of the table
  // (anywhere else it is an option that is not defined).
  if (args.size() >= 2 && args[1] == "--version") return PrintLine(build::VersionLine());
  // Help as the first argument answers at once: nothing is read, linked or
  // written, so an operator can ask at a terminal.
  if (args.size() >= 2 && IsHelpRequest(args[1])) {
    const std::string text = HelpText(args[0].empty() ? "supervisor" : base::BasePath(args[0]));
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return 0;
  }
  if (args.size() >= 2 && args[1] == "--check") return RunCheckMode(args);
  if (args.size() >= 2 && args[1] == "--link-components") {
    std::vector<std::string> wrapped(args.begin() + 2, args.end());
    return Fatal("Unable to run wrapped job: ", LinkComponentsAndExec(wrapped));
  }

  // Until a driver's signal watch takes over, SIGINT and SIGTERM end the
  // supervisor, also as a container's first process, which the kernel
  // shields from their default action (a session must not start after one).
  base::EndOnTerminationSignals();

  if (base::Error err = LinkComponents(); !err.ok()) return Fatal("Unable to link session components: ", err);
  if (base::Error err = RenderNssConfig(nssConfigDir(), base::ProcessEnvLookup()); !err.ok()) {
    return Fatal("Unable to write in-session NSS config: ", err);
  }

  auto raw = ReadInput(STDIN_FILENO, kMaxInputBytes);
  if (!raw.ok()) return Fatal("Unable to read input: ", raw.error());
  // The one copy of the input: the profile is decoded from it in place, and
  // the launcher is fed from it unchanged. Only a job's command is fed the
  // decoded "stdInput"; a session's is checked and not kept.
  const base::ReadBuffer input = std::move(raw).value();
  const std::string_view raw_input = input.view();

  auto parsed = ReadLaunchProfile(ProfileSource{raw_input, -1}, DefaultProfileHost(base::ProcessEnvLookup()),
                                  [](const SessionContext& c) { return c.project_id == kAdhocJobProjectID; });
  if (!parsed.ok()) return Fatal("Unable to parse input: ", parsed.error());

  // A bad option or a help request: the parser has written its message and
  // the usage summary.
  // In JSON mode the parser's message becomes one JSON line; a help request
  // further on stays the text it is.
  std::string parser_text;
  base::FlagSet::Output to_text;
  if (JSONLines()) to_text = [&parser_text](std::string_view s) { parser_text += s; };
  auto opts = ParseOptions(args, base::ErrorHandling::kExitOnError, *parsed, to_text);
  if (!opts.ok()) {
    const int status = base::FlagExitStatus(opts.error());
    if (!to_text) return status;
    if (status == 0) {
      std::fwrite(parser_text.data(), 1, parser_text.size(), stderr);
      return status;
    }
    return Fatal("Invalid command line: ", opts.error(), status);
  }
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
    static constexpr char kRetried[] = "RPC connect to a busy server needed retries";
    // The package audit's messages all begin with its name.
    logger.Info(r.caller.empty() ? kRetried : r.caller + " " + kRetried,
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
