// Python package enumeration: pip's JSON listing, found inside output that may
// carry warnings and notices, grouped by installation directory and dated
// through the metadata directories (.dist-info, .egg-info) matched by
// canonical package name.
//
// Thread safety: stateless functions.
#ifndef INSPECTOR_PKGAUDIT_PYTHON_H_
#define INSPECTOR_PKGAUDIT_PYTHON_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/user_files.h"
#include "inspector/pkgaudit/location.h"
#include "inspector/pkgaudit/runner.h"

namespace inspector::pkgaudit {

// One element of pip's listing; other members are ignored.
struct pipPackage {
  std::string Name;
  std::string Version;
  std::string Location;
};

// Decode attempts at possible starts before decodePipList gives up, so that
// output full of would-be starts stays linear to read.
inline constexpr int kMaxPipListAttempts = 64;

struct PythonEnumerateResult {
  std::vector<Location> locations;
  base::Error err;
};

// Enumerates the packages of the Python at `executable`. Errors: "running pip
// list under %s: %w", "%s produced no parseable pip list output", and
// ctxErr's between steps; on error no location is returned.
PythonEnumerateResult EnumeratePython(const Enumerator& e, const base::Context& ctx, const std::string& executable,
                                      const std::string& version);

// Exposed for the tests and the fuzz targets.
namespace internal {

// The arguments of the pip listing command.
std::vector<std::string> PipListArgs();

// Finds the first '[' that begins a line (startsLine) and is followed by '{'
// or ']' (after white space) whose value decodes as a list of pipPackage.
std::optional<std::vector<pipPackage>> decodePipList(std::string_view output);

// True when only blanks, tabs and carriage returns stand between the previous
// line feed (or the start) and `offset`.
bool startsLine(std::string_view output, size_t offset);

// Canonical package name: trimmed, lower case, every run of '-', '_' and '.'
// between two other characters made one '-', leading and trailing ones
// dropped.
std::string canonicalPythonName(std::string_view name);

// The modification times of the metadata directories in `dir`, by canonical
// name; nothing when the directory cannot be listed or `ctx` ends.
std::optional<std::map<std::string, std::string>> metadataModifiedTimes(const base::Context& ctx,
                                                                        const base::UserFiles& files,
                                                                        const std::string& dir);

}  // namespace internal

}  // namespace inspector::pkgaudit

#endif  // INSPECTOR_PKGAUDIT_PYTHON_H_
