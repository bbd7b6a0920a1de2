// A one-shot completion signal: set once, waited for by any number of
// threads. What a thread writes before Set is visible to every thread that
// has seen the event set (IsSet true, or a wait that returned kSet/true).
//
// A waiter may destroy the event as soon as it has seen it set; Set touches
// nothing after it has released the waiters.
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
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;
};

}  // namespace base

#endif  // BASE_EVENT_H_
