// The in-session name-service configuration: the server address and the
// session's credential, handed over in environment variables, written as a
// configuration file and a token file where the in-session NSS client finds
// them.
//
// Both files are replaced atomically: a concurrent reader sees the old file
// or the complete new one. The functions keep no state; two writers of the
// same file at once each leave one complete version.
#ifndef SUPERVISOR_SESSION_NSS_CONFIG_H_
#define SUPERVISOR_SESSION_NSS_CONFIG_H_

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "supervisor/launch_profile.h"

namespace supervisor {

inline constexpr char kNssConfigFileName[] = "calderwyn-nss.conf";
inline constexpr char kNssTokenFileName[] = "user-token";

// Writes "user-token" and "calderwyn-nss.conf" in `dir` (created with 0755
// when missing) when nssConfigured(lookup); otherwise touches nothing. The
// files get nssFileMode(effective uid). The token file holds the token
// byte for byte, whatever it contains. A carriage return or line feed in the
// address or (with the cache on) the TTL, which become lines of the
// configuration, is an error, found before anything is written.
base::Error RenderNssConfig(const std::string& dir, const base::EnvLookup& lookup);
// The same with the effective user id given.
base::Error RenderNssConfig(const std::string& dir, const base::EnvLookup& lookup, uid_t effective_uid);

// Fails when a variable that becomes a line of the configuration (the
// address; the TTL with the cache on) holds a carriage return or line feed.
base::Error CheckNssVariables(const base::EnvLookup& lookup);
// True when both the server address and the user token are set (not empty).
bool nssConfigured(const base::EnvLookup& lookup);

// "1" for "", "1", "on", "yes" and "true" (blanks around and letter case
// ignored), "0" for anything else.
std::string normalizeVerifySsl(std::string_view value);

// 0644 for root, 0600 for everyone else.
mode_t nssFileMode(uid_t effective_uid);

// Replaces `path` by a file holding `content` with exactly `mode` (the umask
// does not apply): written to "<name>.tmp-<random>" beside it and renamed over
// it. On failure no temporary file remains and `path` is unchanged.
base::Error writeFileAtomic(const std::string& path, std::string_view content, mode_t mode);

}  // namespace supervisor

#endif  // SUPERVISOR_SESSION_NSS_CONFIG_H_
