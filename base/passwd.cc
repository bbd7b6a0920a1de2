#include "base/passwd.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "base/file.h"
#include "base/strings.h"

namespace base {
namespace {

// Far beyond any real account file; keeps a runaway one from swamping us.
constexpr size_t kMaxPasswdBytes = size_t{16} << 20;

std::optional<uint32_t> ParseId(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint32_t id = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), id);
  // On overflow from_chars leaves id at 0, so without the ec test a uid of 4294967296 would come
  // back as 0, which is root.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return id;
}

template <typename Match>
Result<PasswdEntry> Lookup(const std::string& path, Match match, const std::string& what) {
  ASSIGN_OR_RETURN(std::string data,
                   ReadFile(path, {.max_bytes = kMaxPasswdBytes, .require_regular = true, .nonblocking = true}));
  for (PasswdEntry& e : ParsePasswd(data)) {
    if (match(e)) return std::move(e);
  }
  return Error::New("unknown " + what + " in " + path);
}

}  // namespace

std::vector<PasswdEntry> ParsePasswd(std::string_view text) {
  std::vector<PasswdEntry> out;
  for (const std::string& raw : Split(text, "\n")) {
    std::string_view line = TrimSpace(raw);
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> f = SplitN(line, ":", 7);
    // The order matters: the size and empty tests guard f[0][0] here, and the size test also
    // guards f[2], f[3] and f[5] below.
    if (f.size() < 7 || f[0].empty() || f[0][0] == '+' || f[0][0] == '-') continue;
    std::optional<uint32_t> uid = ParseId(f[2]), gid = ParseId(f[3]);
    if (!uid || !gid) continue;
    PasswdEntry e;
    e.uid = *uid;
    e.gid = *gid;
    e.name = std::move(f[0]);
    e.home = std::move(f[5]);
    out.push_back(std::move(e));
  }
  return out;
}

Result<PasswdEntry> LookupPasswdUser(const std::string& name, const std::string& path) {
  return Lookup(path, [&name](const PasswdEntry& e) { return e.name == name; }, "user " + Quote(name));
}

Result<PasswdEntry> LookupPasswdUid(uint32_t uid, const std::string& path) {
  return Lookup(path, [uid](const PasswdEntry& e) { return e.uid == uid; }, "uid " + std::to_string(uid));
}

std::vector<uint32_t> ParseGroupMemberships(std::string_view text, std::string_view user) {
  std::vector<uint32_t> out;
  if (user.empty()) return out;
  for (const std::string& raw : Split(text, "\n")) {
    std::string_view line = TrimSpace(raw);
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> f = SplitN(line, ":", 4);
    if (f.size() < 4 || f[0].empty() || f[0][0] == '+' || f[0][0] == '-') continue;
    std::optional<uint32_t> gid = ParseId(f[2]);
    if (!gid) continue;
    for (const std::string& member : Split(f[3], ",")) {
      if (TrimSpace(member) != user) continue;
      if (std::find(out.begin(), out.end(), *gid) == out.end()) out.push_back(*gid);
      break;
    }
  }
  return out;
}

Result<std::vector<uint32_t>> LookupGroupMemberships(const std::string& user, const std::string& path) {
  ASSIGN_OR_RETURN(std::string data,
                   ReadFile(path, {.max_bytes = kMaxPasswdBytes, .require_regular = true, .nonblocking = true}));
  return ParseGroupMemberships(data, user);
}

}  // namespace base
