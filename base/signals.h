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
// Should the pipe or the thread be impossible to create (descriptors or
// threads exhausted), nothing is caught and the signals keep ending the
// process, which is what they did before the watch.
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

class TerminationWatch {
 public:
  // Starts catching; ctx() is derived from `parent` and also ends with it.
  explicit TerminationWatch(const Context& parent);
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
  CancelContext CancelOnNextSignal(const Context& parent);

  // Restores the default dispositions of SIGINT and SIGTERM and ends the
  // watcher thread. Idempotent. A signal that arrived before Stop still
  // cancels ctx().
  void Stop();

 private:
  void Watch();
  // Runs on the watcher thread for signals drained from the pipe, `sig` the
  // first of them.
  void Caught(int sig);

  struct NextSignal {
    uint64_t caught_before;  // the handler's count when it was asked for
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
};

}  // namespace base

#endif  // BASE_SIGNALS_H_
