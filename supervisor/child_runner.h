// Runs one supervised child to its end: starts it, forwards a cancellation
// as SIGTERM and, a grace period later, SIGKILL, and maps its end to an exit
// status in the shell's convention (128 + signal for a signal death).
//
// Thread safety: RunChildCmd may be called from any thread. Signals are sent
// from the thread that cancels the context and from the timer thread; none
// is sent once the call has returned.
#ifndef SUPERVISOR_CHILD_RUNNER_H_
#define SUPERVISOR_CHILD_RUNNER_H_

#include <chrono>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"
#include "slogger/logger.h"

namespace supervisor {

// A run's outcome in the shape of base/error.h; `status` is meaningful with
// an error too (1).
struct ChildResult {
  int status = 0;     // exit status for the supervisor
  base::Error error;  // empty whenever the child was started and waited for
  bool started = false;     // the child was started
  bool terminated = false;  // `ctx` ended while it ran: it was sent SIGTERM
};

// Starts `cmd` and waits for it. While it runs, a cancellation of `ctx` sends
// it SIGTERM, and SIGKILL once `grace` has passed after that; a child that
// ended first receives nothing, and nothing is started once `ctx` has ended.
// Results:
//   `ctx` already ended         -> "failed to start process: <ctx's error>", 1
//   start failed               -> "failed to start process: <cause>", 1
//   exited with N               -> no error, N
//   killed by signal S          -> no error, 128 + S
//   waiting failed otherwise    -> "failed to run process: <cause>", 1
// Feeding standard input ends with the child (a descendant holding the pipe
// open does not delay the result). A failure to feed it (other than the
// child closing it) never hides how the child ended: it is logged at error
// level as "Error feeding job process input" and the status is the child's.
// Logs at debug level on `logger`: "Job process started" (cmd, pid), how it
// ended, and the signals it sends.
ChildResult RunChildCmd(const base::Context& ctx, const slogger::Logger& logger, const base::Command& cmd,
                        std::chrono::nanoseconds grace);

}  // namespace supervisor

#endif  // SUPERVISOR_CHILD_RUNNER_H_
