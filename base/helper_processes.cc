#include "base/helper_processes.h"

#include <signal.h>

#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "base/file.h"
#include "base/user_files.h"

namespace base {

BASE_DEFINE_SENTINEL(ErrHelpersEnded, "helper programs are no longer started: the supervisor is exiting")

namespace {

// Far more than the helpers that can run at once: each runs on a task of its
// own, and the process has a handful of tasks.
constexpr size_t kMaxHelperGroups = 64;

// Constant-initialised and never destroyed: abandoned tasks may still use
// them while the process exits.
internal::GroupSlot slots[kMaxHelperGroups];
std::atomic<bool> ended{false};

// Kills the group in `slot`, if one is listed there and no other kill uses it.
void KillListed(internal::GroupSlot& slot) {
  int64_t v = slot.load();
  if (v <= 0 || (v & internal::kGroupPinned) != 0) return;
  if (!slot.compare_exchange_strong(v, v | internal::kGroupPinned)) return;  // released or pinned meanwhile
  ::kill(-static_cast<pid_t>(v), SIGKILL);
  slot.store(v);
}

struct TempDirEntry {
  std::string path;
  std::optional<Credentials> identity;
};

// The private temporary directories not yet removed. Leaked on purpose (see
// `slots`).
struct TempDirs {
  std::mutex mu;
  bool closed = false;  // guarded by mu: EndHelperProcesses took the list
  uint64_t next_id = 1;
  std::map<uint64_t, TempDirEntry> live;
};
TempDirs& Dirs() {
  static TempDirs* dirs = new TempDirs;
  return *dirs;
}

// Runs `fn` with `identity`'s file rights (the process's own without one).
Error AsIdentity(const std::optional<Credentials>& identity, const std::function<void()>& fn) {
  if (!identity) {
    fn();
    return Error();
  }
  return UserFiles(identity).Run([&](const UserFiles&) { fn(); });
}

void RemoveAs(const TempDirEntry& e) {
  // A helper killed a moment ago may still finish the call it was in (a
  // file created after the listing); a few tries take that in.
  for (int attempt = 0; attempt < 5; ++attempt) {
    Error err;
    Error as = AsIdentity(e.identity, [&] { err = RemoveTree(e.path); });
    if (!as.ok() || err.ok()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

namespace internal {

Result<GroupSlot*> ReserveGroupSlot() {
  if (ended.load()) return ErrHelpersEnded();
  for (GroupSlot& slot : slots) {
    int64_t free_value = 0;
    if (slot.compare_exchange_strong(free_value, kGroupStarting)) return &slot;
  }
  return Error::New("too many helper programs at once");
}

bool ListGroup(GroupSlot* slot, pid_t pgid) {
  // The child of a vfork may have listed itself already.
  int64_t starting = kGroupStarting;
  slot->compare_exchange_strong(starting, pgid);
  // Paired with KillHelperGroups, which sets `ended` before it reads the
  // slots: either it sees the group, or this sees `ended`.
  return !ended.load();
}

void ReleaseGroupSlot(GroupSlot* slot) {
  int64_t v = slot->load();
  while (true) {
    if ((v & kGroupPinned) != 0 && v > 0) {
      // A kill from the table is using the id; it takes one system call.
      std::this_thread::yield();
      v = slot->load();
      continue;
    }
    if (slot->compare_exchange_weak(v, 0)) return;
  }
}

}  // namespace internal

void KillHelperGroups() {
  ended.store(true);
  for (internal::GroupSlot& slot : slots) KillListed(slot);
}

void EndHelperProcesses(std::chrono::milliseconds wait) {
  KillHelperGroups();
  // The owners reap their killed leaders; a start that was in progress
  // lists its group and, seeing the end, kills it.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    bool any = false;
    for (internal::GroupSlot& slot : slots) {
      if (slot.load() != 0) any = true;
      KillListed(slot);
    }
    if (!any || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::map<uint64_t, TempDirEntry> left;
  {
    TempDirs& dirs = Dirs();
    std::lock_guard<std::mutex> l(dirs.mu);
    dirs.closed = true;
    left.swap(dirs.live);
  }
  for (const auto& [id, entry] : left) RemoveAs(entry);
}

PrivateTempDir::PrivateTempDir(const std::string& parent, const std::optional<Credentials>& identity) {
  std::vector<std::string> places;
  if (!parent.empty() && parent.front() == '/') places.push_back(parent);
  if (parent != "/tmp") places.push_back("/tmp");
  std::string made_path;
  for (const std::string& place : places) {
    Result<std::string> made = Error::New("not made");
    if (!AsIdentity(identity, [&] { made = MakeTempDir(place, "supervisor-helper-*"); }).ok()) return;
    if (made.ok()) {
      made_path = std::move(made).value();
      break;
    }
  }
  if (made_path.empty()) return;
  TempDirEntry entry{std::move(made_path), identity};
  {
    TempDirs& dirs = Dirs();
    std::lock_guard<std::mutex> l(dirs.mu);
    if (!dirs.closed) {
      path_ = entry.path;
      id_ = dirs.next_id++;
      dirs.live.emplace(id_, std::move(entry));
      return;
    }
  }
  // The helpers were ended meanwhile: this run starts nothing.
  RemoveAs(entry);
}

void PrivateTempDir::Remove() {
  if (id_ == 0) return;
  TempDirEntry entry;
  {
    TempDirs& dirs = Dirs();
    std::lock_guard<std::mutex> l(dirs.mu);
    auto it = dirs.live.find(id_);
    id_ = 0;
    if (it == dirs.live.end()) return;  // taken by EndHelperProcesses
    entry = std::move(it->second);
    dirs.live.erase(it);
  }
  RemoveAs(entry);
}

}  // namespace base
