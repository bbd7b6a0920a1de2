#include "supervisor/session/components.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/path.h"
#include "base/process.h"
#include "base/strings.h"

namespace supervisor {
namespace {

constexpr mode_t kDirMode = 0755;

int OpenRetry(int dirfd, const char* path, int flags) {
  int fd;
  do {
    fd = ::openat(dirfd, path, flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Returns the names in the open directory `fd` (not "." and ".."), sorted
// byte-wise. `fd` stays open and keeps its position for the caller.
base::Result<std::vector<std::string>> ReadNames(int fd, const std::string& display) {
  int dup_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return base::SysError("dup", display, errno);
  DIR* dir = ::fdopendir(dup_fd);
  if (dir == nullptr) {
    int err = errno;
    ::close(dup_fd);
    return base::SysError("fdopendir", display, err);
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    struct dirent* ent = ::readdir(dir);
    if (ent == nullptr) {
      if (errno != 0) {
        int err = errno;
        ::closedir(dir);
        return base::SysError("readdirent", display, err);
      }
      break;
    }
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// Lists the directory at `path`, following a final link.
base::Result<std::vector<std::string>> ReadDirNames(const std::string& path) {
  int fd = OpenRetry(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::SysError("open", path, errno);
  auto names = ReadNames(fd, path);
  ::close(fd);
  return names;
}

// Removes `name` relative to `dirfd`; directories are opened relative to
// their parent without following links, so a link swapped in on the way is
// removed, never followed.
base::Error RemoveAt(int dirfd, const std::string& name, const std::string& display) {
  struct stat st;
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return base::Error();
    return base::SysError("lstat", display, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) return base::SysError("unlinkat", display, errno);
    return base::Error();
  }
  int fd = OpenRetry(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return base::Error();
    return base::SysError("open", display, errno);
  }
  auto names = ReadNames(fd, display);
  base::Error err = names.error();
  if (names.ok()) {
    for (const std::string& child : *names) {
      err = RemoveAt(fd, child, display + "/" + child);
      if (!err.ok()) break;
    }
  }
  ::close(fd);
  if (!err.ok()) return err;
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return base::SysError("unlinkat", display, errno);
  }
  return base::Error();
}

base::Result<std::string> ReadLink(const std::string& path) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return base::SysError("readlink", path, errno);
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

// Places the link `link` -> `content` where nothing stands any more.
base::Error Symlink(const std::string& content, const std::string& link) {
  if (::symlink(content.c_str(), link.c_str()) != 0) {
    return base::Error::Wrap("unable to link " + base::Quote(link),
                             base::SysError("symlink", content + " " + link, errno));
  }
  return base::Error();
}

// Replaces whatever stands at `link` by a link to `content`.
base::Error ReplaceWithLink(const std::string& content, const std::string& link) {
  if (base::Error err = removeAll(link); !err.ok()) return base::Error::Wrap("unable to replace " + base::Quote(link), err);
  return Symlink(content, link);
}

}  // namespace

base::Error MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Error();
    return base::SysError("mkdir", path, ENOTDIR);
  }
  // The parent is everything before the last element (trailing slashes
  // skipped); the root needs no creating.
  size_t i = path.size();
  while (i > 0 && path[i - 1] == '/') --i;
  size_t j = i;
  while (j > 0 && path[j - 1] != '/') --j;
  if (j > 1) RETURN_IF_ERROR(MkdirAll(path.substr(0, j - 1), mode));
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Someone else may have made it meanwhile, or the path ends in "." or "..".
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return base::Error();
    return base::SysError("mkdir", path, err);
  }
  return base::Error();
}

base::Error removeAll(const std::string& path) { return RemoveAt(AT_FDCWD, path, path); }

base::Error linkEntries(const std::string& src, const std::string& dst) {
  if (base::Error err = MkdirAll(dst, kDirMode); !err.ok()) return base::Error::Wrap("unable to create " + base::Quote(dst), err);
  auto names = ReadDirNames(src);
  if (!names.ok()) return base::Error::Wrap("unable to read session components at " + base::Quote(src), names.error());
  for (const std::string& name : *names) {
    RETURN_IF_ERROR(ReplaceWithLink(base::JoinPath(src, name), base::JoinPath(dst, name)));
  }
  return base::Error();
}

base::Error LinkSessionComponents(const std::string& install_dir, const std::string& components_dir) {
  struct stat st;
  if (::stat(components_dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return base::Error();  // no components volume in this container
    return base::Error::Wrap("unable to stat session components at " + base::Quote(components_dir),
                             base::SysError("stat", components_dir, errno));
  }
  return linkEntries(components_dir, install_dir);
}

base::Error expandLinkedDir(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    return base::Error::Wrap("unable to stat " + base::Quote(path), base::SysError("lstat", path, errno));
  }
  if (!S_ISLNK(st.st_mode)) return base::Error();
  auto target = ReadLink(path);
  if (!target.ok()) return base::Error::Wrap("unable to read link " + base::Quote(path), target.error());
  if (::unlink(path.c_str()) != 0) {
    return base::Error::Wrap("unable to remove link " + base::Quote(path), base::SysError("unlink", path, errno));
  }
  return linkEntries(*target, path);
}

base::Error LinkMeridaneBundled(const std::string& install_dir, const std::string& payload_dir) {
  struct stat st;
  if (::stat(payload_dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return base::Error();  // no code-editor payload volume
    return base::Error::Wrap("unable to stat meridane payload at " + base::Quote(payload_dir),
                             base::SysError("stat", payload_dir, errno));
  }
  // Replacing "bundled" through a linked "bin" would write into the volume
  // behind the link; make both levels real directories first.
  for (const char* dir : {"bin", "bin/meridane-server"}) RETURN_IF_ERROR(expandLinkedDir(base::JoinPath(install_dir, dir)));
  return ReplaceWithLink(payload_dir, base::JoinPath(install_dir, "bin/meridane-server/bundled"));
}

base::Error LinkComponents() {
  RETURN_IF_ERROR(LinkSessionComponents(serverInstallDir(), sessionComponentsDir()));
  return LinkMeridaneBundled(serverInstallDir(), meridaneBundleDir());
}

base::Error LinkComponentsAndExec(const std::vector<std::string>& args, const std::string& install_dir,
                                  const std::string& components_dir, const std::string& payload_dir) {
  if (args.empty()) return base::Error::New("--link-components requires a program to run");
  RETURN_IF_ERROR(LinkSessionComponents(install_dir, components_dir));
  RETURN_IF_ERROR(LinkMeridaneBundled(install_dir, payload_dir));
  return base::ExecReplace(args[0], args, base::Environ());
}

base::Error LinkComponentsAndExec(const std::vector<std::string>& args) {
  return LinkComponentsAndExec(args, serverInstallDir(), sessionComponentsDir(), meridaneBundleDir());
}

}  // namespace supervisor
