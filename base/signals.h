// Catching the termination signals (SIGINT, SIGTERM) as a context
// cancellation.
//
// While a TerminationWatch is alive, SIGINT and SIGTERM no longer end the
// process: the first one cancels the watch's context and is remembered
// (signal()); later ones cancel only the contexts asked for with
// CancelOnNextSignal, so that a caller can tell a signal in one phase of its
// work from one in the next, and are otherwise absorbed. After Stop, the
// default dispositions are back and the next SIGINT or SIGTERM ends the
// process at once.
//
// There is no thread of its own: the signals are taken in the waits
// (base/signal_wait.h). The handler only counts a signal and writes a byte to
// a self-pipe; every blocking wait of this library (Process::Wait, the waits
// of contexts, events and tasks, the RPC transport's socket waits) also waits
// for that pipe, and the thread that wakes turns the count into the
// cancellations, with no lock held. So a signal cancels the context wherever
// the program blocks, and the thread that waits on that context wakes.
//
// The thread that makes the watch blocks SIGINT and SIGTERM until Stop (so do
// the threads it starts meanwhile, which inherit its mask); a wait unblocks
// them only while it sleeps, so the handler never interrupts other work, and
// sanitizer runtimes that defer a handler until the interrupted call returns
// run it at once. A signal that comes between waits stays pending until the
// next wait, signal(), SignalsCaught(), CancelOnSignalAfter() or Stop takes
// it; these return once it has had all its cancellations, whichever thread
// runs them. Children are unaffected: they start with an empty mask
// (base/process.h).
//
// Stop cannot lose a signal: the handler counts it only while the watch is
// open, and once Stop has closed it a handler still running does what the
// default action would; what was counted before is handled by Stop.
//
// Should the pipe be impossible to create (descriptors exhausted), nothing
// is caught and the signals keep ending the process, which is what they did
// before the watch.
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
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/signal_wait.h"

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
  // was; a pending one is taken first. Set before ctx() is cancelled.
  int signal() const;

  // Returns a context derived from `parent` that the next SIGINT or SIGTERM
  // caught after this call cancels; one caught before the call does not,
  // even when the watch has not handled it yet. It is not cancelled by Stop.
  CancelContext CancelOnNextSignal(const Context& parent) { return CancelOnSignalAfter(parent, SignalsCaught()); }

  // How many SIGINT and SIGTERM have been caught so far, counted the moment
  // each reaches the handler (a pending one is taken first), before the
  // watch has handled it; it only grows. A mark for CancelOnSignalAfter.
  uint64_t SignalsCaught() const;

  // Returns a context derived from `parent` that every signal caught after
  // SignalsCaught() was `mark` cancels: at once when one was caught since
  // (a pending one is taken first), else with the next one. A phase that ends before its successor begins
  // hands its signals over without a gap this way: take the mark where the
  // first phase stops acting on them.
  CancelContext CancelOnSignalAfter(const Context& parent, uint64_t mark);

  // Restores the default dispositions of SIGINT and SIGTERM. Idempotent. A
  // signal that arrived before Stop (also one pending on the calling thread)
  // still cancels ctx(); one after it ends the process.
  void Stop();

 private:
  // The dispatch of the waits: handles what was counted since the last call.
  static void Dispatch(void* watch);
  void TakeCounted();
  // Handles the signals counted up to `counted` (and any counted meanwhile)
  // that no one has handled; returns once they are, also when another
  // thread handles them.
  void Handle(internal::SignalCount counted);
  // Cancels for the signals counted up to `caught`, `sig` the first of them.
  void Caught(int sig, uint64_t caught);

  struct NextSignal {
    uint64_t caught_before;  // the handler's count beyond which a signal cancels
    std::function<void()> cancel;
  };

  CancelContext cancel_;
  std::atomic<int> signal_{0};
  std::mutex handle_mu_;  // never held while cancelling
  std::condition_variable handle_cv_;
  uint64_t handled_ = 0;   // guarded by handle_mu_: the count up to which signals were taken
  bool handling_ = false;  // guarded by handle_mu_: Caught runs
  std::thread::id handling_thread_;  // guarded by handle_mu_: where
  std::mutex next_mu_;
  std::vector<NextSignal> next_;  // guarded by next_mu_
  std::thread::id owner_;   // the thread that made the watch
  sigset_t blocked_by_us_;  // what the watch blocked in owner_ (not blocked before)
  std::mutex mu_;
  bool open_ = false;     // the intake is ours (it could be opened)
  bool stopped_ = false;  // guarded by mu_
};

}  // namespace base

#endif  // BASE_SIGNALS_H_
