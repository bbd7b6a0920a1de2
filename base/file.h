// Files and descriptors: the one place where the program touches the file
// system.
//
// Every descriptor opened here is close-on-exec, every call retries EINTR,
// and every failure is a SysError naming the operation and the path (two
// paths for rename and symlink, "from to"), so callers wrap it with their own
// fixed prefix. Nothing here follows a link where the name says it does not
// (Lstat, RemoveTree, ListDirEntries types).
//
// Thread safety: the functions keep no state and may be called from any
// thread. They do not guard against other processes changing the same paths,
// beyond what each says (RemoveTree never leaves the tree it started in).
#ifndef BASE_FILE_H_
#define BASE_FILE_H_

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace base {

// Owns one file descriptor; closes it when destroyed.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// "file too large": a read stopped at its byte limit.
const Error& ErrFileTooLarge();
// "not a regular file": a read that asked for a regular file found another
// kind.
const Error& ErrNotRegularFile();

enum class FileType { kRegular, kDirectory, kSymlink, kFifo, kSocket, kCharDevice, kBlockDevice, kOther };

// The status of a file, as stat(2) gives it.
struct FileInfo {
  FileType type = FileType::kOther;
  uint32_t mode = 0;  // permission bits, st_mode & 07777
  uint32_t uid = 0;
  uint32_t gid = 0;
  int64_t size = 0;
  int64_t mtime_ns = 0;  // nanoseconds since the epoch
  int64_t ctime_ns = 0;
  uint64_t dev = 0;
  uint64_t ino = 0;
  uint64_t nlink = 0;

  bool IsDir() const { return type == FileType::kDirectory; }
  bool IsRegular() const { return type == FileType::kRegular; }
  bool IsSymlink() const { return type == FileType::kSymlink; }
};

// Status following links ("stat PATH: ..." on failure).
Result<FileInfo> Stat(const std::string& path);
// True when Stat succeeds: something is at `path`, links followed.
bool Exists(const std::string& path);
// The process's working directory, as getcwd reports it ("getcwd: ..." on
// failure).
Result<std::string> WorkingDirectory();
// Status of the link itself when `path` is one ("lstat PATH: ...").
Result<FileInfo> Lstat(const std::string& path);
// Status of an open descriptor; `path_for_errors` names it in the error.
Result<FileInfo> FStat(int fd, const std::string& path_for_errors);

struct ReadOptions {
  // More bytes than this is ErrFileTooLarge; at most max_bytes + 1 are read.
  size_t max_bytes = SIZE_MAX;
  // Anything but a regular file (after links) is ErrNotRegularFile, found
  // before a byte is read.
  bool require_regular = false;
  // Opens without waiting (a FIFO without a writer); reads still wait for
  // data. With require_regular this makes a FIFO or device at the path fail
  // at once instead of hanging.
  bool nonblocking = false;
};

// Returns the whole content of the file at `path`. Running out of memory is
// an error ("read PATH: cannot allocate memory"), never an exception.
Result<std::string> ReadFile(const std::string& path, const ReadOptions& opts = {});
// Reads `fd` to its end (waiting with poll when it is non-blocking) under the
// same byte limit. `size_hint` (the size when known) sizes the first buffer.
// Peak memory stays near twice the bytes read.
Result<std::string> ReadAll(int fd, const std::string& path_for_errors, size_t max_bytes = SIZE_MAX,
                            size_t size_hint = 0);

// Bytes read to the end of a descriptor, held in memory mapped for them
// alone. Move-only; the mapping ends with the object.
class ReadBuffer {
 public:
  ReadBuffer() = default;
  ReadBuffer(ReadBuffer&& other) noexcept;
  ReadBuffer& operator=(ReadBuffer&& other) noexcept;
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;
  ~ReadBuffer();

  std::string_view view() const { return std::string_view(data_, size_); }
  size_t size() const { return size_; }
  // The bytes mapped for the content; at least size(), in whole pages.
  size_t capacity() const { return capacity_; }

 private:
  friend Result<ReadBuffer> ReadAllToBuffer(int, const std::string&, size_t, size_t);
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// Reads `fd` to its end like ReadAll, into one buffer that nothing writes
// but the reads: a known `size_hint` maps it once at that size (plus the
// byte that shows the end), an unknown size grows it in place (mremap moves
// pages, it copies none). Peak memory is the bytes read, rounded up to a
// page, where ReadAll needs twice them.
Result<ReadBuffer> ReadAllToBuffer(int fd, const std::string& path_for_errors, size_t max_bytes = SIZE_MAX,
                                   size_t size_hint = 0);

// Writes all of `data`, retrying short writes and EINTR; on a non-blocking
// descriptor EAGAIN waits with poll until it can write again.
Error WriteAll(int fd, std::string_view data, const std::string& path_for_errors);

struct AtomicWriteOptions {
  // fsync the new content before the rename.
  bool sync = true;
  // When `path` already is a regular file, the new file takes its mode and
  // the given mode applies only to a new file.
  bool keep_existing_mode = false;
};

// Replaces `path` by a file holding `data` with exactly `mode` (the umask has
// no say): written to "<name>.tmp-<random>" in the same directory, then
// renamed over `path`, so a reader sees the old file or the whole new one.
// On any failure `path` is unchanged and the temporary is gone.
Error WriteFileAtomic(const std::string& path, std::string_view data, uint32_t mode,
                      const AtomicWriteOptions& opts = {});
// WriteFileAtomic that keeps the mode of a file it replaces; `new_file_mode`
// is for a file that did not exist.
Error WriteFileAtomicKeepMode(const std::string& path, std::string_view data, uint32_t new_file_mode);

// Creates `path` and its missing parents with `mode` (before the umask).
// Succeeds when `path` already is a directory or a link to one; anything
// else in the way is "mkdir PATH: not a directory".
Error MakeDirs(const std::string& path, uint32_t mode);

// Removes whatever stands at `path`, a directory with everything in it,
// without following a link anywhere (a link is removed, never entered). A
// missing path counts as removed. Holds a bounded number of descriptors and
// no recursion, whatever the depth of the tree.
Error RemoveTree(const std::string& path);

// Removes one name: a file or link ("unlink PATH"), or an empty directory
// ("rmdir PATH").
Error Remove(const std::string& path);

// Returns the content of the link at `path`, whatever its length.
Result<std::string> ReadLink(const std::string& path);
// Creates the link `link` with content `target` ("symlink TARGET LINK: ...").
Error Symlink(const std::string& target, const std::string& link);
// rename(2) ("rename FROM TO: ...").
Error Rename(const std::string& from, const std::string& to);

// The names in a directory (following a final link), without "." and "..",
// sorted byte-wise. Failures: "open PATH", "readdirent PATH".
Result<std::vector<std::string>> ListDir(const std::string& path);

struct DirEntry {
  std::string name;
  FileType type;  // of the entry itself, never of a link's target
};
// ListDir with each entry's type.
Result<std::vector<DirEntry>> ListDirEntries(const std::string& path);

// Walking a tree by descriptors: each name is taken relative to the open
// directory `dirfd` (AT_FDCWD for the working directory) and never through a
// link, so a link swapped in on the way is not followed. `shown` names the
// entry in errors.
//
// Opens the directory `name`; a link or anything else there fails ("open
// SHOWN", ELOOP or ENOTDIR).
Result<Fd> OpenDirAt(int dirfd, const std::string& name, const std::string& shown);
// Opens `name` for reading without waiting (a FIFO without a writer) and
// without taking a terminal; a link there fails ("open SHOWN", ELOOP).
Result<Fd> OpenFileAt(int dirfd, const std::string& name, const std::string& shown);
// Status of `name` itself ("lstat SHOWN").
Result<FileInfo> LstatAt(int dirfd, const std::string& name, const std::string& shown);
// ListDirEntries of the open directory `dirfd`, which stays open for the
// caller: from its first entry, whatever an earlier listing left. Failures:
// "lseek SHOWN", "readdirent SHOWN".
Result<std::vector<DirEntry>> ListDirEntriesAt(int dirfd, const std::string& shown);

// Creates a new file, exclusively and with mode 0600, in `dir` (the system's
// temporary directory when empty), named `pattern` with its last "*"
// replaced by a random text (appended when there is no "*"). Returns the
// open descriptor (read-write) and the path.
Result<std::pair<Fd, std::string>> CreateTempFile(const std::string& dir, const std::string& pattern);
// What replaces the "*" of a temporary name: ten random letters and digits,
// or ten random digits.
enum class TempSuffix { kLettersAndDigits, kDigits };

// The same for a new directory with mode 0700, its "*" replaced by random
// characters of the `suffix` kind (another name is tried while one exists);
// returns its path.
Result<std::string> MakeTempDir(const std::string& dir, const std::string& pattern,
                                TempSuffix suffix = TempSuffix::kLettersAndDigits);

}  // namespace base

#endif  // BASE_FILE_H_
