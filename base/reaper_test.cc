#include "base/reaper.h"

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/process.h"

namespace base {
namespace {

using namespace std::chrono_literals;

// Exit codes of the child role below.
enum RoleExit : int {
  kRoleOk = 0,
  kRoleNoReaper = 10,
  kRoleStartFailed = 11,
  kRoleWrongStatus = 12,
  kRoleZombiesLeft = 13,
};

// Processes, zombies or not, whose parent is this process. A process that
// ends while it is being looked at is simply not counted.
int OwnChildren() {
  const std::string self = std::to_string(::getpid());
  int children = 0;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return -1;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    Result<std::string> stat = ReadFile(std::string("/proc/") + e->d_name + "/stat");
    if (!stat.ok()) continue;
    size_t paren = stat->rfind(')');
    if (paren == std::string::npos) continue;
    // ") S PPID ..."
    char state = 0;
    char ppid[32] = {};
    if (std::sscanf(stat->c_str() + paren + 1, " %c %31s", &state, ppid) != 2) continue;
    if (self == ppid) ++children;
  }
  ::closedir(d);
  return children;
}

// As a subreaper with the reaper running, several threads start children
// that leave orphans behind (ending at once, or while the owner still
// waits), fed and captured or not. Every owner must get its own child's
// status, and the orphans must all be collected.
int StressRole() {
  ::signal(SIGPIPE, SIG_IGN);  // the children exit without reading their input
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return kRoleNoReaper;
  if (!StartReaper().ok() || !StartReaper().ok()) return kRoleNoReaper;
  std::atomic<int> result{kRoleOk};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &result] {
      for (int i = 0; i < 20; ++i) {
        const int code = 1 + (t * 20 + i) % 200;
        Command cmd;
        cmd.path = "/bin/sh";
        cmd.args = {"sh", "-c", "(exit 9) & (sleep 0.01; exit 8) >/dev/null & exit " + std::to_string(code)};
        if (i % 2 == 0) {
          cmd.stdin_mode = StdinMode::kBuffer;
          cmd.stdin_data = "input";
          cmd.stdout_mode = OutputMode::kCapture;
        }
        auto p = Process::Start(cmd);
        if (!p.ok()) {
          result = kRoleStartFailed;
          return;
        }
        auto st = (*p)->Wait();
        if (!st.ok() || st->signaled || st->code != code) result = kRoleWrongStatus;
      }
    });
  }
  for (auto& th : threads) th.join();
  if (result != kRoleOk) return result;
  // Every owner has its child; what is left are orphans, which end a few
  // milliseconds after their parents. Once none is left, none can come: a
  // count of zero means every one was collected, zombies included.
  for (int i = 0; i < 500; ++i) {
    if (OwnChildren() == 0) return kRoleOk;
    std::this_thread::sleep_for(10ms);
  }
  return kRoleZombiesLeft;
}

[[maybe_unused]] const bool kIsChildRole = [] {
  const char* role = ::getenv("BASE_REAPER_TEST_ROLE");
  if (role == nullptr) return false;
  ::_exit(std::strcmp(role, "stress") == 0 ? StressRole() : 3);
}();

TEST(ReaperTest, CollectsOrphansWithoutTakingTheOwnersStatus) {
  // In a process of its own: the reaper would take the statuses of children
  // that other tests start without the process layer.
  for (int round = 0; round < 3; ++round) {
    Command cmd;
    cmd.path = "/proc/self/exe";
    cmd.args = {"reaper_test_role"};
    cmd.env = std::vector<std::string>{"BASE_REAPER_TEST_ROLE=stress"};
    auto st = base::Run(cmd);
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_FALSE(st->signaled) << st->signal;
    EXPECT_EQ(st->code, kRoleOk);
  }
}

}  // namespace
}  // namespace base
