#include "inspector/pkgaudit/runner.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/env.h"
#include "base/path.h"
#include "inspector/pkgaudit/exec_safety.h"

namespace pkgaudit {

BASE_DEFINE_SENTINEL(errTimeBudgetExceeded, "command exceeded its time budget")
BASE_DEFINE_SENTINEL(errUnsafeExecutable, "refusing to run as root an executable that another user can change")

namespace {

base::Error ExitError(const base::ExitStatus& st) {
  if (st.signaled) return base::Error::New("terminated by signal " + std::to_string(st.signal));
  return base::Error::New("exit status " + std::to_string(st.code));
}

}  // namespace

base::Result<std::string> resolveExecutablePath(const std::string& program) {
  if (program.find('/') == std::string::npos || program[0] == '/') return program;
  std::string cwd(4096, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) {
      return base::Error::Wrap("resolving " + program + " to an absolute path", base::SysError("getcwd", "", errno));
    }
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(cwd.find('\0'));
  return base::JoinPath(cwd, program);
}

base::Result<base::Command> Command(const std::optional<RunAs>& run_as, uid_t euid, const std::string& program,
                                    const std::vector<std::string>& args) {
  ASSIGN_OR_RETURN(std::string name, resolveExecutablePath(program));
  base::Command cmd;
  cmd.path = name;
  if (name.find('/') == std::string::npos) {
    ASSIGN_OR_RETURN(cmd.path, base::LookPath(name, base::Getenv("PATH")));
  }
  cmd.args.reserve(args.size() + 1);
  cmd.args.push_back(name);
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.dir = "/";
  cmd.stdin_mode = base::StdinMode::kNull;
  cmd.stdout_mode = base::OutputMode::kCapture;
  cmd.stderr_mode = base::OutputMode::kToStdout;
  if (run_as && euid == 0) cmd.credentials = *run_as;
  cmd.io_wait_after_exit = kDefaultOutputCloseWait;
  cmd.capture_limit = kDefaultOutputLimit;
  return cmd;
}

ExecCommandRunner::ExecCommandRunner(std::optional<RunAs> run_as, RunnerOptions options)
    : runAs_(std::move(run_as)), options_(std::move(options)) {
  if (!options_.effective_uid) options_.effective_uid = [] { return ::geteuid(); };
}

CommandOutput ExecCommandRunner::Run(const base::Context& ctx, const std::string& program,
                                     const std::vector<std::string>& args) const {
  uid_t euid = options_.effective_uid();
  base::Result<base::Command> cmd = Command(runAs_, euid, program, args);
  if (!cmd.ok()) return {"", cmd.error()};
  cmd->io_wait_after_exit = options_.output_close_wait;
  cmd->capture_limit = options_.output_limit;

  if (euid == 0 && !runAs_) {
    if (base::Error why = CheckOnlyRootCanChange(cmd->path); !why.ok()) {
      if (options_.info_log) {
        options_.info_log("Package audit skipped an executable that another user can change",
                          {{"path", cmd->path}, {"reason", why.message()}});
      }
      return {"",
              base::Error::WithCause(cmd->path + ": " + errUnsafeExecutable().message() + " (" + why.message() + ")",
                                     errUnsafeExecutable())};
    }
  }
  if (ctx.Done()) return {"", ctx.Err()};

  base::Result<std::unique_ptr<base::Process>> started = base::Process::Start(*cmd);
  if (!started.ok()) return {"", started.error()};
  base::Process& p = **started;
  base::Result<base::ExitStatus> st = [&] {
    // Kills the child itself, not its group, the moment the context ends.
    base::OnDoneHandle kill = ctx.OnDone([&p] { (void)p.Signal(SIGKILL); });
    return p.Wait();
  }();
  CommandOutput out{p.stdout_data(), base::Error()};
  if (!st.ok()) {
    if (st.error().Is(base::OutputLimitExceeded())) {
      out.err = base::Error::WithCause("killed after printing more than " + std::to_string(options_.output_limit) +
                                           " bytes: " + st.error().message(),
                                       st.error());
    } else {
      out.err = st.error();
    }
  } else if (!st->success()) {
    out.err = ExitError(*st);
  }
  return out;
}

std::shared_ptr<const CommandRunner> NewExecCommandRunnerAs(std::optional<RunAs> run_as, config::InfoLogFunc info_log) {
  RunnerOptions opts;
  opts.info_log = std::move(info_log);
  return std::make_shared<ExecCommandRunner>(std::move(run_as), std::move(opts));
}

std::shared_ptr<const CommandRunner> NewExecCommandRunnerFor(const config::Config& cfg) {
  return NewExecCommandRunnerAs(cfg.run_as, cfg.info_log);
}

base::CancelContext WithOptionalTimeout(const base::Context& ctx, int seconds) {
  if (seconds > 0) return base::WithTimeout(ctx, std::chrono::seconds(seconds));
  return base::WithCancel(ctx);
}

base::Error ctxErr(const base::Context& ctx) {
  if (!ctx.Done()) return base::Error();
  base::Error err = ctx.Err();
  if (err.Is(base::DeadlineExceeded())) {
    return base::Error::WithCause(errTimeBudgetExceeded().message() + " while reading package metadata",
                                  errTimeBudgetExceeded());
  }
  return err;
}

CommandOutput Enumerator::run(const base::Context& ctx, const std::string& program,
                              const std::vector<std::string>& args) const {
  base::CancelContext limited = WithOptionalTimeout(ctx, timeout_);
  CommandOutput out = runner_->Run(limited.ctx(), program, args);
  if (!out.err.ok() && limited.ctx().Done() && limited.ctx().Err().Is(base::DeadlineExceeded())) {
    out.err = base::Error::WithCause(
        program + ": " + errTimeBudgetExceeded().message() + " after " + std::to_string(timeout_) + " seconds",
        errTimeBudgetExceeded());
  }
  return out;
}

Enumerator NewEnumeratorWith(std::shared_ptr<const CommandRunner> runner, int timeout) {
  return Enumerator(std::move(runner), timeout);
}

}  // namespace pkgaudit
