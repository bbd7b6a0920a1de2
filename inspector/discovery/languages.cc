/*
 * Holds the constant table that ties each language value to its functions and its configuration
 * field. The pkgaudit listers return a struct with an error inside, so small adapters turn that
 * into a base::Result and give both languages the one signature the table's function pointers
 * need. Callers walk the rows through Languages or pick one with FindLanguage, then call through
 * it.
 */
#include "inspector/discovery/languages.h"

#include <utility>

#include "inspector/discovery/python_inspection.h"
#include "inspector/discovery/r_inspection.h"
#include "inspector/pkgaudit/libraries.h"
#include "inspector/pkgaudit/python.h"
#include "inspector/pkgaudit/r.h"

namespace inspector::discovery {
namespace {

base::Result<std::vector<models::InterpreterRef>> DiscoverR(const base::Context& ctx) {
  return NewRInspector(ctx)->Inspect();
}

base::Result<std::vector<models::InterpreterRef>> DiscoverPython(const base::Context& ctx) {
  return NewPythonInspector(ctx)->Inspect();
}

// The locations of a listing result (REnumerateResult, PythonEnumerateResult).
template <class Listing>
base::Result<std::vector<pkgaudit::Location>> LocationsOf(Listing listing) {
  // Tested first, so locations that come along with an error are dropped.
  if (!listing.err.ok()) return std::move(listing.err);
  return std::move(listing.locations);
}

base::Result<std::vector<pkgaudit::Location>> EnumerateR(const pkgaudit::Enumerator& e, const base::Context& ctx,
                                                         const models::Interpreter& i) {
  return LocationsOf(pkgaudit::EnumerateR(e, ctx, i.executable, i.version));
}

base::Result<std::vector<pkgaudit::Location>> EnumeratePython(const pkgaudit::Enumerator& e, const base::Context& ctx,
                                                              const models::Interpreter& i) {
  return LocationsOf(pkgaudit::EnumeratePython(e, ctx, i.executable, i.version));
}

// Row order matters: Languages hands the rows out as they stand, and discovery follows them.
constexpr InterpreterLanguage kLanguages[] = {
    {
        .language = pkgaudit::kLanguagePython,
        .discover = DiscoverPython,
        .library_paths = pkgaudit::PythonLibraryPaths,
        .enumerate = EnumeratePython,
        .config_paths = &config::Config::python_paths,
    },
    {
        .language = pkgaudit::kLanguageR,
        .discover = DiscoverR,
        .library_paths = pkgaudit::RLibraryPaths,
        .enumerate = EnumerateR,
        .config_paths = &config::Config::r_paths,
    },
};

}  // namespace

std::span<const InterpreterLanguage> Languages() { return kLanguages; }

const InterpreterLanguage* FindLanguage(std::string_view language) {
  for (const InterpreterLanguage& l : kLanguages) {
    // Points into the constant table, so it stays valid and nobody frees it.
    if (l.language == language) return &l;
  }
  return nullptr;
}

}  // namespace inspector::discovery
