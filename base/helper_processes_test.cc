#include "base/helper_processes.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/process.h"
#include "tests/test_util.h"

namespace base {
namespace {

using namespace std::chrono_literals;

Command Helper(const std::string& script) {
  Command c;
  c.path = "/bin/sh";
  c.args = {"sh", "-c", script};
  c.stdin_mode = StdinMode::kNull;
  c.stdout_mode = OutputMode::kNull;
  c.own_process_group = true;
  return c;
}

// Waits until `path` holds a pid; 0 when it does not within 10 s.
pid_t PidIn(const std::string& path) {
  for (int i = 0; i < 1000; ++i) {
    pid_t pid = static_cast<pid_t>(std::atol(testutil::ReadFile(path).c_str()));
    if (pid > 0) return pid;
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::fflush(stderr);
  ::_exit(1);
}

// Runs in a process of its own (a death test): ending the helpers is for
// good. What abandoned tasks left behind is ended: a helper group whose
// Process nobody waits for, a private directory nobody removes, a start
// whose exec hangs; and nothing starts afterwards.
void EndEverything(const std::string& marks) {
  auto abandoned = Process::Start(
      Helper("sleep 100 & echo $! > " + marks + "/bg; echo $$ > " + marks + "/leader; exec sleep 100"));
  if (!abandoned.ok()) Fail("helper did not start");
  const pid_t bg = PidIn(marks + "/bg"), leader = PidIn(marks + "/leader");
  if (bg == 0 || leader == 0) Fail("helper wrote no pids");

  auto* left_dir = new PrivateTempDir("", std::nullopt);  // never removed by its owner
  const std::string dir = left_dir->path();
  if (dir.empty()) Fail("no private directory made");
  testutil::WriteFile(dir + "/file", "x");

  std::optional<Result<std::unique_ptr<Process>>> hung;
  std::chrono::steady_clock::duration hung_took{};
  std::thread starter([&] {
    internal::DelayNextExecForTesting(30s);
    const auto start = std::chrono::steady_clock::now();
    hung.emplace(Process::Start(Helper("exit 0")));
    hung_took = std::chrono::steady_clock::now() - start;
  });
  std::this_thread::sleep_for(200ms);  // as a rule inside its exec by now; either way it must not start

  EndHelperProcesses(500ms);
  starter.join();

  if (!testutil::ProcessEnded(leader)) Fail("leader still runs");
  if (!testutil::ProcessEnded(bg)) Fail("background process still runs");
  if (std::filesystem::exists(dir)) Fail("private directory left");
  if (hung->ok() || !hung->error().Is(ErrHelpersEnded())) Fail("hung start was not ended");
  if (hung_took > 10s) Fail("hung start took its whole exec");
  auto later = Process::Start(Helper("exit 0"));
  if (later.ok() || !later.error().Is(ErrHelpersEnded())) Fail("a helper started after the end");
  if (!PrivateTempDir("", std::nullopt).path().empty()) Fail("a private directory was made after the end");
  Command supervised = Helper("exit 0");
  supervised.own_process_group = false;
  auto child = Process::Start(supervised);
  if (!child.ok() || !(*child)->Wait().ok()) Fail("a supervised child no longer starts");
  ::_exit(0);
}

TEST(HelperProcessesTest, EndHelperProcessesEndsWhatAbandonedRunsLeft) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testutil::TempDir marks;
  EXPECT_EXIT(EndEverything(marks.path()), ::testing::ExitedWithCode(0), "");
}

// A helper's Process that goes unwaited ends its group with it.
TEST(HelperProcessesTest, ForgottenHelperEndsWithItsProcess) {
  testutil::TempDir marks;
  auto p = Process::Start(Helper("sleep 100 & echo $! > " + marks.path() + "/bg; exec sleep 100"));
  ASSERT_TRUE(p.ok()) << p.error().message();
  const pid_t bg = PidIn(marks.path() + "/bg");
  ASSERT_GT(bg, 0);
  const pid_t leader = (*p)->pid();
  p->reset();
  EXPECT_TRUE(testutil::ProcessEnded(bg));
  EXPECT_EQ(::waitpid(leader, nullptr, 0), leader);
  ::kill(bg, SIGKILL);
}

}  // namespace
}  // namespace base
