/*
 * Turns settings read through a caller-supplied lookup into two files in one directory: a token
 * file and a line-based configuration that refers to it by path. RenderNssConfig acts only when
 * both the server address and the token are non-empty. It then checks the values, creates the
 * directory and writes both files with a mode chosen from the effective user id. Nothing is kept
 * in memory between calls.
 */
#include "supervisor/session/nss_config.h"

#include <unistd.h>

#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"

namespace supervisor {
namespace {

constexpr char kAddressVar[] = "CALDERWYN_NSS_SERVER_ADDRESS";
constexpr char kTokenVar[] = "CALDERWYN_NSS_USER_TOKEN";
constexpr char kVerifyVar[] = "CALDERWYN_NSS_VERIFY_SSL_CERTS";
constexpr char kCacheEnabledVar[] = "CALDERWYN_NSS_CACHE_ENABLED";
constexpr char kCacheTtlVar[] = "CALDERWYN_NSS_CACHE_TTL_SECS";
constexpr char kCacheDir[] = "/tmp/ktq-nss-cache";
constexpr char kDefaultCacheTtl[] = "60";

// The configuration is a file of lines, written without quoting: a value
// with a line break would add lines of its own (say, a second
// verify-ssl-certs). Such a value is refused, and not quoted in the error.
// The token is not one of these values: it is the whole of its own file.
base::Error CheckSingleLine(const char* var, std::string_view value) {
  if (value.find_first_of("\r\n") == std::string_view::npos) return base::Error();
  return base::Error::New(std::string(var) + " holds a line break");
}

// An empty value becomes 60; any other text is passed on as it stands, without being parsed as a
// number.
std::string CacheTtl(const base::EnvLookup& lookup) {
  std::string ttl = lookup(kCacheTtlVar);
  return ttl.empty() ? kDefaultCacheTtl : ttl;
}

std::string RenderConfigText(const std::string& address, const std::string& token_path, const std::string& verify,
                             const base::EnvLookup& lookup) {
  std::string text = "server-address=" + address + "\nuser-token-path=" + token_path + "\nverify-ssl-certs=" + verify +
                     "\ndisable-enumeration=1\n";
  // Only the exact text "1" turns the cache on; "true" or "yes" gives cache-enabled=0.
  if (lookup(kCacheEnabledVar) == "1") {
    text += std::string("cache-enabled=1\ncache-dir=") + kCacheDir + "\ncache-ttl-secs=" + CacheTtl(lookup) + "\n";
  } else {
    text += "cache-enabled=0\n";
  }
  return text;
}

}  // namespace

bool nssConfigured(const base::EnvLookup& lookup) { return !lookup(kAddressVar).empty() && !lookup(kTokenVar).empty(); }

// Empty gives "1", so verification stays on when nothing is set; " Yes " also gives "1", while
// "off" or any unlisted word gives "0". The result can't hold a line break, so CheckNssVariables
// need not look at this variable.
std::string normalizeVerifySsl(std::string_view value) {
  std::string v = base::ToLower(base::TrimSpace(value));
  return (v.empty() || v == "1" || v == "on" || v == "yes" || v == "true") ? "1" : "0";
}

mode_t nssFileMode(uid_t effective_uid) { return effective_uid == 0 ? 0644 : 0600; }

base::Error writeFileAtomic(const std::string& path, std::string_view content, mode_t mode) {
  return base::WriteFileAtomic(path, content, mode, {.sync = false});
}

base::Error RenderNssConfig(const std::string& dir, const base::EnvLookup& lookup) {
  return RenderNssConfig(dir, lookup, ::geteuid());
}

// Does not ask nssConfigured first, so a line break in the address is an error here even when the
// token is empty.
base::Error CheckNssVariables(const base::EnvLookup& lookup) {
  RETURN_IF_ERROR(CheckSingleLine(kAddressVar, lookup(kAddressVar)));
  // The TTL is written only with the cache on.
  if (lookup(kCacheEnabledVar) == "1") RETURN_IF_ERROR(CheckSingleLine(kCacheTtlVar, CacheTtl(lookup)));
  return base::Error();
}

base::Error RenderNssConfig(const std::string& dir, const base::EnvLookup& lookup, uid_t effective_uid) {
  // Success without writing; files from an earlier call stay as they are.
  if (!nssConfigured(lookup)) return base::Error();
  const std::string address = lookup(kAddressVar);
  const std::string token = lookup(kTokenVar);
  const std::string verify = normalizeVerifySsl(lookup(kVerifyVar));
  // Must come before MakeDirs, so that a refused value leaves the directory and both files
  // untouched.
  RETURN_IF_ERROR(CheckNssVariables(lookup));
  const std::string config_path = base::JoinPath(dir, kNssConfigFileName);
  const std::string token_path = base::JoinPath(dir, kNssTokenFileName);

  RETURN_IF_ERROR(base::MakeDirs(dir, 0755), "error creating " + dir);
  const mode_t mode = nssFileMode(effective_uid);
  // The token goes first, so the configuration written next names a file already in place. If that
  // second write fails, the new token stays.
  RETURN_IF_ERROR(writeFileAtomic(token_path, token, mode), "error writing nss token");
  RETURN_IF_ERROR(writeFileAtomic(config_path, RenderConfigText(address, token_path, verify, lookup), mode),
                  "error writing calderwyn-nss.conf");
  return base::Error();
}

}  // namespace supervisor
