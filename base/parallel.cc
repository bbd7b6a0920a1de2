#include "base/parallel.h"

#include <sched.h>

#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "base/thread.h"

namespace base {

size_t UsableCpus() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<size_t>(n) : 1;
}

void ForEachShared(size_t n, size_t threads, const std::function<void(size_t i)>& fn) {
  std::atomic<size_t> next{0};
  std::mutex mu;
  std::exception_ptr first;  // guarded by mu
  auto work = [&] {
    for (size_t i = next++; i < n; i = next++) {
      try {
        fn(i);
      } catch (...) {
        std::lock_guard<std::mutex> lock(mu);
        if (!first) first = std::current_exception();
      }
    }
  };
  std::vector<std::thread> helpers;
  if (threads > 1) helpers.reserve(threads - 1);  // so that no push_back throws once a helper runs
  for (size_t t = 1; t < threads && t < n; ++t) {
    Result<std::thread> started = StartThread(work);
    if (!started.ok()) break;
    helpers.push_back(std::move(started).value());
  }
  work();
  for (std::thread& helper : helpers) helper.join();
  if (first) std::rethrow_exception(first);
}

}  // namespace base
