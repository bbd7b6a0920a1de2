#include "base/context.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

#include "base/signal_wait.h"
#include "base/thread.h"

namespace base {

BASE_DEFINE_SENTINEL(ErrCanceled, "context canceled")

BASE_DEFINE_SENTINEL(ErrDeadlineExceeded, "context deadline exceeded")

namespace {

// The end of a context whose deadline could not be armed: it matches
// ErrDeadlineExceeded(), since no one can tell when the deadline passes, and
// keeps why the timer is missing as its cause.
class NoTimerNode : public ErrorNode {
 public:
  explicit NoTimerNode(Error cause) : cause_(std::move(cause)) {}
  std::string Message() const override { return ErrDeadlineExceeded().message() + ": " + cause_.message(); }
  const Error* Cause() const override { return &cause_; }
  bool MatchesTarget(const Error& target) const override { return target.SameAs(ErrDeadlineExceeded()); }

 private:
  Error cause_;
};

// One thread runs every deadline. It is started on first use and lives until
// the process ends; when it cannot be started, the deadline being set gets
// the error and the next one tries again.
class TimerService {
 public:
  static TimerService& Get() {
    static TimerService* service = new TimerService();
    return *service;
  }

  Result<uint64_t> Add(SteadyClock::time_point when, std::function<void()> fn) {
    std::lock_guard<std::mutex> l(mu_);
    if (!started_) {
      ASSIGN_OR_RETURN(std::thread thread, StartThread([this] { Loop(); }), "start timer thread");
      thread.detach();
      started_ = true;
    }
    uint64_t id = next_id_++;
    timers_.emplace(Key{when, id}, std::move(fn));
    cv_.notify_one();
    return id;
  }

  void Remove(SteadyClock::time_point when, uint64_t id) {
    std::lock_guard<std::mutex> l(mu_);
    timers_.erase(Key{when, id});
  }

 private:
  struct Key {
    SteadyClock::time_point when;
    uint64_t id;
    bool operator<(const Key& o) const { return when != o.when ? when < o.when : id < o.id; }
  };

  void Loop() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      if (timers_.empty()) {
        cv_.wait(l);
        continue;
      }
      auto it = timers_.begin();
      // A copy: the entry may be removed while this thread waits, and the
      // wait reads its time point again when it wakes.
      const SteadyClock::time_point when = it->first.when;
      if (SteadyClock::now() < when) {
        cv_.wait_until(l, when);
        continue;
      }
      std::function<void()> fn = std::move(it->second);
      timers_.erase(it);
      l.unlock();
      try {
        fn();
      } catch (...) {
        // No one to hand it to, and this thread must go on serving every
        // other deadline.
      }
      fn = nullptr;  // what it captured goes without the lock
      l.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::function<void()>> timers_;
  uint64_t next_id_ = 1;
  bool started_ = false;
};

}  // namespace

namespace internal {

struct CancelState {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> done{false};
  Error err;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  uint64_t running_id = 0;
  std::thread::id running_thread;
  std::optional<SteadyClock::time_point> deadline;
  OnDoneHandle parent_registration;
  uint64_t timer_id = 0;

  void Cancel(const Error& why) {
    {
      std::lock_guard<std::mutex> l(mu);
      if (done.load()) return;
      err = why;
      done.store(true);
    }
    cv.notify_all();
    // A callback that throws must not keep the others from running, nor
    // leave running_id set (a Stop on another thread would wait for it for
    // good): the first exception goes to the canceller once all is done.
    std::exception_ptr thrown;
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard<std::mutex> l(mu);
        if (callbacks.empty()) {
          running_id = 0;
          break;
        }
        auto it = callbacks.begin();
        running_id = it->first;
        running_thread = std::this_thread::get_id();
        fn = std::move(it->second);
        callbacks.erase(it);
      }
      cv.notify_all();
      try {
        fn();
      } catch (...) {
        if (!thrown) thrown = std::current_exception();
      }
    }
    cv.notify_all();
    OnDoneHandle registration;
    uint64_t timer = 0;
    {
      std::lock_guard<std::mutex> l(mu);
      registration = std::move(parent_registration);
      timer = timer_id;
      timer_id = 0;
    }
    registration.Stop();
    if (timer != 0 && deadline) TimerService::Get().Remove(*deadline, timer);
    if (thrown) std::rethrow_exception(thrown);
  }

  // Returns the registration id, or 0 when `fn` ran at once.
  uint64_t Register(std::function<void()>& fn) {
    {
      std::lock_guard<std::mutex> l(mu);
      if (!done.load()) {
        uint64_t id = next_id++;
        callbacks.emplace(id, std::move(fn));
        return id;
      }
    }
    fn();
    return 0;
  }
};

struct ContextNode {
  std::shared_ptr<const ContextNode> parent;
  std::shared_ptr<CancelState> state;  // null: this context never ends
  const void* key = nullptr;
  std::shared_ptr<const void> value;
};

}  // namespace internal

OnDoneHandle& OnDoneHandle::operator=(OnDoneHandle&& other) noexcept {
  if (this != &other) {
    Stop();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

bool OnDoneHandle::Stop() {
  if (id_ == 0) return false;
  uint64_t id = id_;
  id_ = 0;
  auto state = state_.lock();
  state_.reset();
  if (!state) return false;
  std::unique_lock<std::mutex> l(state->mu);
  if (state->callbacks.erase(id) > 0) return true;
  if (state->running_id == id && state->running_thread != std::this_thread::get_id()) {
    state->cv.wait(l, [&] { return state->running_id != id; });
  }
  return false;
}

internal::CancelState* Context::state() const { return node_ ? node_->state.get() : nullptr; }

bool Context::Done() const {
  auto* s = state();
  return s != nullptr && s->done.load();
}

Error Context::Err() const {
  auto* s = state();
  if (s == nullptr) return Error();
  std::lock_guard<std::mutex> l(s->mu);
  return s->err;
}

std::optional<SteadyClock::time_point> Context::Deadline() const {
  auto* s = state();
  if (s == nullptr) return std::nullopt;
  return s->deadline;
}

namespace internal {

bool WaitTakingSignals(const Context& ctx, int fd, std::optional<SteadyClock::time_point> deadline,
                       const std::function<bool()>& ready) {
  if (!SignalIntakeOpen()) return false;
  const int end_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (end_fd < 0) return false;
  OnDoneHandle on_end = ctx.OnDone([end_fd] {
    uint64_t one = 1;
    (void)!::write(end_fd, &one, sizeof one);
  });
  while (!ready() && !ctx.Done()) {
    struct timespec ts, *tsp = nullptr;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - SteadyClock::now()).count();
      if (left <= 0) break;
      ts = {static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
      tsp = &ts;
    }
    pollfd fds[2] = {{end_fd, POLLIN, 0}, {fd, POLLIN, 0}};
    (void)PollTakingSignals(fds, fd >= 0 ? 2 : 1, tsp);
  }
  on_end.Stop();  // waits for a callback that is writing
  ::close(end_fd);
  return true;
}

}  // namespace internal

void Context::Wait() const {
  if (internal::WaitTakingSignals(*this, -1, std::nullopt, [] { return false; })) return;
  auto* s = state();
  if (s == nullptr) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock<std::mutex> l(s->mu);
  s->cv.wait(l, [&] { return s->done.load(); });
}

bool Context::WaitFor(SteadyClock::duration timeout) const { return WaitUntil(SteadyClock::now() + timeout); }

bool Context::WaitUntil(SteadyClock::time_point when) const {
  if (internal::WaitTakingSignals(*this, -1, when, [] { return false; })) return Done();
  auto* s = state();
  if (s == nullptr) {
    std::this_thread::sleep_until(when);
    return false;
  }
  std::unique_lock<std::mutex> l(s->mu);
  return s->cv.wait_until(l, when, [&] { return s->done.load(); });
}

OnDoneHandle Context::OnDone(std::function<void()> fn) const {
  if (!node_ || !node_->state) return OnDoneHandle();
  uint64_t id = node_->state->Register(fn);
  if (id == 0) return OnDoneHandle();
  return OnDoneHandle(node_->state, id);
}

const void* Context::FindValue(const void* key) const {
  for (const internal::ContextNode* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key == key) return n->value.get();
  }
  return nullptr;
}

Context Context::WithValueImpl(const Context& parent, const void* key, std::shared_ptr<const void> value) {
  auto node = std::make_shared<internal::ContextNode>();
  node->parent = parent.node_;
  node->state = parent.node_ ? parent.node_->state : nullptr;
  node->key = key;
  node->value = std::move(value);
  return Context(std::move(node));
}

Context WithoutCancel(const Context& parent) {
  auto node = std::make_shared<internal::ContextNode>();
  node->parent = parent.node_;
  return Context(std::move(node));
}

CancelContext::CancelContext(const Context& parent, std::optional<SteadyClock::time_point> deadline) {
  state_ = std::make_shared<internal::CancelState>();
  auto parent_deadline = parent.Deadline();
  if (parent_deadline && (!deadline || *parent_deadline < *deadline)) deadline = parent_deadline;
  state_->deadline = deadline;

  auto node = std::make_shared<internal::ContextNode>();
  node->parent = parent.node_;
  node->state = state_;
  ctx_ = Context(std::move(node));

  std::weak_ptr<internal::CancelState> weak = state_;
  if (parent.state() != nullptr) {
    Context p = parent;
    OnDoneHandle registration = parent.OnDone([weak, p] {
      if (auto s = weak.lock()) s->Cancel(p.Err());
    });
    std::lock_guard<std::mutex> l(state_->mu);
    if (!state_->done.load()) state_->parent_registration = std::move(registration);
  }
  if (deadline && !state_->done.load()) {
    if (*deadline <= SteadyClock::now()) {
      state_->Cancel(ErrDeadlineExceeded());
    } else {
      Result<uint64_t> id = TimerService::Get().Add(*deadline, [weak] {
        if (auto s = weak.lock()) s->Cancel(ErrDeadlineExceeded());
      });
      if (!id.ok()) {
        // A deadline that cannot fire would let the work it bounds run
        // forever: end now, and say why.
        state_->Cancel(Error(std::make_shared<NoTimerNode>(id.error())));
      } else {
        std::lock_guard<std::mutex> l(state_->mu);
        if (state_->done.load()) {
          TimerService::Get().Remove(*deadline, *id);
        } else {
          state_->timer_id = *id;
        }
      }
    }
  }
}

CancelContext& CancelContext::operator=(CancelContext&& other) noexcept {
  if (this != &other) {
    Cancel();
    ctx_ = std::move(other.ctx_);
    state_ = std::move(other.state_);
  }
  return *this;
}

void CancelContext::Cancel() {
  // Held here: a callback may destroy this object, and with it the last
  // other reference, while the state is still running callbacks.
  std::shared_ptr<internal::CancelState> state = state_;
  if (state) state->Cancel(ErrCanceled());
}

std::function<void()> CancelContext::Canceler() const {
  std::weak_ptr<internal::CancelState> weak = state_;
  return [weak] {
    if (auto s = weak.lock()) s->Cancel(ErrCanceled());
  };
}

CancelContext WithCancel(const Context& parent) { return CancelContext(parent, std::nullopt); }

CancelContext WithDeadline(const Context& parent, SteadyClock::time_point deadline) {
  return CancelContext(parent, deadline);
}

CancelContext WithTimeout(const Context& parent, SteadyClock::duration timeout) {
  return WithDeadline(parent, SteadyClock::now() + timeout);
}

}  // namespace base
