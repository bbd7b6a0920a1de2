// Reaping orphans as the first process of a PID namespace (a container's
// init) or as a child subreaper.
//
// Such a process inherits every orphaned descendant, and a zombie it never
// waits for stays in the process table for good. The reaper is a thread that
// waits for any child to end and reaps it, unless the process layer
// (base/process.h) started it: that status belongs to its Process, whose Wait
// must see it, however late it comes.
//
// How it never takes a status that is not its own: the process layer keeps a
// table of the children it started, and emptied under its lock when the
// owner reaps it. No lock is held across fork: a vforked parent is suspended
// until its child has exec'd, which can take as long as a hung file system
// wants, and everything else that needs the table would wait with it.
// Instead a start takes a ticket before it forks and gives it back when it
// lists the child. The reaper peeks at an ended child without reaping it
// (waitid with WNOWAIT); when it is not listed, it waits for the starts that
// were in progress when it looked (a later start cannot have made a child
// that had already ended), and reaps it, under the lock, only when it is
// still not listed. A listed one is reported again and again and hides
// any other ended child, so the reaper then sleeps until the table changes
// (its owner's reap, as a rule; Wait reaps a child as soon as it has ended).
// With no child at all it waits for SIGCHLD: a process can become our child
// without our starting it (an orphan of a process that entered the
// namespace from outside), and it is noticed when it ends.
//
// REQUIRES: while the reaper runs, children are started only through the
// process layer; one forked in another way may be reaped before its parent
// waits for it. A Process destroyed without Wait hands its child over to the
// reaper; one kept alive without Wait holds back the reaping of orphans that
// end after its child has.
//
// Thread safety: StartReaper may be called from any thread, more than once.
// ChildStart and StartedChildren are for the process layer.
#ifndef BASE_REAPER_H_
#define BASE_REAPER_H_

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <set>

#include "base/error.h"

namespace base {

// Starts the reaper thread for the rest of the process's life; later calls do
// nothing. The reaper thread blocks every signal, and the calling thread
// keeps SIGCHLD blocked from now on: called first thing in main, before any
// other thread exists, every thread inherits that, so SIGCHLD stays pending
// for the reaper to take. (Should some thread leave it unblocked, a child
// that appears without our starting it is reaped up to a second late.)
// Errors: the thread cannot be made.
Error StartReaper();

namespace internal {

// One child being started: made before fork, it keeps the reaper from
// reaping an unlisted child until Listed (or destruction, when fork failed).
// Holds no lock in between. The child's entry in the table is allocated
// here, so that listing a child that runs already cannot fail.
class ChildStart {
 public:
  ChildStart();
  ~ChildStart();
  ChildStart(const ChildStart&) = delete;
  ChildStart& operator=(const ChildStart&) = delete;

  // Lists the child that fork returned and ends the start.
  void Listed(pid_t pid);

 private:
  void End(pid_t pid);

  uint64_t ticket_ = 0;
  std::set<pid_t>::node_type entry_;
};

// Exclusive access to the table of children the process layer started. Hold
// one across the reaping waitpid and Remove, never across anything that can
// block; the reaper is woken when the object goes away after a change.
class StartedChildren {
 public:
  StartedChildren();
  ~StartedChildren();
  StartedChildren(const StartedChildren&) = delete;
  StartedChildren& operator=(const StartedChildren&) = delete;

  // Forgets `pid` (reaped by its owner, or handed over to the reaper).
  void Remove(pid_t pid);

 private:
  std::unique_lock<std::mutex> lock_;
  bool changed_ = false;
};

}  // namespace internal
}  // namespace base

#endif  // BASE_REAPER_H_
