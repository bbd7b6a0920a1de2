/*
 * Keeps descriptors 0 to 2 occupied, and moves a single descriptor above them on request. Both
 * routes ask the kernel for a new descriptor and depend on which number it hands out. Every
 * failure comes back as an Error.
 */
#include "base/standard_streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace base {
namespace {

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) >= 0 || errno != EBADF; }

Result<Fd> OpenNull() {
  int fd;
  do {
    fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return SysError("open", "/dev/null", errno);
  return Fd(fd);
}

}  // namespace

Error EnsureStandardStreams() {
  // Going upward means the lower numbers are already taken, so with 0 and 2 closed the opens
  // normally return 0, then 2.
  for (int target = 0; target <= 2; ++target) {
    if (IsOpen(target)) continue;
    ASSIGN_OR_RETURN(Fd fd, OpenNull());
    if (fd.get() == target) {
      // The lowest free number, as a rule: keep it, but across exec too.
      if (::fcntl(target, F_SETFD, 0) != 0) return SysError("fcntl", "", errno);
      (void)fd.release();
      continue;
    }
    // dup2 leaves close-on-exec off on the copy.
    int r;
    do {
      r = ::dup2(fd.get(), target);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return SysError("dup2", "", errno);
  }
  return Error();
}

Error MoveAboveStandardStreams(Fd& fd) {
  if (fd.get() > STDERR_FILENO || !fd.valid()) return Error();
  // Picks the lowest free number from 3 up; on failure `fd` still holds the original.
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return SysError("fcntl", "", errno);
  fd = Fd(moved);
  return Error();
}

}  // namespace base
