/*
 * Reads facts about the system through one size-limited reader and leaves a field empty when its
 * source fails; only ReadOSRelease hands the error back. ReadOSFacts depends on order: the
 * os-release values come first, because the vendor they name selects the file that Release opens,
 * and for two vendors the version is then cut from that release. ReadKernelFacts prefers the
 * kernel's files and falls back on uname for each field separately. No state is kept between
 * calls.
 */
#include "base/sysinfo.h"

#include <limits.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"

namespace base {
namespace {

// Release and version files are a line or two; anything much larger is not
// one of them.
constexpr size_t kMaxFactFile = 64 * 1024;

// Opening a FIFO for reading normally waits for a writer, so the open itself must be nonblocking;
// the regular-file test alone would come too late.
Result<std::string> ReadFact(const std::string& path) {
  return ReadFile(path, {.max_bytes = kMaxFactFile, .require_regular = true, .nonblocking = true});
}

// Makes an unreadable file look like an empty one, which the parsers in Release turn into an empty
// number.
std::string ReadFactOrEmpty(const std::string& path) { return ReadFact(path).value_or(std::string()); }

bool IsDigitOrDot(char c) { return (c >= '0' && c <= '9') || c == '.'; }

// The result is a view into `s`, so callers copy it while the text still exists. Dots are not
// checked: "9.3." comes back whole.
std::string_view DigitsAndDots(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && IsDigitOrDot(s[n])) ++n;
  return s.substr(0, n);
}

// The first run of digits and dots that follows a "(" or a blank.
std::string NumberAfterBlankOrParen(std::string_view s) {
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    // Blanks before letters are passed over: "Red Hat Enterprise Linux release 9.3 (Plow)" gives
    // "9.3".
    if ((s[i] == '(' || s[i] == ' ') && IsDigitOrDot(s[i + 1])) return std::string(DigitsAndDots(s.substr(i + 1)));
  }
  return std::string();
}

// The number after `phrase` at the very start of `s` (blanks in between
// skipped), or empty.
std::string NumberAfterPrefix(std::string_view s, std::string_view phrase) {
  // substr clamps to the text's length, so a text shorter than the phrase simply compares unequal.
  if (s.substr(0, phrase.size()) != phrase) return std::string();
  s.remove_prefix(phrase.size());
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return std::string(DigitsAndDots(s.substr(i)));
}

// Trims blanks, tabs, line ends, NULs and U+FFFF from both ends, as kernel
// files may carry any of them.
std::string TrimKernelText(std::string_view s) {
  static constexpr std::string_view kNonChar = "\xEF\xBF\xBF";
  // Passes repeat until one removes nothing, since the kinds may alternate; the emptiness test
  // keeps front() valid.
  for (bool changed = true; changed && !s.empty();) {
    changed = false;
    char c = s.front();
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0') {
      s.remove_prefix(1);
      changed = true;
    } else if (s.substr(0, kNonChar.size()) == kNonChar) {
      s.remove_prefix(kNonChar.size());
      changed = true;
    }
  }
  // Below, the size test must precede the subtraction, which would wrap on fewer than three bytes
  // and make substr throw.
  for (bool changed = true; changed && !s.empty();) {
    changed = false;
    char c = s.back();
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0') {
      s.remove_suffix(1);
      changed = true;
    } else if (s.size() >= kNonChar.size() && s.substr(s.size() - kNonChar.size()) == kNonChar) {
      s.remove_suffix(kNonChar.size());
      changed = true;
    }
  }
  return std::string(s);
}

std::string Architecture(const SystemPaths& paths) {
  // Tested first because a 64-bit system with 32-bit libraries can have both loaders.
  if (Exists(JoinPath(paths.root_dir, "lib64/ld-linux-x86-64.so.2"))) return "amd64";
  if (Exists(JoinPath(paths.root_dir, "lib/ld-linux.so.2"))) return "i386";
  return std::string();
}

std::string Release(const std::string& vendor, const std::string& name, const std::string& etc) {
  if (vendor == "rhel") {
    std::string release = NumberAfterBlankOrParen(ReadFactOrEmpty(JoinPath(etc, "redhat-release")));
    return release.empty() ? NumberAfterBlankOrParen(name) : release;
  }
  if (vendor == "rocky")
    return NumberAfterPrefix(ReadFactOrEmpty(JoinPath(etc, "rocky-release")), "Rocky Linux release");
  if (vendor == "almalinux") {
    return NumberAfterPrefix(ReadFactOrEmpty(JoinPath(etc, "almalinux-release")), "AlmaLinux release");
  }
  if (vendor == "centos") {
    // Read once, then tried against both wordings: "CentOS release 6.10 (Final)" fails the first
    // and gives "6.10" with the second.
    const std::string text = ReadFactOrEmpty(JoinPath(etc, "centos-release"));
    std::string release = NumberAfterPrefix(text, "CentOS Linux release");
    return release.empty() ? NumberAfterPrefix(text, "CentOS release") : release;
  }
  // The whole trimmed text is kept, so this may be a word such as "trixie/sid" rather than a
  // number.
  if (vendor == "debian") return std::string(TrimSpace(ReadFactOrEmpty(JoinPath(etc, "debian_version"))));
  if (vendor == "ubuntu") return NumberAfterBlankOrParen(name);
  return std::string();
}

}  // namespace

namespace {

// Calls fn(key, value) for each KEY=value line of an os-release text, in
// order (a later line of a key wins where the caller keeps one value).
template <class Fn>
void ForEachOSReleaseValue(std::string_view text, Fn fn) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Without the npos case, nl + 1 would wrap to 0 and the last line would be parsed forever.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    line = TrimSpace(line);
    if (line.empty() || line.front() == '#') continue;
    // The first "=" splits the line, so a value may contain more of them.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = TrimSpace(line.substr(0, eq));
    if (key.empty()) continue;
    std::string_view value = TrimSpace(line.substr(eq + 1));
    // The length test stops a lone quote from counting as its own closing partner.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    // Both views point into `text`; a receiver that keeps them must copy.
    fn(key, value);
  }
}

}  // namespace

std::map<std::string, std::string> ParseOSRelease(std::string_view text) {
  std::map<std::string, std::string> values;
  ForEachOSReleaseValue(text, [&](std::string_view key, std::string_view value) {
    values[std::string(key)] = std::string(value);
  });
  return values;
}

Result<std::map<std::string, std::string>> ReadOSRelease(const std::string& path) {
  ASSIGN_OR_RETURN(std::string text, ReadFact(path));
  return ParseOSRelease(text);
}

OSFacts ReadOSFacts(const SystemPaths& paths) {
  OSFacts facts;
  facts.architecture = Architecture(paths);
  // Only the three values it needs, on every session's start path.
  Result<std::string> text = ReadFact(paths.os_release);
  // Only the architecture is filled at this point.
  if (!text.ok()) return facts;
  ForEachOSReleaseValue(*text, [&](std::string_view key, std::string_view value) {
    if (key == "PRETTY_NAME") {
      facts.name = value;
    } else if (key == "ID") {
      facts.vendor = value;
    } else if (key == "VERSION_ID") {
      facts.version_id = value;
    }
  });
  facts.release = Release(facts.vendor, facts.name, paths.etc_dir);
  if (facts.vendor == "rocky" || facts.vendor == "almalinux") {
    // "9.3" gives "9"; without a dot, find returns npos and the whole release is kept.
    facts.version = facts.release.substr(0, facts.release.find('.'));
  } else {
    facts.version = facts.version_id;
  }
  return facts;
}

KernelFacts ReadKernelFacts(const SystemPaths& paths) {
  KernelFacts facts;
  struct utsname uts = {};
  const bool have_uname = ::uname(&uts) == 0;
  auto release = ReadFact(JoinPath(paths.kernel_dir, "osrelease"));
  auto version = ReadFact(JoinPath(paths.kernel_dir, "version"));
  // A readable but empty file counts as read, so uname does not replace it.
  if (release.ok()) {
    facts.release = TrimKernelText(*release);
  } else if (have_uname) {
    facts.release = TrimKernelText(uts.release);
  }
  if (version.ok()) {
    facts.version = TrimKernelText(*version);
  } else if (have_uname) {
    facts.version = TrimKernelText(uts.version);
  }
  if (have_uname) facts.architecture = uts.machine;
  return facts;
}

std::string HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The last byte is withheld from the call and stays zero, so a truncated name is still
  // terminated.
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::string();
  return buf;
}

SystemInfo ReadSystemInfo(const SystemPaths& paths) { return SystemInfo{ReadOSFacts(paths), ReadKernelFacts(paths)}; }

}  // namespace base
