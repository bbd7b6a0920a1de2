#include "supervisor/packagescan/dir_fingerprint.h"

#include <fcntl.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/parallel.h"

namespace supervisor {
namespace {

constexpr char kNul = '\0';

void AppendInt(std::string& out, int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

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

// The digest is built as text and hashed in order. Every entry is looked at
// relative to its directory's descriptor, so a library of many entries costs
// no path walk per entry.

void AppendDirDigest(std::string& out, int dirfd, const std::string& shown, int depth);

// The digest lines of the entry `name` of the directory open as `dirfd`: its
// own line and, for depth > 1, those of its subdirectory.
void AppendEntryDigest(std::string& out, int dirfd, const std::string& name, int depth) {
  auto info = base::LstatAt(dirfd, name, name);
  out += name;
  out += kNul;
  if (!info.ok()) {
    out += "?\n";
    return;
  }
  AppendInt(out, info->size);
  out += kNul;
  AppendInt(out, info->mtime_ns);
  out += kNul;
  AppendInt(out, changeTimeNano(*info));
  out += '\n';
  if (depth <= 1 || !(info->IsDir() || info->IsSymlink())) return;
  // A link is followed to its target; one that leads to anything but a
  // directory, like a subdirectory that cannot be opened or listed, adds
  // nothing, and this level still counts.
  base::Fd sub(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (sub.valid()) AppendDirDigest(out, sub.get(), name, depth - 1);
}

// The names of the directory open as `dirfd` that the digest covers, in
// byte order; nullopt when it cannot be listed.
std::optional<std::vector<std::string>> DigestNames(int dirfd, const std::string& shown) {
  auto entries = base::ListDirEntriesAt(dirfd, shown);
  if (!entries.ok()) return std::nullopt;
  std::vector<std::string> names;
  names.reserve(entries->size());
  for (base::DirEntry& entry : *entries) {
    if (!IsExcludedFingerprintName(entry.name)) names.push_back(std::move(entry.name));
  }
  return names;
}

void AppendDirDigest(std::string& out, int dirfd, const std::string& shown, int depth) {
  auto names = DigestNames(dirfd, shown);
  if (!names) return;
  for (const std::string& name : *names) AppendEntryDigest(out, dirfd, name, depth);
}

// A library's time goes almost all into the kernel, one status call per
// entry, which no single thread can make cheaper, so the calls are shared
// out: the top-level entries are taken a chunk at a time by the calling
// thread and, for a large directory, up to kMaxThreads - 1 helpers, each
// entry's digest text into its own slot; the calling thread then hashes the
// chunk's slots in order. A chunk bounds the text held at once. The helpers
// act with the calling thread's file-system identity (base::ForEachShared),
// so within a user's batch they too have the user's rights. The bound on
// threads is small: the audit runs beside the session that it serves, and
// four threads already take a large library to about a quarter of the time.
constexpr size_t kChunk = 1024;
constexpr size_t kMaxThreads = 4;
// Fewer top-level entries than this per thread do not pay for starting one.
constexpr size_t kEntriesPerThread = 16;

size_t ThreadsFor(size_t entries) {
  const size_t wanted = std::min(kMaxThreads, entries / kEntriesPerThread);
  return wanted <= 1 ? 1 : std::min(wanted, base::UsableCpus());
}

bool DigestAt(Fnv1a64& hash, int dirfd, const std::string& shown, int depth) {
  auto names = DigestNames(dirfd, shown);
  if (!names) return false;
  const size_t threads = ThreadsFor(names->size());
  std::vector<std::string> texts(std::min(kChunk, names->size()));
  for (size_t begin = 0; begin < names->size(); begin += kChunk) {
    const size_t count = std::min(kChunk, names->size() - begin);
    base::ForEachShared(count, threads, [&](size_t i) {
      texts[i].clear();
      AppendEntryDigest(texts[i], dirfd, (*names)[begin + i], depth);
    });
    for (size_t i = 0; i < count; ++i) hash.Write(texts[i]);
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
