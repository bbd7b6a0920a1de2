#include "supervisor/session/nss_config.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/path.h"
#include "base/strings.h"
#include "supervisor/session/components.h"

namespace supervisor {
namespace {

constexpr char kAddressVar[] = "CALDERWYN_NSS_SERVER_ADDRESS";
constexpr char kTokenVar[] = "CALDERWYN_NSS_USER_TOKEN";
constexpr char kVerifyVar[] = "CALDERWYN_NSS_VERIFY_SSL_CERTS";
constexpr char kCacheEnabledVar[] = "CALDERWYN_NSS_CACHE_ENABLED";
constexpr char kCacheTtlVar[] = "CALDERWYN_NSS_CACHE_TTL_SECS";
constexpr char kCacheDir[] = "/tmp/ktq-nss-cache";
constexpr char kDefaultCacheTtl[] = "60";

base::Error WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::SysError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::Error();
}

std::string RenderConfigText(const std::string& address, const std::string& token_path, const std::string& verify,
                             const base::EnvLookup& lookup) {
  std::string text = "server-address=" + address + "\nuser-token-path=" + token_path + "\nverify-ssl-certs=" + verify +
                     "\ndisable-enumeration=1\n";
  if (lookup(kCacheEnabledVar) == "1") {
    std::string ttl = lookup(kCacheTtlVar);
    if (ttl.empty()) ttl = kDefaultCacheTtl;
    text += std::string("cache-enabled=1\ncache-dir=") + kCacheDir + "\ncache-ttl-secs=" + ttl + "\n";
  } else {
    text += "cache-enabled=0\n";
  }
  return text;
}

}  // namespace

bool nssConfigured(const base::EnvLookup& lookup) { return !lookup(kAddressVar).empty() && !lookup(kTokenVar).empty(); }

std::string normalizeVerifySsl(std::string_view value) {
  std::string v = base::ToLower(base::TrimSpace(value));
  return (v.empty() || v == "1" || v == "on" || v == "yes" || v == "true") ? "1" : "0";
}

mode_t nssFileMode(uid_t effective_uid) { return effective_uid == 0 ? 0644 : 0600; }

base::Error writeFileAtomic(const std::string& path, std::string_view content, mode_t mode) {
  std::string tmp = base::JoinPath(base::DirPath(path), base::BasePath(path) + ".tmp-XXXXXX");
  // mkostemp opens with O_CREAT|O_EXCL and mode 0600.
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return base::SysError("createtemp", base::DirPath(path) + "/" + base::BasePath(path) + ".tmp-*", errno);
  base::Error err = WriteAll(fd, content, tmp);
  // The mode is set on the open file, so the umask has no say in it.
  if (err.ok() && ::fchmod(fd, mode) != 0) err = base::SysError("chmod", tmp, errno);
  if (::close(fd) != 0 && err.ok()) err = base::SysError("close", tmp, errno);
  if (err.ok() && ::rename(tmp.c_str(), path.c_str()) != 0) err = base::SysError("rename", tmp + " " + path, errno);
  if (!err.ok()) ::unlink(tmp.c_str());
  return err;
}

base::Error RenderNssConfig(const std::string& dir, const base::EnvLookup& lookup) {
  return RenderNssConfig(dir, lookup, ::geteuid());
}

base::Error RenderNssConfig(const std::string& dir, const base::EnvLookup& lookup, uid_t effective_uid) {
  if (!nssConfigured(lookup)) return base::Error();
  const std::string address = lookup(kAddressVar);
  const std::string token = lookup(kTokenVar);
  const std::string verify = normalizeVerifySsl(lookup(kVerifyVar));
  const std::string config_path = base::JoinPath(dir, kNssConfigFileName);
  const std::string token_path = base::JoinPath(dir, kNssTokenFileName);

  if (base::Error err = MkdirAll(dir, 0755); !err.ok()) return base::Error::Wrap("error creating " + dir, err);
  const mode_t mode = nssFileMode(effective_uid);
  if (base::Error err = writeFileAtomic(token_path, token, mode); !err.ok()) {
    return base::Error::Wrap("error writing nss token", err);
  }
  if (base::Error err = writeFileAtomic(config_path, RenderConfigText(address, token_path, verify, lookup), mode);
      !err.ok()) {
    return base::Error::Wrap("error writing calderwyn-nss.conf", err);
  }
  return base::Error();
}

}  // namespace supervisor
