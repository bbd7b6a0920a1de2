// Background calls that the caller may stop waiting for.
//
// Task<T>::Start runs a function on a thread of its own. The caller waits
// for it with a bound (a context, a deadline or a timeout) and takes its
// one-shot result; or it gives up and abandons the task, which then runs to
// its end unobserved. Nothing can stop a call that is blocked in the
// operating system (a hung network file system, a name lookup), so an
// abandoned task is never joined or killed: it keeps its own reference to
// the shared state, and when it finishes late it stores its result there and
// drops it with the state. An abandoned task therefore never touches memory
// of the caller; the function must own what it uses (capture by value or by
// shared pointer, never a reference into the caller's frame).
//
// An exception that escapes the function is caught on the task's thread and
// becomes the result: an error that matches ErrPanicked() and carries a
// PanicNode with the exception's type and text.
//
// CatchPanic is the one guard against an exception ending the process: an
// exception that leaves a thread's body, or a destructor, calls
// std::terminate, and under memory pressure any allocation may throw
// std::bad_alloc. Every thread body runs inside it (StartThread, Task), and
// a call whose failure must not take more than itself down (a refresh pass,
// a phase of the package audit, the driver around a child) is wrapped in it
// and gets the exception back as an error value.
//
// Thread safety: a Task handle belongs to one thread at a time (it is
// move-only, like the result it holds); the function runs on its own thread.
#ifndef BASE_TASK_H_
#define BASE_TASK_H_

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/event.h"

namespace base {

// The sentinel every panic error matches: "panic".
const Error& ErrPanicked();
// Returned by Take before the call has ended: "task has not finished".
const Error& ErrTaskNotDone();
// Returned by a second Take, or by Take on an abandoned or moved-from
// handle: "task result already taken".
const Error& ErrTaskTaken();

// An exception that escaped a task's function. Message:
// "panic: TYPE: WHAT" ("panic: TYPE" when the exception is not derived from
// std::exception).
class PanicNode : public ErrorNode {
 public:
  PanicNode(std::string type, std::string what) : type_(std::move(type)), what_(std::move(what)) {}
  std::string Message() const override;
  bool MatchesTarget(const Error& target) const override { return target.SameAs(ErrPanicked()); }

  // The exception's demangled type name, for example "std::runtime_error".
  const std::string& type() const { return type_; }
  // The exception's what(); empty when it is not a std::exception.
  const std::string& what() const { return what_; }
  // The exception as printed in a log line: WHAT, or TYPE when WHAT is empty.
  std::string value() const { return what_.empty() ? type_ : what_; }

 private:
  std::string type_;
  std::string what_;
};

// Returns the panic error for the exception being handled.
// REQUIRES: called inside a catch block.
Error CurrentPanic();

// Like CurrentPanic, but never throws: ErrPanicked() itself when no memory
// is left to describe the exception.
// REQUIRES: called inside a catch block.
Error CurrentPanicOrSentinel() noexcept;

// The stack of the calling thread, one frame a line (the symbol where one
// is known, else the address). Called where an escaped exception is caught,
// it shows the task that caught it.
std::string StackTrace();

namespace internal {
template <class R>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};
// What CatchPanic gives for a function returning R.
template <class R>
using CaughtType = std::conditional_t<std::is_same_v<R, Error> || IsResult<R>::value, R, Error>;
}  // namespace internal

// Calls `fn` and returns what it returns when that is an Error or a
// Result<T> (anything else is dropped, and the result is the empty error),
// or the panic error of an exception that escaped it (see
// CurrentPanicOrSentinel). Never throws.
template <class F>
internal::CaughtType<std::invoke_result_t<F>> CatchPanic(F&& fn) noexcept {
  try {
    if constexpr (std::is_same_v<internal::CaughtType<std::invoke_result_t<F>>, std::invoke_result_t<F>>) {
      return std::forward<F>(fn)();
    } else {
      std::forward<F>(fn)();
      return Error();
    }
  } catch (...) {
    return CurrentPanicOrSentinel();
  }
}

// Starts `body` on a new thread, to be joined or detached by the caller.
// Returns the failure to start one as an error ("create thread: resource
// temporarily unavailable" when threads or processes are exhausted), never
// as an exception. Every thread of the program is started through here.
// The body runs inside CatchPanic: an exception it lets escape ends the
// thread, not the process, and is reported as one plain line on standard
// error ("Background thread ended by an exception: panic: ..."); a body that
// has a better place for its failures catches them itself.
Result<std::thread> StartThread(std::function<void()> body);

namespace internal {

// Starts `body` on a detached thread; returns the failure to start one.
Error StartDetached(std::function<void()> body);

// Test seam: the next `count` calls of StartThread fail with EAGAIN, as they
// do under an exhausted pids limit.
void FailThreadStartsForTesting(int count);

template <class T>
struct TaskState {
  Event done;
  // Written by the task before `done` is set, read by the handle after.
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  Error err;
};

}  // namespace internal

template <class T>
class Task {
 public:
  using ResultType = std::conditional_t<std::is_void_v<T>, Error, Result<T>>;

  // A handle with no task: Done() is true and Take gives ErrTaskTaken().
  Task() = default;
  Task(Task&&) noexcept = default;
  Task& operator=(Task&& other) noexcept = default;
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  // Abandons the task.
  ~Task() = default;

  // Starts `fn` on a new thread. When no thread can be started the task is
  // done at once, with that failure as its result.
  static Task Start(std::function<T()> fn) {
    Task task;
    task.state_ = std::make_shared<internal::TaskState<T>>();
    Error err =
        internal::StartDetached([state = task.state_, fn = std::move(fn)]() mutable { Run(*state, fn); });
    if (!err.ok()) {
      task.state_->err = Error::Wrap("start task", std::move(err));
      task.state_->done.Set();
    }
    return task;
  }

  // True when the call has ended (or there is no task).
  bool Done() const { return !state_ || state_->done.IsSet(); }

  // Waits until the call has ended, `ctx` has ended or `deadline` has
  // passed; true when the call has ended. An ended call wins ties.
  bool Wait(const Context& ctx, std::optional<SteadyClock::time_point> deadline = std::nullopt) const {
    return !state_ || state_->done.WaitWithContext(ctx, deadline) == Event::WaitResult::kSet;
  }
  bool WaitFor(SteadyClock::duration timeout) const { return !state_ || state_->done.WaitFor(timeout); }

  // Returns the call's result, once: its value (or, for T = void, the empty
  // error), its panic, ErrTaskNotDone() while it runs, ErrTaskTaken() afterwards.
  // A result that is not done does not consume the handle.
  ResultType Take() {
    if (!state_) return ErrTaskTaken();
    if (!state_->done.IsSet()) return ErrTaskNotDone();
    std::shared_ptr<internal::TaskState<T>> state = std::move(state_);
    if (!state->err.ok()) return state->err;
    if constexpr (std::is_void_v<T>) {
      return Error();
    } else {
      return ResultType(std::move(*state->value));
    }
  }

  // Stops waiting for the call: this handle lets go of the task, which ends
  // by itself; its result is dropped. Later calls see no task.
  void Abandon() { state_.reset(); }

 private:
  // Takes `fn` over and destroys it, and everything it captured, before
  // the task is reported done: whoever waits for the end may go on to end
  // the process, and a capture released later would run its destructor on
  // this thread meanwhile.
  static void Run(internal::TaskState<T>& state, std::function<T()>& fn) {
    {
      std::function<T()> call = std::move(fn);
      fn = nullptr;
      state.err = CatchPanic([&] {
        if constexpr (std::is_void_v<T>) {
          call();
          state.value.emplace(true);
        } else {
          state.value.emplace(call());
        }
      });
    }
    state.done.Set();
  }

  std::shared_ptr<internal::TaskState<T>> state_;
};

}  // namespace base

#endif  // BASE_TASK_H_
