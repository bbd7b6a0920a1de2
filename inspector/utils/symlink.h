// Following the symbolic links of a discovered interpreter's path.
//
// Only the last element of each path is examined: links in the directory part
// are not resolved, so /bin/R stays /bin/R when /bin is a link. Relative
// targets are joined to the link's directory and cleaned lexically.
//
// Thread safety: stateless.
#ifndef INSPECTOR_UTILS_SYMLINK_H_
#define INSPECTOR_UTILS_SYMLINK_H_

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/user_files.h"

namespace inspector::utils {

struct ResolvedPath {
  std::string path;                // empty on failure
  std::vector<std::string> chain;  // the given path, then every target followed
  base::Error err;
};

// Follows links from `path`, at most `max_depth` of them, looking at each
// through `files`. Failures: the
// file-system error of a path that cannot be examined or read (no chain), or
// "maximum symlink depth exceeded, possible loop detected" (the chain so far).
ResolvedPath ResolveSymlink(const base::UserFiles& files, const std::string& path, int max_depth);

using SymlinkResolverFunc =
    std::function<ResolvedPath(const base::UserFiles& files, const std::string& path, int max_depth)>;

}  // namespace inspector::utils

#endif  // INSPECTOR_UTILS_SYMLINK_H_
