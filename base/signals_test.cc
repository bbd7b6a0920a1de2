#include "base/signals.h"

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "base/event.h"
#include "base/process.h"
#include "base/task.h"

namespace base {
namespace {

#if defined(__SANITIZE_THREAD__)
#define SIGNALS_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SIGNALS_TEST_TSAN 1
#endif
#endif

// ThreadSanitizer takes every signal into a handler of its own first and may
// lose one that reaches a thread still starting up (4 runs in 300 here),
// which the kernel alone never does. Under it, the tests that signal right
// after making a watch give the threads started before time to settle.
void LetTheWatcherStartUnderTsan() {
#ifdef SIGNALS_TEST_TSAN
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
#endif
}

#ifdef SIGNALS_TEST_TSAN
constexpr bool kTsan = true;
#else
constexpr bool kTsan = false;
#endif

using namespace std::chrono_literals;

// Signals this process catches are process-wide state: every test that sends
// one runs in a child of its own (the death-test machinery), so neither a
// lost signal nor a caught one can leak into other tests.
class TerminationWatchTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_P(TerminationWatchTest, FirstSignalCancelsLaterOnesAreAbsorbed) {
  const int sig = GetParam();
  EXPECT_EXIT(
      {
        TerminationWatch watch(Context::Background());
        if (watch.ctx().Done()) _exit(10);
        LetTheWatcherStartUnderTsan();
        ::kill(::getpid(), sig);
        if (!watch.ctx().WaitFor(10s)) _exit(11);
        if (!watch.ctx().Err().Is(ErrCanceled())) _exit(12);
        // Both signals, several times: still caught, the process lives on.
        ::kill(::getpid(), SIGINT);
        ::kill(::getpid(), SIGTERM);
        ::kill(::getpid(), sig);
        // Nothing waits: they stay pending until Stop takes them, while the
        // handler is still the watch's.
        watch.Stop();
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// A callback of a cancelled context that throws (no memory left for what it
// sets up) has had its turn: the watch goes on taking signals, and the
// contexts cancelled with the watch's are still cancelled.
TEST_P(TerminationWatchTest, CallbackThatThrowsDoesNotEndTheWatcher) {
  const int sig = GetParam();
  EXPECT_EXIT(
      {
        TerminationWatch watch(Context::Background());
        OnDoneHandle first = watch.ctx().OnDone([] { throw std::bad_alloc(); });
        CancelContext next = watch.CancelOnNextSignal(Context::Background());
        OnDoneHandle second = next.ctx().OnDone([] { throw std::runtime_error("no timer"); });
        LetTheWatcherStartUnderTsan();
        ::kill(::getpid(), sig);
        if (!watch.ctx().WaitFor(10s)) _exit(11);
        if (!next.ctx().WaitFor(10s)) _exit(12);
        CancelContext after = watch.CancelOnNextSignal(Context::Background());
        ::kill(::getpid(), sig);
        if (!after.ctx().WaitFor(10s)) _exit(13);
        watch.Stop();
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// The first signal is the one remembered; each later one cancels the
// contexts asked for before it, never those asked for after it.
TEST_P(TerminationWatchTest, TellsTheFirstSignalAndTheNextOnes) {
  const int sig = GetParam();
  const int other = sig == SIGINT ? SIGTERM : SIGINT;
  EXPECT_EXIT(
      {
        TerminationWatch watch(Context::Background());
        if (watch.signal() != 0) _exit(10);
        CancelContext before = watch.CancelOnNextSignal(Context::Background());
        LetTheWatcherStartUnderTsan();
        ::kill(::getpid(), sig);
        if (!watch.ctx().WaitFor(10s)) _exit(11);
        if (watch.signal() != sig) _exit(12);
        if (!before.ctx().WaitFor(10s)) _exit(13);

        CancelContext next = watch.CancelOnNextSignal(Context::Background());
        std::this_thread::sleep_for(100ms);
        if (next.ctx().Done()) _exit(14);
        ::kill(::getpid(), other);
        if (!next.ctx().WaitFor(10s)) _exit(15);
        if (watch.signal() != sig) _exit(16);

        // Handled on this thread before kill returns, but maybe not yet
        // handled by the watch: still a signal from before the call.
        sigset_t both;
        sigemptyset(&both);
        sigaddset(&both, SIGINT);
        sigaddset(&both, SIGTERM);
        pthread_sigmask(SIG_UNBLOCK, &both, nullptr);
        ::kill(::getpid(), sig);
        CancelContext after = watch.CancelOnNextSignal(Context::Background());
        std::this_thread::sleep_for(200ms);
        if (after.ctx().Done()) _exit(17);
        ::kill(::getpid(), sig);
        _exit(after.ctx().WaitFor(10s) ? 0 : 18);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_P(TerminationWatchTest, AfterStopTheSignalEndsTheProcess) {
  const int sig = GetParam();
  EXPECT_EXIT(
      {
        TerminationWatch watch(Context::Background());
        watch.Stop();
        watch.Stop();  // idempotent
        ::kill(::getpid(), sig);
        std::this_thread::sleep_for(5s);
        _exit(0);
      },
      ::testing::KilledBySignal(sig), "");
}

TEST_P(TerminationWatchTest, AfterDestructionTheSignalEndsTheProcess) {
  const int sig = GetParam();
  EXPECT_EXIT(
      {
        { TerminationWatch watch(Context::Background()); }
        ::kill(::getpid(), sig);
        std::this_thread::sleep_for(5s);
        _exit(0);
      },
      ::testing::KilledBySignal(sig), "");
}

// A signal counted after a mark cancels a context asked for with that mark,
// also when it came before the context was asked for: a phase that ended
// hands its signals to the next one without a gap.
TEST_P(TerminationWatchTest, SignalsAfterAMarkCancelEvenBeforeTheContextIsMade) {
  const int sig = GetParam();
  EXPECT_EXIT(
      {
        TerminationWatch watch(Context::Background());
        const uint64_t mark = watch.SignalsCaught();
        CancelContext none = watch.CancelOnSignalAfter(Context::Background(), mark);
        std::this_thread::sleep_for(50ms);
        if (none.ctx().Done()) _exit(10);
        // Handled on this thread before kill returns.
        sigset_t both;
        sigemptyset(&both);
        sigaddset(&both, SIGINT);
        sigaddset(&both, SIGTERM);
        pthread_sigmask(SIG_UNBLOCK, &both, nullptr);
        ::kill(::getpid(), sig);
        if (watch.SignalsCaught() != mark + 1) _exit(11);
        CancelContext late = watch.CancelOnSignalAfter(Context::Background(), mark);
        if (!late.ctx().Done()) _exit(12);
        if (!none.ctx().WaitFor(10s)) _exit(13);
        CancelContext next = watch.CancelOnSignalAfter(Context::Background(), watch.SignalsCaught());
        std::this_thread::sleep_for(100ms);
        if (next.ctx().Done()) _exit(14);
        ::kill(::getpid(), sig);
        _exit(next.ctx().WaitFor(10s) ? 0 : 15);
      },
      ::testing::ExitedWithCode(0), "");
}

// Before any watch, EndOnTerminationSignals ends the process by the signal
// itself (outside a PID namespace's first process, which the end-to-end
// tests cover); a watch made later takes the signals over, and after it the
// defaults are back.
TEST_P(TerminationWatchTest, EarlyEndThenTheWatchTakesOver) {
  const int sig = GetParam();
  EXPECT_EXIT(
      {
        EndOnTerminationSignals();
        ::kill(::getpid(), sig);
        std::this_thread::sleep_for(5s);
        _exit(0);
      },
      ::testing::KilledBySignal(sig), "");
  EXPECT_EXIT(
      {
        // Blocked when it comes: it ends the process once unblocked.
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, sig);
        pthread_sigmask(SIG_BLOCK, &only, nullptr);
        EndOnTerminationSignals();
        ::kill(::getpid(), sig);
        pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
        std::this_thread::sleep_for(5s);
        _exit(0);
      },
      ::testing::KilledBySignal(sig), "");
  EXPECT_EXIT(
      {
        EndOnTerminationSignals();
        {
          TerminationWatch watch(Context::Background());
          LetTheWatcherStartUnderTsan();
          ::kill(::getpid(), sig);
          if (!watch.ctx().WaitFor(10s)) _exit(11);
          if (watch.signal() != sig) _exit(12);
        }
        ::kill(::getpid(), sig);
        std::this_thread::sleep_for(5s);
        _exit(0);
      },
      ::testing::KilledBySignal(sig), "");
  EXPECT_EXIT(
      {
        // Ignored before: stays ignored.
        ::signal(sig, SIG_IGN);
        EndOnTerminationSignals();
        ::kill(::getpid(), sig);
        std::this_thread::sleep_for(100ms);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// The waiting thread takes the signal: it must end the wait's sleep at once
// and act (here the context's end kills the child), long before the child
// would end by itself. Returns the exit code.
int SignalDuringAWait(int sig) {
  TerminationWatch watch(Context::Background());
  Command cmd;
  cmd.path = "/bin/sleep";
  cmd.args = {"sleep", "60"};
  auto p = Process::Start(cmd);
  if (!p.ok()) return 10;
  Process& proc = **p;
  OnDoneHandle on_done = watch.ctx().OnDone([&proc] { (void)proc.Signal(SIGKILL); });
  // Started after the watch, the sender blocks the signal too: only the
  // wait can take it.
  std::thread sender([sig] {
    std::this_thread::sleep_for(50ms);
    ::kill(::getpid(), sig);
  });
  Result<ExitStatus> st = proc.Wait();
  sender.join();
  on_done.Stop();
  if (!st.ok() || !st->signaled || st->signal != SIGKILL) return 11;
  if (watch.signal() != sig) return 12;
  watch.Stop();
  return 0;
}

TEST_P(TerminationWatchTest, TheWaitingThreadTakesTheSignal) {
  const int sig = GetParam();
  EXPECT_EXIT(_exit(SignalDuringAWait(sig)), ::testing::ExitedWithCode(0), "");
}

// One that comes while the thread is anywhere else stays pending until
// Stop, which takes it before the default disposition is back.
TEST_P(TerminationWatchTest, APendingSignalIsTakenAtStop) {
  const int sig = GetParam();
  EXPECT_EXIT(
      {
        TerminationWatch watch(Context::Background());
        ::kill(::getpid(), sig);
        watch.Stop();
        _exit(watch.signal() == sig && watch.ctx().Done() ? 0 : 11);
      },
      ::testing::ExitedWithCode(0), "");
}

// Every wait takes the signals, not only a child's: here the thread waits
// for a task that never ends (as for a name lookup), bounded by the watch's
// context, and another thread's wait for an event without a context.
TEST_P(TerminationWatchTest, WaitsForTasksAndEventsTakeTheSignal) {
  const int sig = GetParam();
  EXPECT_EXIT(
      {
        TerminationWatch watch(Context::Background());
        Event never;
        auto task = Task<void>::Start([] { std::this_thread::sleep_for(60s); });
        std::thread sender([sig] {
          std::this_thread::sleep_for(50ms);
          ::kill(::getpid(), sig);
        });
        if (task.Wait(watch.ctx())) _exit(11);
        sender.join();
        if (watch.signal() != sig) _exit(12);
        CancelContext next = watch.CancelOnNextSignal(Context::Background());
        std::thread waiter([&] {
          // Also started after the watch: it blocks the signals outside its
          // wait, like every thread here.
          (void)never.WaitFor(60s);
        });
        std::this_thread::sleep_for(50ms);
        ::kill(::getpid(), sig);
        // This thread does not wait: the other thread's wait takes it.
        for (int i = 0; i < 60000 && !next.ctx().Done(); ++i) std::this_thread::sleep_for(1ms);
        if (!next.ctx().Done()) _exit(13);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// The waits run the cancellations without a lock of their own held: a
// callback may itself run a child (and so wait), on the thread that took
// the signal in a wait of its own.
int CancellationThatRunsAChild(int sig) {
  TerminationWatch watch(Context::Background());
  Command sleep_cmd;
  sleep_cmd.path = "/bin/sleep";
  sleep_cmd.args = {"sleep", "60"};
  auto p = Process::Start(sleep_cmd);
  if (!p.ok()) return 10;
  Process& proc = **p;
  std::atomic<int> inner{-1};
  OnDoneHandle on_done = watch.ctx().OnDone([&] {
    Command t;
    t.path = "/bin/true";
    t.args = {"true"};
    auto st = Run(t);
    inner.store(st.ok() && st->success() ? 0 : 1);
    (void)proc.Signal(SIGKILL);
  });
  std::thread sender([sig] {
    std::this_thread::sleep_for(50ms);
    ::kill(::getpid(), sig);
  });
  Result<ExitStatus> st = proc.Wait();
  sender.join();
  on_done.Stop();
  if (!st.ok() || !st->signaled) return 11;
  return inner.load() == 0 ? 0 : 12;
}

TEST_P(TerminationWatchTest, CancellationsRunWithoutTheWaitsLocks) {
  const int sig = GetParam();
  EXPECT_EXIT(_exit(CancellationThatRunsAChild(sig)), ::testing::ExitedWithCode(0), "");
}

// A signal that another thread's wait takes, while this one looks for it at
// a hand-over, has had all its cancellations by the time the look returns:
// a derived context (the job's) is cancelled, even behind a slow callback.
int HandOverSeesTheWholeCancellation(int sig) {
  for (int round = 0; round < 100; ++round) {
    TerminationWatch watch(Context::Background());
    OnDoneHandle slow = watch.ctx().OnDone([] { std::this_thread::sleep_for(2ms); });
    CancelContext derived = WithCancel(watch.ctx());
    Event never;
    std::atomic<bool> waiting{false};
    std::thread other([&] {
      waiting.store(true);
      (void)never.WaitFor(60s);  // takes signals until the event is set
    });
    while (!waiting.load()) {
    }
    ::raise(sig);  // blocked here: pending until this thread looks
    const bool seen = round % 2 == 0 ? watch.SignalsCaught() > 0 : watch.signal() == sig;
    const bool cancelled = derived.ctx().Done();
    never.Set();
    other.join();
    if (!seen) return 11;
    if (!cancelled) return 12;
  }
  return 0;
}

TEST_P(TerminationWatchTest, AHandOverSeesTheWholeCancellation) {
  const int sig = GetParam();
  EXPECT_EXIT(_exit(HandOverSeesTheWholeCancellation(sig)), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, TerminationWatchTest, ::testing::Values(SIGINT, SIGTERM),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == SIGINT ? "SIGINT" : "SIGTERM");
                         });

class TerminationWatchDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(TerminationWatchDeathTest, CaughtEvenWhenOtherThreadsBlockTheSignals) {
  EXPECT_EXIT(
      {
        // The main thread (and every thread it starts later) blocks both;
        // the wait still takes them.
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGINT);
        sigaddset(&block, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &block, nullptr);
        TerminationWatch watch(Context::Background());
        LetTheWatcherStartUnderTsan();
        ::kill(::getpid(), SIGTERM);
        _exit(watch.ctx().WaitFor(10s) ? 0 : 11);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(TerminationWatchDeathTest, SignalJustBeforeStopStillCancels) {
  EXPECT_EXIT(
      {
        TerminationWatch watch(Context::Background());
        // Unblocked here, the signal is handled on this thread before kill
        // returns, so its byte is in the pipe when Stop begins.
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
        ::kill(::getpid(), SIGTERM);
        watch.Stop();
        _exit(watch.ctx().Done() ? 0 : 11);
      },
      ::testing::ExitedWithCode(0), "");
}

// A signal sent from another thread around Stop is never lost: either it
// came before Stop closed the watch and cancels the context, or after, and
// the process dies of it; so also when the handler runs on that other thread
// while Stop runs. Each round is a process of its own; the two
// threads meet, then one kills and the other stops, each at its own time,
// the offset swept over the rounds so that the signal lands everywhere in
// and around Stop.
int StopRound(int round) {
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    TerminationWatch watch(Context::Background());
    std::atomic<bool> ready{false};
    std::atomic<int64_t> start_ns{0};
    // Where the kill lands against Stop: from 90 us before (a kill takes a
    // few to arrive) to 30 us after, in steps of 1 us.
    const auto offset = std::chrono::nanoseconds((round / 2 % 121 - 90) * 1000);
    auto now_ns = [] { return std::chrono::steady_clock::now().time_since_epoch().count(); };
    std::thread sender([&] {
      if (round % 2 == 1 && !kTsan) {
        // Taken on this thread (the handler runs before kill returns), not
        // left pending for the one that stops. Not under ThreadSanitizer: it
        // defers a handler that interrupts no blocking call, and drops it when
        // the disposition is back to the default by the time it would run,
        // where the kernel has run the handler that was in place.
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
      }
      ready.store(true);
      int64_t start;
      while ((start = start_ns.load()) == 0) {
      }
      while (now_ns() < start + std::max<int64_t>(offset.count(), 0)) {
      }
      ::kill(::getpid(), SIGTERM);
    });
    while (!ready.load()) {
    }
    const int64_t start = now_ns();
    start_ns.store(start);
    while (now_ns() < start + std::max<int64_t>(-offset.count(), 0)) {
    }
    watch.Stop();
    sender.join();
    sched_yield();
    _exit(watch.ctx().Done() ? 0 : 3);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status) == 0 ? 0 : 3;
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) return 1;
  return -1;
}

// Returns 0 when no round lost its signal.
int StopRounds(int rounds) {
  int counts[4] = {0, 0, 0, 0};  // cancelled, killed, -, lost
  for (int round = 0; round < rounds; ++round) {
    int r = StopRound(round);
    if (r < 0) return 10;
    ++counts[r];
  }
  std::fprintf(stderr, "cancelled %d killed %d lost %d\n", counts[0], counts[1], counts[3]);
  return counts[3] == 0 ? 0 : 11;
}

TEST_F(TerminationWatchDeathTest, ASignalAroundStopIsNeverLost) {
#ifdef SIGNALS_TEST_TSAN
  constexpr int kRounds = 300;
#else
  constexpr int kRounds = 1000;
#endif
  EXPECT_EXIT(_exit(StopRounds(kRounds)), ::testing::ExitedWithCode(0), "lost 0");
}

TEST_F(TerminationWatchDeathTest, SignalOfAnEarlierWatchDoesNotCancelTheNext) {
  EXPECT_EXIT(
      {
        {
          TerminationWatch first(Context::Background());
          LetTheWatcherStartUnderTsan();
          ::kill(::getpid(), SIGTERM);
          if (!first.ctx().WaitFor(10s)) _exit(11);
        }
        TerminationWatch second(Context::Background());
        std::this_thread::sleep_for(100ms);
        if (second.ctx().Done()) _exit(12);
        ::kill(::getpid(), SIGINT);
        _exit(second.ctx().WaitFor(10s) ? 0 : 13);
      },
      ::testing::ExitedWithCode(0), "");
}

bool Blocked(int sig) {
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, sig) == 1;
}

TEST(TerminationWatchMaskTest, OwnerThreadBlocksTheSignalsUntilStop) {
  ASSERT_FALSE(Blocked(SIGTERM));
  ASSERT_FALSE(Blocked(SIGINT));
  {
    TerminationWatch watch(Context::Background());
    EXPECT_TRUE(Blocked(SIGTERM));
    EXPECT_TRUE(Blocked(SIGINT));
    bool in_new_thread = false;
    std::thread([&] { in_new_thread = Blocked(SIGTERM); }).join();
    EXPECT_TRUE(in_new_thread);
  }
  EXPECT_FALSE(Blocked(SIGTERM));
  EXPECT_FALSE(Blocked(SIGINT));

  // What the thread blocked before stays blocked.
  sigset_t int_only;
  sigemptyset(&int_only);
  sigaddset(&int_only, SIGINT);
  pthread_sigmask(SIG_BLOCK, &int_only, nullptr);
  { TerminationWatch watch(Context::Background()); }
  EXPECT_TRUE(Blocked(SIGINT));
  EXPECT_FALSE(Blocked(SIGTERM));
  pthread_sigmask(SIG_UNBLOCK, &int_only, nullptr);
}

TEST(TerminationWatchContextTest, EndsWithItsParentButNotWithStop) {
  CancelContext parent = WithCancel(Context::Background());
  Context kept;
  {
    TerminationWatch watch(parent.ctx());
    kept = watch.ctx();
    EXPECT_FALSE(kept.Done());
    parent.Cancel();
    EXPECT_TRUE(kept.WaitFor(5s));
  }
  TerminationWatch other(Context::Background());
  Context other_ctx = other.ctx();
  other.Stop();
  EXPECT_FALSE(other_ctx.Done());  // Stop alone cancels nothing
}

}  // namespace
}  // namespace base
