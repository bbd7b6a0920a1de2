// The helper programs of the process (getent, R, Python, pip, locale, the
// environment tool): what the supervisor runs for its own purposes and
// captures, as opposed to the child it supervises.
//
// Nothing started for the supervisor may outlive it. A helper leads a process
// group of its own (Command::own_process_group), so that a background process
// it started is ended with it; a task that was abandoned at a time-out may
// still wait for its helper when the process is about to exit. This table of
// live helper groups lets one call end them all: EndHelperProcesses, which
// the entry point makes before the process exits, kills every group still
// listed, starts no helper after it, and removes the private temporary
// directories (PrivateTempDir) of the helpers that did not get to remove
// their own.
//
// How a group in the table is never confused with another process's: a group
// is listed from before its leader's exec until just before its leader is
// reaped, and a leader that is not reaped keeps its process id, and so the
// group id, from being given to anyone else. A kill from the table marks the
// entry for the moment of its kill; the owner's removal waits for it.
//
// Thread safety: every function may be called from any thread.
// KillHelperGroups only reads atomics and sends signals, so it is also safe
// in a signal handler.
#ifndef BASE_HELPER_PROCESSES_H_
#define BASE_HELPER_PROCESSES_H_

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/credentials.h"
#include "base/error.h"

namespace base {

// The error of a helper start after EndHelperProcesses: "helper programs are
// no longer started: the supervisor is exiting".
const Error& ErrHelpersEnded();

// Sends SIGKILL to every helper group in the table, and from now on to every
// group listed later, so that nothing more starts. Async-signal-safe.
void KillHelperGroups();

// Ends every helper of the process: KillHelperGroups, then waits up to `wait`
// for their owners to reap the killed leaders, then removes every private
// temporary directory still listed, with the identity it was made for. Call
// once the drivers are done, on every way out of the process; later calls
// only repeat what is left.
void EndHelperProcesses(std::chrono::milliseconds wait = std::chrono::seconds(1));

// A private temporary directory for one helper run: made (mode 0700) with the
// identity the helper runs as, inside `parent` (the system's "/tmp" when
// `parent` is empty, not absolute, or has no room for it), and removed with
// that identity, its whole tree, by Remove or the destructor. Until then it
// is listed, so that EndHelperProcesses removes it when its run was
// abandoned; whichever of the two comes first removes it.
class PrivateTempDir {
 public:
  // An empty path() when no directory could be made in either place (the
  // helper then runs without one).
  PrivateTempDir(const std::string& parent, const std::optional<Credentials>& identity);
  ~PrivateTempDir() { Remove(); }
  PrivateTempDir(const PrivateTempDir&) = delete;
  PrivateTempDir& operator=(const PrivateTempDir&) = delete;

  const std::string& path() const { return path_; }

  // Removes the tree now, unless EndHelperProcesses has taken it; idempotent.
  void Remove();

 private:
  std::string path_;
  uint64_t id_ = 0;  // in the list; 0 when nothing was made
};

namespace internal {

// One entry of the table of helper groups, for the process layer. Its value:
// 0 free, kGroupStarting while the start has no process id yet, the group id,
// or the group id with kGroupPinned while a kill from the table uses it.
using GroupSlot = std::atomic<int64_t>;
inline constexpr int64_t kGroupStarting = -1;
inline constexpr int64_t kGroupPinned = int64_t{1} << 40;

// Takes a free entry for a helper about to start. Errors: ErrHelpersEnded(),
// or a full table ("too many helper programs at once").
Result<GroupSlot*> ReserveGroupSlot();
// Lists the group `pgid` (its leader forked, in its group, not yet reaped).
// Returns false when the helpers are being ended: the caller kills the group
// itself. The child of a vfork may call it before its exec (it shares the
// parent's memory; a plain store and load, async-signal-safe).
bool ListGroup(GroupSlot* slot, pid_t pgid);
// Frees the entry, before the leader is reaped or when the start failed.
void ReleaseGroupSlot(GroupSlot* slot);

}  // namespace internal
}  // namespace base

#endif  // BASE_HELPER_PROCESSES_H_
