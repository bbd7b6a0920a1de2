#include "base/task.h"

#include <cxxabi.h>

#include <cstdlib>
#include <system_error>
#include <thread>
#include <typeinfo>

namespace base {

BASE_DEFINE_SENTINEL(Panicked, "panic")

BASE_DEFINE_SENTINEL(TaskNotDone, "task has not finished")

BASE_DEFINE_SENTINEL(TaskTaken, "task result already taken")

std::string PanicNode::Message() const { return "panic: " + type_ + (what_.empty() ? "" : ": " + what_); }

namespace {

std::string Demangle(const char* name) {
  int status = 0;
  char* text = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || text == nullptr) return name;
  std::string out = text;
  std::free(text);
  return out;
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

namespace internal {

Error StartDetached(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& e) {
    return SysError("create thread", "", e.code().value());
  } catch (const std::exception& e) {
    return Error::New(std::string("create thread: ") + e.what());
  }
  return Error();
}

}  // namespace internal
}  // namespace base
