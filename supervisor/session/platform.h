// Platform detection and the search for the session launcher.
//
// The launcher is installed once per supported platform, in a directory
// named after the distribution release it was built for; these functions map
// the running system to that name and find the program.
#ifndef SUPERVISOR_SESSION_PLATFORM_H_
#define SUPERVISOR_SESSION_PLATFORM_H_

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/sysinfo.h"

namespace supervisor {

inline constexpr char kLauncherName[] = "vexhost-launcher";

// The version text up to its first ".".
std::string MajorVersion(std::string_view version);

std::string FindCompatiblePlatform(std::string_view key, std::string_view vendor, std::string_view major);
// The platform name of a description: its vendor and the major part of its
// VERSION_ID as written.
std::string PlatformOf(const base::OSFacts& os);
// The platform name of the running system.
std::string DetectPlatform();

// The absolute path of the running executable, links resolved when possible.
base::Result<std::string> selfPath();

struct LauncherLocation {
  std::string path;  // the launcher program
  std::string dir;   // the directory holding it
};

// Looks for the launcher under `root`/`platform`, then next to `self_path`
// (in "." when `self_path` is empty).
base::Result<LauncherLocation> ResolveVexhostLauncher(const std::string& root, const std::string& platform,
                                                      const std::string& self_path);

// "dir:path", or "dir" alone when `path` is empty.
std::string PrependToPath(const std::string& dir, const std::string& path);

}  // namespace supervisor

#endif  // SUPERVISOR_SESSION_PLATFORM_H_
