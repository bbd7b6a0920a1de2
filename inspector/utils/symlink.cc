/*
 * Walks a chain of symbolic links one step at a time, recording each path, until it meets
 * something that is not a link, a step fails or the depth is used up.
 */
#include "inspector/utils/symlink.h"

#include "base/path.h"

namespace inspector::utils {

ResolvedPath ResolveSymlink(const base::UserFiles& files, const std::string& path, int max_depth) {
  ResolvedPath r;
  r.chain.push_back(path);
  std::string current = path;
  for (int followed = 0;; ++followed) {
    base::Result<base::FileInfo> info = files.Lstat(current);
    if (!info.ok()) return {"", {}, info.error()};
    if (!info->IsSymlink()) {
      r.path = current;
      return r;
    }
    // Tested only once current is known to be a link, so max_depth 1 still accepts one link to a
    // plain file.
    if (followed >= max_depth) {
      r.err = base::Error::New("maximum symlink depth exceeded, possible loop detected");
      return r;
    }
    base::Result<std::string> target = files.ReadLink(current);
    if (!target.ok()) return {"", {}, target.error()};
    current = (!target->empty() && (*target)[0] == '/') ? *target : base::JoinPath(base::DirPath(current), *target);
    r.chain.push_back(current);
  }
}

}  // namespace inspector::utils
