// A one-shot completion signal: set once, waited for by any number of
// threads. What a thread writes before Set is visible to every thread that
// has seen the event set (IsSet true, or a wait that returned kSet/true).
//
// A waiter may destroy the event as soon as it has seen it set; Set touches
// nothing after it has released the waiters.
//
// Like a context's, the waits take a TerminationWatch's signals while one is
// open (base/signal_wait.h).
//
// All operations are thread-safe.
#ifndef BASE_EVENT_H_
#define BASE_EVENT_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "base/context.h"

namespace base {

class Event {
 public:
  enum class WaitResult { kSet, kContextDone, kTimedOut };

  Event() = default;
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Sets the event; later calls do nothing.
  void Set();
  bool IsSet() const;
  void Wait() const;
  // True when set before `timeout` passed.
  bool WaitFor(SteadyClock::duration timeout) const;
  // Waits until the event is set, `ctx` ends or `deadline` passes, and tells
  // which came first (a set event wins ties).
  WaitResult WaitWithContext(const Context& ctx, std::optional<SteadyClock::time_point> deadline = std::nullopt) const;

 private:
  // Waits in poll, taking a termination watch's signals, while one is open;
  // false when it did not wait (none is open, no descriptor left).
  bool WaitTakingSignals(const Context& ctx, std::optional<SteadyClock::time_point> deadline) const;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;
  // Readable once set; made by the first wait that sleeps in poll (while a
  // termination watch is open, see internal::WaitTakingSignals) and closed
  // by the last one to leave.
  mutable int wake_fd_ = -1;     // guarded by mu_
  mutable int fd_waiters_ = 0;  // guarded by mu_
};

}  // namespace base

#endif  // BASE_EVENT_H_
