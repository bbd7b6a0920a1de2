// The library directories of one interpreter, asked of the interpreter
// itself: R's .libPaths() between the listing markers, Python's sysconfig and
// site directories as one JSON line.
#ifndef INSPECTOR_PKGAUDIT_LIBRARIES_H_
#define INSPECTOR_PKGAUDIT_LIBRARIES_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "inspector/pkgaudit/runner.h"

namespace inspector::pkgaudit {

// Errors: "running %s: %w", "%s produced no parseable library path listing".
base::Result<std::vector<std::string>> RLibraryPaths(const Enumerator& e, const base::Context& ctx,
                                                     const std::string& executable);
base::Result<std::vector<std::string>> PythonLibraryPaths(const Enumerator& e, const base::Context& ctx,
                                                          const std::string& executable);

// Exposed for the tests and the fuzz targets.
namespace internal {

// The program handed to Python with "-c".
const std::string& PythonLibraryPathProgram();

// Trimmed, absolute entries only, without repeats, in ascending byte order.
std::vector<std::string> absolutePaths(const std::vector<std::string>& paths);

// The last line that is not blank, trimmed (one carriage return at its end
// removed first); empty when there is none.
std::string lastNonEmptyLine(std::string_view text);

}  // namespace internal

}  // namespace inspector::pkgaudit

#endif  // INSPECTOR_PKGAUDIT_LIBRARIES_H_
