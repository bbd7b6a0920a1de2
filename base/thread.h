// Starting threads, and the guard against an exception ending the process.
//
// CatchPanic is the one guard against an exception ending the process: an
// exception that leaves a thread's body, or a destructor, calls
// std::terminate, and under memory pressure any allocation may throw
// std::bad_alloc. Every thread body runs inside it (StartThread, Task), and
// a call whose failure must not take more than itself down (a refresh pass,
// a phase of the package audit, the driver around a child) is wrapped in it
// and gets the exception back as an error value.
//
// An exception that escapes a guarded call becomes an error that matches
// ErrPanicked() and carries a PanicNode with the exception's type and text.
//
// Thread safety: every function here may be called from any thread.
#ifndef BASE_THREAD_H_
#define BASE_THREAD_H_

#include <functional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/error.h"

namespace base {

// The sentinel every panic error matches: "panic".
const Error& ErrPanicked();

// An exception that escaped a guarded call (a thread's body, a task's
// function, a CatchPanic). Message:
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

}  // namespace internal
}  // namespace base

#endif  // BASE_THREAD_H_
