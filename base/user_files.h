// Reading and listing files on behalf of another user.
//
// As root, a file that a user named (a link in their home, a path in one of
// their files) must be opened with that user's rights, or root would follow
// the user's links into files only root may read. UserFiles does every call
// with the file-system identity of the user it was made for:
//
// - When the process is not root, its own rights are no more than a user's:
//   the calls run directly on the caller's thread.
// - As root, each call runs on a short-lived thread of its own whose fsuid,
//   fsgid and supplementary groups (exactly the user's, possibly none) are
//   switched with the per-thread system calls; the thread ends with the call,
//   so no other thread, and no later work, ever acts with that identity.
//   The caller waits for the thread (a read that hangs holds the caller, as a
//   direct read would). Run gives a batch of calls one such thread: the
//   UserFiles it hands to its function makes its calls directly on that
//   thread, which already has the user's rights.
// - As root without a user (unknown identity), or when the thread cannot be
//   started or the identity cannot be switched, nothing is read: the call
//   fails with an error that matches ErrNoUserRights().
//
// A user whose uid is 0 is root itself: its calls keep root's rights.
//
// Thread safety: a UserFiles is an immutable value; any thread may use it.
#ifndef BASE_USER_FILES_H_
#define BASE_USER_FILES_H_

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/credentials.h"
#include "base/error.h"
#include "base/file.h"

namespace base {

// "cannot act with the user's rights": the call was refused before any file
// was touched.
const Error& ErrNoUserRights();

class UserFiles {
 public:
  // `user` absent: the identity is unknown (as root, every call is refused).
  explicit UserFiles(std::optional<Credentials> user) : user_(std::move(user)) {}

  // The process's own rights (root's as root): for what the process reads
  // for itself.
  static UserFiles Own();

  const std::optional<Credentials>& user() const { return user_; }

  // base::ReadFile, base::Stat, base::Lstat, base::ReadLink, base::ListDir
  // and base::ListDirEntries with the user's rights.
  Result<std::string> ReadFile(const std::string& path, const ReadOptions& opts = {}) const;
  Result<FileInfo> Stat(const std::string& path) const;
  Result<FileInfo> Lstat(const std::string& path) const;
  Result<std::string> ReadLink(const std::string& path) const;
  Result<std::vector<std::string>> ListDir(const std::string& path) const;
  Result<std::vector<DirEntry>> ListDirEntries(const std::string& path) const;

  // Runs `fn` with the user's rights, for a batch of calls, and hands it the
  // UserFiles to make them through: within `fn`, on the thread that runs it,
  // that one's calls cost no further switch (on any other thread they switch
  // as this one's do). Everything else `fn` does (a descriptor-relative walk,
  // a replaceable statfs) has the same rights. Returns the refusal without
  // running `fn`. An exception from `fn` is rethrown here.
  Error Run(const std::function<void(const UserFiles& files)>& fn) const;

 private:
  // The UserFiles of a batch running on `batch_thread`.
  UserFiles(std::optional<Credentials> user, std::thread::id batch_thread)
      : user_(std::move(user)), batch_thread_(batch_thread) {}

  std::optional<Credentials> user_;
  std::thread::id batch_thread_;  // no thread, outside a batch
};

}  // namespace base

#endif  // BASE_USER_FILES_H_
