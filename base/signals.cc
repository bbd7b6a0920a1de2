#include "base/signals.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "base/helper_processes.h"
#include "base/signal_wait.h"
#include "base/thread.h"

namespace base {
namespace {

constexpr int kCaught[] = {SIGINT, SIGTERM};

// Whether the early handler runs in the first process of a PID namespace;
// set before the handler is installed.
std::atomic<bool> early_end_as_init{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the handler may only use lock-free atomics");

// The handler before the first watch: ends the process. Async-signal-safe
// calls only.
void EndOnSignal(int sig) {
  // Nothing started for the supervisor outlives it: a getent of the profile
  // lookup, say (only signals and atomics, safe here).
  KillHelperGroups();
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  if (!early_end_as_init.load(std::memory_order_relaxed)) {
    // Unblocked, the raised signal is delivered before raise returns, and
    // its default action ends the process.
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(sig);
  }
  // The kernel ignores the default action for a namespace's first process.
  ::_exit(128 + sig);
}

sigset_t CaughtSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kCaught) sigaddset(&set, sig);
  return set;
}

}  // namespace

void EndOnTerminationSignals() {
  early_end_as_init.store(::getpid() == 1, std::memory_order_relaxed);
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = EndOnSignal;
  sa.sa_mask = CaughtSet();
  for (int sig : kCaught) {
    struct sigaction old;
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &sa, nullptr);
  }
}

TerminationWatch::TerminationWatch(const Context& parent) : cancel_(WithCancel(parent)) {
  sigemptyset(&blocked_by_us_);
  // Signals counted before the watch are not its own.
  handled_ = internal::CountedSignals().count;
  if (!internal::OpenSignalIntake(&TerminationWatch::Dispatch, this)) return;
  open_ = true;
  owner_ = std::this_thread::get_id();
  sigset_t caught = CaughtSet(), old;
  pthread_sigmask(SIG_BLOCK, &caught, &old);
  for (int sig : kCaught) {
    if (!sigismember(&old, sig)) sigaddset(&blocked_by_us_, sig);
  }
}

TerminationWatch::~TerminationWatch() { Stop(); }

uint64_t TerminationWatch::SignalsCaught() const {
  internal::TakePendingSignals();
  return internal::CountedSignals().count;
}

int TerminationWatch::signal() const {
  internal::TakePendingSignals();
  return signal_.load(std::memory_order_acquire);
}

CancelContext TerminationWatch::CancelOnSignalAfter(const Context& parent, uint64_t mark) {
  internal::TakePendingSignals();
  CancelContext next = WithCancel(parent);
  {
    // Checked and registered under the lock that Caught takes after the
    // count was read: a signal counted after the check finds the
    // registration.
    std::lock_guard<std::mutex> l(next_mu_);
    if (internal::CountedSignals().count <= mark) {
      next_.push_back({mark, next.Canceler()});
      return next;
    }
  }
  next.Cancel();
  return next;
}

void TerminationWatch::Dispatch(void* watch) { static_cast<TerminationWatch*>(watch)->TakeCounted(); }

void TerminationWatch::TakeCounted() { Handle(internal::CountedSignals()); }

void TerminationWatch::Handle(internal::SignalCount counted) {
  std::unique_lock<std::mutex> l(handle_mu_);
  // A wait inside a cancellation this thread runs: the loop below takes what
  // came meanwhile once that cancellation is over.
  if (handling_ && handling_thread_ == std::this_thread::get_id()) return;
  // The cancellations another thread runs end first: whoever returns from
  // here has every signal counted before it came handled, cancellations
  // included. Never held while they run.
  handle_cv_.wait(l, [this] { return !handling_; });
  while (handled_ < counted.count) {
    handled_ = counted.count;
    handling_ = true;
    handling_thread_ = std::this_thread::get_id();
    l.unlock();
    Caught(counted.first, counted.count);
    counted = internal::CountedSignals();
    l.lock();
    handling_ = false;
  }
  l.unlock();
  handle_cv_.notify_all();
}

void TerminationWatch::Caught(int sig, uint64_t caught) {
  int none = 0;
  signal_.compare_exchange_strong(none, sig, std::memory_order_acq_rel);
  // A callback of the context that throws (no memory left for a child's
  // grace timer) has had its turn; it must not unwind the wait that took
  // the signal out of that wait.
  (void)CatchPanic([this] { cancel_.Cancel(); });
  std::vector<std::function<void()>> due;
  {
    std::lock_guard<std::mutex> l(next_mu_);
    for (auto it = next_.begin(); it != next_.end();) {
      if (it->caught_before < caught) {
        due.push_back(std::move(it->cancel));
        it = next_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& cancel : due) (void)CatchPanic(cancel);
}

void TerminationWatch::Stop() {
  std::lock_guard<std::mutex> l(mu_);
  if (stopped_) return;
  stopped_ = true;
  if (!open_) return;
  // A signal pending while every thread blocks it reaches the handler here,
  // while the handler is still ours.
  internal::TakePendingSignals();
  Handle(internal::CloseSignalIntake());
  // A signal that came after the close is pending here and, with the
  // default disposition back, ends the process once unblocked.
  if (std::this_thread::get_id() == owner_) pthread_sigmask(SIG_UNBLOCK, &blocked_by_us_, nullptr);
}

}  // namespace base
