#include "base/event.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "base/signal_wait.h"

namespace base {

Event::~Event() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void Event::Set() {
  // Notified under the lock: a waiter that sees set_ may destroy the event
  // at once, so nothing here may touch it after the lock is released.
  std::lock_guard<std::mutex> l(mu_);
  set_ = true;
  if (wake_fd_ >= 0) {
    uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }
  cv_.notify_all();
}

bool Event::WaitTakingSignals(const Context& ctx, std::optional<SteadyClock::time_point> deadline) const {
  if (!internal::SignalIntakeOpen()) return false;
  int fd;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (set_) return true;
    if (wake_fd_ < 0) wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) return false;
    fd = wake_fd_;
    ++fd_waiters_;
  }
  const bool waited = internal::WaitTakingSignals(ctx, fd, deadline, [this] { return IsSet(); });
  std::lock_guard<std::mutex> l(mu_);
  // The last one closes it: an event waited for no more (a task abandoned
  // for good) holds no descriptor.
  if (--fd_waiters_ == 0) {
    ::close(wake_fd_);
    wake_fd_ = -1;
  }
  return waited;
}

bool Event::IsSet() const {
  std::lock_guard<std::mutex> l(mu_);
  return set_;
}

void Event::Wait() const {
  if (WaitTakingSignals(Context::Background(), std::nullopt)) return;
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [&] { return set_; });
}

bool Event::WaitFor(SteadyClock::duration timeout) const {
  if (WaitTakingSignals(Context::Background(), SteadyClock::now() + timeout)) return IsSet();
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, timeout, [&] { return set_; });
}

Event::WaitResult Event::WaitWithContext(const Context& ctx, std::optional<SteadyClock::time_point> deadline) const {
  if (WaitTakingSignals(ctx, deadline)) {
    if (IsSet()) return WaitResult::kSet;
    return ctx.Done() ? WaitResult::kContextDone : WaitResult::kTimedOut;
  }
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
