/*
 * Runs real shell scripts, and R where it is installed, through RunCaptured and checks the
 * CapturedRun that comes back together with what is left on the machine: unreaped children,
 * background processes, temporary directories. Sh builds the Command for the shell scripts, and
 * the table tests run their rows in turn under SCOPED_TRACE, so a failure names its row. Where a
 * context is cancelled during a run, a second thread does it while the test thread sits in
 * RunCaptured, and it is joined before the context goes out of scope.
 */
#include "base/run_captured.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "tests/matchers.h"
#include "tests/test_util.h"

namespace base {
namespace {

using ::testing::HasSubstr;
using testutil::HasMessage;
using namespace std::chrono_literals;

// The script is a single argument after -c, so the shell itself parses its quotes, variables and
// redirections. The program is named by path; args therefore begins with argv[0].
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
  // `kill -TERM $$` makes the shell signal itself, and SIGTERM is 15, hence "signal: 15". The cat
  // row reaches `echo done` only because cat finds its input at end of file at once.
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
    // An ASSERT leaves the whole test function, so the remaining rows are skipped when it fails; a
    // failed EXPECT lets them run.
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
  Command missing_program;
  missing_program.path = "/nonexistent/prog";
  missing_program.args = {"prog"};
  CapturedRun missing = RunCaptured(Context(), missing_program, {});
  EXPECT_THAT(missing.error, HasMessage(HasSubstr("/nonexistent/prog")));
  EXPECT_FALSE(missing.status.has_value());

  // Cancelled before the call, so the error must read "not started" rather than "stopped", and the
  // empty output shows that the echo did not run.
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
  // With exec the shell becomes sleep or yes, so the process killed is the child itself. yes
  // prints without end and has no time limit here, so only the 4096-byte cap can stop it; sleep
  // prints nothing and cannot reach its cap of 1 << 20.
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
      // The delay gives the child time to start; a context cancelled earlier would give "not
      // started" instead of the expected "stopped".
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
    // Joined before the ASSERT below: returning with a joinable std::thread would call
    // std::terminate. Rows that do not cancel leave the thread empty, hence the test for joinable.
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
  // Only a descendant that left the child's process group can still hold
  // the pipes once the child has ended.
  CaptureLimits limits;
  // Shorter than the 3 seconds the descendant sleeps, so the window closes while the pipes are
  // still held. The default of 5 seconds would outlast the sleep, and the output would reach its
  // end without an error.
  limits.io_wait_after_exit = 200ms;
  auto start = std::chrono::steady_clock::now();
  // setsid gives the inner shell a session and process group of its own, out of reach of the group
  // kill. It makes $d/out only after its echo, and the outer shell waits for that directory before
  // it exits, so "early" is already in the pipe when the child ends.
  CapturedRun run = RunCaptured(Context(), Sh("d=$(mktemp -d); setsid sh -c \"echo early; mkdir $d/out; exec sleep 3\" & "
                                   "until [ -d $d/out ]; do sleep 0.01; done; exit 0"), limits);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(run.error.Is(ErrIOLeftOpen()));
  EXPECT_EQ(run.out, "early\n");
  ASSERT_TRUE(run.status.has_value());
  // The child's own exit was a success; the error concerns only its output, so status and error
  // differ here.
  EXPECT_TRUE(run.status->success());
}

TEST(RunCapturedTest, NoChildIsLeftUnreaped) {
  // The child's id, printed by the child itself, cannot be waited for once
  // RunCaptured has returned, on success and after a kill alike.
  for (std::optional<std::chrono::nanoseconds> limit : {std::optional<std::chrono::nanoseconds>(),
                                                        std::optional<std::chrono::nanoseconds>(200ms)}) {
    CaptureLimits limits;
    limits.time_limit = limit;
    // exec keeps the process id, so the number the shell printed is also that of the sleep killed
    // at 200ms.
    CapturedRun run = RunCaptured(Context(), Sh(limit ? "echo $$; exec sleep 30" : "echo $$"), limits);
    pid_t pid = std::stoi(run.out);
    EXPECT_TRUE(Reaped(pid)) << pid;
  }
}

// A helper's background process ends with the helper, however the helper
// ends, and the run does not wait out the window after its exit for the
// pipes the background process held.
TEST(RunCapturedTest, BackgroundProcessesEndWithTheChild) {
  struct Case {
    const char* name;
    std::string script;  // prints the background process's pid first
    std::optional<std::chrono::nanoseconds> time_limit;
    bool cancel;
  };
  // A shell run with -c has no job control, so its background processes stay in its process group,
  // where the group kill finds them. In the last row the sleep is a grandchild of the child, which
  // killing direct children alone would miss.
  const Case cases[] = {
      {"time limit", "sleep 100 & echo $!; exec sleep 30", 300ms, false},
      {"caller's context", "sleep 100 & echo $!; exec sleep 30", std::nullopt, true},
      {"output cap", "sleep 100 & echo $!; exec yes", std::nullopt, false},
      {"exit", "sleep 100 & echo $!; exit 0", std::nullopt, false},
      {"background of the background", "(sleep 100 & echo $!; wait) & sleep 30", 300ms, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CancelContext ctx = WithCancel(Context());
    std::thread canceller;
    if (c.cancel) {
      canceller = std::thread([&ctx] {
        std::this_thread::sleep_for(300ms);
        ctx.Cancel();
      });
    }
    CaptureLimits limits;
    limits.time_limit = c.time_limit;
    limits.output_limit = 64 << 10;
    // Longer than the 2s allowed below, so a run that waited out this window would fail the time
    // check.
    limits.io_wait_after_exit = 3s;
    const auto start = std::chrono::steady_clock::now();
    CapturedRun run = RunCaptured(ctx.ctx(), Sh(c.script), limits);
    const auto took = std::chrono::steady_clock::now() - start;
    if (canceller.joinable()) canceller.join();
    EXPECT_LT(took, 2s);
    EXPECT_FALSE(run.error.Is(ErrIOLeftOpen())) << run.error.message();
    const pid_t background = static_cast<pid_t>(std::atol(run.out.c_str()));
    // atol returns 0 when no number was printed, and kill with pid 0 would send SIGKILL to the
    // test's own process group, so the test stops here first.
    ASSERT_GT(background, 0) << run.out.substr(0, 100);
    EXPECT_TRUE(testutil::ProcessEnded(background)) << background;
    ::kill(background, SIGKILL);  // should it still run
  }
}

// TMPDIR of a helper is a private directory inside the one it would have
// had, and it goes with everything in it once the helper has ended.
TEST(RunCapturedTest, EachRunHasAPrivateTemporaryDirectoryRemovedAfterwards) {
  struct Case {
    const char* name;
    std::string tail;
    std::optional<std::chrono::nanoseconds> time_limit;
    bool want_success;
  };
  // The background writer touches the same file over and over, since `$$` in a subshell is still
  // the main shell's id. Were it alive during the removal, it could put the file back into a
  // directory just emptied.
  const Case cases[] = {
      {"exit", "exit 0", std::nullopt, true},
      {"failure", "exit 4", std::nullopt, false},
      {"time limit", "exec sleep 30", 300ms, false},
      {"time limit, background writer", "(while :; do touch \"$TMPDIR/late$$\"; done) & exec sleep 30", 300ms, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir parent;
    // The subdirectory with a file in it means that removing the directory takes a recursive
    // removal.
    Command cmd = Sh("echo \"$TMPDIR\"; stat -c %a \"$TMPDIR\"; mkdir \"$TMPDIR/sub\" && echo x > \"$TMPDIR/sub/f\"; " +
                     c.tail);
    cmd.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "TMPDIR=" + parent.path()};
    CaptureLimits limits;
    // Kept apart so that a complaint from stat, mkdir or touch lands in err_out, which must be
    // empty, and not among the lines read by position.
    limits.mode = CaptureMode::kSplit;
    limits.time_limit = c.time_limit;
    CapturedRun run = RunCaptured(Context(), cmd, limits);
    EXPECT_EQ(run.error.ok(), c.want_success) << run.error.message();
    EXPECT_EQ(run.err_out, "");
    std::vector<std::string> lines = Split(run.out, "\n");
    ASSERT_GE(lines.size(), 2u) << run.out;
    EXPECT_EQ(std::filesystem::path(lines[0]).parent_path(), parent.path()) << lines[0];
    EXPECT_EQ(lines[1], "700");
    EXPECT_TRUE(std::filesystem::is_empty(parent.path())) << lines[0];
  }
}

// As root for another identity, the directory is that identity's, made with
// its rights: inside the caller's TMPDIR where it may write there, else in
// "/tmp".
TEST(RunCapturedTest, PrivateTemporaryDirectoryOfAnotherIdentity) {
  // Only root can start a child under another user id.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  struct Case {
    const char* name;
    mode_t parent_mode;
    bool inside_parent;
  };
  // Mode 01777 lets any user create entries, while 0755 lets only the owner, here root, so the
  // second row must fall back to "/tmp".
  const Case cases[] = {{"writable parent", 01777, true}, {"parent it may not write", 0755, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir parent;
    ASSERT_EQ(::chmod(parent.path().c_str(), c.parent_mode), 0);
    // touch shows that the identity can write in its directory; because of `&&`, its failure
    // becomes the script's exit status and so shows in run.error.
    Command cmd = Sh("echo \"$TMPDIR\"; stat -c '%u %a' \"$TMPDIR\"; touch \"$TMPDIR/f\" && id -u");
    cmd.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "TMPDIR=" + parent.path()};
    cmd.dir = "/";
    cmd.credentials = Credentials{65534, 65534, {}};
    CapturedRun run = RunCaptured(Context(), cmd, {});
    ASSERT_TRUE(run.error.ok()) << run.error.message() << run.out;
    std::vector<std::string> lines = Split(run.out, "\n");
    ASSERT_GE(lines.size(), 3u) << run.out;
    EXPECT_EQ(std::filesystem::path(lines[0]).parent_path(), c.inside_parent ? parent.path() : "/tmp");
    EXPECT_EQ(lines[1], "65534 700");
    EXPECT_EQ(lines[2], "65534");
    // Checks the directory itself, since "/tmp" may hold files of other programs and cannot be
    // expected to be empty.
    EXPECT_FALSE(std::filesystem::exists(lines[0]));
  }
}

// R makes its session directory (Rtmp...) in TMPDIR and removes it only when
// it ends by itself; killed, it leaves it behind, unless the directory it
// was given goes.
TEST(RunCapturedTest, RKilledAtItsDeadlineLeavesNoSessionDirectory) {
  if (::access("/usr/bin/R", X_OK) != 0) GTEST_SKIP() << "needs the machine's R";
  // The mark file has a directory of its own, because parent must be empty at the end.
  testutil::TempDir parent, marks;
  const std::string up = marks.path() + "/up";
  Command cmd;
  cmd.path = "/usr/bin/R";
  cmd.args = {"R", "--vanilla", "--quiet", "--no-echo", "-e",
              "file.create('" + up + "'); cat(tempdir(), '\\n'); Sys.sleep(60)"};
  cmd.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "TMPDIR=" + parent.path()};
  CancelContext ctx = WithCancel(Context());
  std::thread canceller([&] {
    // Killed once it is running, with its session directory made.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!std::filesystem::exists(up) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    ctx.Cancel();
  });
  CapturedRun run = RunCaptured(ctx.ctx(), cmd, {});
  canceller.join();
  // Without the mark R never got to the expression, and an empty parent directory would prove
  // nothing about the removal.
  ASSERT_TRUE(std::filesystem::exists(up)) << run.out;
  EXPECT_THAT(run.error, HasMessage("stopped: context canceled"));
  EXPECT_THAT(run.out, HasSubstr("/Rtmp"));
  EXPECT_TRUE(std::filesystem::is_empty(parent.path()));
}

}  // namespace
}  // namespace base
