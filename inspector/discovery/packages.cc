/*
 * Lists the packages that each given interpreter sees and folds the listings into one record per
 * library directory and language. Interpreters are sorted by executable, listed one at a time, and
 * their locations collected in an ordered map, whose iteration gives the result's order. The first
 * listing of a key supplies the record and later ones go through mergePackages, so the sort must
 * come before the listing.
 */
#include "inspector/discovery/packages.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "inspector/config/config.h"
#include "inspector/pkgaudit/python.h"
#include "inspector/pkgaudit/r.h"

namespace inspector::discovery {
namespace {

// The merge key; std::pair's order is the result's order.
using locationKey = std::pair<std::string, pkgaudit::Language>;

}  // namespace

std::unique_ptr<PackageEnumerator> NewPackageEnumerator(const base::Context& ctx) {
  std::shared_ptr<const config::Config> cfg = config::FromContext(ctx);
  return std::make_unique<PackageEnumerator>(
      ctx, pkgaudit::NewEnumeratorWith(pkgaudit::NewExecCommandRunnerAs(cfg->run_as, cfg->info_log),
                                       cfg->package_command_timeout));
}

std::vector<pkgaudit::Location> EnumeratePackages(const base::Context& ctx,
                                                  const std::vector<models::InterpreterRef>& interpreters) {
  return NewPackageEnumerator(ctx)->Enumerate(interpreters);
}

std::vector<pkgaudit::Package> internal::mergePackages(std::vector<pkgaudit::Package> held,
                                                       const std::vector<pkgaudit::Package>& incoming) {
  // Nothing to add leaves held in the order it came in; the sort below runs only after an
  // addition.
  if (incoming.empty()) return held;
  std::set<std::string> names;
  for (const pkgaudit::Package& p : held) names.insert(p.name);
  bool added = false;
  for (const pkgaudit::Package& p : incoming) {
    // Recording the name while testing it also drops repeats within incoming: of two new entries
    // "a", the first one stays.
    if (names.insert(p.name).second) {
      held.push_back(p);
      added = true;
    }
  }
  if (added) {
    std::stable_sort(held.begin(), held.end(),
                     [](const pkgaudit::Package& a, const pkgaudit::Package& b) { return a.name < b.name; });
  }
  return held;
}

std::vector<pkgaudit::Location> PackageEnumerator::Enumerate(
    const std::vector<models::InterpreterRef>& interpreters) const {
  std::vector<models::InterpreterRef> sorted;
  for (const models::InterpreterRef& i : interpreters) {
    // The comparator below dereferences both sides, so null entries must be gone before the sort.
    if (i) sorted.push_back(i);
  }
  // Stable, so that entries with equal executables keep the caller's order and the same one wins
  // on every run.
  std::stable_sort(sorted.begin(), sorted.end(), [](const models::InterpreterRef& a, const models::InterpreterRef& b) {
    return a->executable < b->executable;
  });

  std::map<locationKey, pkgaudit::Location> table;
  for (const models::InterpreterRef& i : sorted) {
    if (ctx_.Done()) return {};
    std::vector<pkgaudit::Location> found;
    if (i->type == models::kTypeR) {
      pkgaudit::REnumerateResult r = pkgaudit::EnumerateR(enumerator_, ctx_, i->executable, i->version);
      if (!r.err.ok()) continue;
      found = std::move(r.locations);
    } else if (i->type == models::kTypePython) {
      pkgaudit::PythonEnumerateResult r = pkgaudit::EnumeratePython(enumerator_, ctx_, i->executable, i->version);
      if (!r.err.ok()) continue;
      found = std::move(r.locations);
    } else {
      continue;
    }
    for (pkgaudit::Location& loc : found) {
      locationKey key{loc.location, loc.language};
      auto it = table.find(key);
      if (it != table.end()) {
        // Only the package list changes; the other fields stay those of the first listing.
        it->second.packages = internal::mergePackages(std::move(it->second.packages), loc.packages);
      } else {
        table.emplace(std::move(key), std::move(loc));
      }
    }
  }
  // Catches a context that ended during the last listing, after the loop's own check.
  if (ctx_.Done()) return {};
  std::vector<pkgaudit::Location> out;
  out.reserve(table.size());
  for (auto& [key, loc] : table) out.push_back(std::move(loc));
  return out;
}

}  // namespace inspector::discovery
