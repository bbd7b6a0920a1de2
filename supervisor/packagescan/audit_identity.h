// Whose rights the package audit acts with.
//
// The audit reports what a session can see, so as root it looks with the
// session user's eyes: every program it starts (the environment finder, R,
// Python and pip) and every file of the session it reads, lists or stats
// runs with one identity, chosen once per session, in this order:
//
//  1. the container user, when the options give one;
//  2. the profile's user, as /etc/passwd (read directly) and then the bounded
//     "getent passwd" know it, when that user is not root;
//  3. the owner of HOME, when HOME is a directory that only its owner can
//     write and the owner is not root;
//  4. root itself, when HOME is root's and nobody else can write it (the
//     session user is root: there is nothing to protect);
//  5. otherwise nobody's rights: uid and gid 65534, so that nothing is run
//     or read with root's.
//
// The primary group is the account's (for a HOME owner without an account,
// the directory's group); the supplementary groups are those /etc/group
// lists the user in. A supervisor that is not root acts as itself: its own
// rights are no more than a user's.
//
// Thread safety: stateless; the sources are only read.
#ifndef SUPERVISOR_PACKAGESCAN_AUDIT_IDENTITY_H_
#define SUPERVISOR_PACKAGESCAN_AUDIT_IDENTITY_H_

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/env.h"
#include "base/error.h"
#include "base/passwd.h"
#include "inspector/pkgaudit/run_as.h"
#include "slogger/logger.h"

namespace supervisor {

// The identity of last resort: no account's rights at all.
inline constexpr uint32_t kNobodyId = 65534;

// How the identity was chosen, as the log line says it.
inline constexpr char kIdentityContainerUser[] = "container user";
inline constexpr char kIdentityProfileUser[] = "profile user";
inline constexpr char kIdentityHomeOwner[] = "home owner";
inline constexpr char kIdentityRootHome[] = "root home";
inline constexpr char kIdentityNobody[] = "nobody";
inline constexpr char kIdentityOwnRights[] = "own rights";

// Where the choice looks; the defaults are the system's. Tests point the
// files at fixtures and replace getent.
struct IdentitySources {
  std::string passwd_path = base::kPasswdPath;
  std::string group_path = base::kGroupPath;
  // The name service's entry for a user ("getent passwd", bounded).
  std::function<base::Result<base::PasswdEntry>(const std::string& user)> getent;
  std::function<uid_t()> effective_uid;
};
IdentitySources DefaultIdentitySources();

struct AuditIdentity {
  // Absent only when the supervisor is not root: it then acts as itself.
  std::optional<inspector::pkgaudit::RunAs> run_as;
  const char* chosen_by = kIdentityOwnRights;
};

// Chooses the identity for the session of `container_user` (the options'
// container user), `user` (the profile's user, may be empty) and `home`
// (the session's HOME, may be empty), by the order above.
AuditIdentity ChooseAuditIdentity(const std::optional<inspector::pkgaudit::RunAs>& container_user,
                                  const std::string& user, const std::string& home,
                                  const IdentitySources& sources);

// Logs the choice once: "Package audit identity" with uid, gid, the number
// of supplementary groups and how it was chosen.
void LogAuditIdentity(const slogger::Logger& logger, const AuditIdentity& identity);

}  // namespace supervisor

#endif  // SUPERVISOR_PACKAGESCAN_AUDIT_IDENTITY_H_
