// The local account file, read directly.
//
// The supervisor makes no name-service call of its own: it may run before
// the session's name service exists, and as root it must not load the
// modules such a call would pull in. Accounts are looked up in
// /etc/passwd only; whoever needs the name service runs getent.
//
// Thread safety: the functions keep no state and may be called from any
// thread.
#ifndef BASE_PASSWD_H_
#define BASE_PASSWD_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

inline constexpr char kPasswdPath[] = "/etc/passwd";
inline constexpr char kGroupPath[] = "/etc/group";

// One account: name:password:uid:gid:gecos:home:shell.
struct PasswdEntry {
  std::string name;
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::string home;
};

// The accounts of passwd-format text, in file order. A line counts when,
// trimmed, it has seven fields, a name that is neither empty nor a "+" or
// "-" compatibility entry, and decimal uid and gid; blank lines, comments
// and every other line are skipped.
std::vector<PasswdEntry> ParsePasswd(std::string_view text);

// The first account named `name` in the file at `path`. Fails with the
// read's error (a regular file of at most 16 MiB is read, without waiting on
// a FIFO), or "unknown user %q in PATH".
Result<PasswdEntry> LookupPasswdUser(const std::string& name, const std::string& path = kPasswdPath);
// The first account with `uid`; "unknown uid N in PATH" when there is none.
Result<PasswdEntry> LookupPasswdUid(uint32_t uid, const std::string& path = kPasswdPath);

// The ids of the groups of group-format text (name:password:gid:members)
// whose comma-separated member list names `user`, in file order, each once.
std::vector<uint32_t> ParseGroupMemberships(std::string_view text, std::string_view user);
// The same read from the file at `path` (as ReadFile for the account file);
// fails with the read's error.
Result<std::vector<uint32_t>> LookupGroupMemberships(const std::string& user, const std::string& path = kGroupPath);

}  // namespace base

#endif  // BASE_PASSWD_H_
