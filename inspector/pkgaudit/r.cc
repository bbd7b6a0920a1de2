/*
 * Gets the packages of one R interpreter by running it once and reading what it prints, then
 * checks the result against the disk. EnumerateR drives this: it runs the joined statements
 * through the Enumerator, hands the text to parseREnumeration, and visits the libraries inside
 * files().Run, where packages are dated and sorted. A library without package lines gets a
 * Location only if rLibraryConfirmedEmpty can vouch that nothing is installed there. The context
 * is checked between these steps, and once it is done the call returns an error with no partial
 * result.
 */
#include "inspector/pkgaudit/r.h"

#include <algorithm>
#include <set>

#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
#include "inspector/pkgaudit/fileinfo.h"

namespace inspector::pkgaudit {
namespace {

// Entries examined between two looks at the context.
constexpr size_t kEntryBatch = 128;

// Joins with R's statement separator, so {"a", "b"} becomes "a; b" and the whole program fits in
// one -e argument.
std::string JoinStatements(std::initializer_list<std::string_view> statements) {
  std::string out;
  for (std::string_view s : statements) {
    if (!out.empty()) out += "; ";
    out += s;
  }
  return out;
}

// The marker texts are spelled out again here and must match kRLibPathsMarker and
// kRPackagesMarker, or parseREnumeration finds no sections.
constexpr std::string_view kStmtLibMarker = "writeLines(\"__KTQ_LIBPATHS__\")";
constexpr std::string_view kStmtLibPaths = "writeLines(.libPaths())";
constexpr std::string_view kStmtPkgMarker = "writeLines(\"__KTQ_PKGS__\")";
// Fills the variable `ip` that kStmtPackages reads, so it has to come first in the joined
// expression.
constexpr std::string_view kStmtInstalled = "ip <- installed.packages()";
// R reads the four characters \x1f as the unit separator.
constexpr std::string_view kStmtPackages =
    "writeLines(paste(ip[,\"LibPath\"], ip[,\"Package\"], ip[,\"Version\"], sep=\"\\x1f\"))";

// Strips one carriage return and no other whitespace, because a library path is used byte for byte
// as a map key and as a directory to open.
std::string_view DropCR(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

const std::string& RLibraryPathExpression() {
  // The package marker is printed although no packages follow: parseREnumeration rejects output
  // that lacks it.
  static const std::string* e = new std::string(JoinStatements({kStmtLibMarker, kStmtLibPaths, kStmtPkgMarker}));
  return *e;
}

const std::string& internal::REnumerationExpression() {
  static const std::string* e =
      new std::string(JoinStatements({kStmtLibMarker, kStmtLibPaths, kStmtPkgMarker, kStmtInstalled, kStmtPackages}));
  return *e;
}

std::vector<std::string> RListingArgs(const std::string& expression) {
  // Skipping the profile files and the saved workspace keeps user or site code from printing into
  // the listing or changing the library paths.
  return {"-e", expression, "--no-echo", "--no-restore", "--no-save", "--no-init-file", "--no-site-file"};
}

std::optional<REnumeration> parseREnumeration(std::string_view output) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  // The `<=` keeps the piece after the last newline: "a\n" gives "a" and "", and empty output
  // gives one empty line.
  while (start <= output.size()) {
    size_t nl = output.find('\n', start);
    if (nl == std::string_view::npos) nl = output.size();
    lines.push_back(output.substr(start, nl - start));
    start = nl + 1;
  }
  // lines.size() stands for "not found"; the first match of each marker wins, and later ones are
  // treated as data.
  size_t lib = lines.size(), pkg = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view t = base::TrimSpace(lines[i]);
    if (lib == lines.size() && t == kRLibPathsMarker) lib = i;
    if (pkg == lines.size() && t == kRPackagesMarker) pkg = i;
  }
  if (lib == lines.size() || pkg == lines.size() || pkg < lib) return std::nullopt;

  REnumeration r;
  for (size_t i = lib + 1; i < pkg; ++i) {
    std::string_view l = DropCR(lines[i]);
    if (!l.empty() && l[0] == '/') r.libraries.emplace_back(l);
  }
  for (size_t i = pkg + 1; i < lines.size(); ++i) {
    std::string_view l = DropCR(lines[i]);
    size_t a = l.find('\x1f');
    if (a == std::string_view::npos) continue;
    size_t b = l.find('\x1f', a + 1);
    // Exactly two separators are required, since with a third one the field borders would be
    // ambiguous.
    if (b == std::string_view::npos || l.find('\x1f', b + 1) != std::string_view::npos) continue;
    std::string_view library = l.substr(0, a);
    std::string_view name = base::TrimSpace(l.substr(a + 1, b - a - 1));
    std::string_view version = base::TrimSpace(l.substr(b + 1));
    if (library.empty() || library[0] != '/' || name.empty()) continue;
    r.packages[std::string(library)].push_back(Package{std::string(name), std::string(version), {}, {}});
  }
  return r;
}

// A default result is undecided, which the caller must not read as "no package". Stat follows
// links, so a linked package directory counts and a dangling link stays undecided.
EntryDecision internal::rEntryHoldsPackage(const base::Context& ctx, const base::UserFiles& files,
                                           const std::string& path) {
  if (ctx.Done()) return {};
  base::Result<base::FileInfo> info = files.Stat(path);
  if (!info.ok()) return {};
  if (!info->IsDir()) return {false, true};
  if (ctx.Done()) return {};
  base::Result<base::FileInfo> desc = files.Stat(base::JoinPath(path, "DESCRIPTION"));
  // Anything but a missing file (a denied permission) may hide a package.
  return {desc.ok() || !base::IsNotExist(desc.error()), true};
}

bool internal::rLibraryConfirmedEmpty(const base::Context& ctx, const base::UserFiles& files, const std::string& dir) {
  base::Result<std::vector<base::DirEntry>> entries = files.ListDirEntries(dir);
  if (!entries.ok() || ctx.Done()) return false;
  for (size_t i = 0; i < entries->size(); ++i) {
    // Plain files are skipped without a context check of their own, so this one, at entries 0,
    // 128, 256 and so on, bounds a long run of them.
    if (i % kEntryBatch == 0 && ctx.Done()) return false;
    const base::DirEntry& e = (*entries)[i];
    if (e.type != base::FileType::kDirectory && e.type != base::FileType::kSymlink) continue;
    EntryDecision d = internal::rEntryHoldsPackage(ctx, files, base::JoinPath(dir, e.name));
    if (!d.decided || d.holds_package) return false;
  }
  return true;
}

REnumerateResult EnumerateR(const Enumerator& e, const base::Context& ctx, const std::string& executable,
                            const std::string& version) {
  CommandOutput out = e.run(ctx, executable, RListingArgs(internal::REnumerationExpression()));
  if (!out.err.ok()) return {{}, {}, base::Error::Wrap("running " + executable, out.err)};
  std::optional<REnumeration> listing = parseREnumeration(out.output);
  if (!listing) return {{}, {}, base::Error::New(executable + " produced no parseable package listing")};
  if (base::Error err = ctxErr(ctx); !err.ok()) return {{}, {}, err};

  std::vector<std::string> order = listing->libraries;
  // The views point into listing->libraries, which must stay unmoved while this set is in use.
  std::set<std::string_view> listed(listing->libraries.begin(), listing->libraries.end());
  for (const auto& [library, pkgs] : listing->packages) {  // std::map: ascending byte order
    if (!listed.count(library)) order.push_back(library);
  }

  // The libraries are looked at with the rights the listing ran with: one
  // the user cannot read is as good as missing.
  REnumerateResult result;
  // Carries a context error out of the callback, apart from `refused`, which is the failure of Run
  // itself.
  base::Error stopped;
  base::Error refused = e.files().Run([&](const base::UserFiles& files) {
    for (const std::string& dir : order) {
      if (base::Error err = ctxErr(ctx); !err.ok()) {
        stopped = err;
        return;
      }
      std::vector<Package> pkgs;
      auto it = listing->packages.find(dir);
      if (it != listing->packages.end()) {
        // Copied, not moved: a library R names twice is visited twice and needs its packages both
        // times.
        pkgs = it->second;
      } else if (!internal::rLibraryConfirmedEmpty(ctx, files, dir)) {
        // Reporting the library with no packages would claim it is empty, which the disk did not
        // confirm.
        continue;
      }
      for (Package& p : pkgs) {
        if (base::Error err = ctxErr(ctx); !err.ok()) {
          stopped = err;
          return;
        }
        p.modified = PathModified(files, base::JoinPath(dir, p.name));
      }
      // Stable, so packages of equal name keep R's line order.
      std::stable_sort(pkgs.begin(), pkgs.end(), [](const Package& a, const Package& b) { return a.name < b.name; });
      result.locations.push_back(Location{dir, PathOwnerUid(files, dir), std::string(kLanguageR), version, std::move(pkgs)});
    }
  });
  if (!refused.ok()) return {{}, {}, base::Error::Wrap("reading the libraries of " + executable, refused)};
  if (!stopped.ok()) return {{}, {}, stopped};
  // Needed after the loop as well: a cancellation during the last empty check looks like an
  // unconfirmed library and is merely skipped there.
  if (base::Error err = ctxErr(ctx); !err.ok()) return {{}, {}, err};
  result.libraries = std::move(listing->libraries);
  return result;
}

}  // namespace inspector::pkgaudit
