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
#include "base/thread.h"

namespace base {

// Returned by Take before the call has ended: "task has not finished".
const Error& ErrTaskNotDone();
// Returned by a second Take, or by Take on an abandoned or moved-from
// handle: "task result already taken".
const Error& ErrTaskTaken();

namespace internal {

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
