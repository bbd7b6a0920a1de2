#include "base/thread.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <typeinfo>

namespace base {

BASE_DEFINE_SENTINEL(ErrPanicked, "panic")

std::string PanicNode::Message() const { return "panic: " + type_ + (what_.empty() ? "" : ": " + what_); }

namespace {

std::atomic<int> failing_thread_starts{0};

// The sentinel is made while the program starts: CurrentPanicOrSentinel
// falls back on it when memory has run out, and must not allocate then.
[[maybe_unused]] const Error& panicked_at_start = ErrPanicked();

std::string Demangle(const char* name) {
  int status = 0;
  char* text = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || text == nullptr) return name;
  std::string out = text;
  std::free(text);
  return out;
}

// The last word on an exception that escaped a thread's body: there is no
// caller to hand it to, and the logger lives above this module. Written
// with the message built first and one write, so that the line stays whole.
void ReportEscapedPanic(const Error& err) noexcept {
  static constexpr char kPrefix[] = "Background thread ended by an exception: ";
  try {
    std::string line = kPrefix + err.message() + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
  } catch (...) {  // not even the line fits in memory
    static constexpr char kBare[] = "Background thread ended by an exception\n";
    (void)!::write(STDERR_FILENO, kBare, sizeof kBare - 1);
  }
}

}  // namespace

Error CurrentPanic() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  std::string type_name = type != nullptr ? Demangle(type->name()) : "unknown exception";
  std::string what;
  try {
    throw;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  return Error(std::make_shared<PanicNode>(std::move(type_name), std::move(what)));
}

Error CurrentPanicOrSentinel() noexcept {
  try {
    return CurrentPanic();
  } catch (...) {  // no memory left to describe it
    return ErrPanicked();
  }
}

std::string StackTrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (names != nullptr) {
      out += names[i];
    } else {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%p", frames[i]);
      out += buf;
    }
    out += '\n';
  }
  std::free(names);
  return out;
}

Result<std::thread> StartThread(std::function<void()> body) {
  int failing = failing_thread_starts.load();
  while (failing > 0 && !failing_thread_starts.compare_exchange_weak(failing, failing - 1)) {
  }
  if (failing > 0) return SysError("create thread", "", EAGAIN);
  try {
    return std::thread([body = std::move(body)] {
      if (Error err = CatchPanic(body); !err.ok()) ReportEscapedPanic(err);
    });
  } catch (const std::system_error& e) {
    return SysError("create thread", "", e.code().value());
  } catch (const std::exception& e) {
    return Error::New(std::string("create thread: ") + e.what());
  }
}

namespace internal {

Error StartDetached(std::function<void()> body) {
  ASSIGN_OR_RETURN(std::thread thread, StartThread(std::move(body)));
  thread.detach();
  return Error();
}

void FailThreadStartsForTesting(int count) { failing_thread_starts.store(count); }

}  // namespace internal
}  // namespace base
