// The library directories of each discovered interpreter, asked before the
// packages are enumerated so that the audit can claim them first.
#ifndef INSPECTOR_DISCOVERY_LOCATIONS_H_
#define INSPECTOR_DISCOVERY_LOCATIONS_H_

#include <vector>

#include "base/context.h"
#include "inspector/models/environment.h"
#include "inspector/pkgaudit/runner.h"

namespace inspector::discovery {

// One record per R or Python interpreter, in ascending order of Executable
// (absent entries and other types get none); a failed listing leaves the
// record's locations absent. Stops early, keeping what it has, when `ctx`
// ends. Never fails as a whole; throws config::MissingConfigError when `ctx`
// carries no configuration.
std::vector<models::InterpreterLocations> DiscoverLocations(const base::Context& ctx,
                                                            const std::vector<models::InterpreterRef>& interpreters);

// Exposed for the tests and the fuzz targets.
namespace internal {

// DiscoverLocations with a given enumerator instead of the configured one.
std::vector<models::InterpreterLocations> DiscoverLocationsWith(
    const pkgaudit::Enumerator& e, const base::Context& ctx, const std::vector<models::InterpreterRef>& interpreters);

}  // namespace internal

}  // namespace inspector::discovery

#endif  // INSPECTOR_DISCOVERY_LOCATIONS_H_
