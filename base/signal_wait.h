// Where a TerminationWatch's signals are taken: in the waits.
//
// While a watch is open, the handler of SIGINT and SIGTERM only counts the
// signal (one atomic word: the count and the first signal of the watch) and
// writes a byte into a close-on-exec self-pipe. The thread that made the
// watch, and every thread it starts, blocks both signals; they are unblocked
// only while a thread sleeps in a wait of this library (a child's exit, a
// socket, a context or an event), which also wakes on the pipe. The waiting
// thread then runs the watch's dispatch, which turns what was counted into
// cancellations, with no lock held that a wait takes. So a signal only ever
// cancels a context, and whatever waits on that context wakes.
//
// The count decides, not the bytes: a watch's Close marks the word closed
// first, and a handler that finds it closed does what the default action
// would (the process ends). So each signal is either counted while the
// watch is open, and handled at the latest by Close, or ends the process.
//
// Thread safety: everything here may be called from any thread. This is
// the mechanism of base/signals.h; other code uses the waits (PollTakingSignals,
// SignalsTakenHere) and nothing else.
#ifndef BASE_SIGNAL_WAIT_H_
#define BASE_SIGNAL_WAIT_H_

#include <poll.h>
#include <signal.h>
#include <time.h>

#include <cstdint>

namespace base {
namespace internal {

// What the handler has counted: every SIGINT and SIGTERM taken since the
// process started (it only grows), and the first one taken since the
// current watch was opened (0: none).
struct SignalCount {
  uint64_t count = 0;
  int first = 0;
};

// Opens the intake for a watch: installs the counting handler and registers
// `dispatch(arg)`, which the waits call when a signal may have come; it must
// tolerate being called when none did. Returns false, changing nothing, when
// the self-pipe cannot be made.
// REQUIRES: no intake is open.
bool OpenSignalIntake(void (*dispatch)(void* arg), void* arg);

// Closes the intake: from now on a signal acts as its default action; the
// default dispositions are restored; returns once no dispatch runs on another
// thread (one running on this thread, which called Close, is left to end).
// Returns the count at the moment the intake closed.
SignalCount CloseSignalIntake();

// The count now.
SignalCount CountedSignals();

// True while an intake is open.
bool SignalIntakeOpen();

// Lets a signal that is pending for this thread (blocked here and wherever
// else it could go) reach the handler now, then runs the dispatch.
void TakePendingSignals();

// poll(2) on `fds` that, while an intake is open, also waits for the
// self-pipe with SIGINT and SIGTERM unblocked during the sleep, and runs the
// dispatch before returning when one came. Returns like poll (the pipe is not
// counted); -1 with EINTR when only a signal woke it.
// REQUIRES: n <= 7.
int PollTakingSignals(pollfd* fds, nfds_t n, const struct timespec* timeout);

// For a wait that cannot use PollTakingSignals (an event loop of its own):
// while alive, SIGINT and SIGTERM are unblocked on this thread; the loop
// also waits for fd() to be readable and then calls Take(). fd() is -1 when
// no intake was open at construction: then nothing is needed.
class SignalsTakenHere {
 public:
  SignalsTakenHere();
  ~SignalsTakenHere();
  SignalsTakenHere(const SignalsTakenHere&) = delete;
  SignalsTakenHere& operator=(const SignalsTakenHere&) = delete;

  int fd() const { return fd_; }
  // Empties the pipe and runs the dispatch.
  void Take();

 private:
  int fd_ = -1;
  sigset_t old_;
};

}  // namespace internal
}  // namespace base

#endif  // BASE_SIGNAL_WAIT_H_
