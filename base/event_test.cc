#include "base/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "base/context.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(EventTest, WaitWithContext) {
  Event ev;
  CancelContext c = WithCancel(Context());
  EXPECT_EQ(ev.WaitWithContext(c.ctx(), SteadyClock::now() + 10ms), Event::WaitResult::kTimedOut);
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    c.Cancel();
  });
  EXPECT_EQ(ev.WaitWithContext(c.ctx()), Event::WaitResult::kContextDone);
  t.join();
  ev.Set();
  // A set event wins over the ended context.
  EXPECT_EQ(ev.WaitWithContext(c.ctx()), Event::WaitResult::kSet);
  EXPECT_TRUE(ev.WaitFor(0ms));
  EXPECT_TRUE(ev.IsSet());
}

TEST(EventTest, SetWakesEveryWaiter) {
  Event ev;
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&, i] {
      if (i % 2 == 0) {
        ev.Wait();
      } else {
        EXPECT_EQ(ev.WaitWithContext(Context()), Event::WaitResult::kSet);
      }
      ++woken;
    });
  }
  ev.Set();
  ev.Set();  // a second Set is harmless
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 4);
}

// The waiter frees the event as soon as it sees it set, while Set may still
// be running on the other thread; under ASan a Set that touched the event
// after waking the waiter shows here.
TEST(EventTest, WaiterMayFreeTheEventOnceSet) {
  for (int round = 0; round < 200; ++round) {
    auto ev = std::make_unique<Event>();
    Event* raw = ev.get();
    std::thread setter([raw] { raw->Set(); });
    if (round % 2 == 0) {
      ev->Wait();
    } else {
      while (!ev->IsSet()) std::this_thread::yield();
    }
    ev.reset();
    setter.join();
  }
}

}  // namespace
}  // namespace base
