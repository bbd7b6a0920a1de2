/*
 * Lists the Python packages of one interpreter by running pip, finding the JSON listing inside its
 * output and grouping the records by directory. Each directory is then read for .dist-info and
 * .egg-info entries, whose modification times are matched to the packages by canonical name.
 * Output that cannot be read as a listing is an error, while a directory that cannot be read only
 * leaves its packages undated. The context is checked between the steps, and once it has ended the
 * call returns its error with no locations.
 */
#include "inspector/pkgaudit/python.h"

#include <algorithm>
#include <iterator>
#include <string_view>

#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
#include "inspector/pkgaudit/bounded_json.h"
#include "inspector/pkgaudit/fileinfo.h"

namespace inspector::pkgaudit {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Decodes a listing straight into pipPackage records: an array whose
// elements are null (an empty record) or objects whose "name", "version" and
// "location" are text or null. Anything else stops the decoding: no error is
// reported, the search goes on.
class PipListDecoder : public base::json::RecordHandler {
 public:
  std::vector<pipPackage> Take() && { return std::move(packages_); }

 private:
  using Json = base::json::Json;

  bool OnScalar(Json v) override {
    // The empty record is kept here and dropped by EnumeratePython, which passes over entries
    // without a name.
    if (depth_ == 1 && v.is_null()) return Add(pipPackage());
    // Past this line member_ is set: within an element OnKey has run first, and it skips the
    // values of unknown members, which would otherwise overwrite the member seen before.
    if (depth_ != 2) return Stop(NotAListing());
    // A repeated member takes its last value, so a wrong one only counts
    // when nothing replaces it.
    if (v.is_string()) {
      *member_ = std::move(v.get_ref<std::string&>());
      wrong_ &= ~bit_;
    } else if (v.is_null()) {
      member_->clear();
      wrong_ &= ~bit_;
    } else {
      wrong_ |= bit_;
    }
    return true;
  }
  bool OnStart(bool object) override {
    // An array or object as a member's value is noted as wrong but does not stop the decoding, so
    // {"name": [], "name": "x"} is accepted. depth_ stays at 2, as the contents are skipped.
    if (depth_ == 2) {
      wrong_ |= bit_;
      SkipContents();
      return true;
    }
    if (depth_ == 0 && !object) {
      ++depth_;
      return true;
    }
    if (depth_ != 1 || !object) return Stop(NotAListing());
    // Both are reset for each element, or a member left out would keep the value of the element
    // before.
    current_ = pipPackage();
    wrong_ = 0;
    ++depth_;
    return true;
  }
  bool OnKey(std::string& key) override {
    static constexpr std::string_view kKeys[] = {"name", "version", "location"};
    std::string* const members[] = {&current_.Name, &current_.Version, &current_.Location};
    // The index gives the flag: name is 1, version 2, location 4, so wrong_ can hold all three
    // independently.
    for (size_t i = 0; i < std::size(kKeys); ++i) {
      if (key == kKeys[i]) {
        member_ = members[i];
        bit_ = 1u << i;
        return true;
      }
    }
    SkipValue();
    return true;
  }
  bool OnEnd() override {
    // Going from 2 to 1 closes an element, which is judged and added now that its last values are
    // known; going from 1 to 0 closes the list.
    if (--depth_ != 1) return true;
    if (wrong_ != 0) return Stop(NotAListing());
    return Add(std::move(current_));
  }

  static base::Error NotAListing() { return base::Error::New("not a pip listing"); }
  bool Add(pipPackage p) {
    // Twice the record: the list's spare capacity as it grows.
    if (!Charge(2 * sizeof(pipPackage) + HeapBytes(p.Name) + HeapBytes(p.Version) + HeapBytes(p.Location))) {
      return false;
    }
    packages_.push_back(std::move(p));
    return true;
  }

  std::vector<pipPackage> packages_;
  pipPackage current_;
  int depth_ = 0;                  // 1 inside the list, 2 inside an element
  std::string* member_ = nullptr;  // the member whose value comes next
  unsigned bit_ = 0;               // its bit in wrong_
  unsigned wrong_ = 0;             // the members whose last value is not text
};

std::optional<std::vector<pipPackage>> DecodeAt(std::string_view data) {
  PipListDecoder decoder;
  // A failed decode discards the records read so far, so the caller gets a whole listing or none.
  if (!DecodeFirstValueInto(data, &decoder).ok()) return std::nullopt;
  return std::move(decoder).Take();
}

// The names one metadata entry may stand for, with its time. They are kept apart by certainty so
// that the fallback names of all entries are tried after every confident one.
struct Candidate {
  std::vector<std::string> confident;
  std::vector<std::string> fallback;
  std::string modified;
};

}  // namespace

std::vector<std::string> internal::PipListArgs() {
  return {"-m", "pip", "list", "--format", "json", "--verbose", "--disable-pip-version-check", "--no-cache-dir"};
}

// Scans backwards from offset, which may equal output.size() but must not exceed it, since
// output[offset - 1] is read first.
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
      // This cheap look ahead keeps a line such as "[notice] ..." from using up one of the
      // attempts.
      if (j < output.size() && (output[j] == '{' || output[j] == ']')) {
        if (auto list = DecodeAt(output.substr(i))) return list;
        if (++attempts >= kMaxPipListAttempts) return std::nullopt;
      }
    }
    // A bracket that was turned down clears the flag as well, so a line offers at most one start:
    // in "[ [{" the second bracket is not tried.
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
      // A separator is only remembered here and written when another character follows. That folds
      // runs and drops both ends: "a-_.b" gives "a-b" and "_private_" gives "private".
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
                                                                                  const base::UserFiles& files,
                                                                                  const std::string& dir) {
  base::Result<std::vector<std::string>> names = files.ListDir(dir);
  if (!names.ok()) return std::nullopt;
  std::vector<Candidate> candidates;
  for (const std::string& entry : *names) {
    if (ctx.Done()) return std::nullopt;
    bool dist = EndsWith(entry, ".dist-info");
    bool egg = !dist && EndsWith(entry, ".egg-info");
    if (!dist && !egg) continue;
    // 10 and 9 are the lengths of ".dist-info" and ".egg-info".
    std::string stem = entry.substr(0, entry.size() - (dist ? 10 : 9));
    std::optional<std::string> modified = PathModified(files, base::JoinPath(dir, entry));
    // An entry without a time is left out altogether, so it cannot claim a name that another entry
    // could date.
    if (!modified) continue;
    Candidate c;
    c.modified = std::move(*modified);
    size_t first = stem.find('-');
    if (dist) {
      // "foo_bar-1.0" gives "foo_bar" and, in case the dash belongs to the name, the whole stem.
      if (first != std::string::npos) c.confident.push_back(stem.substr(0, first));
      c.confident.push_back(stem);
    } else {
      // "pkg-1.0-py3.11" gives "pkg-1.0" and the whole stem as confident names, and "pkg" only as
      // a fallback. Cutting at the first dash is a guess, because "a-b-1.0" would give "a".
      size_t last = stem.rfind('-');
      if (last != std::string::npos && last != 0) c.confident.push_back(stem.substr(0, last));
      c.confident.push_back(stem);
      if (first != std::string::npos) c.fallback.push_back(stem.substr(0, first));
    }
    candidates.push_back(std::move(c));
  }
  std::map<std::string, std::string> times;
  for (const Candidate& c : candidates) {
    for (const std::string& n : c.confident) {
      std::string key = internal::canonicalPythonName(n);
      // emplace keeps an existing entry, so the first directory listed wins when two share a
      // canonical name.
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
    // Such entries are passed over without an error; the rest of the listing still counts.
    if (name.empty() || location.empty() || location[0] != '/') continue;
    groups[std::string(location)].push_back(
        Package{std::string(name), std::string(base::TrimSpace(p.Version)), {}, {}});
  }

  // The site directories are looked at with the rights pip ran with.
  PythonEnumerateResult result;
  // The return inside the callback leaves only the callback, so the context's error is carried out
  // through this variable.
  base::Error stopped;
  base::Error refused = e.files().Run([&](const base::UserFiles& files) {
    for (auto& [dir, pkgs] : groups) {  // std::map: already in ascending byte order
      if (base::Error err = ctxErr(ctx); !err.ok()) {
        stopped = err;
        return;
      }
      std::optional<std::map<std::string, std::string>> times = internal::metadataModifiedTimes(ctx, files, dir);
      for (Package& p : pkgs) {
        // No times were read for this directory; it is still reported, with its packages undated.
        if (!times) break;
        auto it = times->find(internal::canonicalPythonName(p.name));
        if (it != times->end()) p.modified = it->second;
      }
      // Stable, so packages of the same name stay in pip's order.
      std::stable_sort(pkgs.begin(), pkgs.end(), [](const Package& a, const Package& b) { return a.name < b.name; });
      result.locations.push_back(
          Location{dir, PathOwnerUid(files, dir), std::string(kLanguagePython), version, std::move(pkgs)});
    }
  });
  if (!refused.ok()) return {{}, base::Error::Wrap("reading the site directories of " + executable, refused)};
  if (!stopped.ok()) return {{}, stopped};
  // Catches a context that ended during the last directory, where metadataModifiedTimes returns
  // nothing and the packages would pass as merely undated.
  if (base::Error err = ctxErr(ctx); !err.ok()) return {{}, err};
  return result;
}

}  // namespace inspector::pkgaudit
