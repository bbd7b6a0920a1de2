#include "base/task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "tests/matchers.h"

namespace base {
namespace {

using namespace std::chrono_literals;
using testutil::ErrorIs;
using testutil::HasMessage;
using testutil::IsOk;

TEST(TaskTest, ResultIsTakenOnce) {
  auto gate = std::make_shared<Event>();
  Task<std::string> task = Task<std::string>::Start([gate] {
    gate->Wait();
    return std::string("answer");
  });
  EXPECT_FALSE(task.Done());
  EXPECT_FALSE(task.WaitFor(1ms));
  // Asking early does not use the result up.
  EXPECT_THAT(task.Take(), ErrorIs(ErrTaskNotDone()));
  gate->Set();
  EXPECT_TRUE(task.Wait(Context()));
  Result<std::string> first = task.Take();
  ASSERT_THAT(first, IsOk());
  EXPECT_EQ(*first, "answer");
  EXPECT_THAT(task.Take(), ErrorIs(ErrTaskTaken()));
  EXPECT_TRUE(task.Done());

  Task<std::string> moved = Task<std::string>::Start([] { return std::string("x"); });
  Task<std::string> target = std::move(moved);
  EXPECT_TRUE(target.WaitFor(5s));
  EXPECT_EQ(target.Take().value_or(""), "x");
  EXPECT_THAT(moved.Take(), ErrorIs(ErrTaskTaken()));  // NOLINT: moved-from on purpose
}

TEST(TaskTest, VoidTask) {
  std::atomic<bool> ran{false};
  Task<void> task = Task<void>::Start([&ran] { ran = true; });
  ASSERT_TRUE(task.WaitFor(5s));
  EXPECT_TRUE(ran.load());
  EXPECT_THAT(task.Take(), IsOk());
  EXPECT_THAT(task.Take(), ErrorIs(ErrTaskTaken()));
}

struct NotAStdException {};

TEST(TaskTest, EscapedExceptionBecomesAPanic) {
  struct Case {
    std::function<int()> fn;
    std::string type, what, message;
  } cases[] = {
      {[]() -> int { throw std::runtime_error("boom"); }, "std::runtime_error", "boom",
       "panic: std::runtime_error: boom"},
      {[]() -> int { return std::vector<int>().at(3); }, "std::out_of_range", "", ""},
      {[]() -> int { throw 42; }, "int", "", "panic: int"},
      {[]() -> int { throw NotAStdException(); }, "base::(anonymous namespace)::NotAStdException", "",
       "panic: base::(anonymous namespace)::NotAStdException"},
      {std::function<int()>(), "std::bad_function_call", "bad_function_call", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    Task<int> task = Task<int>::Start(c.fn);
    ASSERT_TRUE(task.WaitFor(5s));
    Result<int> r = task.Take();
    ASSERT_THAT(r, ErrorIs(ErrPanicked()));
    const PanicNode* panic = r.error().As<PanicNode>();
    ASSERT_NE(panic, nullptr);
    EXPECT_EQ(panic->type(), c.type);
    if (!c.what.empty()) {
      EXPECT_EQ(panic->what(), c.what);
    }
    if (!c.message.empty()) {
      EXPECT_THAT(r, HasMessage(c.message));
    }
    EXPECT_EQ(panic->value(), panic->what().empty() ? panic->type() : panic->what());
  }
}

TEST(TaskTest, WaitEndsWithTheContext) {
  auto gate = std::make_shared<Event>();
  Task<int> task = Task<int>::Start([gate] {
    gate->Wait();
    return 1;
  });
  CancelContext cancelled = WithCancel(Context());
  cancelled.Cancel();
  EXPECT_FALSE(task.Wait(cancelled.ctx()));
  CancelContext short_deadline = WithTimeout(Context(), 5ms);
  EXPECT_FALSE(task.Wait(short_deadline.ctx()));
  EXPECT_FALSE(task.Wait(Context(), SteadyClock::now() + 5ms));
  gate->Set();
  // An ended call wins over an ended context.
  while (!task.Done()) std::this_thread::yield();
  EXPECT_TRUE(task.Wait(cancelled.ctx()));
  EXPECT_EQ(task.Take().value_or(0), 1);
}

// Tells through a shared event when the result it belongs to is destroyed.
struct Tracked {
  explicit Tracked(std::shared_ptr<Event> gone) : gone(std::move(gone)) {}
  Tracked(Tracked&& other) noexcept : gone(std::move(other.gone)), payload(std::move(other.payload)) {}
  ~Tracked() {
    if (gone) gone->Set();
  }
  std::shared_ptr<Event> gone;
  std::vector<char> payload = std::vector<char>(1 << 16, 'x');
};

// The caller gives up and its frame is gone before the call ends; the late
// result must land in state the task still owns and be destroyed there.
TEST(TaskTest, AbandonedTaskFinishesLate) {
  for (bool explicit_abandon : {true, false}) {
    auto gate = std::make_shared<Event>();
    auto gone = std::make_shared<Event>();
    {
      Task<Tracked> task = Task<Tracked>::Start([gate, gone] {
        gate->Wait();
        return Tracked(gone);
      });
      EXPECT_FALSE(task.WaitFor(1ms));
      if (explicit_abandon) {
        task.Abandon();
        EXPECT_TRUE(task.Done());
        EXPECT_THAT(task.Take(), ErrorIs(ErrTaskTaken()));
      }
    }
    gate->Set();
    EXPECT_TRUE(gone->WaitFor(5s));
  }
}

// What the function captured is gone by the time the task is seen done,
// ended normally or by a panic: a waiter may go on to end the process.
TEST(TaskTest, CapturesAreDestroyedBeforeDone) {
  // Slow to destroy, so that a destruction after the end shows.
  struct SlowToDestroy {
    explicit SlowToDestroy(std::atomic<bool>& destroyed) : destroyed(destroyed) {}
    ~SlowToDestroy() {
      std::this_thread::sleep_for(50ms);
      destroyed = true;
    }
    std::atomic<bool>& destroyed;
  };
  for (bool panics : {false, true}) {
    SCOPED_TRACE(panics ? "panic" : "return");
    std::atomic<bool> destroyed{false};
    auto capture = std::make_shared<SlowToDestroy>(destroyed);
    Task<int> task = Task<int>::Start([capture, panics] {
      if (panics) throw std::runtime_error("boom");
      return 1;
    });
    capture.reset();  // the task holds the last reference
    ASSERT_TRUE(task.WaitFor(5s));
    EXPECT_TRUE(destroyed.load());
    EXPECT_EQ(task.Take().ok(), !panics);
  }
}

TEST(TaskTest, ThreadStartFailureIsAnError) {
  internal::FailThreadStartsForTesting(1);
  Result<std::thread> thread = StartThread([] {});
  EXPECT_THAT(thread, HasMessage("create thread: resource temporarily unavailable"));
  internal::FailThreadStartsForTesting(1);
  std::atomic<bool> ran{false};
  Task<void> task = Task<void>::Start([&ran] { ran = true; });
  EXPECT_TRUE(task.Done());
  EXPECT_THAT(task.Take(), HasMessage("start task: create thread: resource temporarily unavailable"));
  EXPECT_FALSE(ran.load());
  // Only as many as asked for fail.
  Task<int> next = Task<int>::Start([] { return 2; });
  ASSERT_TRUE(next.WaitFor(5s));
  EXPECT_EQ(next.Take().value_or(0), 2);
}

// The guard gives back what the call returns, or the panic of what it
// threw; nothing leaves it.
TEST(CatchPanicTest, ReturnsTheCallsErrorOrItsPanic) {
  EXPECT_THAT(CatchPanic([] {}), IsOk());
  EXPECT_THAT(CatchPanic([] { return 3; }), IsOk());  // not an error: dropped
  EXPECT_THAT(CatchPanic([] { return Error::New("refused"); }), HasMessage("refused"));
  Result<int> value = CatchPanic([] { return Result<int>(4); });
  ASSERT_THAT(value, IsOk());
  EXPECT_EQ(*value, 4);
  struct Case {
    std::function<void()> fn;
    std::string message;
  } cases[] = {
      {[] { throw std::bad_alloc(); }, "panic: std::bad_alloc: std::bad_alloc"},
      {[] { throw std::runtime_error("boom"); }, "panic: std::runtime_error: boom"},
      {[] { throw 7; }, "panic: int"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(CatchPanic(c.fn), HasMessage(c.message));
    EXPECT_THAT(CatchPanic(c.fn), ErrorIs(ErrPanicked()));
    Result<int> r = CatchPanic([&]() -> Result<int> {
      c.fn();
      return 1;
    });
    EXPECT_THAT(r, HasMessage(c.message));
  }
}

// The trace of the thread that caught an exception: one frame a line, never
// a blank one, the caller's frames below the catching one.
TEST(StackTraceTest, OneFrameALineOnTheCatchingThread) {
  Task<std::string> task = Task<std::string>::Start([] {
    try {
      throw std::runtime_error("boom");
    } catch (...) {
      return StackTrace();
    }
  });
  ASSERT_TRUE(task.Wait(Context()));
  Result<std::string> trace = task.Take();
  ASSERT_THAT(trace, IsOk());
  ASSERT_FALSE(trace->empty());
  EXPECT_EQ(trace->back(), '\n');
  std::vector<std::string> lines = Split(trace->substr(0, trace->size() - 1), "\n");
  EXPECT_GE(lines.size(), 2u);
  for (const std::string& line : lines) EXPECT_FALSE(line.empty());
}

// A thread body that lets an exception escape ends its thread, not the
// process: the exception is reported on standard error and the thread can
// be joined.
TEST(TaskTest, ExceptionEscapingAThreadBodyEndsOnlyTheThread) {
  ::testing::internal::CaptureStderr();
  Result<std::thread> thread = StartThread([] { throw std::bad_alloc(); });
  ASSERT_THAT(thread, IsOk());
  thread->join();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Background thread ended by an exception: panic: std::bad_alloc: std::bad_alloc\n");
}

// Many short tasks abandoned at random points of their run, from several
// threads at once.
TEST(TaskTest, ManyAbandonedConcurrently) {
  constexpr int kThreads = 4, kTasks = 100;
  std::atomic<int> finished{0};
  auto counter = std::make_shared<std::atomic<int>>(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kTasks; ++i) {
        Task<std::string> task = Task<std::string>::Start([counter, i] {
          if (i % 3 == 0) std::this_thread::yield();
          ++*counter;
          return std::string(static_cast<size_t>(100 + i), 'y');
        });
        if ((i + t) % 2 == 0 && task.WaitFor(1s) && task.Take().ok()) ++finished;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_GT(finished.load(), 0);
  while (counter->load() < kThreads * kTasks) std::this_thread::yield();
}

}  // namespace
}  // namespace base
