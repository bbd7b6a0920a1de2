// Facts about the running system: the operating system from its os-release
// file and the distribution's release files, the kernel from /proc and
// uname, and the host name. One record of each serves every user: platform
// detection, the job audit's "kernel" and "os", the package audit's host.
//
// Nothing here fails: a fact that cannot be read is left empty, so callers
// log or report what there is. Every file is read as a regular file with a
// size limit, so a FIFO or a huge file at one of the paths cannot stall or
// swamp the caller.
//
// Thread safety: the functions keep no state and may be called from any
// thread.
#ifndef BASE_SYSINFO_H_
#define BASE_SYSINFO_H_

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

inline constexpr char kOSReleasePath[] = "/etc/os-release";

// Parses os-release text: KEY=VALUE lines; blank lines and lines starting
// with "#" are skipped, as are lines without a key. A value enclosed in a
// pair of double or of single quotes loses that pair and keeps everything
// inside it as written; any other value (unquoted, unterminated, mixed
// quotes) is kept as written. Blanks around keys and values are dropped; a
// later line wins over an earlier one with the same key.
std::map<std::string, std::string> ParseOSRelease(std::string_view text);
// Reads and parses the os-release file at `path`.
Result<std::map<std::string, std::string>> ReadOSRelease(const std::string& path = kOSReleasePath);

struct OSFacts {
  std::string name;        // PRETTY_NAME
  std::string vendor;      // ID
  std::string version_id;  // VERSION_ID as written
  // VERSION_ID, except for rocky and almalinux: the release up to its first
  // "." (empty without a release).
  std::string version;
  // The distribution's finer release number where it gives one (rhel, rocky,
  // almalinux, centos, debian, ubuntu); empty for other vendors.
  std::string release;
  // "amd64" or "i386" after the dynamic loader that is present; empty when
  // neither is. Filled even without an os-release file.
  std::string architecture;
};

struct KernelFacts {
  std::string release;       // /proc/sys/kernel/osrelease (uname's when unreadable)
  std::string version;       // /proc/sys/kernel/version (uname's when unreadable)
  std::string architecture;  // uname's machine
};

struct SystemInfo {
  OSFacts os;
  KernelFacts kernel;
};

// Where the facts come from; tests point these into a scratch tree.
struct SystemPaths {
  std::string os_release = kOSReleasePath;
  std::string etc_dir = "/etc";                 // redhat-release, debian_version, ...
  std::string kernel_dir = "/proc/sys/kernel";  // osrelease, version
  std::string root_dir = "/";                   // lib64/ld-linux-x86-64.so.2, lib/ld-linux.so.2
};

OSFacts ReadOSFacts(const SystemPaths& paths = {});
KernelFacts ReadKernelFacts(const SystemPaths& paths = {});
SystemInfo ReadSystemInfo(const SystemPaths& paths = {});

// The machine's host name; empty when it cannot be read.
std::string HostName();

}  // namespace base

#endif  // BASE_SYSINFO_H_
