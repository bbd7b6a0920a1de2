#include "base/user_files.h"

#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <set>
#include <thread>

#include "base/task.h"

namespace base {

BASE_DEFINE_SENTINEL(ErrNoUserRights, "cannot act with the user's rights")

namespace {

// The refusal with what went wrong; still matches ErrNoUserRights().
Error Refused(const Error& why) { return Error::WithCause(ErrNoUserRights().message() + ": " + why.message(), ErrNoUserRights()); }

// The kernel keeps the groups sorted, whatever order they were set in.
std::set<gid_t> AsSet(const std::vector<gid_t>& groups) { return {groups.begin(), groups.end()}; }

// Gives the calling thread `user`'s file-system identity. Only per-thread
// system calls: glibc's setgroups() would change every thread of the
// process, so the groups go through the raw system call. Each step is read
// back, so a switch that did not take is a failure, never root's rights.
Error SwitchThreadTo(const Credentials& user) {
  std::vector<gid_t> groups(user.groups.begin(), user.groups.end());
  if (::syscall(SYS_setgroups, groups.size(), groups.data()) != 0) return SysError("setgroups", "", errno);
  int n = static_cast<int>(::syscall(SYS_getgroups, 0, nullptr));
  std::vector<gid_t> now(n > 0 ? n : 0);
  if (n < 0 || ::syscall(SYS_getgroups, now.size(), now.data()) != n || AsSet(now) != AsSet(groups)) {
    return Error::New("supplementary groups did not change");
  }
  ::setfsgid(user.gid);
  // An invalid id changes nothing and returns the current one.
  if (static_cast<uint32_t>(::setfsgid(static_cast<gid_t>(-1))) != user.gid) {
    return Error::New("file-system group did not change");
  }
  ::setfsuid(user.uid);
  if (static_cast<uint32_t>(::setfsuid(static_cast<uid_t>(-1))) != user.uid) {
    return Error::New("file-system user did not change");
  }
  return Error();
}

}  // namespace

UserFiles UserFiles::Own() { return UserFiles(Credentials{::geteuid(), ::getegid(), {}}); }

Error UserFiles::Run(const std::function<void(const UserFiles& files)>& fn) const {
  // Already on a thread with the user's rights, or with rights no greater
  // than a user's, or the user is root itself.
  if (batch_thread_ == std::this_thread::get_id() || ::geteuid() != 0 || (user_ && user_->uid == 0)) {
    fn(*this);
    return Error();
  }
  if (!user_) return ErrNoUserRights();
  Error err;
  std::exception_ptr thrown;
  // The thread ends with `fn`: its identity dies with it.
  Result<std::thread> t = StartThread([&] {
    try {
      err = SwitchThreadTo(*user_);
      if (!err.ok()) return;
      fn(UserFiles(user_, std::this_thread::get_id()));
    } catch (...) {
      thrown = std::current_exception();
    }
  });
  if (!t.ok()) return Refused(t.error());
  t->join();
  if (thrown) std::rethrow_exception(thrown);
  return err.ok() ? Error() : Refused(err);
}

namespace {

// `call` made through `files`: its result, or the refusal.
template <typename T, typename Call>
Result<T> Through(const UserFiles& files, const Call& call) {
  Result<T> out = ErrNoUserRights();
  if (Error err = files.Run([&](const UserFiles&) { out = call(); }); !err.ok()) return err;
  return out;
}

}  // namespace

Result<std::string> UserFiles::ReadFile(const std::string& path, const ReadOptions& opts) const {
  return Through<std::string>(*this, [&] { return base::ReadFile(path, opts); });
}

Result<FileInfo> UserFiles::Stat(const std::string& path) const {
  return Through<FileInfo>(*this, [&] { return base::Stat(path); });
}

Result<FileInfo> UserFiles::Lstat(const std::string& path) const {
  return Through<FileInfo>(*this, [&] { return base::Lstat(path); });
}

Result<std::string> UserFiles::ReadLink(const std::string& path) const {
  return Through<std::string>(*this, [&] { return base::ReadLink(path); });
}

Result<std::vector<std::string>> UserFiles::ListDir(const std::string& path) const {
  return Through<std::vector<std::string>>(*this, [&] { return base::ListDir(path); });
}

Result<std::vector<DirEntry>> UserFiles::ListDirEntries(const std::string& path) const {
  return Through<std::vector<DirEntry>>(*this, [&] { return base::ListDirEntries(path); });
}

}  // namespace base
