// R package enumeration: one R run prints R's library directories and one
// line per installed package between two marker lines; the reader turns that
// into one Location per library directory, packages dated and sorted.
//
// Thread safety: stateless functions; the Enumerator is immutable.
#ifndef INSPECTOR_PKGAUDIT_R_H_
#define INSPECTOR_PKGAUDIT_R_H_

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

inline constexpr std::string_view kRLibPathsMarker = "__KTQ_LIBPATHS__";
inline constexpr std::string_view kRPackagesMarker = "__KTQ_PKGS__";

// The expression that prints the markers and the library directories only.
const std::string& RLibraryPathExpression();
// The arguments of the R listing command for `expression`.
std::vector<std::string> RListingArgs(const std::string& expression);

struct REnumeration {
  std::vector<std::string> libraries;                    // the library section, in R's order, repeats kept
  std::map<std::string, std::vector<Package>> packages;  // by library, in line order
};

// Reads R's listing out of `output` (anything may surround it); nothing when
// a marker is missing or the package marker comes first. Linear in the size
// of the output.
std::optional<REnumeration> parseREnumeration(std::string_view output);

struct REnumerateResult {
  std::vector<std::string> libraries;
  std::vector<Location> locations;
  base::Error err;
};

// Enumerates the packages of the R at `executable`. Errors: "running %s: %w",
// "%s produced no parseable package listing", and ctxErr's between steps; on
// error no location is returned.
REnumerateResult EnumerateR(const Enumerator& e, const base::Context& ctx, const std::string& executable,
                            const std::string& version);

struct EntryDecision {
  bool holds_package = false;
  bool decided = false;
};

// Exposed for the tests and the fuzz targets.
namespace internal {

// The expression that also prints "library\x1fname\x1fversion" per package.
const std::string& REnumerationExpression();

// True only when `dir` can be read completely and none of its
// subdirectories (or links to them) holds a DESCRIPTION file.
bool rLibraryConfirmedEmpty(const base::Context& ctx, const base::UserFiles& files, const std::string& dir);

EntryDecision rEntryHoldsPackage(const base::Context& ctx, const base::UserFiles& files, const std::string& path);

}  // namespace internal

}  // namespace inspector::pkgaudit

#endif  // INSPECTOR_PKGAUDIT_R_H_
