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
//   direct read would).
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

  const std::optional<Credentials>& user() const { return user_; }

  // base::ReadFile, base::Stat and base::ListDirEntries with the user's rights.
  Result<std::string> ReadFile(const std::string& path, const ReadOptions& opts = {}) const;
  Result<FileInfo> Stat(const std::string& path) const;
  Result<std::vector<DirEntry>> ListDirEntries(const std::string& path) const;

  // Runs `fn` with the user's rights, for a batch of calls; returns the
  // refusal without running it. An exception from `fn` is rethrown here.
  Error Run(const std::function<void()>& fn) const;

 private:
  std::optional<Credentials> user_;
};

}  // namespace base

#endif  // BASE_USER_FILES_H_
