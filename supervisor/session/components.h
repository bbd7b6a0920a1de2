// Session component linking: the session's server components arrive on
// image volumes and are linked, entry by entry, into the server's
// installation directory before the supervisor reads its input.
//
// Linking replaces whatever stands at each target name (files, links and
// whole directory trees) and never writes through a link into a volume:
// directories on the way that are links are first turned into real
// directories of per-entry links. There is no rollback; the first failure
// ends the linking and what was linked before it stays.
//
// Not safe to run concurrently on the same trees; the functions keep no state.
#ifndef SUPERVISOR_SESSION_COMPONENTS_H_
#define SUPERVISOR_SESSION_COMPONENTS_H_

#include <string>
#include <vector>

#include "base/error.h"
#include "supervisor/install_paths.h"

namespace supervisor {

// LinkSessionComponents(serverInstallDir(), sessionComponentsDir()), then
// LinkMeridaneBundled(serverInstallDir(), meridaneBundleDir()). Returns the
// first error.
base::Error LinkComponents();

// Links every entry of `components_dir` into `install_dir`. A missing
// components directory is not an error: nothing is touched.
base::Error LinkSessionComponents(const std::string& install_dir, const std::string& components_dir);

// Creates `dst` (with parents, 0755) and replaces each entry N of `src`, in
// byte order of names, hidden ones included, by the link dst/N -> src/N.
base::Error linkEntries(const std::string& src, const std::string& dst);

// Links `payload_dir` as install_dir/bin/meridane-server/bundled, after
// turning "bin" and "bin/meridane-server" into real directories when they
// are links. A missing payload directory is not an error.
base::Error LinkMeridaneBundled(const std::string& install_dir, const std::string& payload_dir);

// Turns a symbolic link to a directory into a real directory of per-entry
// links to the link's target; leaves anything else alone. A relative link
// content is used as it is (relative to the working directory). `path` must
// exist.
base::Error expandLinkedDir(const std::string& path);

// Links the components, then replaces the process image by args[0] (a path
// used as written, no PATH search) with `args` as its argument vector and the
// current environment. Returns only on failure; with no arguments it fails
// before linking anything.
base::Error LinkComponentsAndExec(const std::vector<std::string>& args);
// The same with explicit directories.
base::Error LinkComponentsAndExec(const std::vector<std::string>& args, const std::string& install_dir,
                                  const std::string& components_dir, const std::string& payload_dir);

}  // namespace supervisor

#endif  // SUPERVISOR_SESSION_COMPONENTS_H_
