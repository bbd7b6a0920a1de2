// Running the outside programs of the inspection module (R, Python and pip,
// the Python environment tool), and the time limits of one command.
//
// Every child starts in "/", with the supervisor's environment, an empty
// standard input, and its standard output and error captured together into
// one buffer (so every parser of this module copes with warnings mixed into
// the data). A cancelled or expired context kills the child itself with
// SIGKILL; after the child has ended, the run waits at most 5 seconds more for
// the output to close (a descendant may hold it open).
//
// Two guards the outside programs cannot defeat:
// - The capture is bounded (64 MiB by default): a child that prints more is
//   killed and its run fails with base::OutputLimitExceeded() in the chain.
// - A supervisor that is root and has no run-as identity never runs an
//   executable that a user other than root could change or replace (see
//   exec_safety.h): the run fails with errUnsafeExecutable() and one info line
//   naming the executable goes to the configuration's log function.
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
#include "base/error.h"
#include "base/process.h"
#include "inspector/config/config.h"
#include "inspector/pkgaudit/run_as.h"

namespace pkgaudit {

// "command exceeded its time budget": in the chain of every error that a
// listing command's own deadline caused.
const base::Error& errTimeBudgetExceeded();
// "refusing to run as root an executable that another user can change".
const base::Error& errUnsafeExecutable();

inline constexpr size_t kDefaultOutputLimit = size_t{64} << 20;
inline constexpr std::chrono::seconds kDefaultOutputCloseWait{5};

// What one run gives: the combined output (also what was collected before a
// failure; callers ignore it whenever `err` is set) and the error.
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
};

// The knobs of the real runner beyond the identity; tests make them small.
struct RunnerOptions {
  // Most bytes of combined output kept before the child is killed.
  size_t output_limit = kDefaultOutputLimit;
  // How long the output may stay open after the child has ended.
  std::chrono::nanoseconds output_close_wait = kDefaultOutputCloseWait;
  // Receives the info line about a refused executable; empty drops it.
  config::InfoLogFunc info_log;
  // The supervisor's effective user id; a seam so that tests running as root
  // can see the behaviour of an unprivileged supervisor.
  std::function<uid_t()> effective_uid;
};

// Returns the path to start: a name without '/' unchanged (looked up later),
// a path beginning with '/' unchanged, any other path made absolute against
// the current working directory ("resolving %s to an absolute path: %w").
base::Result<std::string> resolveExecutablePath(const std::string& program);

// Returns the prepared, not yet started child for `program` and `args`: the
// identity `run_as` only when `euid` is 0, working directory "/", combined
// capture. A bare name is looked up in the supervisor's PATH here.
base::Result<base::Command> Command(const std::optional<RunAs>& run_as, uid_t euid, const std::string& program,
                                    const std::vector<std::string>& args);

class ExecCommandRunner : public CommandRunner {
 public:
  ExecCommandRunner(std::optional<RunAs> run_as, RunnerOptions options);

  CommandOutput Run(const base::Context& ctx, const std::string& program,
                    const std::vector<std::string>& args) const override;

 private:
  std::optional<RunAs> runAs_;
  RunnerOptions options_;
};

// The real runner for `run_as`, with the default limits and the given log
// function.
std::shared_ptr<const CommandRunner> NewExecCommandRunnerAs(std::optional<RunAs> run_as,
                                                            config::InfoLogFunc info_log = {});
// The runner that the configuration asks for: its RunAs and log function.
std::shared_ptr<const CommandRunner> NewExecCommandRunnerFor(const config::Config& cfg);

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

 private:
  std::shared_ptr<const CommandRunner> runner_;
  int timeout_;
};

Enumerator NewEnumeratorWith(std::shared_ptr<const CommandRunner> runner, int timeout);

}  // namespace pkgaudit

#endif  // INSPECTOR_PKGAUDIT_RUNNER_H_
