// Cancellation contexts, handed down every call that can block.
//
// A Context ends when it is cancelled, when its deadline passes or when its
// parent ends; then Done() is true and Err() says why (ErrCanceled() or
// ErrDeadlineExceeded()). A context made by WithoutCancel keeps its parent's
// values but never ends. Contexts also carry typed values (ContextKey).
//
// Blocking work that must stop promptly registers a callback with OnDone;
// the callback runs once, on the thread that cancelled the context (or on the
// timer thread for deadlines, or at once when already ended). Callbacks
// should not throw; when one does, the others still run and the first
// exception reaches the thread that cancelled (the timer thread drops it).
//
// Deadlines are run by one timer thread, started with the first deadline.
// When it cannot be started (threads exhausted), a context given a deadline
// ends at once with an error that matches ErrDeadlineExceeded() and carries the
// failure as its cause, rather than keep a deadline that never fires; the
// next deadline tries to start the thread again.
//
// While a TerminationWatch is open, the waits (Wait, WaitFor, WaitUntil) also
// take its signals (base/signal_wait.h), which may end the context waited
// for; so a callback of a context may run on a thread that waits for another.
//
// All operations are thread-safe. Context is a cheap shared handle.
#ifndef BASE_CONTEXT_H_
#define BASE_CONTEXT_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/error.h"

namespace base {

using SteadyClock = std::chrono::steady_clock;

// Returns the error of a context that was cancelled: "context canceled".
const Error& ErrCanceled();
// Returns the error of a context whose deadline passed:
// "context deadline exceeded".
const Error& ErrDeadlineExceeded();

// Identifies a value attached to a context; compared by address, so define
// each key once (a namespace-scope constant).
template <class T>
class ContextKey {
 public:
  explicit constexpr ContextKey(const char* name) : name_(name) {}
  const char* name() const { return name_; }

 private:
  const char* name_;
};

namespace internal {
struct CancelState;
struct ContextNode;
}  // namespace internal

// Unregisters an OnDone callback when stopped or destroyed. When the callback
// is running on another thread, Stop waits for it to finish, so state that the
// callback captured may be released right after.
class [[nodiscard]] OnDoneHandle {
 public:
  OnDoneHandle() = default;
  OnDoneHandle(std::weak_ptr<internal::CancelState> state, uint64_t id) : state_(std::move(state)), id_(id) {}
  OnDoneHandle(OnDoneHandle&& other) noexcept { *this = std::move(other); }
  OnDoneHandle& operator=(OnDoneHandle&& other) noexcept;
  OnDoneHandle(const OnDoneHandle&) = delete;
  OnDoneHandle& operator=(const OnDoneHandle&) = delete;
  ~OnDoneHandle() { Stop(); }

  // Returns true when the callback was unregistered before it ran.
  bool Stop();

 private:
  std::weak_ptr<internal::CancelState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // The background context: never ends, holds no values.
  Context() = default;
  static Context Background() { return Context(); }

  bool Done() const;
  // Returns why the context ended; empty while it has not.
  Error Err() const;
  // Returns the earliest deadline of this context and its parents, if any.
  std::optional<SteadyClock::time_point> Deadline() const;

  // Blocks until the context ends (forever for a context that cannot end).
  void Wait() const;
  // Blocks until the context ends or `timeout` passes; true when it ended.
  bool WaitFor(SteadyClock::duration timeout) const;
  bool WaitUntil(SteadyClock::time_point when) const;

  // Runs `fn` once when the context ends; at once on this thread when it has
  // already ended. A context that can never end never runs it.
  OnDoneHandle OnDone(std::function<void()> fn) const;

  // Returns the value attached under `key` by this context or a parent, or
  // nullptr.
  template <class T>
  const T* Value(const ContextKey<T>& key) const {
    return static_cast<const T*>(FindValue(&key));
  }

 private:
  friend class CancelContext;
  friend Context WithoutCancel(const Context& parent);
  template <class T>
  friend Context WithValue(const Context& parent, const ContextKey<T>& key, T value);
  static Context WithValueImpl(const Context& parent, const void* key, std::shared_ptr<const void> value);

  explicit Context(std::shared_ptr<const internal::ContextNode> node) : node_(std::move(node)) {}
  const void* FindValue(const void* key) const;
  internal::CancelState* state() const;

  std::shared_ptr<const internal::ContextNode> node_;
};

// A derived context that the owner can cancel; it is cancelled at the latest
// when this object is destroyed, so every path out of the scope that made it
// releases it.
class CancelContext {
 public:
  CancelContext(CancelContext&&) noexcept = default;
  CancelContext& operator=(CancelContext&& other) noexcept;
  CancelContext(const CancelContext&) = delete;
  CancelContext& operator=(const CancelContext&) = delete;
  ~CancelContext() { Cancel(); }

  const Context& ctx() const { return ctx_; }
  // Ends the context with ErrCanceled(); later calls do nothing.
  void Cancel();
  // Returns a function that cancels the context; usable from any thread and
  // after this object is gone (then it does nothing).
  std::function<void()> Canceler() const;

 private:
  friend CancelContext WithCancel(const Context& parent);
  friend CancelContext WithDeadline(const Context& parent, SteadyClock::time_point deadline);
  CancelContext(const Context& parent, std::optional<SteadyClock::time_point> deadline);

  Context ctx_;
  std::shared_ptr<internal::CancelState> state_;
};

namespace internal {
// The sleep of the waits of contexts and events while a termination watch is
// open (base/signal_wait.h): in poll on the signal pipe, taking its signals,
// on `fd` unless it is -1, and on the end of `ctx`, until `ready()` is true,
// `ctx` has ended or `deadline` has passed. Returns false, having waited for
// nothing, when no watch is open or no descriptor is left for the wait: the
// caller then waits on its condition variable.
bool WaitTakingSignals(const Context& ctx, int fd, std::optional<SteadyClock::time_point> deadline,
                       const std::function<bool()>& ready);
}  // namespace internal

CancelContext WithCancel(const Context& parent);
CancelContext WithDeadline(const Context& parent, SteadyClock::time_point deadline);
CancelContext WithTimeout(const Context& parent, SteadyClock::duration timeout);
// Keeps the parent's values, drops its cancellation and deadline.
Context WithoutCancel(const Context& parent);

template <class T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  return Context::WithValueImpl(parent, &key, std::make_shared<const T>(std::move(value)));
}

}  // namespace base

#endif  // BASE_CONTEXT_H_
