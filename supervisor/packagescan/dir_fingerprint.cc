#include "supervisor/packagescan/dir_fingerprint.h"

#include <fcntl.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/task.h"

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
// chunk's slots in order. A chunk bounds the text held at once. The bound on
// threads is small: the audit runs beside the session that it serves, and
// four threads already take a large library to about a quarter of the time.
constexpr size_t kChunk = 1024;
constexpr int kMaxThreads = 4;
// Fewer top-level entries than this per thread do not pay for starting one.
constexpr size_t kEntriesPerThread = 16;

int ThreadsFor(size_t entries) {
  const size_t wanted = std::min<size_t>(kMaxThreads, entries / kEntriesPerThread);
  if (wanted <= 1) return 1;
  cpu_set_t cpus;
  if (::sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 1;
  return static_cast<int>(std::min<size_t>(wanted, static_cast<size_t>(CPU_COUNT(&cpus))));
}

// Runs `fn(i)` for every i in [0, n) on the calling thread and up to
// `threads` - 1 helpers, and returns when all are done. A helper that cannot
// be started leaves its share to the others. The first exception of any
// thread is rethrown here, after every helper has ended.
//
// The helpers are started from the calling thread and so act with its
// file-system identity: Linux gives a new thread the credentials of the
// thread that starts it, the fsuid, fsgid and groups that base::UserFiles
// sets for one thread included.
void ForEachShared(size_t n, int threads, const std::function<void(size_t)>& fn) {
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mu;
  std::exception_ptr first;  // guarded by mu
  auto work = [&] {
    try {
      while (!failed.load(std::memory_order_relaxed)) {
        const size_t i = next.fetch_add(1);
        if (i >= n) break;
        fn(i);
      }
    } catch (...) {
      failed = true;
      std::lock_guard<std::mutex> lock(mu);
      if (!first) first = std::current_exception();
    }
  };
  std::vector<std::thread> helpers;
  helpers.reserve(threads);  // no allocation, so no throw, once one runs
  for (int t = 1; t < threads; ++t) {
    base::Result<std::thread> started = base::StartThread(work);
    if (!started.ok()) break;
    helpers.push_back(std::move(started).value());
  }
  work();
  for (std::thread& helper : helpers) helper.join();
  if (first) std::rethrow_exception(first);
}

bool DigestAt(Fnv1a64& hash, int dirfd, const std::string& shown, int depth) {
  auto names = DigestNames(dirfd, shown);
  if (!names) return false;
  const int threads = ThreadsFor(names->size());
  std::vector<std::string> texts(std::min(kChunk, names->size()));
  for (size_t begin = 0; begin < names->size(); begin += kChunk) {
    const size_t count = std::min(kChunk, names->size() - begin);
    ForEachShared(count, threads, [&](size_t i) {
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
