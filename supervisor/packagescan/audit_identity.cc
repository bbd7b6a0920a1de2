/*
 * Settles whose rights the package audit uses by trying candidates in turn and recording which one
 * held. ChooseAuditIdentity looks at the effective uid, then the container user, the named account
 * and the owner of HOME, and ends at the nobody ids. A failed lookup is not reported: it moves the
 * choice on or leaves the groups empty. The account files, getent and the effective uid come
 * through IdentitySources, while HOME is statted directly.
 */
#include "supervisor/packagescan/audit_identity.h"

#include <unistd.h>

#include <utility>

#include "base/file.h"
#include "supervisor/launch_profile.h"

namespace supervisor {
namespace {

using inspector::pkgaudit::RunAs;

// The supplementary groups /etc/group lists `user` in; none when it cannot
// be read (the primary group still applies).
std::vector<uint32_t> GroupsOf(const std::string& user, const IdentitySources& sources) {
  if (user.empty()) return {};
  base::Result<std::vector<uint32_t>> groups = base::LookupGroupMemberships(user, sources.group_path);
  return groups.ok() ? std::move(groups).value() : std::vector<uint32_t>{};
}

std::optional<base::PasswdEntry> AccountNamed(const std::string& user, const IdentitySources& sources) {
  // Any failure of the file lookup, not only a missing user, leads on to the name service.
  if (base::Result<base::PasswdEntry> local = base::LookupPasswdUser(user, sources.passwd_path); local.ok()) {
    return std::move(local).value();
  }
  if (!sources.getent) return std::nullopt;
  base::Result<base::PasswdEntry> remote = sources.getent(user);
  if (!remote.ok()) return std::nullopt;
  return std::move(remote).value();
}

}  // namespace

IdentitySources DefaultIdentitySources() {
  IdentitySources s;
  // PATH is read at each call, from the supervisor's own environment rather than the session's.
  s.getent = [](const std::string& user) { return getentPasswd(user, base::Getenv("PATH")); };
  s.effective_uid = [] { return ::geteuid(); };
  return s;
}

AuditIdentity ChooseAuditIdentity(const std::optional<RunAs>& container_user, const std::string& user,
                                  const std::string& home, const IdentitySources& sources) {
  uid_t euid = sources.effective_uid ? sources.effective_uid() : ::geteuid();
  // Tested before the container user, so without root even a given container user is ignored.
  if (euid != 0) return {std::nullopt, kIdentityOwnRights};
  if (container_user) return {container_user, kIdentityContainerUser};

  if (!user.empty()) {
    // An account with uid 0 is not returned here; the checks on HOME decide instead.
    if (std::optional<base::PasswdEntry> account = AccountNamed(user, sources); account && account->uid != 0) {
      // The account's own home (as root the profile's HOME is that too).
      std::string account_home = account->home.empty() ? home : account->home;
      return {RunAs{account->uid, account->gid, GroupsOf(account->name, sources), account_home, account->name},
              kIdentityProfileUser};
    }
  }

  // HOME is the profile's or the account database's, not a path from a file
  // of the user's: its owner is taken as it resolves.
  if (!home.empty()) {
    base::Result<base::FileInfo> st = base::Stat(home);
    // 022 covers the write bits of group and others: 0755 passes, while 0775 leaves 020 and falls
    // through to nobody.
    if (st.ok() && st->IsDir() && (st->mode & 022) == 0) {
      if (st->uid == 0) return {RunAs{0, 0, {}, home, "root"}, kIdentityRootHome};
      RunAs owner{st->uid, st->gid, {}, home, ""};
      // Only the passwd file is asked, not getent. An owner it lacks keeps the directory's group,
      // with no supplementary groups and an empty user name.
      if (base::Result<base::PasswdEntry> account = base::LookupPasswdUid(st->uid, sources.passwd_path);
          account.ok()) {
        owner.gid = account->gid;
        owner.user = account->name;
        owner.groups = GroupsOf(account->name, sources);
      }
      return {std::move(owner), kIdentityHomeOwner};
    }
  }
  return {RunAs{kNobodyId, kNobodyId, {}, home, ""}, kIdentityNobody};
}

void LogAuditIdentity(const slogger::Logger& logger, const AuditIdentity& identity) {
  // Without an identity to switch to, the line carries the process's own effective ids and no
  // group count.
  if (!identity.run_as) {
    logger.Info("Package audit identity",
                {slogger::Uint("uid", ::geteuid()), slogger::Uint("gid", ::getegid()),
                 slogger::String("chosenBy", identity.chosen_by)});
    return;
  }
  logger.Info("Package audit identity",
              {slogger::Uint("uid", identity.run_as->uid), slogger::Uint("gid", identity.run_as->gid),
               slogger::Int("supplementalGroups", static_cast<int64_t>(identity.run_as->groups.size())),
               slogger::String("chosenBy", identity.chosen_by)});
}

}  // namespace supervisor
