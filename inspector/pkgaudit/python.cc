/*
 * Runs pip's listing command, searches its output for the JSON array and turns the elements into
 * one Location per installation directory. EnumeratePython drives the steps: decodePipList finds
 * the array, a map groups packages by directory, and metadataModifiedTimes supplies dates. Listed
 * names and metadata directory names are spelled differently, so both sides of the date lookup
 * pass through canonicalPythonName. The context is checked between steps, and once it has ended
 * the locations gathered so far are dropped and an error is returned.
 */
#include "inspector/pkgaudit/python.h"

#include <algorithm>

#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
#include "inspector/pkgaudit/bounded_json.h"
#include "inspector/pkgaudit/fileinfo.h"

namespace inspector::pkgaudit {
namespace {

// Includes the line feed, unlike the test for a line start, so '[' may stand alone with its first
// object on the next line.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A missing or null member gives an empty string, but one of the wrong type is an error, which
// makes DecodeAt refuse the whole array.
base::Result<pipPackage> PipPackageFromJson(const base::json::Json& el) {
  using base::json::DecodeMember;
  using base::json::DecodeString;
  pipPackage p;
  ASSIGN_OR_RETURN(p.Name, DecodeMember(el, "name", "Name", DecodeString));
  ASSIGN_OR_RETURN(p.Version, DecodeMember(el, "version", "Version", DecodeString));
  ASSIGN_OR_RETURN(p.Location, DecodeMember(el, "location", "Location", DecodeString));
  return p;
}

// All or nothing: one element that is neither null nor a decodable object rejects this start, and
// decodePipList looks further on. Text after the first complete value is ignored.
std::optional<std::vector<pipPackage>> DecodeAt(std::string_view data) {
  base::Result<base::json::Json> j = DecodeFirstValue(data);
  if (!j.ok() || !j->is_array()) return std::nullopt;
  std::vector<pipPackage> out;
  out.reserve(j->size());
  for (const base::json::Json& el : *j) {
    // A null element becomes a package with empty fields; EnumeratePython later drops it for its
    // empty name.
    if (el.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!el.is_object()) return std::nullopt;
    base::Result<pipPackage> p = PipPackageFromJson(el);
    if (!p.ok()) return std::nullopt;
    out.push_back(std::move(p).value());
  }
  return out;
}

// The names one metadata entry may stand for. Those in confident are entered for all candidates
// before any in fallback, so a guess cannot displace a better match.
struct Candidate {
  std::vector<std::string> confident;
  std::vector<std::string> fallback;
  std::string modified;
};

}  // namespace

std::vector<std::string> internal::PipListArgs() {
  return {"-m", "pip", "list", "--format", "json", "--verbose", "--disable-pip-version-check", "--no-cache-dir"};
}

bool internal::startsLine(std::string_view output, size_t offset) {
  for (size_t i = offset; i > 0; --i) {
    char c = output[i - 1];
    if (c == '\n') return true;
    if (c != ' ' && c != '\t' && c != '\r') return false;
  }
  return true;
}

std::optional<std::vector<pipPackage>> internal::decodePipList(std::string_view output) {
  int attempts = 0;
  bool only_blanks = true;  // startsLine(output, i), kept up to date in one pass
  for (size_t i = 0; i < output.size(); ++i) {
    char c = output[i];
    if (c == '\n') {
      only_blanks = true;
      continue;
    }
    if (c == '[' && only_blanks) {
      size_t j = i + 1;
      while (j < output.size() && IsBlank(output[j])) ++j;
      // A notice such as "[notice] ..." fails this test and so uses up none of the attempts.
      if (j < output.size() && (output[j] == '{' || output[j] == ']')) {
        if (auto list = DecodeAt(output.substr(i))) return list;
        if (++attempts >= kMaxPipListAttempts) return std::nullopt;
      }
    }
    // The '[' itself also ends the blank prefix, so after a failed attempt no second bracket on
    // the same line is tried.
    if (c != ' ' && c != '\t' && c != '\r') only_blanks = false;
  }
  return std::nullopt;
}

std::string internal::canonicalPythonName(std::string_view name) {
  std::string lower = base::ToLower(base::TrimSpace(name));
  std::string out;
  out.reserve(lower.size());
  bool pending_sep = false;
  for (char c : lower) {
    if (c == '-' || c == '_' || c == '.') {
      // A separator is only remembered here and written when another character follows. "a-_.b"
      // therefore gives "a-b", and in "_private_" the leading one is dropped because out is empty,
      // the trailing one because nothing follows.
      pending_sep = !out.empty();
      continue;
    }
    if (pending_sep) out += '-';
    pending_sep = false;
    out += c;
  }
  return out;
}

std::optional<std::map<std::string, std::string>> internal::metadataModifiedTimes(const base::Context& ctx,
                                                                        const std::string& dir) {
  base::Result<std::vector<std::string>> names = base::ListDir(dir);
  if (!names.ok()) return std::nullopt;
  std::vector<Candidate> candidates;
  for (const std::string& entry : *names) {
    if (ctx.Done()) return std::nullopt;
    bool dist = EndsWith(entry, ".dist-info");
    bool egg = !dist && EndsWith(entry, ".egg-info");
    if (!dist && !egg) continue;
    // 10 and 9 are the lengths of ".dist-info" and ".egg-info".
    std::string stem = entry.substr(0, entry.size() - (dist ? 10 : 9));
    std::optional<std::string> modified = PathModified(base::JoinPath(dir, entry));
    // An entry without a readable time claims no name, which leaves the name free for another
    // entry.
    if (!modified) continue;
    Candidate c;
    c.modified = std::move(*modified);
    size_t first = stem.find('-');
    // "foo_bar-1.0.dist-info" yields "foo_bar" and the whole stem "foo_bar-1.0", both confident.
    if (dist) {
      if (first != std::string::npos) c.confident.push_back(stem.substr(0, first));
      c.confident.push_back(stem);
    } else {
      // "pkg-1.0-py3.11.egg-info" yields "pkg-1.0" and the whole stem as confident names, with
      // "pkg" as fallback. Without the Python suffix, "pkg-1.0" already yields "pkg" here as a
      // confident name.
      size_t last = stem.rfind('-');
      if (last != std::string::npos && last != 0) c.confident.push_back(stem.substr(0, last));
      c.confident.push_back(stem);
      if (first != std::string::npos) c.fallback.push_back(stem.substr(0, first));
    }
    candidates.push_back(std::move(c));
  }
  std::map<std::string, std::string> times;
  // emplace keeps the first value for a key, so among equal names the earlier directory entry
  // wins, and the fallback pass below fills only gaps.
  for (const Candidate& c : candidates) {
    for (const std::string& n : c.confident) {
      std::string key = internal::canonicalPythonName(n);
      if (!key.empty()) times.emplace(std::move(key), c.modified);
    }
  }
  for (const Candidate& c : candidates) {
    for (const std::string& n : c.fallback) {
      std::string key = internal::canonicalPythonName(n);
      if (!key.empty()) times.emplace(std::move(key), c.modified);
    }
  }
  return times;
}

PythonEnumerateResult EnumeratePython(const Enumerator& e, const base::Context& ctx, const std::string& executable,
                                      const std::string& version) {
  CommandOutput out = e.run(ctx, executable, internal::PipListArgs());
  if (!out.err.ok()) return {{}, base::Error::Wrap("running pip list under " + executable, out.err)};
  std::optional<std::vector<pipPackage>> listing = internal::decodePipList(out.output);
  if (!listing) return {{}, base::Error::New(executable + " produced no parseable pip list output")};
  if (base::Error err = ctxErr(ctx); !err.ok()) return {{}, err};

  std::map<std::string, std::vector<Package>> groups;
  for (const pipPackage& p : *listing) {
    std::string_view name = base::TrimSpace(p.Name);
    std::string_view location = base::TrimSpace(p.Location);
    // Packages without a name or an absolute directory are dropped silently; they do not fail the
    // enumeration.
    if (name.empty() || location.empty() || location[0] != '/') continue;
    groups[std::string(location)].push_back(
        Package{std::string(name), std::string(base::TrimSpace(p.Version)), {}, {}});
  }

  PythonEnumerateResult result;
  for (auto& [dir, pkgs] : groups) {  // std::map: already in ascending byte order
    if (base::Error err = ctxErr(ctx); !err.ok()) return {{}, err};
    std::optional<std::map<std::string, std::string>> times = internal::metadataModifiedTimes(ctx, dir);
    for (Package& p : pkgs) {
      // Without times the packages are still reported, undated. If the context ended, the next
      // ctxErr check turns that into an error.
      if (!times) break;
      auto it = times->find(internal::canonicalPythonName(p.name));
      if (it != times->end()) p.modified = it->second;
    }
    // Sorts by the name as listed, not the canonical one; equal names keep pip's order.
    std::stable_sort(pkgs.begin(), pkgs.end(), [](const Package& a, const Package& b) { return a.name < b.name; });
    result.locations.push_back(
        Location{dir, PathOwnerUid(dir), std::string(kLanguagePython), version, std::move(pkgs)});
  }
  // Catches a context that ended during the last directory, whose packages might otherwise be
  // returned undated as if complete.
  if (base::Error err = ctxErr(ctx); !err.ok()) return {{}, err};
  return result;
}

}  // namespace inspector::pkgaudit
