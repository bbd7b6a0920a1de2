#include "supervisor/child_runner.h"

#include <signal.h>

#include <system_error>
#include <thread>

#include "base/strings.h"

namespace supervisor {
namespace {

// The watcher task: forwards a cancellation to the child until `done` is set.
void watchChild(const base::Context& ctx, const slogger::Logger& logger, base::Process& proc,
                std::chrono::nanoseconds grace, const base::Event& done) {
  if (done.WaitWithContext(ctx) == base::Event::WaitResult::kSet) return;
  logger.Debug("Propagating SIGTERM to job process");
  (void)proc.Signal(SIGTERM);  // fails only when the child is already gone
  auto deadline = base::SteadyClock::now() + std::chrono::duration_cast<base::SteadyClock::duration>(grace);
  if (done.WaitWithContext(base::Context::Background(), deadline) == base::Event::WaitResult::kSet) return;
  logger.Debug("Sending SIGKILL to job process");
  (void)proc.Signal(SIGKILL);
}

}  // namespace

ChildResult RunChildCmd(const base::Context& ctx, const slogger::Logger& logger, const base::Command& cmd,
                        std::chrono::nanoseconds grace) {
  auto started = base::Process::Start(cmd);
  if (!started.ok()) return {base::Error::Wrap("failed to start process", started.error()), 1};
  base::Process& proc = **started;

  // Logged before the watcher exists, so that a cancellation arriving at once
  // is logged after the start, never before it.
  logger.Debug("Job process started",
               {slogger::String("cmd", base::Join(cmd.args, " ")), slogger::Int("pid", proc.pid())});

  base::Event done;
  std::thread watcher;
  try {
    watcher = std::thread([&] { watchChild(ctx, logger, proc, grace, done); });
  } catch (const std::system_error& e) {
    // Without a watcher a cancellation could not reach the child: do not
    // leave it running unsupervised.
    (void)proc.Signal(SIGKILL);
    (void)proc.Wait();
    return {base::Error::Wrap("failed to run process", base::Error::New(e.what())), 1};
  }

  base::Result<base::ExitStatus> waited = proc.Wait();
  done.Set();
  watcher.join();

  if (!waited.ok()) return {base::Error::Wrap("failed to run process", waited.error()), 1};
  const base::ExitStatus& st = *waited;
  if (st.signaled) {
    if (st.signal == SIGKILL) {
      logger.Debug("Job process terminated by SIGKILL");
    } else if (st.signal == SIGTERM) {
      logger.Debug("Job process terminated by SIGTERM");
    } else {
      logger.Debug("Job process terminated by signal", {slogger::Int("signal", st.signal)});
    }
    return {base::Error(), 128 + st.signal};
  }
  if (st.code == 0) {
    logger.Debug("Job process finished", {slogger::Int("code", 0)});
  } else {
    logger.Debug("Job process finished with error", {slogger::Int("code", st.code)});
  }
  return {base::Error(), st.code};
}

}  // namespace supervisor
