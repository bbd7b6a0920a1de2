/*
 * Resolves a path by hand, one element at a time, and returns an error at the first element that
 * fails the owner, type or directory-mode checks. Elements still to visit wait in a queue, and a
 * link's target is put at its front, so the directories behind a link are examined like those
 * written in the path. `current` and `dir` must change together, because each entry is judged by
 * the mode of the directory that holds it.
 */
#include "inspector/pkgaudit/exec_safety.h"

#include <deque>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "base/path.h"

namespace inspector::pkgaudit {
namespace {

// The kernel's own limit on links followed while resolving one path.
constexpr int kMaxLinks = 40;

// Empty elements are dropped: "/usr//bin/" gives "usr" and "bin", and "/" gives none.
std::vector<std::string> Elements(std::string_view p) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (j > i) out.emplace_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// The mask 022 is the write bits of group and others, so 0755 passes while 0775 does not.
bool WritableByOthers(const base::FileInfo& fi) { return (fi.mode & 022) != 0; }

}  // namespace

base::Error CheckOnlyRootCanChange(const std::string& path) {
  if (path.empty() || path[0] != '/') return base::Error::New(path + " is not an absolute path");
  ASSIGN_OR_RETURN(base::FileInfo root, base::Lstat("/"), "cannot check who may change the executable");
  if (root.uid != 0) return base::Error::New("/ is owned by uid " + std::to_string(root.uid));

  std::string current = "/";
  base::FileInfo dir = root;  // status of `current`, already found safe
  std::vector<std::string> first = Elements(path);
  std::deque<std::string> todo(first.begin(), first.end());
  int links = 0;
  while (!todo.empty()) {
    std::string elem = std::move(todo.front());
    todo.pop_front();
    if (elem == ".") continue;
    if (elem == "..") {
      // `current` holds no links, so its lexical parent is its real parent.
      current = base::DirPath(current);
      ASSIGN_OR_RETURN(dir, base::Lstat(current), "cannot check who may change the executable");
      continue;
    }
    std::string next = current == "/" ? "/" + elem : current + "/" + elem;
    // Lstat describes the link itself; following it here would skip the checks on the directories
    // its target passes through.
    ASSIGN_OR_RETURN(base::FileInfo info, base::Lstat(next), "cannot check who may change the executable");
    // In a directory others may write, they may replace the entry, unless
    // the directory is sticky and the entry is root's.
    if (WritableByOthers(dir) && ((dir.mode & 01000) == 0 || info.uid != 0)) {
      return base::Error::New(current + " is writable by group or others");
    }
    if (info.IsSymlink()) {
      if (++links > kMaxLinks) return base::Error::New("too many symbolic links on the way to " + path);
      ASSIGN_OR_RETURN(std::string target, base::ReadLink(next), "cannot check who may change the executable");
      std::vector<std::string> elems = Elements(target);
      // With "tool" left and the target "../user", the queue becomes "..", "user", "tool".
      // `current` still names the directory holding the link, which is where a relative target
      // starts.
      todo.insert(todo.begin(), elems.begin(), elems.end());
      if (!target.empty() && target[0] == '/') {
        current = "/";
        dir = root;
      }
      continue;
    }
    if (info.uid != 0) return base::Error::New(next + " is owned by uid " + std::to_string(info.uid));
    if (!todo.empty() && !info.IsDir()) return base::Error::New(next + " is not a directory");
    current = std::move(next);
    dir = info;
  }
  // Write bits on a final directory are let through here; CheckOnlyRootCanChangeDir tests them
  // itself.
  if (!dir.IsDir() && WritableByOthers(dir)) return base::Error::New(current + " is writable by group or others");
  return base::Error();
}

base::Error CheckOnlyRootCanChangeDir(const std::string& path) {
  RETURN_IF_ERROR(CheckOnlyRootCanChange(path));
  ASSIGN_OR_RETURN(base::FileInfo info, base::Stat(path), "cannot check who may change the directory");
  if (!info.IsDir()) return base::Error::New(path + " is not a directory");
  if (WritableByOthers(info)) return base::Error::New(path + " is writable by group or others");
  return base::Error();
}

}  // namespace inspector::pkgaudit
