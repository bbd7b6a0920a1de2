// Where the package audit looks beyond the interpreters' own defaults: the
// configured paths, the home directory, the session's project directory and,
// for Python, the directories just below home.
//
// Every environment variable is read through the lookup the caller hands in
// (the audit's profile-first lookup). Nothing here fails: a missing or
// unreadable input gives an empty or shorter result. The files and
// directories read here are the user's own, so they are read and listed with
// the user's rights (UserFiles: as root, a link the user placed leads only
// where the user could read anyway; a refused read counts as unreadable),
// each file as a regular file, without blocking and under a size cap; one
// over the cap is ignored with an Info line.
//
// Thread safety: the functions keep no state and may be called from any
// thread.
#ifndef SUPERVISOR_PACKAGESCAN_SCAN_ROOTS_H_
#define SUPERVISOR_PACKAGESCAN_SCAN_ROOTS_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/user_files.h"
#include "slogger/logger.h"

namespace supervisor {

struct SessionScanRoots {
  std::vector<std::string> RPaths;       // extra paths of the "r-session" pass
  std::vector<std::string> PythonPaths;  // extra paths of the "python" pass
  std::string ProjectDir;                // empty when unknown
  // True when the home scan stopped early: at its limit of directories, or
  // because the context ended between levels.
  bool HomeRootsTruncated = false;

  // The extra paths of `language`: RPaths for "r", PythonPaths for
  // "python"; nullptr for any other value.
  std::vector<std::string>* PathsOf(std::string_view language);
  const std::vector<std::string>* PathsOf(std::string_view language) const;
};

// The home scan collects at most this many directories.
inline constexpr size_t kMaxHomeRoots = 256;
// A mappings file larger than this is ignored.
inline constexpr size_t kMaxMappingsFileBytes = 4 << 20;
// Reading the mappings file stops at the first line longer than this.
inline constexpr size_t kMaxMappingsLineBytes = 64 << 10;

// Gathers the roots of one phase, reading the user's files through `files`.
// `project_path` is the session's project property (SessionProjectPath),
// possibly empty. The home scan checks `ctx` between levels.
SessionScanRoots ResolveSessionScanRoots(const base::Context& ctx, const slogger::Logger& logger,
                                         const base::UserFiles& files, const base::EnvLookup& lookup,
                                         const std::string& project_id, const std::string& project_path);

// The IDE's per-user data directory, empty when there is none: from
// TOLVANE_DATA_HOME, else the first element of XDG_DATA_HOME plus "tolvane",
// else home/.local/share/tolvane.
std::string UserScratchPath(const base::EnvLookup& lookup, const std::string& home);

// Expands $HOME, $USER and $HOSTNAME (each also as ${NAME}); "$HOMEDIR" and
// the like are left alone. USER and HOSTNAME fall back to the process's user
// name and the host name when the lookup has none.
std::string expandXdgVars(const base::EnvLookup& lookup, const std::string& home, const std::string& text);

// "~" and "~/..." against `home`; every other path, and any path when home
// is empty, unchanged.
std::string expandHome(const std::string& path, const std::string& home);

// Parses mappings text: "id = path" lines, last one wins; see the .cc for
// quoting. Stops at the first line longer than kMaxMappingsLineBytes.
std::map<std::string, std::string> ParseProjectIDMappings(std::string_view text);
// Reads and parses the mappings file; a missing file gives an empty map
// silently, an unreadable or oversized one an empty map and an Info line.
std::map<std::string, std::string> ReadProjectIDMappings(const slogger::Logger& logger, const base::UserFiles& files,
                                                         const std::string& path);

// True for the project ids that never have a mapping.
bool IsReservedProjectID(std::string_view project_id);

// The project directory from the mappings file in `scratch`, trying
// `scope_project_id` when `project_id` has no entry; empty when none.
std::string ProjectDirectory(const slogger::Logger& logger, const base::UserFiles& files,
                             const std::string& project_id, const std::string& scope_project_id,
                             const std::string& scratch, const std::string& home);

// The directory of a project path: the path itself when it is a directory,
// its parent when it is another existing file, empty otherwise (and for
// "none").
std::string ProjectDirectoryFromPath(const base::UserFiles& files, const std::string& path, const std::string& home);

// Comma-separated paths, trimmed, empty pieces dropped; no expansion.
std::vector<std::string> splitConfiguredPaths(std::string_view text);

// The home scan depth: a decimal integer >= 0, 1 for anything else.
int64_t HomeScanDepth(std::string_view text);

// The visible, real (not linked) directories below `home`, breadth-first,
// at most `depth` levels and kMaxHomeRoots directories; the flag tells
// whether the scan stopped early. Stops at the first empty level. Lists
// through `files`; when its rights are refused there are no roots.
std::pair<std::vector<std::string>, bool> HomeScanRoots(const base::Context& ctx, const base::UserFiles& files,
                                                        const std::string& home, int64_t depth);

// `list` with each non-empty item of `items` appended that it lacks yet.
std::vector<std::string> appendUnique(std::vector<std::string> list, const std::vector<std::string>& items);

}  // namespace supervisor

#endif  // SUPERVISOR_PACKAGESCAN_SCAN_ROOTS_H_
