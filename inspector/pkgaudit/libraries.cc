/*
 * Asks an interpreter for its library directories by running a short program in it, then parses
 * what it printed. Both languages take the same route: run through the enumerator, wrap a failed
 * run with the executable's name, parse the output, and pass the entries through absolutePaths. A
 * failed run is reported before its output is looked at.
 */
#include "inspector/pkgaudit/libraries.h"

#include <algorithm>

#include "base/strings.h"
#include "inspector/pkgaudit/bounded_json.h"
#include "inspector/pkgaudit/r.h"

namespace inspector::pkgaudit {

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
  // The string is never freed, so the reference stays valid even while other static objects are
  // destroyed at exit.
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
  // Warnings may come before the list, so only the last non-blank line is decoded. A depth error,
  // like a value that is not an array of strings, ends in the common error below.
  base::Result<base::json::Json> j = DecodeFirstValue(internal::lastNonEmptyLine(out.output));
  if (j.ok() && j->is_array()) {
    base::Result<std::vector<std::string>> paths = base::json::DecodeStringList(*j, "paths");
    if (paths.ok()) return internal::absolutePaths(*paths);
  }
  return base::Error::New(executable + " produced no parseable library path listing");
}

std::vector<std::string> internal::absolutePaths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const std::string& p : paths) {
    std::string_view t = base::TrimSpace(p);
    if (!t.empty() && t[0] == '/') out.emplace_back(t);
  }
  std::sort(out.begin(), out.end());
  // std::unique removes only adjacent repeats, so the sort has to come first.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string internal::lastNonEmptyLine(std::string_view text) {
  size_t end = text.size();
  while (true) {
    // At end 0, end - 1 would wrap round and search the whole text again, so a text of newlines
    // alone would never finish.
    size_t nl = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = base::TrimSpace(line);
    if (!line.empty()) return std::string(line);
    if (nl == std::string_view::npos) return "";
    // The next round ends before this newline. For "a\nb\n" the first round sees an empty line
    // from 4 to 4, and the second sees "b" from 2 to 3.
    end = nl;
  }
}

}  // namespace inspector::pkgaudit
