#include "base/context.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/task.h"
#include "tests/run_program.h"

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
  EXPECT_TRUE(grandchild.ctx().Err().Is(ErrCanceled()));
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
  EXPECT_TRUE(timed.ctx().Err().Is(ErrDeadlineExceeded()));
  EXPECT_TRUE(child.ctx().Err().Is(ErrDeadlineExceeded()));
}

TEST(ContextTest, ChildDeadlineNeverLaterThanParent) {
  auto soon = SteadyClock::now() + 1s;
  CancelContext parent = WithDeadline(Context(), soon);
  CancelContext child = WithTimeout(parent.ctx(), 1h);
  EXPECT_EQ(*child.ctx().Deadline(), soon);
  CancelContext past = WithTimeout(Context(), -1ms);
  EXPECT_TRUE(past.ctx().Done());
  EXPECT_TRUE(past.ctx().Err().Is(ErrDeadlineExceeded()));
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

// Where no thread can be made, a deadline ends its context at once with an
// error saying so, and the next deadline tries the timer thread again. Run
// in a fresh process (a death test), where no deadline has started it yet.
TEST(ContextTest, DeadlineWithoutATimerThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto check = []() -> std::string {
    internal::FailThreadStartsForTesting(1);
    CancelContext unarmed = WithTimeout(Context(), 1h);
    const Error why = unarmed.ctx().Err();
    if (!unarmed.ctx().Done()) return "a deadline that cannot fire was left pending";
    if (!why.Is(ErrDeadlineExceeded()) || ErrnoOf(why) != EAGAIN) return "wrong error: " + why.message();
    if (why.message() !=
        "context deadline exceeded: start timer thread: create thread: resource temporarily unavailable") {
      return "wrong message: " + why.message();
    }
    CancelContext armed = WithTimeout(Context(), 20ms);
    if (armed.ctx().Done()) return "the next deadline ended at once: " + armed.ctx().Err().message();
    if (!armed.ctx().WaitFor(10s)) return "the next deadline never fired";
    if (!armed.ctx().Err().SameAs(ErrDeadlineExceeded())) return "wrong error: " + armed.ctx().Err().message();
    return "";
  };
  testutil::ExpectPassesInFreshProcess(check);
}

// A callback that throws: the callbacks after it still run, a Stop on
// another thread does not wait for good, the canceller gets the exception,
// and the timer thread lives on to fire later deadlines.
TEST(ContextTest, ThrowingCallback) {
  for (bool by_deadline : {false, true}) {
    SCOPED_TRACE(by_deadline ? "deadline" : "cancel");
    std::atomic<int> after{0};
    std::optional<CancelContext> c;
    OnDoneHandle thrower, next;
    // A deadline that passed before the callbacks were registered would run
    // them at once on this thread: such a round is made again with a longer
    // one, so that they run on the timer thread.
    for (auto timeout = 1ms;; timeout *= 2) {
      c.emplace(by_deadline ? WithTimeout(Context(), timeout) : WithCancel(Context()));
      std::atomic<bool> ran_here{false};
      const std::thread::id here = std::this_thread::get_id();
      thrower = c->ctx().OnDone([by_deadline, here, &ran_here] {
        if (by_deadline && std::this_thread::get_id() == here) {
          ran_here = true;  // only ever while OnDone runs, below
          return;
        }
        throw std::runtime_error("callback failed");
      });
      next = c->ctx().OnDone([&] { ++after; });
      if (!by_deadline || !ran_here.load()) break;
      after = 0;
    }
    if (!by_deadline) {
      EXPECT_THROW(c->Cancel(), std::runtime_error);
    }
    ASSERT_TRUE(c->ctx().WaitFor(10s));
    // From a thread of its own, so that a Stop that hangs fails the test
    // instead of hanging it.
    auto stopped = std::make_shared<std::promise<void>>();
    std::future<void> done = stopped->get_future();
    std::thread([stopped, h = std::move(thrower)]() mutable {
      (void)h.Stop();
      stopped->set_value();
    }).detach();
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << "Stop waits for a callback that threw";
    for (int i = 0; i < 1000 && after.load() == 0; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(after.load(), 1);
  }
  CancelContext later = WithTimeout(Context(), 1ms);
  EXPECT_TRUE(later.ctx().WaitFor(10s));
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
          if (c.ctx().Err().Is(ErrDeadlineExceeded())) ++fired;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_GT(fired.load(), 0);
}

}  // namespace
}  // namespace base
