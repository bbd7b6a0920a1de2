// Running the outside programs of the inspection module (R, Python and pip,
// the Python environment tool), and the time limits of one command.
//
// Command is the one place that decides how a helper program of the package
// audit runs (the job audit's commands are not built here: they run with the
// supervisor's own identity, environment and working directory, under none
// of this rule). Every child starts in "/" with an
// empty standard input; the inspector captures its standard output and error
// together into one buffer (so every parser of this module copes with
// warnings mixed into the data). The child leads a process group of its own
// with a private TMPDIR (base/run_captured.h): a cancelled or expired context
// kills the group with SIGKILL, and what the child left in it is killed when
// it ends; after that, the run waits at most 5 seconds more for the output
// to close (a descendant that left the group may hold it open). The capture
// is bounded (64 MiB by default): a child that prints more is killed
// and its run fails with base::ErrOutputLimitExceeded() in the chain.
//
// Who the child is follows one rule: as root, a helper program runs with the
// identity of the session user it works for, never with root's rights unless
// that user is root.
// - A supervisor that is not root runs its children as itself, with its own
//   environment unchanged.
// - Root runs the child as the run-as identity (uid 0 included, when the
//   session user is root), with its own environment but the identity's
//   HOME, USER and LOGNAME, so that the interpreters find that user's
//   libraries and start-up files. Whatever the child then finds, runs or
//   reads, it reaches with that user's rights only.
// - Root without a run-as identity runs nothing (ErrNoIdentity()).
//
// Thread safety: runners and enumerators are immutable after construction
// and may be shared; each run is synchronous on the caller's thread.
#ifndef INSPECTOR_PKGAUDIT_RUNNER_H_
#define INSPECTOR_PKGAUDIT_RUNNER_H_

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "base/process.h"
#include "base/run_captured.h"
#include "base/user_files.h"
#include "inspector/pkgaudit/run_as.h"

namespace inspector::pkgaudit {

// "command exceeded its time budget": in the chain of every error that a
// listing command's own deadline caused.
const base::Error& errTimeBudgetExceeded();
// "refusing to run a program as root without the session user's identity".
const base::Error& ErrNoIdentity();

// The bounds of every command the real runner starts, passed to
// base::RunCaptured as they are: standard output and error together, at most
// 64 MiB of them (past it the child is killed), read for at most 5 s after
// the child has ended; no time limit of their own (the caller's context
// bounds the run).
inline constexpr base::CaptureLimits kRunnerLimits{.mode = base::CaptureMode::kCombined,
                                                   .time_limit = std::nullopt,
                                                   .output_limit = size_t{64} << 20,
                                                   .io_wait_after_exit = std::chrono::seconds(5)};

// What one run gives, in the shape of base/error.h: the combined output,
// then the error.
struct CommandOutput {
  std::string output;
  base::Error err;
};

// Runs one outside program to its end under `ctx`.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // `program` is a bare name (looked up in the supervisor's PATH) or a path.
  virtual CommandOutput Run(const base::Context& ctx, const std::string& program,
                            const std::vector<std::string>& args) const = 0;
  // The files of the session with the same rights as the children: what the
  // inspector stats, lists or reads itself of what they report goes through
  // it. By default the process's own rights (for runners that start nothing
  // real).
  virtual base::UserFiles Files() const;
};

// The knobs of the real runner beyond the identity; tests make them small.
struct RunnerOptions {
  // The bounds of each command.
  base::CaptureLimits limits = kRunnerLimits;
  // The supervisor's effective user id; a seam so that tests running as root
  // can see the behaviour of an unprivileged supervisor.
  std::function<uid_t()> effective_uid;
};

// Returns the path to start: a name without '/' unchanged (looked up later),
// a path beginning with '/' unchanged, any other path made absolute against
// the current working directory ("resolving %s to an absolute path: %w").
base::Result<std::string> resolveExecutablePath(const std::string& program);

// Returns the prepared, not yet started child for `program` and `args` under
// the rule above, for a supervisor whose effective user id is `euid` and
// whose environment is `environ`: the identity `run_as` only when `euid` is
// 0, working directory "/", the environment the rule gives. A bare name is
// looked up here, in the child's PATH, with the rights the child will
// run with. Errors: "resolving %s to an absolute
// path: %w", the lookup's, and for root without `run_as` "%s: refusing to
// run a program as root without the session user's identity"
// (ErrNoIdentity()).
base::Result<base::Command> Command(const std::optional<RunAs>& run_as, uid_t euid, const std::string& program,
                                    const std::vector<std::string>& args,
                                    const std::vector<std::string>& environ = base::Environ());

// The environment that Command gives a child (nullopt: the supervisor's own,
// unchanged).
std::optional<std::vector<std::string>> ChildEnvironment(const std::optional<RunAs>& run_as, uid_t euid,
                                                         const std::vector<std::string>& environ);

class ExecCommandRunner : public CommandRunner {
 public:
  ExecCommandRunner(std::optional<RunAs> run_as, RunnerOptions options);

  CommandOutput Run(const base::Context& ctx, const std::string& program,
                    const std::vector<std::string>& args) const override;
  // The run-as identity's rights; without one the process's own, which as
  // root reads nothing.
  base::UserFiles Files() const override;

 private:
  std::optional<RunAs> runAs_;
  RunnerOptions options_;
};

// The real runner for `run_as`, with the default limits.
std::shared_ptr<const CommandRunner> NewExecCommandRunnerAs(std::optional<RunAs> run_as);

// Returns a context that ends `seconds` after the call (or with `ctx`); for
// 0 or less one that only follows `ctx`. Destroying it releases it.
base::CancelContext WithOptionalTimeout(const base::Context& ctx, int seconds);

// Returns nothing while `ctx` is live; "command exceeded its time budget while
// reading package metadata" (errTimeBudgetExceeded() in the chain) once its
// deadline has passed; its own error when it was cancelled.
base::Error ctxErr(const base::Context& ctx);

// Binds a runner to the listing commands' time limit.
class Enumerator {
 public:
  Enumerator(std::shared_ptr<const CommandRunner> runner, int timeout)
      : runner_(std::move(runner)), timeout_(timeout) {}

  // Runs one listing command under the limit. A failure once the limit has
  // passed is "%s: %w after %d seconds" (program, errTimeBudgetExceeded(),
  // the limit); other results come back unchanged. A command that succeeds is
  // never turned into a timeout.
  CommandOutput run(const base::Context& ctx, const std::string& program, const std::vector<std::string>& args) const;

  int timeout() const { return timeout_; }
  // The runner's file rights (CommandRunner::Files).
  base::UserFiles files() const { return runner_->Files(); }

 private:
  std::shared_ptr<const CommandRunner> runner_;
  int timeout_;
};

Enumerator NewEnumeratorWith(std::shared_ptr<const CommandRunner> runner, int timeout);

}  // namespace inspector::pkgaudit

#endif  // INSPECTOR_PKGAUDIT_RUNNER_H_
