/*
 * Asks an R or Python interpreter for its library directories by running it and parsing what it
 * prints. Both entry points take the same path: a failed run comes back as a wrapped error before
 * its output is looked at, output that does not parse gives the listing error, and the paths that
 * remain pass through absolutePaths. For Python, the last line that is not blank has to be the
 * JSON list, so warnings ahead of it do no harm but text after it makes the listing unreadable.
 */
#include "inspector/pkgaudit/libraries.h"

#include <algorithm>

#include "base/strings.h"
#include "inspector/pkgaudit/bounded_json.h"
#include "inspector/pkgaudit/r.h"

namespace inspector::pkgaudit {
namespace {

// Decodes the listing line straight into its paths: an array of text, where
// null stands for empty text. Anything else stops the decoding.
class PathListDecoder : public base::json::RecordHandler {
 public:
  std::vector<std::string> Take() && { return std::move(paths_); }

 private:
  bool OnScalar(base::json::Json v) override {
    // in_list_ is still false for a bare top-level value, so a lone null is refused although null
    // is accepted as an element.
    if (!in_list_ || !(v.is_string() || v.is_null())) return Stop(base::Error::New("not a list of paths"));
    std::string path = v.is_string() ? std::move(v.get_ref<std::string&>()) : std::string();
    // Twice the text's object: the list's spare capacity as it grows.
    if (!Charge(2 * sizeof(std::string) + HeapBytes(path))) return false;
    paths_.push_back(std::move(path));
    return true;
  }
  bool OnStart(bool object) override {
    // A second array start means nesting, so [["/a"]] stops at its inner bracket and one flag is
    // enough to track the depth.
    if (in_list_ || object) return Stop(base::Error::New("not a list of paths"));
    in_list_ = true;
    return true;
  }
  bool OnKey(std::string&) override { return true; }  // never called: objects stop the decoding
  bool OnEnd() override { return true; }

  std::vector<std::string> paths_;
  bool in_list_ = false;
};

}  // namespace

const std::string& internal::PythonLibraryPathProgram() {
  // Each source of directories is guarded on its own: a broken site module
  // must not hide sysconfig's answer.
  static const std::string* program = new std::string(
      "import json, site, sysconfig\n"
      "paths = []\n"
      "try:\n"
      "    scheme = sysconfig.get_paths()\n"
      "    for key in ('purelib', 'platlib'):\n"
      "        value = scheme.get(key)\n"
      "        if value:\n"
      "            paths.append(value)\n"
      "except Exception:\n"
      "    pass\n"
      "try:\n"
      "    paths.extend(site.getsitepackages())\n"
      "except Exception:\n"
      "    pass\n"
      "try:\n"
      "    if site.ENABLE_USER_SITE:\n"
      "        user = site.getusersitepackages()\n"
      "        if user:\n"
      "            paths.append(user)\n"
      "except Exception:\n"
      "    pass\n"
      "print(json.dumps(paths))\n");
  return *program;
}

base::Result<std::vector<std::string>> RLibraryPaths(const Enumerator& e, const base::Context& ctx,
                                                     const std::string& executable) {
  CommandOutput out = e.run(ctx, executable, RListingArgs(RLibraryPathExpression()));
  if (!out.err.ok()) return base::Error::Wrap("running " + executable, out.err);
  std::optional<REnumeration> listing = parseREnumeration(out.output);
  if (!listing) return base::Error::New(executable + " produced no parseable library path listing");
  return internal::absolutePaths(listing->libraries);
}

base::Result<std::vector<std::string>> PythonLibraryPaths(const Enumerator& e, const base::Context& ctx,
                                                          const std::string& executable) {
  CommandOutput out = e.run(ctx, executable, {"-c", internal::PythonLibraryPathProgram()});
  if (!out.err.ok()) return base::Error::Wrap("running " + executable, out.err);
  PathListDecoder decoder;
  // Take is reached only after a complete decode; paths gathered ahead of a bad element go away
  // with the decoder.
  if (DecodeFirstValueInto(internal::lastNonEmptyLine(out.output), &decoder).ok()) {
    return internal::absolutePaths(std::move(decoder).Take());
  }
  return base::Error::New(executable + " produced no parseable library path listing");
}

std::vector<std::string> internal::absolutePaths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const std::string& p : paths) {
    std::string_view t = base::TrimSpace(p);
    if (!t.empty() && t[0] == '/') out.emplace_back(t);
  }
  // unique removes only neighbouring repeats, so the sort must come first: /b, /a, /b becomes /a,
  // /b, /b and then /a, /b.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string internal::lastNonEmptyLine(std::string_view text) {
  size_t end = text.size();
  while (true) {
    // Walks back one line at a time. At end == 0 the subtraction would wrap round and search the
    // whole text again, hence the test. For "a\n\n" end goes 3, 2, 1, and the third round yields
    // "a".
    size_t nl = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = base::TrimSpace(line);
    if (!line.empty()) return std::string(line);
    if (nl == std::string_view::npos) return "";
    end = nl;
  }
}

}  // namespace inspector::pkgaudit
