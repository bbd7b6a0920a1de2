/*
 * Lists the packages of many interpreters in parallel and merges them into one location per
 * directory and language. Enumerate sorts the interpreters, lets ListOne fill one slot for each,
 * and only then merges the slots on the calling thread. Since the merge follows slot order, the
 * result does not depend on which listing ends first. The context is checked before each listing
 * and again during the merge.
 */
#include "inspector/discovery/packages.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "base/parallel.h"
#include "inspector/config/config.h"
#include "inspector/discovery/languages.h"

namespace inspector::discovery {
namespace {

// The merge key; std::pair's order is the result's order.
using locationKey = std::pair<std::string, pkgaudit::Language>;

// The locations one interpreter lists; nullopt when its listing failed or
// its language has no lister.
std::optional<std::vector<pkgaudit::Location>> ListOne(const pkgaudit::Enumerator& e, const base::Context& ctx,
                                                       const models::Interpreter& i) {
  const InterpreterLanguage* language = FindLanguage(i.type);
  if (language == nullptr) return std::nullopt;
  base::Result<std::vector<pkgaudit::Location>> listed = language->enumerate(e, ctx, i);
  if (!listed.ok()) return std::nullopt;
  return std::move(listed).value();
}

}  // namespace

// Two CPUs give 2 and sixteen give 4; a count of 0 would still give 1.
size_t DefaultParallelListings() { return std::clamp<size_t>(base::UsableCpus(), 1, 4); }

std::unique_ptr<PackageEnumerator> NewPackageEnumerator(const base::Context& ctx) {
  std::shared_ptr<const config::Config> cfg = config::FromContext(ctx);
  return std::make_unique<PackageEnumerator>(
      ctx, pkgaudit::NewEnumeratorWith(pkgaudit::NewExecCommandRunnerAs(cfg->run_as),
                                       cfg->package_command_timeout));
}

std::vector<pkgaudit::Location> EnumeratePackages(const base::Context& ctx,
                                                  const std::vector<models::InterpreterRef>& interpreters) {
  return NewPackageEnumerator(ctx)->Enumerate(interpreters);
}

std::vector<pkgaudit::Package> internal::mergePackages(std::vector<pkgaudit::Package> held,
                                                       const std::vector<pkgaudit::Package>& incoming) {
  if (incoming.empty()) return held;
  std::set<std::string> names;
  for (const pkgaudit::Package& p : held) names.insert(p.name);
  bool added = false;
  for (const pkgaudit::Package& p : incoming) {
    // The set also takes in names just added, so repeats within `incoming` are dropped: with b and
    // d held, incoming d, a, a adds only the first a.
    if (names.insert(p.name).second) {
      held.push_back(p);
      added = true;
    }
  }
  // When nothing was added, `held` keeps the order it came in, sorted or not.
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
    if (i) sorted.push_back(i);
  }
  // This order decides who wins the merge; equal executables keep the order the caller gave them.
  std::stable_sort(sorted.begin(), sorted.end(), [](const models::InterpreterRef& a, const models::InterpreterRef& b) {
    return a->executable < b->executable;
  });

  // One slot per interpreter, each written by the one thread that lists it;
  // a single listing runs on this thread.
  std::vector<std::optional<std::vector<pkgaudit::Location>>> listed(sorted.size());
  base::ForEachShared(sorted.size(), std::min(parallel_, sorted.size()), [&](size_t i) {
    // A slot skipped here stays nullopt, just like a failed listing.
    if (!ctx_.Done()) listed[i] = ListOne(enumerator_, ctx_, *sorted[i]);
  });

  std::map<locationKey, pkgaudit::Location> table;
  for (std::optional<std::vector<pkgaudit::Location>>& found : listed) {
    // An ended context may have left slots unfilled, and a partial merge would look like a full
    // one.
    if (ctx_.Done()) return {};
    if (!found) continue;
    for (pkgaudit::Location& loc : *found) {
      // Copies the strings, because `loc` may be moved into the table below while the key is still
      // needed.
      locationKey key{loc.location, loc.language};
      auto it = table.find(key);
      if (it != table.end()) {
        // Only the packages change; the first interpreter's other fields stay. If it listed shared
        // 2.0 and a later one lists shared 9.9 and b 1.0, the result has shared 2.0 and b 1.0.
        it->second.packages = internal::mergePackages(std::move(it->second.packages), loc.packages);
      } else {
        table.emplace(std::move(key), std::move(loc));
      }
    }
  }
  // Catches a context that ended after the loop's last check, or when there was no slot to check.
  if (ctx_.Done()) return {};
  std::vector<pkgaudit::Location> out;
  out.reserve(table.size());
  // The map iterates in key order, so no further sort is needed.
  for (auto& [key, loc] : table) out.push_back(std::move(loc));
  return out;
}

}  // namespace inspector::discovery
