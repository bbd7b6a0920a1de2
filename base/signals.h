// Catching the termination signals (SIGINT, SIGTERM) as a context
// cancellation.
//
// While a TerminationWatch is alive, SIGINT and SIGTERM no longer end the
// process: the first one cancels the watch's context and is remembered
// (signal()); later ones cancel only the contexts asked for with
// CancelOnNextSignal, so that a caller can tell a signal in one phase of its
// work from one in the next, and are otherwise absorbed. The handler only
// counts the signal and writes its number to a close-on-exec self-pipe; a
// watcher thread (which keeps both signals unblocked, so they are delivered
// whatever the other threads block) turns that into the cancellations. After Stop, the default dispositions are back and the next
// SIGINT or SIGTERM ends the process at once.
//
// The thread that makes the watch blocks SIGINT and SIGTERM until Stop (so do
// the threads it starts meanwhile, which inherit its mask). The signals then
// go to the watcher thread, which waits in poll, instead of interrupting, say,
// a waitpid on the main thread; sanitizer runtimes that defer handlers until
// the interrupted call returns would otherwise hold the signal indefinitely.
// Children are unaffected: they start with an empty mask (base/process.h).
//
// A watch made to take the signals in the wait (Delivery::kInWait) has no
// watcher thread to begin with: the thread that made it takes them itself,
// whenever it waits in Process::Wait (which then also waits for the signal
// pipe, with SIGINT and SIGTERM unblocked only inside that wait), and at the
// latest at Stop, which handles a signal still pending before it restores
// the defaults. That saves starting and ending a thread where that thread
// waits for the child anyway. Where it is about to block elsewhere (a token
// call, say) while a signal must still act, it calls WatchOnThread first.
//
// Should the pipe or the thread be impossible to create (descriptors or
// threads exhausted), nothing is caught and the signals keep ending the
// process, which is what they did before the watch.
//
// Before the first watch, EndOnTerminationSignals makes SIGINT and SIGTERM
// end the process even where their default action would not: the first
// process of a PID namespace (a container's init) never gets a signal whose
// disposition is the default. A watch takes the signals over from it with
// one sigaction per signal, so each one is either the early handler's (the
// process ends) or the watch's (it is caught and counted), never lost
// between the two and never handled twice.
//
// Thread safety: ctx(), signal(), CancelOnNextSignal() and Stop() may be
// called from any thread; only Stop on the thread that made the watch (the
// destructor, as a rule) gives that thread its previous mask back.
// REQUIRES: at most one TerminationWatch is alive at a time.
#ifndef BASE_SIGNALS_H_
#define BASE_SIGNALS_H_

#include <signal.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"

namespace base {

// From now until a TerminationWatch takes them over, SIGINT and SIGTERM end
// the process at once: the default action is restored and the signal raised
// again, so that the parent sees the death by that signal; as the first
// process of a PID namespace, where the kernel ignores that action, the
// process exits with 128 + the signal instead. A signal that is ignored when
// this is called stays ignored. Call it on the main thread before other
// threads that take signals exist. After a watch's Stop the defaults are
// back, as without this call.
void EndOnTerminationSignals();

namespace internal {
// For Process::Wait: the read end of the signal pipe when the calling thread
// takes the signals of a watch in its waits (Delivery::kInWait), else -1.
int InWaitSignalFd();
// Handles the signals caught since the last call, on the calling thread
// (one whose InWaitSignalFd() is not -1).
void DispatchInWaitSignals();
}  // namespace internal

class TerminationWatch {
 public:
  enum class Delivery {
    kWatcherThread,  // a watcher thread takes the signals as they come
    kInWait,         // the making thread does, in Process::Wait and Stop
  };

  // Starts catching; ctx() is derived from `parent` and also ends with it.
  explicit TerminationWatch(const Context& parent, Delivery delivery = Delivery::kWatcherThread);
  // Stops catching; the context is cancelled when the watch is destroyed.
  ~TerminationWatch();
  TerminationWatch(const TerminationWatch&) = delete;
  TerminationWatch& operator=(const TerminationWatch&) = delete;

  // Cancelled by the first SIGINT or SIGTERM while catching.
  const Context& ctx() const { return cancel_.ctx(); }

  // The number of the first signal caught (SIGINT or SIGTERM), 0 while none
  // was. Set before ctx() is cancelled.
  int signal() const { return signal_.load(std::memory_order_acquire); }

  // Returns a context derived from `parent` that the next SIGINT or SIGTERM
  // caught after this call cancels; one caught before the call does not,
  // even when the watch has not handled it yet. It is not cancelled by Stop.
  CancelContext CancelOnNextSignal(const Context& parent) { return CancelOnSignalAfter(parent, SignalsCaught()); }

  // How many SIGINT and SIGTERM have been caught so far, counted the moment
  // each arrives (before the watch has handled it); it only grows. A mark
  // for CancelOnSignalAfter.
  uint64_t SignalsCaught() const;

  // Returns a context derived from `parent` that every signal caught after
  // SignalsCaught() was `mark` cancels: at once when one was caught since,
  // else with the next one. A phase that ends before its successor begins
  // hands its signals over without a gap this way: take the mark where the
  // first phase stops acting on them.
  CancelContext CancelOnSignalAfter(const Context& parent, uint64_t mark);

  // From now on a watcher thread takes the signals, as with
  // Delivery::kWatcherThread; one that came before is handled at once.
  // Idempotent; a no-op after Stop. Called on the thread that made the watch.
  void WatchOnThread();

  // Restores the default dispositions of SIGINT and SIGTERM and ends the
  // watcher thread. Idempotent. A signal that arrived before Stop still
  // cancels ctx().
  void Stop();

 private:
  friend void internal::DispatchInWaitSignals();

  // Starts the watcher thread; false if it cannot be started. Under mu_.
  bool StartThread();
  void Watch();
  // Runs on the watcher thread for signals drained from the pipe, `sig` the
  // first of them.
  void Caught(int sig);

  struct NextSignal {
    uint64_t caught_before;  // the handler's count beyond which a signal cancels
    std::function<void()> cancel;
  };

  CancelContext cancel_;
  std::atomic<int> signal_{0};
  std::mutex next_mu_;  // never held with mu_
  std::vector<NextSignal> next_;  // guarded by next_mu_
  std::thread::id owner_;   // the thread that made the watch
  sigset_t blocked_by_us_;  // what the watch blocked in owner_ (not blocked before)
  std::mutex mu_;
  bool stopped_ = false;  // guarded by mu_
  int stop_fd_ = -1;      // eventfd that tells the watcher thread to end
  std::thread thread_;
  bool in_wait_ = false;  // guarded by mu_: the making thread takes the signals
};


}  // namespace base

#endif  // BASE_SIGNALS_H_
