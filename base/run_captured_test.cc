/*
 * Runs real /bin/sh children through RunCaptured and checks the CapturedRun that comes back:
 * output, exit status, error text and error cause. The scripts cover normal ends, failed starts,
 * each way of being killed, and a descendant that outlives the shell. Elapsed time is checked
 * loosely, so a slow machine passes while a kill that never reached a 30 second sleep does not.
 */
#include "base/run_captured.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/matchers.h"

namespace base {
namespace {

using ::testing::HasSubstr;
using testutil::HasMessage;
using namespace std::chrono_literals;

// Leaves the stream modes at their defaults, since RunCaptured sets the output modes itself and
// gives the child a null standard input.
Command Sh(const std::string& script) {
  Command c;
  c.path = "/bin/sh";
  c.args = {"sh", "-c", script};
  return c;
}

// The child was reaped: no process of that id is left to wait for.
bool Reaped(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD; }

TEST(RunCapturedTest, HowTheChildEndedIsTheError) {
  struct Case {
    const char* name;
    std::string script;
    CaptureMode mode;
    std::string want_out;
    std::string want_err_out;
    std::string want_error;  // empty: success
  };
  // No time limit is set for these, so `cat` ends only because its input is at end of file at
  // once. `$$` is the shell's own id, so the kill ends the direct child with SIGTERM, which is 15.
  const Case cases[] = {
      {"success, combined", "echo out; echo err >&2", CaptureMode::kCombined, "out\nerr\n", "", ""},
      {"success, split", "echo out; echo err >&2", CaptureMode::kSplit, "out\n", "err\n", ""},
      {"exit status, output kept", "echo partial; echo why >&2; exit 3", CaptureMode::kSplit, "partial\n", "why\n",
       "exit status 3"},
      {"signal", "kill -TERM $$", CaptureMode::kCombined, "", "", "signal: 15"},
      {"empty standard input", "cat; echo done", CaptureMode::kCombined, "done\n", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureLimits limits;
    limits.mode = c.mode;
    CapturedRun run = RunCaptured(Context(), Sh(c.script), limits);
    EXPECT_EQ(run.out, c.want_out);
    EXPECT_EQ(run.err_out, c.want_err_out);
    ASSERT_TRUE(run.status.has_value());
    if (c.want_error.empty()) {
      EXPECT_TRUE(run.error.ok()) << run.error.message();
    } else {
      EXPECT_THAT(run.error, HasMessage(c.want_error));
      EXPECT_TRUE(run.error.Is(ErrExitUnsuccessful()));
    }
  }
}

TEST(RunCapturedTest, StartFailureAndEndedContextStartNothing) {
  // Process::Start fails here, so RunCaptured returns before it ever fills in `status`.
  Command missing_program;
  missing_program.path = "/nonexistent/prog";
  missing_program.args = {"prog"};
  CapturedRun missing = RunCaptured(Context(), missing_program, {});
  EXPECT_THAT(missing.error, HasMessage(HasSubstr("/nonexistent/prog")));
  EXPECT_FALSE(missing.status.has_value());

  // Cancelling before the call makes RunCaptured return at its first check; had the shell run,
  // "ran" would show up in the output.
  CancelContext cancelled = WithCancel(Context());
  cancelled.Cancel();
  CapturedRun run = RunCaptured(cancelled.ctx(), Sh("echo ran"), {});
  EXPECT_THAT(run.error, HasMessage("not started: context canceled"));
  EXPECT_TRUE(run.error.Is(ErrCanceled()));
  EXPECT_EQ(run.out, "");
}

TEST(RunCapturedTest, KilledAndReapedAtEveryBound) {
  struct Case {
    const char* name;
    std::string script;
    std::optional<std::chrono::nanoseconds> time_limit;
    size_t output_limit;
    bool cancel;
    std::string want_error;
    const Error* want_cause;
  };
  // `exec` puts the program in the shell's place, so SIGKILL hits it directly and no descendant
  // keeps the pipes open. A limit of 200ms is no whole number of seconds, hence "200ms" in the
  // message. In the cap case the output error wins over the kill.
  const Case cases[] = {
      {"time limit", "exec sleep 30", 200ms, 1 << 20, false, "killed at its time limit of 200ms", &ErrDeadlineExceeded()},
      {"caller's context", "exec sleep 30", std::nullopt, 1 << 20, true, "stopped: context canceled", &ErrCanceled()},
      {"output cap", "exec yes", std::nullopt, 4096, false,
       "captured output exceeded its size limit", &ErrOutputLimitExceeded()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CancelContext ctx = WithCancel(Context());
    std::thread canceller;
    if (c.cancel) {
      canceller = std::thread([&ctx] {
        std::this_thread::sleep_for(100ms);
        ctx.Cancel();
      });
    }
    Command cmd = Sh(c.script);
    CaptureLimits limits;
    limits.time_limit = c.time_limit;
    limits.output_limit = c.output_limit;
    auto start = std::chrono::steady_clock::now();
    CapturedRun run = RunCaptured(ctx.ctx(), cmd, limits);
    // Joined before the assertions because the thread refers to `ctx`, and a failed ASSERT returns
    // from the test at once.
    if (canceller.joinable()) canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_THAT(run.error, HasMessage(c.want_error));
    EXPECT_TRUE(run.error.Is(*c.want_cause));
    ASSERT_TRUE(run.status.has_value());
    EXPECT_TRUE(run.status->signaled);
    EXPECT_LE(run.out.size(), c.output_limit);
  }
}

TEST(RunCapturedTest, ADescendantHoldingThePipesIsBoundedByTheWindowAfterExit) {
  CaptureLimits limits;
  limits.io_wait_after_exit = 200ms;
  auto start = std::chrono::steady_clock::now();
  // The background sleep inherits the pipes and holds them for 3 seconds, well past the 200ms
  // window. The default window of 5 seconds would outlast it and give no error.
  CapturedRun run = RunCaptured(Context(), Sh("echo early; sleep 3 & exit 0"), limits);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(run.error.Is(ErrIOLeftOpen()));
  EXPECT_EQ(run.out, "early\n");
  ASSERT_TRUE(run.status.has_value());
  // The error concerns the pipes only; the shell itself still counts as having exited with 0.
  EXPECT_TRUE(run.status->success());
}

TEST(RunCapturedTest, NoChildIsLeftUnreaped) {
  // The child's id, printed by the child itself, cannot be waited for once
  // RunCaptured has returned, on success and after a kill alike.
  for (std::optional<std::chrono::nanoseconds> limit : {std::optional<std::chrono::nanoseconds>(),
                                                        std::optional<std::chrono::nanoseconds>(200ms)}) {
    CaptureLimits limits;
    limits.time_limit = limit;
    // `exec` keeps the process id, so the number printed by the shell is also that of the sleep
    // that gets killed.
    CapturedRun run = RunCaptured(Context(), Sh(limit ? "echo $$; exec sleep 30" : "echo $$"), limits);
    pid_t pid = std::stoi(run.out);
    // waitpid would return 0 for a child still running and the id itself for a zombie, so either
    // one fails this check.
    EXPECT_TRUE(Reaped(pid)) << pid;
  }
}

}  // namespace
}  // namespace base
