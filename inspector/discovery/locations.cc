/*
 * Asks the interpreters for their library directories one at a time. DiscoverLocations only builds
 * the enumerator from the configuration; internal::DiscoverLocationsWith sorts, looks each type up
 * in the language table and runs the listing.
 */
#include "inspector/discovery/locations.h"

#include <algorithm>

#include "inspector/config/config.h"
#include "inspector/discovery/languages.h"

namespace inspector::discovery {

std::vector<models::InterpreterLocations> DiscoverLocations(const base::Context& ctx,
                                                            const std::vector<models::InterpreterRef>& interpreters) {
  std::shared_ptr<const config::Config> cfg = config::FromContext(ctx);
  return internal::DiscoverLocationsWith(pkgaudit::NewEnumeratorWith(pkgaudit::NewExecCommandRunnerAs(cfg->run_as),
                                                           cfg->package_command_timeout),
                               ctx, interpreters);
}

std::vector<models::InterpreterLocations> internal::DiscoverLocationsWith(
    const pkgaudit::Enumerator& e, const base::Context& ctx, const std::vector<models::InterpreterRef>& interpreters) {
  std::vector<models::InterpreterRef> sorted;
  for (const models::InterpreterRef& i : interpreters) {
    // Null entries must go before the sort, whose comparison dereferences both sides.
    if (i) sorted.push_back(i);
  }
  std::stable_sort(sorted.begin(), sorted.end(), [](const models::InterpreterRef& a, const models::InterpreterRef& b) {
    return a->executable < b->executable;
  });

  std::vector<models::InterpreterLocations> out;
  for (const models::InterpreterRef& i : sorted) {
    // Checked before a listing, not after it: one during which the context ends still gets its
    // record.
    if (ctx.Done()) break;
    const InterpreterLanguage* language = FindLanguage(i->type);
    if (language == nullptr) continue;
    base::Result<std::vector<std::string>> dirs = language->library_paths(e, ctx, i->executable);
    // Absent locations mean a failed listing; an empty vector means one that succeeded without
    // finding a directory.
    models::InterpreterLocations rec{i, std::nullopt};
    if (dirs.ok()) rec.locations = std::move(dirs).value();
    out.push_back(std::move(rec));
  }
  return out;
}

}  // namespace inspector::discovery
