// The os-release reader and the platform name made from it. The input is the
// os-release file.
//
// Promises checked:
// - the values are what a plain reading of the format gives: KEY=VALUE
//   lines, blanks trimmed, comments and lines without a key skipped, the
//   last line winning, one pair of surrounding double or single quotes
//   removed;
// - a value never keeps a surrounding pair of matching quotes that its line
//   did not double, and never holds a line break; keys hold no "=";
// - the file read from disk (system facts and the launcher's description)
//   gives the same values;
// - the platform name follows the table and the vendor rules.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "base/sysinfo.h"
#include "fuzz/fuzz_checks.h"
#include "supervisor/session/platform.h"

namespace {

std::map<std::string, std::string> Plain(std::string_view text) {
  std::map<std::string, std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line =
        base::TrimSpace(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    start = nl == std::string_view::npos ? text.size() : nl + 1;
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(base::TrimSpace(line.substr(0, eq)));
    if (key.empty()) continue;
    std::string_view value = base::TrimSpace(line.substr(eq + 1));
    const bool quoted = value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0];
    out[key] = std::string(quoted ? value.substr(1, value.size() - 2) : value);
  }
  return out;
}

// The raw, trimmed value of the last line that sets `key`.
std::string RawValue(std::string_view text, const std::string& key) {
  std::string raw;
  for (const std::string& l : base::Split(text, "\n")) {
    std::string_view line = base::TrimSpace(l);
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    if (eq != std::string_view::npos && base::TrimSpace(line.substr(0, eq)) == key) {
      raw = std::string(base::TrimSpace(line.substr(eq + 1)));
    }
  }
  return raw;
}

std::string Dir() {
  static const std::string dir = [] {
    char d[] = "/tmp/os-release-fuzz-XXXXXX";
    if (::mkdtemp(d) == nullptr) __builtin_trap();
    ::mkdir((std::string(d) + "/etc").c_str(), 0755);
    return std::string(d);
  }();
  return dir;
}

std::string ExpectedPlatform(const std::string& vendor, const std::string& version) {
  const std::string major = version.substr(0, version.find('.'));
  const std::string key = vendor + major;
  static const std::map<std::string, std::string> kTable = {
      {"ubuntu20", "focal"}, {"debian11", "focal"}, {"ubuntu22", "jammy"},    {"debian12", "jammy"},
      {"ubuntu24", "noble"}, {"debian13", "noble"}, {"ubuntu26", "resolute"},
  };
  if (auto it = kTable.find(key); it != kTable.end()) return it->second;
  if (vendor == "sles") return "sles" + major;
  if (vendor.find("opensuse") != std::string::npos) return "opensuse" + major;
  if (vendor == "centos" || vendor == "almalinux" || vendor == "rocky") return "rhel" + major;
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::map<std::string, std::string> got = base::ParseOSRelease(in);
  FUZZ_CHECK(got == Plain(in));
  for (const auto& [key, value] : got) {
    FUZZ_CHECK(!key.empty() && key.find('=') == std::string::npos && key[0] != '#');
    FUZZ_CHECK(value.find('\n') == std::string::npos);
    if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0]) {
      // Kept quotes stand inside a pair that was removed.
      const std::string raw = RawValue(in, key);
      FUZZ_CHECK(raw.size() == value.size() + 2 && raw[0] == raw.back() && raw.substr(1, value.size()) == value);
    }
  }

  const std::string path = Dir() + "/os-release";
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(in.data(), static_cast<std::streamsize>(in.size()));
  }
  base::SystemPaths paths;
  paths.os_release = path;
  paths.etc_dir = Dir() + "/etc";
  paths.root_dir = Dir();
  const base::OSFacts facts = base::ReadOSFacts(paths);
  if (size > 64 * 1024) {
    // Larger than any release file: read as missing.
    FUZZ_CHECK(facts.name.empty() && facts.vendor.empty() && facts.version_id.empty());
    return 0;
  }
  FUZZ_CHECK(facts.name == got["PRETTY_NAME"]);
  FUZZ_CHECK(facts.vendor == got["ID"]);
  FUZZ_CHECK(facts.version_id == got["VERSION_ID"]);
  if (facts.vendor != "rocky" && facts.vendor != "almalinux") FUZZ_CHECK(facts.version == facts.version_id);

  FUZZ_CHECK(supervisor::PlatformOf(facts) == ExpectedPlatform(facts.vendor, facts.version_id));
  return 0;
}
