/*
 * Builds the commands that list packages and runs them under a chosen identity, with limits on
 * time and output. Enumerator::run puts its timeout on the context and calls the runner;
 * ExecCommandRunner::Run has Command assemble the program path, environment and credentials, then
 * passes the result to RunCaptured. The effective uid steers this: as root an identity is
 * mandatory and is applied to the PATH search, the environment and the process alike, while for
 * another user it is ignored and the command runs with the caller's own rights.
 */
#include "inspector/pkgaudit/runner.h"

#include <signal.h>
#include <unistd.h>

#include <utility>

#include "base/env.h"
#include "base/file.h"
#include "base/path.h"
#include "base/run_captured.h"
#include "base/strings.h"

namespace inspector::pkgaudit {

BASE_DEFINE_SENTINEL(errTimeBudgetExceeded, "command exceeded its time budget")
BASE_DEFINE_SENTINEL(ErrNoIdentity, "refusing to run a program as root without the session user's identity")

namespace {

// The supervisor's environment with the identity's account in it.
std::vector<std::string> IdentityEnvironment(const RunAs& run_as, const std::vector<std::string>& environ) {
  // Holds just the variables the identity can supply; one with an empty value is not entered, so
  // the inherited entry survives.
  std::vector<std::pair<std::string_view, std::string>> account;
  if (!run_as.home.empty()) account.emplace_back("HOME", run_as.home);
  if (!run_as.user.empty()) {
    account.emplace_back("USER", run_as.user);
    account.emplace_back("LOGNAME", run_as.user);
  }
  std::vector<std::string> out;
  out.reserve(environ.size() + account.size());
  for (const std::string& entry : environ) {
    // An entry without '=' is compared whole. With home "/home/u", an inherited "HOME=/root" is
    // dropped here and "HOME=/home/u" is appended below, so the name does not occur twice.
    std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [n, v] : account) replaced = replaced || n == name;
    if (!replaced) out.push_back(entry);
  }
  for (const auto& [n, v] : account) out.push_back(std::string(n) + "=" + v);
  return out;
}

}  // namespace

// The child starts in "/", so a relative path has to be fixed beforehand: "bin/R" in /srv becomes
// "/srv/bin/R". A name without a slash is returned as is and left to the PATH search.
base::Result<std::string> resolveExecutablePath(const std::string& program) {
  if (program.find('/') == std::string::npos || program[0] == '/') return program;
  base::Result<std::string> cwd = base::WorkingDirectory();
  if (!cwd.ok()) return base::Error::Wrap("resolving " + program + " to an absolute path", cwd.error());
  return base::JoinPath(*cwd, program);
}

std::optional<std::vector<std::string>> ChildEnvironment(const std::optional<RunAs>& run_as, uid_t euid,
                                                         const std::vector<std::string>& environ) {
  // No value means the command gets no environment of its own; Command then takes PATH from
  // `environ`.
  if (euid != 0 || !run_as) return std::nullopt;
  return IdentityEnvironment(*run_as, environ);
}

base::Result<base::Command> Command(const std::optional<RunAs>& run_as, uid_t euid, const std::string& program,
                                    const std::vector<std::string>& args, const std::vector<std::string>& environ) {
  // Refused before any lookup, so a missing identity cannot end in a program running as root.
  if (euid == 0 && !run_as) return base::Error::WithCause(program + ": " + ErrNoIdentity().message(), ErrNoIdentity());
  ASSIGN_OR_RETURN(std::string name, resolveExecutablePath(program));
  base::Command cmd;
  cmd.env = ChildEnvironment(run_as, euid, environ);
  cmd.path = name;
  if (name.find('/') == std::string::npos) {
    // The search looks at the directories with the rights the program will
    // run with: one the user cannot enter finds nothing.
    base::UserFiles files = run_as && euid == 0 ? base::UserFiles(run_as->credentials()) : base::UserFiles::Own();
    // Starts out as an error, so a search that did not take place cannot pass for a found program.
    base::Result<std::string> found = base::ErrNoUserRights();
    base::Error refused = files.Run([&](const base::UserFiles&) {
      found = base::LookPath(name, base::LookupEntry(cmd.env ? *cmd.env : environ, "PATH"));
    });
    if (!refused.ok()) return refused;
    ASSIGN_OR_RETURN(cmd.path, std::move(found));
  }
  cmd.args.reserve(args.size() + 1);
  // The child sees the name as resolved above, not the search result: "R" found as /usr/bin/R
  // still has "R" as its first argument.
  cmd.args.push_back(name);
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.dir = "/";
  cmd.stdin_mode = base::StdinMode::kNull;
  if (run_as && euid == 0) cmd.credentials = run_as->credentials();
  return cmd;
}

base::UserFiles CommandRunner::Files() const {
  return base::UserFiles::Own();
}

base::UserFiles ExecCommandRunner::Files() const {
  if (runAs_) return base::UserFiles(runAs_->credentials());
  return base::UserFiles(std::nullopt);
}

ExecCommandRunner::ExecCommandRunner(std::optional<RunAs> run_as, RunnerOptions options)
    : runAs_(std::move(run_as)), options_(std::move(options)) {
  // Filled in once so Run can call it unconditionally; the uid itself is read anew for each run.
  if (!options_.effective_uid) options_.effective_uid = [] { return ::geteuid(); };
}

CommandOutput ExecCommandRunner::Run(const base::Context& ctx, const std::string& program,
                                     const std::vector<std::string>& args) const {
  base::Result<base::Command> cmd = Command(runAs_, options_.effective_uid(), program, args);
  if (!cmd.ok()) return {"", cmd.error()};
  base::CapturedRun run = base::RunCaptured(ctx, std::move(cmd).value(), options_.limits);
  if (run.error.Is(base::ErrOutputLimitExceeded())) {
    run.error = base::Error::WithCause(
        "killed after printing more than " + std::to_string(options_.limits.output_limit) +
            " bytes: " + run.error.message(),
        run.error);
  }
  // Captured output is returned even when the run failed, so callers must look at the error before
  // using it.
  return {std::move(run.out), std::move(run.error)};
}

std::shared_ptr<const CommandRunner> NewExecCommandRunnerAs(std::optional<RunAs> run_as) {
  return std::make_shared<ExecCommandRunner>(std::move(run_as), RunnerOptions());
}

// Zero or a negative number adds no deadline, yet the caller still gets a context it can cancel.
base::CancelContext WithOptionalTimeout(const base::Context& ctx, int seconds) {
  if (seconds > 0) return base::WithTimeout(ctx, std::chrono::seconds(seconds));
  return base::WithCancel(ctx);
}

// Turns a passed deadline into errTimeBudgetExceeded; another reason, such as a cancellation, is
// returned unchanged.
base::Error ctxErr(const base::Context& ctx) {
  if (!ctx.Done()) return base::Error();
  base::Error err = ctx.Err();
  if (err.Is(base::ErrDeadlineExceeded())) {
    return base::Error::WithCause(errTimeBudgetExceeded().message() + " while reading package metadata",
                                  errTimeBudgetExceeded());
  }
  return err;
}

CommandOutput Enumerator::run(const base::Context& ctx, const std::string& program,
                              const std::vector<std::string>& args) const {
  // This deadline covers the command alone. Work done afterwards, such as dating packages, runs
  // under the caller's own context.
  base::CancelContext limited = WithOptionalTimeout(ctx, timeout_);
  CommandOutput out = runner_->Run(limited.ctx(), program, args);
  // A command that succeeded keeps its result even if the deadline passed just afterwards. For a
  // failed one the timeout replaces the runner's error, as in "/usr/bin/R: command exceeded its
  // time budget after 120 seconds".
  if (!out.err.ok() && limited.ctx().Done() && limited.ctx().Err().Is(base::ErrDeadlineExceeded())) {
    out.err = base::Error::WithCause(
        program + ": " + errTimeBudgetExceeded().message() + " after " + std::to_string(timeout_) + " seconds",
        errTimeBudgetExceeded());
  }
  return out;
}

Enumerator NewEnumeratorWith(std::shared_ptr<const CommandRunner> runner, int timeout) {
  return Enumerator(std::move(runner), timeout);
}

}  // namespace inspector::pkgaudit
