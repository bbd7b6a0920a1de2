/*
 * Turns the vendor and version of the running system into a platform name, then uses such a name
 * as a directory in which to look for the launcher. The name comes from a fixed table first, then
 * from vendor families, and last from the vendor and major version themselves. The launcher search
 * falls back to the directory of the running executable, which selfPath can supply. Nothing is
 * cached except the constant table.
 */
#include "supervisor/session/platform.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <map>

#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"

namespace supervisor {

// "22.04" gives "22"; a text without a dot, such as "7" or "", comes back whole.
std::string MajorVersion(std::string_view version) {
  size_t dot = version.find('.');
  return std::string(dot == std::string_view::npos ? version : version.substr(0, dot));
}

// The table is asked first, so an exact entry wins over the vendor rules. "rocky9" is not in it
// and becomes "rhel9" by vendor; "amzn2023" matches nothing and is returned as it is.
std::string FindCompatiblePlatform(std::string_view key, std::string_view vendor, std::string_view major) {
  // std::less<> lets find() take a string_view without building a string.
  static const std::map<std::string, std::string, std::less<>> kPlatforms = {
      {"ubuntu20", "focal"}, {"debian11", "focal"}, {"ubuntu22", "jammy"},   {"debian12", "jammy"},
      {"ubuntu24", "noble"}, {"debian13", "noble"}, {"ubuntu26", "resolute"},
  };
  if (auto it = kPlatforms.find(key); it != kPlatforms.end()) return it->second;
  if (vendor == "sles") return "sles" + std::string(major);
  if (vendor.find("opensuse") != std::string_view::npos) return "opensuse" + std::string(major);
  if (vendor == "centos" || vendor == "almalinux" || vendor == "rocky") return "rhel" + std::string(major);
  return std::string(key);
}

// The key is vendor and major version joined without a separator, as the table spells it: "debian"
// and "12" give "debian12".
std::string PlatformOf(const base::OSFacts& os) {
  std::string major = MajorVersion(os.version_id);
  return FindCompatiblePlatform(os.vendor + major, os.vendor, major);
}

std::string DetectPlatform() { return PlatformOf(base::ReadOSFacts()); }

base::Result<std::string> selfPath() {
  base::Result<std::string> link = base::ReadLink("/proc/self/exe");
  if (!link.ok()) return link;
  // The kernel names the executable by its canonical path already; only
  // something else (a file deleted since, a root outside this one's view)
  // is worth resolving.
  const std::string& path = *link;
  if (path.starts_with("/") && !path.ends_with(" (deleted)")) return link;
  char resolved[PATH_MAX];
  // When resolving fails, the link text is returned as read, so a " (deleted)" ending can reach
  // the caller.
  if (::realpath(path.c_str(), resolved) == nullptr) return link;
  return std::string(resolved);
}

// The platform directory wins when both places hold a launcher. Only existence is tested, and the
// error names both candidates.
base::Result<LauncherLocation> ResolveVexhostLauncher(const std::string& root, const std::string& platform,
                                                      const std::string& self_path) {
  std::string platform_dir = base::JoinPath(root, platform);
  std::string first = base::JoinPath(platform_dir, kLauncherName);
  if (base::Exists(first)) return LauncherLocation{first, platform_dir};
  std::string self_dir = self_path.empty() ? "." : base::DirPath(self_path);
  std::string second = base::JoinPath(self_dir, kLauncherName);
  if (base::Exists(second)) return LauncherLocation{second, self_dir};
  return base::Error::New("no vexhost-launcher at " + base::Quote(first) + " or " + base::Quote(second));
}

std::string PrependToPath(const std::string& dir, const std::string& path) {
  // An empty element in PATH means the current directory, so a colon after `dir` with nothing
  // behind it would add that to the search.
  return path.empty() ? dir : dir + ":" + path;
}

}  // namespace supervisor
