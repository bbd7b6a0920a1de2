#include "base/context.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono_literals;

const ContextKey<std::string> kNameKey("name");

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg;
  EXPECT_FALSE(bg.Done());
  EXPECT_TRUE(bg.Err().ok());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_FALSE(bg.WaitFor(1ms));
  bool ran = false;
  OnDoneHandle h = bg.OnDone([&] { ran = true; });
  EXPECT_FALSE(ran);
}

TEST(ContextTest, CancelReachesDescendantsNotParents) {
  CancelContext parent = WithCancel(Context());
  CancelContext child = WithCancel(parent.ctx());
  CancelContext grandchild = WithCancel(child.ctx());
  child.Cancel();
  EXPECT_FALSE(parent.ctx().Done());
  EXPECT_TRUE(child.ctx().Done());
  EXPECT_TRUE(grandchild.ctx().Done());
  EXPECT_TRUE(grandchild.ctx().Err().Is(Canceled()));
}

TEST(ContextTest, DestructionCancels) {
  Context kept;
  {
    CancelContext scoped = WithCancel(Context());
    kept = scoped.ctx();
  }
  EXPECT_TRUE(kept.Done());
}

TEST(ContextTest, DeadlineEndsContextAndChildren) {
  CancelContext timed = WithTimeout(Context(), 30ms);
  CancelContext child = WithCancel(timed.ctx());
  ASSERT_TRUE(child.ctx().Deadline().has_value());
  EXPECT_FALSE(child.ctx().Done());
  EXPECT_TRUE(child.ctx().WaitFor(5s));
  EXPECT_TRUE(timed.ctx().Err().Is(DeadlineExceeded()));
  EXPECT_TRUE(child.ctx().Err().Is(DeadlineExceeded()));
}

TEST(ContextTest, ChildDeadlineNeverLaterThanParent) {
  auto soon = SteadyClock::now() + 1s;
  CancelContext parent = WithDeadline(Context(), soon);
  CancelContext child = WithTimeout(parent.ctx(), 1h);
  EXPECT_EQ(*child.ctx().Deadline(), soon);
  CancelContext past = WithTimeout(Context(), -1ms);
  EXPECT_TRUE(past.ctx().Done());
  EXPECT_TRUE(past.ctx().Err().Is(DeadlineExceeded()));
}

TEST(ContextTest, WithoutCancelKeepsValuesOnly) {
  Context valued = WithValue(Context(), kNameKey, std::string("cfg"));
  CancelContext cancellable = WithTimeout(valued, 1ms);
  Context detached = WithoutCancel(cancellable.ctx());
  cancellable.Cancel();
  EXPECT_FALSE(detached.Done());
  EXPECT_FALSE(detached.Deadline().has_value());
  ASSERT_NE(detached.Value(kNameKey), nullptr);
  EXPECT_EQ(*detached.Value(kNameKey), "cfg");
  CancelContext below = WithCancel(detached);
  EXPECT_FALSE(below.ctx().Done());
  EXPECT_EQ(Context().Value(kNameKey), nullptr);
}

TEST(ContextTest, OnDoneRunsOnceAndCanBeStopped) {
  CancelContext c = WithCancel(Context());
  std::atomic<int> runs{0}, stopped_runs{0};
  OnDoneHandle h1 = c.ctx().OnDone([&] { ++runs; });
  OnDoneHandle h2 = c.ctx().OnDone([&] { ++stopped_runs; });
  EXPECT_TRUE(h2.Stop());
  c.Cancel();
  c.Cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(stopped_runs, 0);
  EXPECT_FALSE(h1.Stop());
  int late = 0;
  OnDoneHandle h3 = c.ctx().OnDone([&] { ++late; });
  EXPECT_EQ(late, 1);  // already ended: runs at once
}

TEST(ContextTest, StopWaitsForARunningCallback) {
  CancelContext c = WithCancel(Context());
  std::atomic<bool> entered{false}, finished{false};
  OnDoneHandle h = c.ctx().OnDone([&] {
    entered = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::thread t([&] { c.Cancel(); });
  while (!entered) std::this_thread::yield();
  h.Stop();
  EXPECT_TRUE(finished);
  t.join();
}

// A callback may release the last owner of the context that runs it (an
// object that owns its context and stops itself when it ends); cancellation
// must not touch the released state afterwards, and the callbacks after it
// still run.
TEST(ContextTest, CallbackReleasesItsOwnContext) {
  for (bool by_deadline : {false, true}) {
    SCOPED_TRACE(by_deadline ? "deadline" : "cancel");
    auto owner = std::make_unique<CancelContext>(by_deadline ? WithTimeout(Context(), 1ms) : WithCancel(Context()));
    // Registered through a copy: once the deadline may pass, `owner` belongs
    // to the timer thread. The copy is dropped before that matters.
    Context ctx = owner->ctx();
    std::atomic<bool> released{false};
    std::atomic<int> later{0};
    OnDoneHandle first = ctx.OnDone([&] {
      owner.reset();
      released = true;
    });
    OnDoneHandle second = ctx.OnDone([&] { ++later; });
    ctx = Context();
    if (!by_deadline) {
      owner->Cancel();  // runs both callbacks on this thread
      EXPECT_TRUE(released.load());
    }
    while (!released || later.load() == 0) std::this_thread::yield();
    EXPECT_EQ(later.load(), 1);
    EXPECT_EQ(owner, nullptr);
  }
}

TEST(ContextTest, ConcurrentCancelAndDerive) {
  for (int round = 0; round < 50; ++round) {
    CancelContext root = WithCancel(Context());
    std::vector<std::thread> threads;
    std::atomic<int> done{0};
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        CancelContext c = WithCancel(root.ctx());
        c.ctx().Wait();
        ++done;
      });
    }
    root.Cancel();
    for (auto& t : threads) t.join();
    EXPECT_EQ(done, 4);
  }
}

// The timer thread waits for the earliest deadline while other threads keep
// adding and releasing deadlines; every release removes the entry the
// thread may be waiting on.
TEST(ContextTest, DeadlinesReleasedEarlyFromManyThreads) {
  constexpr int kThreads = 6, kRounds = 400;
  std::atomic<int> fired{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Mostly far deadlines released at once; now and then one that
        // passes, so the thread also runs callbacks meanwhile.
        auto timeout = (i + t) % 50 == 0 ? 1ms : 10s;
        CancelContext c = WithTimeout(Context(), timeout);
        if (timeout == 1ms) {
          EXPECT_TRUE(c.ctx().WaitFor(5s));
          if (c.ctx().Err().Is(DeadlineExceeded())) ++fired;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_GT(fired.load(), 0);
}

}  // namespace
}  // namespace base
