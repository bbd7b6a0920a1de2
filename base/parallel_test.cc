#include "base/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/thread.h"

namespace base {
namespace {

TEST(ParallelTest, EveryIndexOnceOnAtMostTheThreadsAsked) {
  struct Case {
    size_t n, threads;
    int failing_starts;
  };
  const Case cases[] = {{0, 4, 0}, {1, 4, 0}, {3, 1, 0}, {100, 4, 0}, {100, 4, 2}, {100, 4, 1000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.n << " on " << c.threads << ", " << c.failing_starts << " starts failing");
    std::vector<std::atomic<int>> runs(c.n);
    std::mutex mu;
    std::set<std::thread::id> ran_on;
    internal::FailThreadStartsForTesting(c.failing_starts);
    ForEachShared(c.n, c.threads, [&](size_t i) {
      ++runs[i];
      std::lock_guard<std::mutex> l(mu);
      ran_on.insert(std::this_thread::get_id());
    });
    internal::FailThreadStartsForTesting(0);
    for (size_t i = 0; i < c.n; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
    EXPECT_LE(ran_on.size(), c.threads);
    if (c.failing_starts >= 1000 || c.threads == 1) {
      EXPECT_LE(ran_on.size(), 1u);
    }
  }
}

TEST(ParallelTest, AnExceptionIsRethrownAfterEveryIndexRan) {
  std::atomic<int> ran{0};
  EXPECT_THROW(ForEachShared(50, 4,
                             [&](size_t i) {
                               ++ran;
                               if (i == 3 || i == 7) throw std::runtime_error("piece broke");
                             }),
               std::runtime_error);
  EXPECT_EQ(ran.load(), 50);
}

}  // namespace
}  // namespace base
