#include "inspector/discovery/packages.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "base/task.h"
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

// The listings of one Enumerate call, shared with the threads that run them.
struct Listings {
  Listings(base::Context c, pkgaudit::Enumerator e, std::vector<models::InterpreterRef> list)
      : ctx(std::move(c)), enumerator(std::move(e)), interpreters(std::move(list)), found(interpreters.size()) {}

  base::Context ctx;
  pkgaudit::Enumerator enumerator;
  std::vector<models::InterpreterRef> interpreters;
  // One slot per interpreter, each written by the one thread that lists it.
  std::vector<std::optional<std::vector<pkgaudit::Location>>> found;
  std::atomic<size_t> next{0};
  std::mutex mu;
  std::exception_ptr thrown;  // the first exception of a listing, under mu

  // Lists interpreters until none is left or the context has ended.
  void Work() {
    for (size_t i = next++; i < interpreters.size() && !ctx.Done(); i = next++) {
      try {
        found[i] = ListOne(enumerator, ctx, *interpreters[i]);
      } catch (...) {
        std::lock_guard<std::mutex> l(mu);
        if (!thrown) thrown = std::current_exception();
      }
    }
  }
};

}  // namespace

size_t DefaultParallelListings() {
  cpu_set_t set;
  size_t cpus = ::sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<size_t>(CPU_COUNT(&set)) : 1;
  return std::clamp<size_t>(cpus, 1, 4);
}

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
    if (i) sorted.push_back(i);
  }
  std::stable_sort(sorted.begin(), sorted.end(), [](const models::InterpreterRef& a, const models::InterpreterRef& b) {
    return a->executable < b->executable;
  });

  auto listings = std::make_shared<Listings>(ctx_, enumerator_, std::move(sorted));
  // One interpreter, or one at a time: on this thread, as before.
  const size_t threads = std::min(parallel_, listings->interpreters.size());
  std::vector<base::Task<void>> tasks;
  for (size_t t = 1; t < threads; ++t) tasks.push_back(base::Task<void>::Start([listings] { listings->Work(); }));
  listings->Work();
  for (base::Task<void>& task : tasks) {
    task.Wait(base::Context());
    // Work catches what a listing throws; only a failed thread start ends
    // up here, and this thread has listed what that one would have.
    (void)task.Take();
  }
  if (listings->thrown) std::rethrow_exception(listings->thrown);

  std::map<locationKey, pkgaudit::Location> table;
  for (std::optional<std::vector<pkgaudit::Location>>& found : listings->found) {
    if (ctx_.Done()) return {};
    if (!found) continue;
    for (pkgaudit::Location& loc : *found) {
      locationKey key{loc.location, loc.language};
      auto it = table.find(key);
      if (it != table.end()) {
        it->second.packages = internal::mergePackages(std::move(it->second.packages), loc.packages);
      } else {
        table.emplace(std::move(key), std::move(loc));
      }
    }
  }
  if (ctx_.Done()) return {};
  std::vector<pkgaudit::Location> out;
  out.reserve(table.size());
  for (auto& [key, loc] : table) out.push_back(std::move(loc));
  return out;
}

}  // namespace inspector::discovery
