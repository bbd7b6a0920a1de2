#include "base/reaper.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <system_error>
#include <thread>
#include <unordered_set>

namespace base {
namespace {

struct Table {
  std::mutex mu;
  std::condition_variable changed;
  std::unordered_set<pid_t> pids;  // guarded by mu
  uint64_t changes = 0;            // guarded by mu; counts Add and Remove
  bool reaper_running = false;     // guarded by mu
};

// Never destroyed: the reaper thread uses it until the process ends, also
// while static destructors run.
Table& GetTable() {
  static Table* const table = new Table;
  return *table;
}

// Sleeps until SIGCHLD (blocked in this thread, and as a rule in every
// other) is pending, or a second has passed.
void AwaitChildSignal() {
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  const struct timespec limit = {1, 0};
  (void)::sigtimedwait(&chld, nullptr, &limit);
}

[[noreturn]] void ReapForever() {
  Table& t = GetTable();
  for (;;) {
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOWAIT) != 0) {
      if (errno != EINTR) AwaitChildSignal();  // ECHILD: no children now
      continue;
    }
    const pid_t pid = info.si_pid;
    std::unique_lock<std::mutex> l(t.mu);
    if (t.pids.count(pid) != 0) {
      // Its owner reaps it, and until then waitid reports nothing else: look
      // again once the table has changed (that reap, as a rule).
      const uint64_t seen = t.changes;
      t.changed.wait(l, [&] { return t.changes != seen; });
      continue;
    }
    // Not listed, and no start can list it while the lock is held: the
    // zombie is an orphan (or a child handed over), ours to collect.
    int status;
    while (::waitpid(pid, &status, WNOHANG) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace

Error StartReaper() {
  Table& t = GetTable();
  std::lock_guard<std::mutex> l(t.mu);
  if (t.reaper_running) return Error();
  // The thread inherits a full mask: signals go to the threads that expect
  // them, never to this one.
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  pthread_sigmask(SIG_BLOCK, &chld, nullptr);
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  Error err;
  try {
    std::thread(ReapForever).detach();
    t.reaper_running = true;
  } catch (const std::system_error& e) {
    err = SysError("start reaper thread", "", e.code().value());
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return err;
}

namespace internal {

StartedChildren::StartedChildren() : lock_(GetTable().mu) {}

StartedChildren::~StartedChildren() {
  lock_.unlock();
  if (changed_) GetTable().changed.notify_all();
}

void StartedChildren::Add(pid_t pid) {
  Table& t = GetTable();
  t.pids.insert(pid);
  ++t.changes;
  changed_ = true;
}

void StartedChildren::Remove(pid_t pid) {
  Table& t = GetTable();
  if (t.pids.erase(pid) == 0) return;
  ++t.changes;
  changed_ = true;
}

}  // namespace internal
}  // namespace base
