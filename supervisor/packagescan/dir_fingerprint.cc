#include "supervisor/packagescan/dir_fingerprint.h"

#include <fcntl.h>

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

namespace {

// writeDirDigest of the directory open as `dirfd` (`shown` names it in
// errors). Every entry is looked at relative to its directory's descriptor,
// so a library of many entries costs no path walk per entry.
bool DigestAt(Fnv1a64& hash, int dirfd, const std::string& shown, int depth) {
  auto entries = base::ListDirEntriesAt(dirfd, shown);
  if (!entries.ok()) return false;
  for (const base::DirEntry& entry : *entries) {
    const std::string& name = entry.name;
    if (IsExcludedFingerprintName(name)) continue;
    auto info = base::LstatAt(dirfd, name, name);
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
    if (depth <= 1 || !(info->IsDir() || info->IsSymlink())) continue;
    // A link is followed to its target; one that leads to anything but a
    // directory, like a subdirectory that cannot be opened or listed, adds
    // nothing, and this level still counts.
    base::Fd sub(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (sub.valid()) (void)DigestAt(hash, sub.get(), name, depth - 1);
  }
  return true;
}

}  // namespace

bool writeDirDigest(Fnv1a64& hash, const std::string& dir, int depth) {
  base::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return false;
  return DigestAt(hash, fd.get(), dir, depth);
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
