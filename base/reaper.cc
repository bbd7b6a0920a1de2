#include "base/reaper.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <set>
#include <thread>

#include "base/task.h"

namespace base {
namespace {

struct Table {
  std::mutex mu;
  std::condition_variable changed;
  std::set<pid_t> pids;            // guarded by mu
  uint64_t changes = 0;            // guarded by mu; counts Add and Remove
  std::set<uint64_t> starting;     // guarded by mu; tickets of starts not yet listed
  uint64_t next_ticket = 1;        // guarded by mu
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
    if (!t.starting.empty()) {
      // A start in progress may have made this child and not listed it yet.
      // One that begins from now on cannot have: the zombie exists already,
      // and its pid is not given out again until it is reaped. So wait only
      // for the starts in progress, however many follow them.
      const uint64_t later = t.next_ticket;
      t.changed.wait(l, [&] { return t.starting.empty() || *t.starting.begin() >= later; });
    }
    if (t.pids.count(pid) != 0) {
      // Its owner reaps it, and until then waitid reports nothing else: look
      // again once the table has changed (that reap, as a rule).
      const uint64_t seen = t.changes;
      t.changed.wait(l, [&] { return t.changes != seen; });
      continue;
    }
    // Not listed, and every start that could have made it is over: the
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
  Result<std::thread> thread = StartThread(ReapForever);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (!thread.ok()) return Error::Wrap("start reaper thread", thread.error());
  thread->detach();
  t.reaper_running = true;
  return Error();
}

namespace internal {

StartedChildren::StartedChildren() : lock_(GetTable().mu) {}

StartedChildren::~StartedChildren() {
  lock_.unlock();
  if (changed_) GetTable().changed.notify_all();
}

ChildStart::ChildStart() {
  std::set<pid_t> one = {0};
  entry_ = one.extract(one.begin());
  Table& t = GetTable();
  std::lock_guard<std::mutex> l(t.mu);
  ticket_ = t.next_ticket++;
  t.starting.insert(ticket_);
}

ChildStart::~ChildStart() { End(-1); }

void ChildStart::Listed(pid_t pid) { End(pid); }

void ChildStart::End(pid_t pid) {
  if (ticket_ == 0) return;
  Table& t = GetTable();
  {
    std::lock_guard<std::mutex> l(t.mu);
    if (pid > 0) {
      entry_.value() = pid;
      t.pids.insert(std::move(entry_));  // allocates nothing
      ++t.changes;
    }
    t.starting.erase(ticket_);
  }
  ticket_ = 0;
  t.changed.notify_all();
}

void StartedChildren::Remove(pid_t pid) {
  Table& t = GetTable();
  if (t.pids.erase(pid) == 0) return;
  ++t.changes;
  changed_ = true;
}

}  // namespace internal
}  // namespace base
