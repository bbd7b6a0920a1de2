#include "base/event.h"

#include "base/context.h"

namespace base {

void Event::Set() {
  // Notified under the lock: a waiter that sees set_ may destroy the event
  // at once, so nothing here may touch it after the lock is released.
  std::lock_guard<std::mutex> l(mu_);
  set_ = true;
  cv_.notify_all();
}

bool Event::IsSet() const {
  std::lock_guard<std::mutex> l(mu_);
  return set_;
}

void Event::Wait() const {
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [&] { return set_; });
}

bool Event::WaitFor(SteadyClock::duration timeout) const {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, timeout, [&] { return set_; });
}

Event::WaitResult Event::WaitWithContext(const Context& ctx, std::optional<SteadyClock::time_point> deadline) const {
  // Declared before the lock so that it is stopped after the lock is
  // released: Stop waits for a running callback, which needs the lock.
  OnDoneHandle wake = ctx.OnDone([this] {
    std::lock_guard<std::mutex> l(mu_);
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> l(mu_);
  auto ready = [&] { return set_ || ctx.Done(); };
  if (deadline) {
    cv_.wait_until(l, *deadline, ready);
  } else {
    cv_.wait(l, ready);
  }
  if (set_) return WaitResult::kSet;
  if (ctx.Done()) return WaitResult::kContextDone;
  return WaitResult::kTimedOut;
}

}  // namespace base
