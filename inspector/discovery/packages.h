// Package enumeration across interpreters, merged so that a library
// directory that several interpreters of one language share is reported once,
// with the union of the packages they see in it.
//
// The interpreter whose Executable sorts first decides a shared location's
// owner, language version and the record of every package it lists; later
// ones only add packages whose names are not yet present (exact names: two
// spellings of one Python name stay two packages).
#ifndef INSPECTOR_DISCOVERY_PACKAGES_H_
#define INSPECTOR_DISCOVERY_PACKAGES_H_

#include <cstddef>
#include <memory>
#include <vector>

#include "base/context.h"
#include "inspector/models/environment.h"
#include "inspector/pkgaudit/location.h"
#include "inspector/pkgaudit/runner.h"

namespace inspector::discovery {

// The most package listings that run at once: min(4, CPUs).
size_t DefaultParallelListings();

class PackageEnumerator {
 public:
  // `parallel` listings at most run at the same time (at least one).
  PackageEnumerator(base::Context ctx, pkgaudit::Enumerator enumerator, size_t parallel = DefaultParallelListings())
      : ctx_(std::move(ctx)), enumerator_(std::move(enumerator)), parallel_(parallel) {}

  // The merged locations in ascending order of (Location, Language); empty
  // when the context ends on the way. Absent entries are skipped; a failed
  // listing contributes nothing.
  //
  // The interpreters' listings run side by side, each under its own time
  // limit, on up to `parallel` threads; the merge then takes their results
  // in the order of the interpreters' Executable, so the result is the one
  // that listing them one after the other gives. Returns once every listing
  // has ended (an ended context kills what still runs). An exception that a
  // listing throws is thrown again here, after the others have ended.
  std::vector<pkgaudit::Location> Enumerate(const std::vector<models::InterpreterRef>& interpreters) const;

 private:
  base::Context ctx_;
  pkgaudit::Enumerator enumerator_;
  size_t parallel_;
};

// Configured from the context's Config.
std::unique_ptr<PackageEnumerator> NewPackageEnumerator(const base::Context& ctx);

// NewPackageEnumerator, then Enumerate. Never fails as a whole.
std::vector<pkgaudit::Location> EnumeratePackages(const base::Context& ctx,
                                                  const std::vector<models::InterpreterRef>& interpreters);

// Exposed for the tests and the fuzz targets.
namespace internal {

// Returns `held` with the packages of `incoming` whose names it lacks added,
// in name order.
std::vector<pkgaudit::Package> mergePackages(std::vector<pkgaudit::Package> held,
                                             const std::vector<pkgaudit::Package>& incoming);

}  // namespace internal

}  // namespace inspector::discovery

#endif  // INSPECTOR_DISCOVERY_PACKAGES_H_
