/*
 * Decides how a helper program is started and turns its end into an output and an error. Control
 * runs from Enumerator::run, which adds the time limit, through the runner to Command, which
 * settles in turn the name, the environment, the file to execute and the credentials. Effective
 * user id and run-as identity together select one of three regimes: unprivileged, root acting as
 * an account, and root as itself, where paths and variables are vetted. Refusals travel as a
 * special error node, so the runner can log path and reason without parsing the message.
 */
#include "inspector/pkgaudit/runner.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/env.h"
#include "base/path.h"
#include "base/run_captured.h"
#include "base/strings.h"
#include "inspector/pkgaudit/exec_safety.h"

namespace inspector::pkgaudit {

BASE_DEFINE_SENTINEL(errTimeBudgetExceeded, "command exceeded its time budget")
BASE_DEFINE_SENTINEL(ErrUnsafeExecutable, "refusing to run as root an executable that another user can change")

namespace {

// Start-up variables that make R, Python or the environment tool read a file
// or search a directory; as root each is kept only when all it names passes
// the rule.
struct StartupVariable {
  std::string_view name;
  HandedPath kind;  // kDirectory: a ":"-separated list of directories
};
constexpr StartupVariable kStartupVariables[] = {
    {"PYTHONSTARTUP", HandedPath::kExecutable}, {"PYTHONPATH", HandedPath::kDirectory},
    {"PYTHONHOME", HandedPath::kDirectory},     {"PYTHONUSERBASE", HandedPath::kDirectory},
    {"R_ENVIRON", HandedPath::kExecutable},     {"R_ENVIRON_USER", HandedPath::kExecutable},
    {"R_PROFILE", HandedPath::kExecutable},     {"R_PROFILE_USER", HandedPath::kExecutable},
    {"R_LIBS", HandedPath::kDirectory},         {"R_LIBS_USER", HandedPath::kDirectory},
    {"R_LIBS_SITE", HandedPath::kDirectory},    {"VIRTUAL_ENV", HandedPath::kDirectory},
    {"CONDA_PREFIX", HandedPath::kDirectory},   {"WORKON_HOME", HandedPath::kDirectory},
    {"PYENV_ROOT", HandedPath::kDirectory},
};

bool RootsAlone(std::string_view path, HandedPath kind) {
  std::string p(path);
  return (kind == HandedPath::kDirectory ? CheckOnlyRootCanChangeDir(p) : CheckOnlyRootCanChange(p)).ok();
}

// True only for root acting as itself, the one case in which paths are checked; a run-as identity
// switches the checks off even when the supervisor is root.
bool RootMode(const std::optional<RunAs>& run_as, uid_t euid) { return euid == 0 && !run_as; }

// Root's view of the supervisor's environment: only what root alone may
// change. An empty value names nothing (for R's user files it even means
// "none") and stays.
std::vector<std::string> RootEnvironment(const std::vector<std::string>& environ) {
  std::vector<std::string> out;
  out.reserve(environ.size() + 1);
  for (const std::string& entry : environ) {
    size_t eq = entry.find('=');
    std::string_view name = std::string_view(entry).substr(0, eq);
    std::string_view value = eq == std::string::npos ? std::string_view() : std::string_view(entry).substr(eq + 1);
    // An inherited setting is dropped because one fixed entry is appended after the loop; keeping
    // both would leave two values for one name.
    if (name == "PYTHONNOUSERSITE") continue;
    if (name == "PATH") {
      std::string kept;
      for (const std::string& dir : base::Split(value, ":")) {
        // An empty PATH element means the current directory, so it goes too. If /home/u/bin fails
        // the check and the others pass, "/usr/bin::/home/u/bin:/bin" becomes "/usr/bin:/bin".
        if (dir.empty() || !RootsAlone(dir, HandedPath::kDirectory)) continue;
        if (!kept.empty()) kept += ':';
        kept += dir;
      }
      out.push_back("PATH=" + kept);
      continue;
    }
    if (name == "HOME") {
      if (!value.empty() && RootsAlone(value, HandedPath::kDirectory)) out.push_back(entry);
      continue;
    }
    const StartupVariable* startup = nullptr;
    for (const StartupVariable& v : kStartupVariables) {
      if (v.name == name) startup = &v;
    }
    if (startup != nullptr && !value.empty()) {
      bool safe = true;
      if (startup->kind == HandedPath::kDirectory) {
        // Unlike PATH, these lists are not thinned out: one failing directory removes the whole
        // variable, and no further directory is checked after it.
        for (const std::string& dir : base::Split(value, ":")) safe = safe && RootsAlone(dir, HandedPath::kDirectory);
      } else {
        safe = RootsAlone(value, HandedPath::kExecutable);
      }
      if (!safe) continue;
    }
    out.push_back(entry);
  }
  out.push_back("PYTHONNOUSERSITE=1");
  return out;
}

// The supervisor's environment with the identity's account in it.
std::vector<std::string> IdentityEnvironment(const RunAs& run_as, const std::vector<std::string>& environ) {
  // Only the fields that are set replace anything: with a home but no user name, HOME changes
  // while USER and LOGNAME pass through. The views refer to string literals, so they stay valid.
  std::vector<std::pair<std::string_view, std::string>> account;
  if (!run_as.home.empty()) account.emplace_back("HOME", run_as.home);
  if (!run_as.user.empty()) {
    account.emplace_back("USER", run_as.user);
    account.emplace_back("LOGNAME", run_as.user);
  }
  std::vector<std::string> out;
  out.reserve(environ.size() + account.size());
  for (const std::string& entry : environ) {
    std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [n, v] : account) replaced = replaced || n == name;
    if (!replaced) out.push_back(entry);
  }
  for (const auto& [n, v] : account) out.push_back(std::string(n) + "=" + v);
  return out;
}

// A refused path, with the path and the rule's reason kept for the info
// line.
class RefusalNode : public base::ErrorNode {
 public:
  // The cause is fixed to the sentinel, so callers can match ErrUnsafeExecutable() while the
  // rule's own error survives only as text.
  RefusalNode(std::string path, std::string reason)
      : path_(std::move(path)), reason_(std::move(reason)), cause_(ErrUnsafeExecutable()) {}
  std::string Message() const override { return path_ + ": " + cause_.message() + " (" + reason_ + ")"; }
  const base::Error* Cause() const override { return &cause_; }
  const std::string& path() const { return path_; }
  const std::string& reason() const { return reason_; }

 private:
  std::string path_;
  std::string reason_;
  base::Error cause_;
};

base::Error Refusal(const std::string& path, const base::Error& why) {
  return base::Error(std::make_shared<const RefusalNode>(path, why.message()));
}

}  // namespace

// A relative path must be resolved here because the child starts in "/": with /srv/app as working
// directory, bin/R becomes /srv/app/bin/R instead of naming /bin/R.
base::Result<std::string> resolveExecutablePath(const std::string& program) {
  if (program.find('/') == std::string::npos || program[0] == '/') return program;
  std::string cwd(4096, '\0');
  // ERANGE means only that the buffer is too small, so it doubles (4096, 8192 and so on) and the
  // call is repeated; other errors end the attempt.
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) {
      return base::Error::Wrap("resolving " + program + " to an absolute path", base::SysError("getcwd", "", errno));
    }
    cwd.resize(cwd.size() * 2);
  }
  // getcwd ends the path with a NUL inside the larger buffer; without this cut the padding would
  // become part of the joined path.
  cwd.resize(cwd.find('\0'));
  return base::JoinPath(cwd, program);
}

std::optional<std::vector<std::string>> ChildEnvironment(const std::optional<RunAs>& run_as, uid_t euid,
                                                         const std::vector<std::string>& environ) {
  if (euid != 0) return std::nullopt;
  if (run_as) return IdentityEnvironment(*run_as, environ);
  return RootEnvironment(environ);
}

base::Error CheckHandedPath(const std::optional<RunAs>& run_as, uid_t euid, const std::string& path, HandedPath kind) {
  if (!RootMode(run_as, euid)) return base::Error();
  base::Error why = kind == HandedPath::kDirectory ? CheckOnlyRootCanChangeDir(path) : CheckOnlyRootCanChange(path);
  return why.ok() ? why : Refusal(path, why);
}

base::Result<base::Command> Command(const std::optional<RunAs>& run_as, uid_t euid, const std::string& program,
                                    const std::vector<std::string>& args, const std::vector<std::string>& environ) {
  ASSIGN_OR_RETURN(std::string name, resolveExecutablePath(program));
  base::Command cmd;
  // The environment has to be settled before the lookup below: a bare name is searched in the
  // child's PATH, which for root acting as itself has already lost the directories that failed.
  cmd.env = ChildEnvironment(run_as, euid, environ);
  cmd.path = name;
  if (name.find('/') == std::string::npos) {
    ASSIGN_OR_RETURN(cmd.path, base::LookPath(name, base::LookupEntry(cmd.env ? *cmd.env : environ, "PATH")));
  }
  if (RootMode(run_as, euid)) {
    // The check covers the file found, not the name asked for, so a bare name is vetted after its
    // lookup.
    if (base::Error why = CheckOnlyRootCanChange(cmd.path); !why.ok()) return Refusal(cmd.path, why);
  }
  cmd.args.reserve(args.size() + 1);
  // argv[0] is the name and not the looked-up file: an "R" found as /usr/bin/R is still started
  // under the name "R".
  cmd.args.push_back(name);
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.dir = "/";
  cmd.stdin_mode = base::StdinMode::kNull;
  if (run_as && euid == 0) cmd.credentials = run_as->credentials();
  return cmd;
}

ExecCommandRunner::ExecCommandRunner(std::optional<RunAs> run_as, RunnerOptions options)
    : runAs_(std::move(run_as)), options_(std::move(options)) {
  // Filled in only when the caller gave none, so the calls in the methods below do not meet an
  // empty function.
  if (!options_.effective_uid) options_.effective_uid = [] { return ::geteuid(); };
}

void ExecCommandRunner::LogSkipped(const base::Error& refusal) const {
  const RefusalNode* r = refusal.As<RefusalNode>();
  if (!options_.info_log || r == nullptr) return;
  options_.info_log("Package audit skipped an executable that another user can change",
                    {{"path", r->path()}, {"reason", r->reason()}});
}

base::Error ExecCommandRunner::CheckHandedPath(const std::string& path, HandedPath kind) const {
  base::Error why = pkgaudit::CheckHandedPath(runAs_, options_.effective_uid(), path, kind);
  LogSkipped(why);
  return why;
}

CommandOutput ExecCommandRunner::Run(const base::Context& ctx, const std::string& program,
                                     const std::vector<std::string>& args) const {
  base::Result<base::Command> cmd = Command(runAs_, options_.effective_uid(), program, args);
  if (!cmd.ok()) {
    LogSkipped(cmd.error());
    return {"", cmd.error()};
  }
  base::CaptureLimits limits;
  limits.mode = base::CaptureMode::kCombined;
  limits.output_limit = options_.output_limit;
  limits.io_wait_after_exit = options_.output_close_wait;
  base::CapturedRun run = base::RunCaptured(ctx, std::move(cmd).value(), limits);
  // The message gains the limit while the old error stays the cause, so callers can still test for
  // ErrOutputLimitExceeded(). With the default limit it begins "killed after printing more than
  // 67108864 bytes".
  if (run.error.Is(base::ErrOutputLimitExceeded())) {
    run.error = base::Error::WithCause(
        "killed after printing more than " + std::to_string(options_.output_limit) + " bytes: " + run.error.message(),
        run.error);
  }
  return {std::move(run.out), std::move(run.error)};
}

std::shared_ptr<const CommandRunner> NewExecCommandRunnerAs(std::optional<RunAs> run_as, InfoLogFunc info_log) {
  RunnerOptions opts;
  opts.info_log = std::move(info_log);
  return std::make_shared<ExecCommandRunner>(std::move(run_as), std::move(opts));
}

base::CancelContext WithOptionalTimeout(const base::Context& ctx, int seconds) {
  if (seconds > 0) return base::WithTimeout(ctx, std::chrono::seconds(seconds));
  return base::WithCancel(ctx);
}

base::Error ctxErr(const base::Context& ctx) {
  if (!ctx.Done()) return base::Error();
  base::Error err = ctx.Err();
  // Using the sentinel as cause gives this timeout the same identity as one from Enumerator::run,
  // so callers need only one test for both.
  if (err.Is(base::ErrDeadlineExceeded())) {
    return base::Error::WithCause(errTimeBudgetExceeded().message() + " while reading package metadata",
                                  errTimeBudgetExceeded());
  }
  return err;
}

CommandOutput Enumerator::run(const base::Context& ctx, const std::string& program,
                              const std::vector<std::string>& args) const {
  base::CancelContext limited = WithOptionalTimeout(ctx, timeout_);
  CommandOutput out = runner_->Run(limited.ctx(), program, args);
  // The error test comes first because a command can succeed just as the limit expires, and the
  // deadline test because one can fail by itself earlier. For R with a limit of 120 the text is
  // "R: command exceeded its time budget after 120 seconds".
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
