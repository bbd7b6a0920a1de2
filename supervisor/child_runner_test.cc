#include "supervisor/child_runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/strings.h"
#include "base/task.h"
#include "tests/log_recorder.h"
#include "tests/run_program.h"
#include "tests/test_util.h"

namespace supervisor {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

// Long enough for a child that polls every 10 ms to leave by itself after SIGTERM, short enough
// that waiting for the SIGKILL costs little.
constexpr std::chrono::milliseconds kGrace{200};

using RecordingHandler = testutil::LogRecorder;

// The result points into the record, so the record must outlive it. A missing key gives null,
// which callers assert against before they dereference.
const slogger::Attr* FindAttr(const slogger::Record& r, const std::string& key) {
  for (const auto& a : r.attrs) {
    if (a.key == key) return &a;
  }
  return nullptr;
}

// The arguments include the program name as their first element, which is why the logged "cmd"
// starts with "/bin/sh -c ".
base::Command Sh(const std::string& script) {
  base::Command cmd;
  cmd.path = "/bin/sh";
  cmd.args = {"/bin/sh", "-c", script};
  return cmd;
}

class ChildRunnerTest : public ::testing::Test {
 protected:
  // The logger is built from the handler, so handler_ has to be declared before logger_.
  ChildRunnerTest() : handler_(std::make_shared<RecordingHandler>()), logger_(handler_) {}

  // A script that marks `ready` once it has set itself up, then runs `rest`.
  base::Command ReadyScript(const std::string& setup, const std::string& rest) {
    // The redirection creates the empty file only after the setup has run, so a signal sent once
    // the file exists meets the trap. The setup must not be empty, since a leading ";" is a shell
    // syntax error; rows without one pass "true".
    return Sh(setup + "; : > " + ready() + "; " + rest);
  }
  std::string ready() const { return dir_ + "/ready"; }
  bool WaitReady() const {
    // Gives up after 1000 sleeps of 10 ms, about ten seconds.
    for (int i = 0; i < 1000; ++i) {
      if (fs::exists(ready())) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // A new log for the next row of a table.
  void FreshLog() {
    // Both are replaced, because the old logger would go on writing to the old handler.
    handler_ = std::make_shared<RecordingHandler>();
    logger_ = slogger::Logger(handler_);
  }

  std::shared_ptr<RecordingHandler> handler_;
  slogger::Logger logger_;
  testutil::TempDir tmp_;
  // Initialized from tmp_, so it must stay declared after it.
  const std::string dir_ = tmp_.path();
};

TEST_F(ChildRunnerTest, HowTheChildEndedBecomesTheStatus) {
  struct Case {
    std::string script;
    int status;
    std::string message;  // the last record
    std::string attr;     // its attribute, if any
    // Compared only when the attribute name is not empty.
    int64_t value;
  };
  // A signal death maps to 128 plus the signal number: SIGKILL is 9, so 137, and SIGINT is 2, so
  // 130. In the scripts $$ is the shell's own pid, so the child signals itself.
  const Case cases[] = {
      {"exit 0", 0, "Job process finished", "code", 0},
      {"exit 3", 3, "Job process finished with error", "code", 3},
      {"exit 255", 255, "Job process finished with error", "code", 255},
      // Killed from outside: the runner sent nothing, the status says SIGKILL.
      {"kill -KILL $$", 137, "Job process terminated by SIGKILL", "", 0},
      {"kill -TERM $$", 143, "Job process terminated by SIGTERM", "", 0},
      {"kill -INT $$", 130, "Job process terminated by signal", "signal", SIGINT},
      {"kill -HUP $$", 129, "Job process terminated by signal", "signal", SIGHUP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    FreshLog();
    base::CancelContext ctx = base::WithCancel(base::Context::Background());
    ChildResult r = RunChildCmd(ctx.ctx(), logger_, Sh(c.script), kGrace);
    EXPECT_TRUE(r.error.ok()) << r.error.message();
    EXPECT_EQ(r.status, c.status);

    auto records = handler_->records();
    // Exactly one record for the start and one for the end; the indexing below depends on it.
    ASSERT_EQ(records.size(), 2u);
    const slogger::Record& started = records[0];
    EXPECT_EQ(started.message, "Job process started");
    EXPECT_EQ(started.level, slogger::kDebug);
    ASSERT_NE(FindAttr(started, "cmd"), nullptr);
    EXPECT_EQ(FindAttr(started, "cmd")->value.str(), "/bin/sh -c " + c.script);
    ASSERT_NE(FindAttr(started, "pid"), nullptr);
    EXPECT_GT(FindAttr(started, "pid")->value.int64(), 0);

    const slogger::Record& ended = records[1];
    EXPECT_EQ(ended.message, c.message);
    EXPECT_EQ(ended.level, slogger::kDebug);
    if (c.attr.empty()) {
      EXPECT_TRUE(ended.attrs.empty());
    } else {
      ASSERT_EQ(ended.attrs.size(), 1u);
      EXPECT_EQ(ended.attrs[0].key, c.attr);
      EXPECT_EQ(ended.attrs[0].value.int64(), c.value);
    }
  }
}

// When the context is cancelled decides what the child is sent: SIGTERM
// while it runs, SIGKILL once it has ignored that for the grace, nothing once
// it has ended.
TEST_F(ChildRunnerTest, CancellationEndsTheChild) {
  enum When { kOnceReady, kAfterTheEnd };
  struct Case {
    const char* name;
    When cancel;
    std::string setup;  // kOnceReady: run before the child says it is ready
    std::string script;
    int status;
    std::vector<std::string> messages;
    bool terminated = true;  // the result says SIGTERM was sent
  };
  const Case cases[] = {
      {"SIGTERM ends the child",
       kOnceReady,
       "true",
       "exec sleep 30",
       143,
       {"Job process started", "Propagating SIGTERM to job process", "Job process terminated by SIGTERM"}},
      // Exits by itself a little after the SIGTERM, well within the grace.
      {"a child that exits on SIGTERM is not killed",
       kOnceReady,
       "trap 'exit 7' TERM",
       "while :; do sleep 0.01; done",
       7,
       {"Job process started", "Propagating SIGTERM to job process", "Job process finished with error"}},
      {"a child ignoring SIGTERM is killed after the grace",
       kOnceReady,
       "trap '' TERM",
       "exec sleep 30",
       137,
       {"Job process started", "Propagating SIGTERM to job process", "Sending SIGKILL to job process",
        "Job process terminated by SIGKILL"}},
      {"a child finished before the cancellation gets no signal",
       kAfterTheEnd,
       "",
       "exit 0",
       0,
       {"Job process started", "Job process finished"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshLog();
    fs::remove(ready());
    base::CancelContext ctx = base::WithCancel(base::Context::Background());
    std::thread canceller;
    if (c.cancel == kOnceReady) {
      canceller = std::thread([&] {
        EXPECT_TRUE(WaitReady());
        ctx.Cancel();
      });
    }
    const base::Command cmd = c.cancel == kOnceReady ? ReadyScript(c.setup, c.script) : Sh(c.script);
    const auto start = std::chrono::steady_clock::now();
    ChildResult r = RunChildCmd(ctx.ctx(), logger_, cmd, kGrace);
    const auto took = std::chrono::steady_clock::now() - start;
    if (canceller.joinable()) canceller.join();
    if (c.cancel == kAfterTheEnd) {
      // A signal sent late would show in the log within the grace.
      ctx.Cancel();
      std::this_thread::sleep_for(2 * kGrace);
    }
    EXPECT_TRUE(r.error.ok()) << r.error.message();
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.started);
    EXPECT_EQ(r.terminated, c.terminated);
    EXPECT_EQ(handler_->messages(), c.messages);
    EXPECT_LT(took, 20s);
    // A SIGKILL comes no sooner than the grace after the SIGTERM.
    const auto records = handler_->records();
    for (size_t i = 2; i < records.size(); ++i) {
      if (records[i].message == "Sending SIGKILL to job process") {
        EXPECT_GE(records[i].time - records[1].time, kGrace);
      }
    }
  }
}

// A context that has ended before the call (a termination signal that came
// just before the child's start) starts nothing: no first steps of a child
// that would only be sent SIGTERM.
TEST_F(ChildRunnerTest, AnEndedContextStartsNothing) {
  base::CancelContext ctx = base::WithCancel(base::Context::Background());
  ctx.Cancel();
  ChildResult r = RunChildCmd(ctx.ctx(), logger_, Sh("exec sleep 30"), kGrace);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.error.message(), "failed to start process: context canceled");
  EXPECT_TRUE(r.error.Is(base::ErrCanceled()));
  EXPECT_FALSE(r.started);
  EXPECT_FALSE(r.terminated);
  // Not even "Job process started".
  EXPECT_TRUE(handler_->records().empty()) << base::Join(handler_->messages(), "|");
}

// The cancellation arrives on a thread of its own (as from the signal
// watcher) where no thread can be made, so the grace timer cannot start:
// the child is killed at once rather than never, and the reason logged. In
// a fresh process (a death test), where no deadline has started the timer
// thread yet.
TEST_F(ChildRunnerTest, GraceWithoutATimerThreadEndsAtOnce) {
  // This style runs the test binary again instead of only forking, so no state from earlier tests
  // carries over.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Returns an empty string on success, otherwise the reason for the failure.
  auto check = [this]() -> std::string {
    base::CancelContext ctx = base::WithCancel(base::Context::Background());
    std::thread canceller([&] {
      if (!WaitReady()) return;
      // Set only now, when the canceller and the child are already running, so that the failure
      // falls on the timer thread.
      base::internal::FailThreadStartsForTesting(1);
      ctx.Cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    ChildResult r = RunChildCmd(ctx.ctx(), logger_, ReadyScript("trap '' TERM", "exec sleep 30"), 20s);
    const auto took = std::chrono::steady_clock::now() - start;
    canceller.join();
    if (!r.error.ok()) return "error: " + r.error.message();
    if (r.status != 137) return "status " + std::to_string(r.status);
    // The grace passed above is 20 seconds, so a kill that had waited for it could not arrive
    // within 10.
    if (took > 10s) return "the kill waited for the grace";
    const std::vector<std::string> want = {"Job process started", "Propagating SIGTERM to job process",
                                           "Grace period cut short", "Sending SIGKILL to job process",
                                           "Job process terminated by SIGKILL"};
    if (handler_->messages() != want) return "unexpected log: " + base::Join(handler_->messages(), "|");
    const std::string why = testutil::LogRecorder::AttrText(handler_->records()[2], "error");
    // The error still counts as an exceeded deadline, which lets Kill go on, but carries a cause,
    // which makes it log the message before the SIGKILL.
    if (why != "context deadline exceeded: start timer thread: create thread: resource temporarily unavailable") {
      return "logged error: " + why;
    }
    return "";
  };
  testutil::ExpectPassesInFreshProcess(check);
}

// RunChildCmd returns before its first log line and before any watch on the context exists.
TEST_F(ChildRunnerTest, StartFailureLogsNothing) {
  base::Command cmd;
  cmd.path = "/no/such/program";
  cmd.args = {"/no/such/program"};
  ChildResult r = RunChildCmd(base::Context::Background(), logger_, cmd, kGrace);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.error.message(), "failed to start process: fork/exec /no/such/program: no such file or directory");
  // The cause must remain recognizable through the added "failed to start process" prefix.
  EXPECT_TRUE(base::IsNotExist(r.error));
  EXPECT_TRUE(handler_->records().empty());
}

// Stands in for write(2). EIO is used because a pipe closed by the child is not reported as a feed
// failure.
ssize_t FailingWrite(int, const void*, size_t) {
  errno = EIO;
  return -1;
}

TEST_F(ChildRunnerTest, StdinFeedFailureKeepsTheChildsStatus) {
  struct Case {
    std::string script;
    int status;
    std::string message;
  };
  // cat returns only at end of input, so each child reaches its own ending only if the pipe is
  // closed despite the failed write.
  const Case cases[] = {
      {"cat >/dev/null; exit 3", 3, "Job process finished with error"},
      {"cat >/dev/null; kill -INT $$", 130, "Job process terminated by signal"},
      {"cat >/dev/null", 0, "Job process finished"},
  };
  base::internal::SetStdinWriteForTesting(&FailingWrite);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    FreshLog();
    base::Command cmd = Sh(c.script);
    cmd.stdin_mode = base::StdinMode::kBuffer;
    cmd.stdin_data = "profile";
    ChildResult r = RunChildCmd(base::Context::Background(), logger_, cmd, kGrace);
    EXPECT_TRUE(r.error.ok()) << r.error.message();
    EXPECT_EQ(r.status, c.status);
    // The feed error comes second because it is logged after the wait and before the ending is
    // mapped to a status.
    EXPECT_THAT(handler_->messages(), ElementsAre("Job process started", "Error feeding job process input", c.message));
    auto records = handler_->records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[1].level, slogger::kError);
    ASSERT_NE(FindAttr(records[1], "error"), nullptr);
    EXPECT_EQ(FindAttr(records[1], "error")->value.error().message(), "write stdin: input/output error");
  }
  base::internal::SetStdinWriteForTesting(nullptr);
}

TEST_F(ChildRunnerTest, BufferedInputReachesTheChildUntilItEnds) {
  struct Case {
    const char* name;
    std::string script;
    std::string input;
    int status;
  };
  // In the first row a mismatch leaves the status of the failed test, 1, instead of 5. In the
  // second, 1 MiB exceeds a default pipe buffer, so the feed is still blocked when the shell exits
  // with 4. The explicit <&0 is needed because a background command in a non-interactive shell
  // otherwise gets /dev/null as its input.
  const Case cases[] = {
      {"reaches the child", "read line; [ \"$line\" = '{\"context\":{}}' ] && exit 5", "{\"context\":{}}\n", 5},
      // A descendant keeps the input pipe open without reading; the result
      // comes with the child's exit.
      {"its feed ends with the child", "sleep 20 <&0 >/dev/null 2>&1 & echo $! > " + dir_ + "/sleeper; exit 4",
       std::string(1 << 20, 'x'), 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Command cmd = Sh(c.script);
    cmd.stdin_mode = base::StdinMode::kBuffer;
    cmd.stdin_data = c.input;
    ChildResult r = RunChildCmd(base::Context::Background(), logger_, cmd, kGrace);
    std::ifstream sleeper(dir_ + "/sleeper");
    pid_t pid = 0;
    sleeper >> pid;
    // Ends the leftover sleep. The first row writes no pid file, so pid stays 0, and kill with 0
    // would signal the test's own process group.
    if (pid > 0) ::kill(pid, SIGKILL);
    EXPECT_TRUE(r.error.ok()) << r.error.message();
    EXPECT_EQ(r.status, c.status);
  }
}

}  // namespace
}  // namespace supervisor
