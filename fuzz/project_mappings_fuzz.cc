// The project-id mappings file and the variable expansion of the scratch
// directory. The input's first line gives HOME, USER and HOSTNAME, separated
// by "|"; the rest is the mappings file.
//
// Promises checked:
// - the mappings are what a plain reading of the format gives: "id = path"
//   lines, blanks trimmed, an empty id skipped, the last line winning, a
//   quoted value decoded as a JSON string when it is one (and kept with its
//   quotes otherwise), reading stopped at the first line over 64 KiB;
// - ids never hold "=" or a line feed, and a value holds a line feed only
//   when it was written as an escape inside quotes;
// - the expansion replaces exactly the matches of "\$NAME\b" and then
//   "\$\{NAME\}" for HOME, USER and HOSTNAME in that order, each value
//   taken literally (checked against a regular-expression engine);
// - it adds no line break that neither the text nor a value holds, and
//   leaves text without "$" unchanged;
// - "~" expansion touches only "~" and "~/..."; the scratch directory comes
//   from TOLVANE_DATA_HOME, else XDG_DATA_HOME's first element.
#include <cstddef>
#include <cstdint>
#include <map>
#include <regex>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "fuzz/fuzz_checks.h"
#include "supervisor/packagescan/scan_roots.h"

namespace {

// The mappings as the format describes them, written out line by line.
std::map<std::string, std::string> RawMappings(std::string_view text) {
  std::map<std::string, std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > supervisor::kMaxMappingsLineBytes) break;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(base::TrimSpace(line.substr(0, eq)));
    if (key.empty()) continue;
    out[key] = std::string(base::TrimSpace(line.substr(eq + 1)));
  }
  return out;
}

// The expansion as the table of patterns describes it, through std::regex.
std::string RegexExpand(const std::string& text, const std::string& home, const std::string& user,
                        const std::string& host) {
  static const std::regex kPatterns[] = {
      std::regex(R"(\$HOME\b)"),   std::regex(R"(\$\{HOME\})"),   std::regex(R"(\$USER\b)"),
      std::regex(R"(\$\{USER\})"), std::regex(R"(\$HOSTNAME\b)"), std::regex(R"(\$\{HOSTNAME\})"),
  };
  const std::string* values[] = {&home, &home, &user, &user, &host, &host};
  std::string out = text;
  for (size_t i = 0; i < 6; ++i) {
    // Literal replacement: every format sequence begins with "$".
    out = std::regex_replace(out, kPatterns[i], base::ReplaceAll(*values[i], "$", "$$"));
  }
  return out;
}

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

void CheckExpansion(const base::EnvLookup& lookup, const std::string& home, const std::string& user,
                    const std::string& host, const std::string& text) {
  const std::string got = supervisor::expandXdgVars(lookup, home, text);
  if (text.find('$') == std::string::npos) FUZZ_CHECK(got == text);
  if (!HasLineBreak(text) && !HasLineBreak(home) && !HasLineBreak(user) && !HasLineBreak(host)) {
    FUZZ_CHECK(!HasLineBreak(got));
  }
  // std::regex recurses per character: keep it to short texts.
  if (text.size() <= 256) FUZZ_CHECK(got == RegexExpand(text, home, user, host));

  const std::string h = supervisor::expandHome(got, home);
  if (home.empty() || (got != "~" && !got.starts_with("~/"))) {
    FUZZ_CHECK(h == got);
  } else if (got == "~") {
    FUZZ_CHECK(h == home);
  } else {
    FUZZ_CHECK(h == base::JoinPath(home, std::string_view(got).substr(2)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nl = in.find('\n');
  const std::string_view vars = in.substr(0, nl);
  const std::string_view text = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  std::vector<std::string> v = fuzz::SplitAt(vars, '|');
  v.resize(3);
  const std::string home = v[0];
  // Empty values would fall back to the process's user and host.
  const std::string user = v[1].empty() ? "ana" : v[1];
  const std::string host = v[2].empty() ? "node1" : v[2];

  const std::map<std::string, std::string> got = supervisor::ParseProjectIDMappings(text);
  const std::map<std::string, std::string> raw = RawMappings(text);
  FUZZ_CHECK(got.size() == raw.size());
  for (const auto& [key, value] : got) {
    auto it = raw.find(key);
    FUZZ_CHECK(it != raw.end());
    const std::string& r = it->second;
    // A carriage return inside a line is text like any other byte.
    FUZZ_CHECK(!key.empty() && key.find('=') == std::string::npos && key.find('\n') == std::string::npos);
    FUZZ_CHECK(base::TrimSpace(key) == key);
    if (r.size() >= 2 && r.front() == '"' && r.back() == '"') {
      auto decoded = base::json::ParseAll(r);
      FUZZ_CHECK(value == (decoded.ok() && decoded->is_string() ? decoded->get<std::string>() : r));
    } else {
      FUZZ_CHECK(value == r);
    }
    if (value != r) continue;
    // Only a decoded escape brings a line break.
    FUZZ_CHECK(value.find('\n') == std::string::npos);
  }

  const std::string first = got.empty() ? std::string(text.substr(0, 300)) : got.begin()->second;
  const std::string xdg = got.size() > 1 ? std::next(got.begin())->second : std::string(text.substr(0, 40));
  for (bool data_home : {true, false}) {
    base::EnvLookup lookup = [&](const std::string& name) -> std::string {
      if (name == "USER") return user;
      if (name == "HOSTNAME") return host;
      if (name == "HOME") return home;
      if (name == "TOLVANE_DATA_HOME") return data_home ? first : std::string();
      if (name == "XDG_DATA_HOME") return xdg;
      return std::string();
    };
    for (const auto& [key, value] : got) CheckExpansion(lookup, home, user, host, value);
    CheckExpansion(lookup, home, user, host, std::string(text.substr(0, 300)));

    const std::string scratch = supervisor::UserScratchPath(lookup, home);
    auto expanded = [&](const std::string& s) {
      return supervisor::expandHome(supervisor::expandXdgVars(lookup, home, s), home);
    };
    if (data_home && !first.empty()) {
      FUZZ_CHECK(scratch == expanded(first));
    } else if (const std::string x = xdg.substr(0, xdg.find(':')); !x.empty()) {
      FUZZ_CHECK(scratch == base::JoinPath(expanded(x), "tolvane"));
    } else {
      FUZZ_CHECK(scratch == (home.empty() ? "" : base::JoinPath({home, ".local", "share", "tolvane"})));
    }
  }
  return 0;
}
