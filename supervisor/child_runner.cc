#include "supervisor/child_runner.h"

#include <signal.h>

#include <mutex>
#include <optional>

#include "base/strings.h"
#include "base/task.h"

namespace supervisor {
namespace {

// Forwards a cancellation to one child. Instead of a thread that waits for
// the context, it hangs on the context's end and, once SIGTERM is sent, on a
// grace-period timer; a child that is never cancelled costs no thread.
class ChildWatch {
 public:
  ChildWatch(const slogger::Logger& logger, base::Process& proc, std::chrono::nanoseconds grace)
      : logger_(logger), proc_(proc), grace_(grace) {}
  // Also when the wait ended by an exception: a Terminate in progress on
  // another thread must be over before the members go.
  ~ChildWatch() { Finish(); }
  ChildWatch(const ChildWatch&) = delete;
  ChildWatch& operator=(const ChildWatch&) = delete;

  // Starts watching `ctx`; may send SIGTERM at once when it has ended.
  void Start(const base::Context& ctx) {
    base::OnDoneHandle handle = ctx.OnDone([this] { Terminate(); });
    std::lock_guard<std::mutex> l(mu_);
    on_cancel_ = std::move(handle);
  }

  // Called once the child has been waited for: nothing is sent afterwards.
  // Returns after any signal send in progress has finished. Idempotent.
  // Returns whether the cancellation reached the child (SIGTERM was sent).
  bool Finish() {
    base::OnDoneHandle on_cancel, on_grace;
    {
      std::lock_guard<std::mutex> l(mu_);
      finished_ = true;
      on_cancel = std::move(on_cancel_);
    }
    on_cancel.Stop();  // waits for a Terminate that is running
    {
      std::lock_guard<std::mutex> l(mu_);
      on_grace = std::move(on_grace_);
    }
    on_grace.Stop();  // waits for a Kill that is running
    // No callback can run any more: Terminate is over, so is the only write.
    if (grace_timer_) grace_timer_->Cancel();
    return grace_timer_.has_value();
  }

 private:
  void Terminate() {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (finished_) return;
      logger_.Debug("Propagating SIGTERM to job process");
      (void)proc_.Signal(SIGTERM);  // fails only when the child is already gone
      grace_timer_.emplace(base::WithTimeout(base::Context(), grace_));
    }
    // Registered without the lock: an expired timer runs Kill at once.
    base::OnDoneHandle handle = grace_timer_->ctx().OnDone([this] { Kill(); });
    std::lock_guard<std::mutex> l(mu_);
    on_grace_ = std::move(handle);
  }

  void Kill() {
    std::lock_guard<std::mutex> l(mu_);
    const base::Error why = grace_timer_->ctx().Err();
    if (finished_ || !why.Is(base::ErrDeadlineExceeded())) return;
    if (!why.SameAs(base::ErrDeadlineExceeded())) {
      // The timer could not be armed: without it the grace would never end,
      // so it ends now.
      logger_.Error("Grace period cut short", {slogger::Err(why)});
    }
    logger_.Debug("Sending SIGKILL to job process");
    (void)proc_.Signal(SIGKILL);
  }

  const slogger::Logger& logger_;
  base::Process& proc_;
  const std::chrono::nanoseconds grace_;
  std::mutex mu_;
  bool finished_ = false;
  base::OnDoneHandle on_cancel_;
  base::OnDoneHandle on_grace_;
  std::optional<base::CancelContext> grace_timer_;  // set once, by Terminate
};

}  // namespace

ChildResult RunChildCmd(const base::Context& ctx, const slogger::Logger& logger, const base::Command& cmd,
                        std::chrono::nanoseconds grace) {
  // A termination asked for before the start: starting the child only to
  // send it SIGTERM would let it run its first steps all the same.
  if (ctx.Done()) return {1, base::Error::Wrap("failed to start process", ctx.Err())};
  auto started = base::Process::Start(cmd);
  if (!started.ok()) return {1, base::Error::Wrap("failed to start process", started.error())};
  base::Process& proc = **started;
  // From here the child runs, and its status is the result whatever else
  // fails (memory exhausted for a log line or for the watch): a line that
  // cannot be made is dropped, and a child that cannot be watched still runs
  // to its end and is waited for.
  (void)base::CatchPanic([&] {
    logger.Debug("Job process started",
                 {slogger::String("cmd", base::Join(cmd.args, " ")), slogger::Int("pid", proc.pid())});
  });

  ChildWatch watch(logger, proc, grace);
  if (base::Error err = base::CatchPanic([&] { watch.Start(ctx); }); !err.ok()) {
    (void)base::CatchPanic([&] { logger.Error("Error watching job process", {slogger::Err(err)}); });
  }
  base::Result<base::ExitStatus> waited = base::CatchPanic([&] { return proc.Wait(); });
  const bool terminated = watch.Finish();

  if (!proc.exit_status()) {
    return {1, base::CatchPanic([&] { return base::Error::Wrap("failed to run process", waited.error()); }), true,
            terminated};
  }
  const base::ExitStatus st = *proc.exit_status();
  (void)base::CatchPanic([&] {
    if (!waited.ok()) {
      // The child was reaped: how it ended is the status, the stream failure
      // only a log line.
      logger.Error("Error feeding job process input", {slogger::Err(waited.error())});
    }
    if (st.signaled) {
      if (st.signal == SIGKILL) {
        logger.Debug("Job process terminated by SIGKILL");
      } else if (st.signal == SIGTERM) {
        logger.Debug("Job process terminated by SIGTERM");
      } else {
        logger.Debug("Job process terminated by signal", {slogger::Int("signal", st.signal)});
      }
    } else if (st.code == 0) {
      logger.Debug("Job process finished", {slogger::Int("code", 0)});
    } else {
      logger.Debug("Job process finished with error", {slogger::Int("code", st.code)});
    }
  });
  return {st.signaled ? 128 + st.signal : st.code, base::Error(), true, terminated};
}

}  // namespace supervisor
