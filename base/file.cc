#include "base/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

#include "base/env.h"
#include "base/path.h"

namespace base {
namespace {

template <class F>
auto RetryEintr(F f) {
  decltype(f()) r;
  do {
    r = f();
  } while (r == -1 && errno == EINTR);
  return r;
}

FileType TypeOf(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG:
      return FileType::kRegular;
    case S_IFDIR:
      return FileType::kDirectory;
    case S_IFLNK:
      return FileType::kSymlink;
    case S_IFIFO:
      return FileType::kFifo;
    case S_IFSOCK:
      return FileType::kSocket;
    case S_IFCHR:
      return FileType::kCharDevice;
    case S_IFBLK:
      return FileType::kBlockDevice;
    default:
      return FileType::kOther;
  }
}

FileType TypeOfDirent(unsigned char d_type) {
  switch (d_type) {
    case DT_REG:
      return FileType::kRegular;
    case DT_DIR:
      return FileType::kDirectory;
    case DT_LNK:
      return FileType::kSymlink;
    case DT_FIFO:
      return FileType::kFifo;
    case DT_SOCK:
      return FileType::kSocket;
    case DT_CHR:
      return FileType::kCharDevice;
    case DT_BLK:
      return FileType::kBlockDevice;
    default:
      return FileType::kOther;
  }
}

int64_t Nanos(const struct timespec& ts) { return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec; }

FileInfo InfoOf(const struct stat& st) {
  FileInfo info;
  info.type = TypeOf(st.st_mode);
  info.mode = st.st_mode & 07777;
  info.uid = st.st_uid;
  info.gid = st.st_gid;
  info.size = st.st_size;
  info.mtime_ns = Nanos(st.st_mtim);
  info.ctime_ns = Nanos(st.st_ctim);
  info.dev = st.st_dev;
  info.ino = st.st_ino;
  info.nlink = st.st_nlink;
  return info;
}

// Waits until `fd` is ready for `events`; the caller then retries its call,
// which reports an end or an error itself.
Error WaitFor(int fd, short events, const std::string& path) {
  struct pollfd p = {fd, events, 0};
  if (RetryEintr([&] { return ::poll(&p, 1, -1); }) < 0) return SysError("poll", path, errno);
  return Error();
}

int OpenDirNoFollow(int dirfd, const char* name) {
  return RetryEintr([&] { return ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
}

// The sorted entries of the open directory `fd` from its offset on (all of
// them for a descriptor just opened or rewound). The records are read
// straight from the descriptor, a buffer at a time: no stream to set up and
// tear down, which is most of the cost of listing a small directory.
Result<std::vector<DirEntry>> ReadEntries(int fd, const std::string& display, bool want_types) {
  alignas(struct dirent64) char buf[32 * 1024];
  std::vector<DirEntry> entries;
  for (;;) {
    const ssize_t n = RetryEintr([&] { return ::getdents64(fd, buf, sizeof buf); });
    if (n < 0) return SysError("readdirent", display, errno);
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      const auto* ent = reinterpret_cast<const struct dirent64*>(buf + off);
      off += ent->d_reclen;
      std::string_view name = ent->d_name;
      if (name == "." || name == "..") continue;
      FileType type = FileType::kOther;
      if (want_types) {
        type = TypeOfDirent(ent->d_type);
        if (ent->d_type == DT_UNKNOWN) {
          struct stat st;
          if (::fstatat(fd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;  // gone since it was listed
            return SysError("lstat", display + "/" + ent->d_name, errno);
          }
          type = TypeOf(st.st_mode);
        }
      }
      entries.push_back(DirEntry{std::string(name), type});
    }
  }
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

// The sorted entries in the open directory `fd`, which stays open for the
// caller. The listing starts from the beginning, whatever an earlier listing
// left.
Result<std::vector<DirEntry>> EntriesAt(int fd, const std::string& display, bool want_types) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return SysError("lseek", display, errno);
  return ReadEntries(fd, display, want_types);
}

// The sorted names in the open directory `fd`, which stays open for the
// caller.
Result<std::vector<std::string>> NamesAt(int fd, const std::string& display) {
  ASSIGN_OR_RETURN(std::vector<DirEntry> entries, EntriesAt(fd, display, false));
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (DirEntry& e : entries) names.push_back(std::move(e.name));
  return names;
}

std::string SystemTempDir() {
  std::string dir = Getenv("TMPDIR");
  return dir.empty() ? "/tmp" : dir;
}

// Ten letters and digits (or ten digits) from the kernel's random source
// (from the clock and a counter should that fail).
std::string RandomText(TempSuffix kind) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  const std::string_view alphabet = kind == TempSuffix::kDigits ? std::string_view(kAlphabet + 26, 10)
                                                                 : std::string_view(kAlphabet, sizeof kAlphabet - 1);
  unsigned char bytes[10];
  if (RetryEintr([&] { return ::getrandom(bytes, sizeof bytes, 0); }) != static_cast<ssize_t>(sizeof bytes)) {
    static std::atomic<uint64_t> counter{0};
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t x = Nanos(ts) ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull) ^ static_cast<uint64_t>(::getpid());
    for (unsigned char& b : bytes) {
      x = x * 6364136223846793005ull + 1442695040888963407ull;
      b = static_cast<unsigned char>(x >> 56);
    }
  }
  std::string text;
  for (unsigned char b : bytes) text += alphabet[b % alphabet.size()];
  return text;
}

// Makes a new name from `pattern` in `dir` with `create` (returning an fd or
// 0 on success, -1 with errno on failure) until one did not exist yet.
template <class Create>
Result<std::pair<int, std::string>> CreateUnique(const std::string& dir_in, const std::string& pattern, const char* op,
                                                 TempSuffix kind, Create create) {
  const std::string dir = dir_in.empty() ? SystemTempDir() : dir_in;
  const std::string shown = dir + "/" + pattern;
  if (pattern.find('/') != std::string::npos) return SysError(op, shown, EINVAL);
  size_t star = pattern.rfind('*');
  std::string prefix = star == std::string::npos ? pattern : pattern.substr(0, star);
  std::string suffix = star == std::string::npos ? "" : pattern.substr(star + 1);
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string path = JoinPath(dir, prefix + RandomText(kind) + suffix);
    int r = RetryEintr([&] { return create(path); });
    if (r >= 0) return std::make_pair(r, std::move(path));
    if (errno != EEXIST) return SysError(op, shown, errno);
  }
  return SysError(op, shown, EEXIST);
}

// One open directory on the way down a tree that RemoveTree empties.
struct Level {
  Fd fd;  // closed while the level is far above the deepest one
  dev_t dev;
  ino_t ino;
  std::string name;  // in its parent
  std::vector<std::string> names;
  size_t next = 0;
  size_t display_len;  // the length of its path in the shown path
};

// Deep trees keep at most this many directories open (plus two during a
// step); the others are opened again through "..", checked by device and
// inode, on the way back up.
constexpr size_t kMaxOpenDirs = 16;

}  // namespace

BASE_DEFINE_SENTINEL(ErrFileTooLarge, "file too large")
BASE_DEFINE_SENTINEL(ErrNotRegularFile, "not a regular file")

Result<FileInfo> Stat(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return SysError("stat", path, errno);
  return InfoOf(st);
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Result<std::string> WorkingDirectory() {
  std::string dir(256, '\0');
  while (::getcwd(dir.data(), dir.size()) == nullptr) {
    if (errno != ERANGE) return SysError("getcwd", "", errno);
    dir.resize(dir.size() * 2);
  }
  dir.resize(dir.find('\0'));
  return dir;
}

Result<FileInfo> Lstat(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return SysError("lstat", path, errno);
  return InfoOf(st);
}

Result<FileInfo> FStat(int fd, const std::string& path_for_errors) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return SysError("fstat", path_for_errors, errno);
  return InfoOf(st);
}

Result<std::string> ReadFile(const std::string& path, const ReadOptions& opts) {
  const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | (opts.nonblocking ? O_NONBLOCK : 0);
  Fd fd(RetryEintr([&] { return ::open(path.c_str(), flags); }));
  if (!fd.valid()) return SysError("open", path, errno);
  ASSIGN_OR_RETURN(FileInfo info, FStat(fd.get(), path));
  if (opts.require_regular && !info.IsRegular()) return Error::Wrap("open " + path, ErrNotRegularFile());
  return ReadAll(fd.get(), path, opts.max_bytes, info.IsRegular() ? static_cast<size_t>(info.size) : 0);
}

Result<std::string> ReadAll(int fd, const std::string& path_for_errors, size_t max_bytes, size_t size_hint) {
  // The bytes go into pieces, each about as large as all before it, and are
  // joined at the end: the peak stays near twice the content, where growing
  // one buffer would hold the old and the new one at once. A known size is
  // read in a single piece one byte larger, so the end shows without a copy.
  // An unknown size starts small: most inputs (a launch profile on a pipe)
  // fit in a few fresh pages.
  constexpr size_t kFirstPiece = 4 * 1024;
  constexpr size_t kMinPiece = 64 * 1024;
  constexpr size_t kMaxPiece = 64 * 1024 * 1024;
  const size_t limit = max_bytes == SIZE_MAX ? SIZE_MAX : max_bytes + 1;
  try {
    std::vector<std::string> pieces;
    size_t total = 0;
    size_t want = size_hint > 0 && size_hint < SIZE_MAX ? size_hint + 1 : kFirstPiece;
    bool eof = false;
    while (!eof && total < limit) {
      std::string piece;
      piece.resize(std::min(want, limit - total));
      size_t filled = 0;
      while (filled < piece.size()) {
        ssize_t n = ::read(fd, piece.data() + filled, piece.size() - filled);
        if (n > 0) {
          filled += static_cast<size_t>(n);
        } else if (n == 0) {
          eof = true;
          break;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
          RETURN_IF_ERROR(WaitFor(fd, POLLIN, path_for_errors));
        } else if (errno != EINTR) {
          return SysError("read", path_for_errors, errno);
        }
      }
      piece.resize(filled);
      total += filled;
      if (!piece.empty()) pieces.push_back(std::move(piece));
      want = std::clamp(total, kMinPiece, kMaxPiece);
    }
    if (total > max_bytes) return Error::Wrap("read " + path_for_errors, ErrFileTooLarge());
    if (pieces.empty()) return std::string();
    if (pieces.size() == 1) return std::move(pieces.front());
    std::string out;
    out.reserve(total);
    for (std::string& p : pieces) {
      out += p;
      std::string().swap(p);
    }
    return out;
  } catch (const std::bad_alloc&) {
    return SysError("read", path_for_errors, ENOMEM);
  } catch (const std::length_error&) {
    return SysError("read", path_for_errors, ENOMEM);
  }
}

ReadBuffer::ReadBuffer(ReadBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

ReadBuffer& ReadBuffer::operator=(ReadBuffer&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) ::munmap(data_, capacity_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

ReadBuffer::~ReadBuffer() {
  if (data_ != nullptr) ::munmap(data_, capacity_);
}

Result<ReadBuffer> ReadAllToBuffer(int fd, const std::string& path_for_errors, size_t max_bytes, size_t size_hint) {
  // Most inputs of unknown size (a launch profile on a pipe) fit in the
  // first pages; larger ones double the mapping, which costs no copy and
  // no memory until a read fills it.
  constexpr size_t kFirstSize = 64 * 1024;
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t limit = max_bytes == SIZE_MAX ? SIZE_MAX : max_bytes + 1;
  auto round_up = [page](size_t n) { return n > SIZE_MAX - page ? SIZE_MAX / page * page : (n + page - 1) / page * page; };
  size_t want = size_hint > 0 && size_hint < limit ? size_hint + 1 : kFirstSize;
  ReadBuffer buf;
  buf.capacity_ = round_up(std::min(want, limit));
  void* mem = ::mmap(nullptr, buf.capacity_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) {
    buf.capacity_ = 0;
    return SysError("read", path_for_errors, errno);
  }
  buf.data_ = static_cast<char*>(mem);
  for (;;) {
    if (buf.size_ >= limit) break;
    if (buf.size_ == buf.capacity_) {
      const size_t grown = round_up(std::min(buf.capacity_ > limit / 2 ? limit : buf.capacity_ * 2, limit));
      void* moved = ::mremap(buf.data_, buf.capacity_, grown, MREMAP_MAYMOVE);
      if (moved == MAP_FAILED) return SysError("read", path_for_errors, errno);
      buf.data_ = static_cast<char*>(moved);
      buf.capacity_ = grown;
    }
    const size_t room = std::min(buf.capacity_, limit) - buf.size_;
    ssize_t n = ::read(fd, buf.data_ + buf.size_, room);
    if (n > 0) {
      buf.size_ += static_cast<size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      RETURN_IF_ERROR(WaitFor(fd, POLLIN, path_for_errors));
    } else if (errno != EINTR) {
      return SysError("read", path_for_errors, errno);
    }
  }
  if (buf.size_ > max_bytes) return Error::Wrap("read " + path_for_errors, ErrFileTooLarge());
  return buf;
}

Error WriteAll(int fd, std::string_view data, const std::string& path_for_errors) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
    } else if (n == 0) {
      return SysError("write", path_for_errors, EIO);  // no progress and no reason given
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      RETURN_IF_ERROR(WaitFor(fd, POLLOUT, path_for_errors));
    } else if (errno != EINTR) {
      return SysError("write", path_for_errors, errno);
    }
  }
  return Error();
}

Error WriteFileAtomic(const std::string& path, std::string_view data, uint32_t mode, const AtomicWriteOptions& opts) {
  if (opts.keep_existing_mode) {
    if (auto old = Lstat(path); old.ok() && old->IsRegular()) mode = old->mode;
  }
  ASSIGN_OR_RETURN(auto temp, CreateTempFile(DirPath(path), BasePath(path) + ".tmp-*"));
  Fd& fd = temp.first;
  const std::string& tmp = temp.second;
  Error err = WriteAll(fd.get(), data, tmp);
  if (err.ok() && opts.sync && RetryEintr([&] { return ::fsync(fd.get()); }) != 0) err = SysError("sync", tmp, errno);
  // The mode is set on the open file, so the umask has no say in it.
  if (err.ok() && ::fchmod(fd.get(), mode) != 0) err = SysError("chmod", tmp, errno);
  if (::close(fd.release()) != 0 && err.ok()) err = SysError("close", tmp, errno);
  if (err.ok() && ::rename(tmp.c_str(), path.c_str()) != 0) err = SysError("rename", tmp + " " + path, errno);
  if (!err.ok()) ::unlink(tmp.c_str());
  return err;
}

Error WriteFileAtomicKeepMode(const std::string& path, std::string_view data, uint32_t new_file_mode) {
  return WriteFileAtomic(path, data, new_file_mode, AtomicWriteOptions{.sync = true, .keep_existing_mode = true});
}

Error MakeDirs(const std::string& path, uint32_t mode) {
  // Walk up to the first element that exists, then create the rest downwards.
  std::vector<std::string> missing;
  std::string cur = path;
  for (;;) {
    struct stat st;
    if (::stat(cur.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) break;
      return SysError("mkdir", cur, ENOTDIR);
    }
    missing.push_back(cur);
    // The parent is everything before the last element (trailing slashes
    // skipped); the root and a bare name have none to create.
    size_t i = cur.size();
    while (i > 0 && cur[i - 1] == '/') --i;
    size_t j = i;
    while (j > 0 && cur[j - 1] != '/') --j;
    if (j <= 1) break;
    cur.resize(j - 1);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), mode) != 0) {
      int err = errno;
      // Someone else may have made it meanwhile, or the path ends in "." or "..".
      struct stat st;
      if (::lstat(it->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return SysError("mkdir", *it, err);
    }
  }
  return Error();
}

Error RemoveTree(const std::string& path) {
  struct stat st;
  if (::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Error();
    return SysError("lstat", path, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(AT_FDCWD, path.c_str(), 0) != 0 && errno != ENOENT) return SysError("unlinkat", path, errno);
    return Error();
  }
  Fd root(OpenDirNoFollow(AT_FDCWD, path.c_str()));
  if (!root.valid()) {
    if (errno == ENOENT) return Error();
    return SysError("open", path, errno);
  }
  if (::fstat(root.get(), &st) != 0) return SysError("fstat", path, errno);
  ASSIGN_OR_RETURN(std::vector<std::string> root_names, NamesAt(root.get(), path));

  // Directories are opened relative to their parent without following links,
  // so a link swapped in on the way is removed, never entered.
  std::string display = path;
  std::vector<Level> stack;
  stack.push_back(Level{std::move(root), st.st_dev, st.st_ino, path, std::move(root_names), 0, path.size()});
  size_t lowest_open = 0;  // the open levels are [lowest_open, stack.size())
  while (stack.size() > 1 || stack.back().next < stack.back().names.size()) {
    Level& top = stack.back();
    if (top.next < top.names.size()) {
      std::string name = top.names[top.next++];
      display.resize(top.display_len);
      display += '/';
      display += name;
      struct stat cst;
      if (::fstatat(top.fd.get(), name.c_str(), &cst, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        return SysError("lstat", display, errno);
      }
      if (!S_ISDIR(cst.st_mode)) {
        if (::unlinkat(top.fd.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
          return SysError("unlinkat", display, errno);
        }
        continue;
      }
      Fd child(OpenDirNoFollow(top.fd.get(), name.c_str()));
      if (!child.valid()) {
        if (errno == ENOENT) continue;
        return SysError("open", display, errno);
      }
      if (::fstat(child.get(), &cst) != 0) return SysError("fstat", display, errno);
      ASSIGN_OR_RETURN(std::vector<std::string> names, NamesAt(child.get(), display));
      if (stack.size() - lowest_open >= kMaxOpenDirs) stack[lowest_open++].fd.Reset();
      stack.push_back(
          Level{std::move(child), cst.st_dev, cst.st_ino, std::move(name), std::move(names), 0, display.size()});
      continue;
    }
    // `top` is empty: remove it from its parent, opening that again first
    // when it was closed.
    Level& parent = stack[stack.size() - 2];
    display.resize(top.display_len);
    if (!parent.fd.valid()) {
      const std::string parent_display = display.substr(0, parent.display_len);
      Fd up(OpenDirNoFollow(top.fd.get(), ".."));
      if (!up.valid()) return SysError("open", parent_display, errno);
      struct stat pst;
      if (::fstat(up.get(), &pst) != 0) return SysError("fstat", parent_display, errno);
      if (pst.st_dev != parent.dev || pst.st_ino != parent.ino) {
        return Error::New("open " + parent_display + ": directory moved while its tree was removed");
      }
      parent.fd = std::move(up);
      lowest_open = stack.size() - 2;
    }
    const std::string name = std::move(top.name);
    stack.pop_back();
    if (::unlinkat(parent.fd.get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      return SysError("unlinkat", display, errno);
    }
  }
  stack.clear();
  if (::unlinkat(AT_FDCWD, path.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return SysError("unlinkat", path, errno);
  }
  return Error();
}

Error Remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return Error();
  const int unlink_err = errno;
  if (unlink_err != EISDIR && unlink_err != EPERM) return SysError("unlink", path, unlink_err);
  if (::rmdir(path.c_str()) == 0) return Error();
  const int rmdir_err = errno;
  return rmdir_err == ENOTDIR ? SysError("unlink", path, unlink_err) : SysError("rmdir", path, rmdir_err);
}

Result<std::string> ReadLink(const std::string& path) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return SysError("readlink", path, errno);
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

Error Symlink(const std::string& target, const std::string& link) {
  if (::symlink(target.c_str(), link.c_str()) != 0) return SysError("symlink", target + " " + link, errno);
  return Error();
}

Error Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return SysError("rename", from + " " + to, errno);
  return Error();
}

Result<std::vector<DirEntry>> ListDirEntries(const std::string& path) {
  Fd fd(RetryEintr([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!fd.valid()) return SysError("open", path, errno);
  return ReadEntries(fd.get(), path, true);
}

Result<Fd> OpenDirAt(int dirfd, const std::string& name, const std::string& shown) {
  Fd fd(OpenDirNoFollow(dirfd, name.c_str()));
  if (!fd.valid()) return SysError("open", shown, errno);
  return fd;
}

Result<Fd> OpenFileAt(int dirfd, const std::string& name, const std::string& shown) {
  Fd fd(RetryEintr(
      [&] { return ::openat(dirfd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY); }));
  if (!fd.valid()) return SysError("open", shown, errno);
  return fd;
}

Result<FileInfo> LstatAt(int dirfd, const std::string& name, const std::string& shown) {
  struct stat st;
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return SysError("lstat", shown, errno);
  return InfoOf(st);
}

Result<std::vector<DirEntry>> ListDirEntriesAt(int dirfd, const std::string& shown) {
  return EntriesAt(dirfd, shown, true);
}

Result<std::vector<std::string>> ListDir(const std::string& path) {
  Fd fd(RetryEintr([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!fd.valid()) return SysError("open", path, errno);
  ASSIGN_OR_RETURN(std::vector<DirEntry> entries, ReadEntries(fd.get(), path, false));
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (DirEntry& e : entries) names.push_back(std::move(e.name));
  return names;
}

Result<std::pair<Fd, std::string>> CreateTempFile(const std::string& dir, const std::string& pattern) {
  ASSIGN_OR_RETURN(auto made, CreateUnique(dir, pattern, "createtemp", TempSuffix::kLettersAndDigits,
                                           [](const std::string& p) {
                     return ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
                   }));
  return std::make_pair(Fd(made.first), std::move(made.second));
}

Result<std::string> MakeTempDir(const std::string& dir, const std::string& pattern, TempSuffix suffix) {
  ASSIGN_OR_RETURN(auto made, CreateUnique(dir, pattern, "mkdirtemp", suffix,
                                           [](const std::string& p) { return ::mkdir(p.c_str(), 0700); }));
  return std::move(made.second);
}

}  // namespace base
