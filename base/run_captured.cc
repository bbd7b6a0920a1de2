#include "base/run_captured.h"

#include <signal.h>

#include <atomic>
#include <memory>
#include <utility>
#include <vector>

#include "base/env.h"
#include "base/helper_processes.h"

namespace base {

BASE_DEFINE_SENTINEL(ErrExitUnsuccessful, "process ended unsuccessfully")

namespace {

std::string FormatLimit(std::chrono::nanoseconds d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

// `env` with TMPDIR set to `dir`, in place of every TMPDIR it had.
std::vector<std::string> WithTmpdir(const std::vector<std::string>& env, const std::string& dir) {
  std::vector<std::string> out;
  out.reserve(env.size() + 1);
  for (const std::string& entry : env) {
    if (entry.rfind("TMPDIR=", 0) != 0) out.push_back(entry);
  }
  out.push_back("TMPDIR=" + dir);
  return out;
}

}  // namespace

Error ExitStatusError(const ExitStatus& status) {
  if (status.signaled) return Error::WithCause("signal: " + std::to_string(status.signal), ErrExitUnsuccessful());
  return Error::WithCause("exit status " + std::to_string(status.code), ErrExitUnsuccessful());
}

CapturedRun RunCaptured(const Context& ctx, Command command, const CaptureLimits& limits) {
  CapturedRun run;
  if (ctx.Done()) {
    run.error = Error::Wrap("not started", ctx.Err());
    return run;
  }
  if (command.stdin_mode != StdinMode::kBuffer) command.stdin_mode = StdinMode::kNull;
  command.stdout_mode = OutputMode::kCapture;
  command.stderr_mode = limits.mode == CaptureMode::kCombined ? OutputMode::kToStdout : OutputMode::kCapture;
  command.capture_limit = limits.output_limit;
  command.io_wait_after_exit = limits.io_wait_after_exit;
  command.own_process_group = true;

  // Made inside the helper's own temporary directory, so that it stays
  // where the helper would have written; removed once the group has ended
  // (Wait kills what is left of it before it reaps the leader).
  std::vector<std::string> env = command.env ? *command.env : Environ();
  PrivateTempDir tmp(LookupEntry(env, "TMPDIR"), command.credentials);
  if (!tmp.path().empty()) command.env = WithTmpdir(env, tmp.path());

  Result<std::unique_ptr<Process>> started = Process::Start(command);
  if (!started.ok()) {
    run.error = started.error();
    return run;
  }
  Process& p = **started;

  // One deadline for both ends: the caller's context and the time limit.
  // Stopping the callback waits for it when it is running, so `p` outlives
  // it; Signal never reaches a process id that was reaped already.
  std::optional<CancelContext> limited;
  if (limits.time_limit) limited.emplace(WithTimeout(ctx, *limits.time_limit));
  const Context& watched = limited ? limited->ctx() : ctx;
  std::atomic<bool> killed{false};
  OnDoneHandle on_done = watched.OnDone([&] {
    if (p.Signal(SIGKILL).ok()) killed.store(true);
  });
  Result<ExitStatus> waited = p.Wait();
  on_done.Stop();

  run.status = p.exit_status();
  run.out = p.stdout_data();
  run.err_out = p.stderr_data();
  // Only a child that died of our kill was stopped; one that had ended
  // already (its pipes maybe still open) reports what it did.
  bool over_cap = !waited.ok() && waited.error().Is(ErrOutputLimitExceeded());
  bool died_of_kill = killed.load() && run.status && run.status->signaled && run.status->signal == SIGKILL;
  if (died_of_kill && !over_cap) {
    if (ctx.Done()) {
      run.error = Error::Wrap("stopped", ctx.Err());
    } else {
      run.error = Error::WithCause("killed at its time limit of " + FormatLimit(*limits.time_limit), ErrDeadlineExceeded());
    }
    return run;
  }
  if (!waited.ok()) {
    run.error = waited.error();
    return run;
  }
  if (!waited->success()) run.error = ExitStatusError(*waited);
  return run;
}

}  // namespace base
