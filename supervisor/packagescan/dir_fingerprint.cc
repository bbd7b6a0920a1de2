#include "supervisor/packagescan/dir_fingerprint.h"

#include <charconv>
#include <vector>

#include "base/error.h"

namespace supervisor {
namespace {

void WriteInt(Fnv1a64& hash, int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  hash.Write(std::string_view(buf, end - buf));
}

constexpr std::string_view kNul("\0", 1);

}  // namespace

// Matches ^\.tolvane-[0-9a-f]+$, written out because it runs once per entry
// of every library on every fingerprint.
bool IsExcludedFingerprintName(std::string_view name) {
  constexpr std::string_view kPrefix = ".tolvane-";
  if (name.size() <= kPrefix.size() || !name.starts_with(kPrefix)) return false;
  for (char c : name.substr(kPrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

int64_t changeTimeNano(const base::FileInfo& info) { return info.ctime_ns; }

bool writeDirDigest(Fnv1a64& hash, const std::string& dir, int depth) {
  auto names = base::ListDir(dir);
  if (!names.ok()) return false;
  // Plain concatenation, not a cleaning join: ".." after a linked
  // directory must not be resolved lexically.
  std::string prefix = dir.ends_with('/') ? dir : dir + "/";
  std::string path;
  for (const std::string& name : *names) {
    if (IsExcludedFingerprintName(name)) continue;
    path = prefix + name;
    auto info = base::Lstat(path);
    hash.Write(name);
    hash.Write(kNul);
    if (!info.ok()) {
      hash.Write("?\n");
      continue;
    }
    WriteInt(hash, info->size);
    hash.Write(kNul);
    WriteInt(hash, info->mtime_ns);
    hash.Write(kNul);
    WriteInt(hash, changeTimeNano(*info));
    hash.Write("\n");
    if (depth <= 1) continue;
    bool is_dir = info->IsDir();
    if (info->IsSymlink()) {
      auto target = base::Stat(path);
      is_dir = target.ok() && target->IsDir();
    }
    if (is_dir) {
      // A subdirectory that cannot be listed adds nothing; this level still
      // counts.
      (void)writeDirDigest(hash, path, depth - 1);
    }
  }
  return true;
}

std::optional<int64_t> dirFingerprint(const std::string& path) {
  auto info = base::Lstat(path);
  if (!info.ok()) {
    if (base::IsNotExist(info.error())) return 0;
    return std::nullopt;
  }
  Fnv1a64 hash;
  if (!writeDirDigest(hash, path, 2)) return std::nullopt;
  return static_cast<int64_t>(hash.Sum());
}

}  // namespace supervisor
