/*
 * Exercises the R listing at three levels: the parser on literal text, the emptiness check on
 * temporary directories, and EnumerateR as a whole. EnumerateR is first driven by a scripted
 * runner that returns prepared output, so order, dates, owners and errors can be pinned exactly.
 * The RealRTest cases then run the installed R and skip themselves where /usr/bin/R is not
 * executable. PkgLine and Names translate between the tests' short notation and the parser's lines
 * and packages.
 */
#include "inspector/pkgaudit/r.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/file.h"
#include "inspector/pkgaudit/fake_runner_test_util.h"
#include "tests/matchers.h"
#include "tests/test_util.h"

namespace inspector::pkgaudit {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testing::Pair;
using testutil::ErrorIs;
using testutil::HasMessage;
using testutil::IsOk;

// The byte parseREnumeration splits on; R prints the same one for the escape in its paste() call.
constexpr char kUS = '\x1f';

std::string PkgLine(const std::string& lib, const std::string& name, const std::string& version) {
  return lib + kUS + name + kUS + version;
}

// Flattens packages to "name=version" for comparison; a package without a version shows as
// "noversion=".
std::vector<std::string> Names(const std::vector<Package>& pkgs) {
  std::vector<std::string> out;
  for (const Package& p : pkgs) out.push_back(p.name + "=" + p.version);
  return out;
}

TEST(ParseREnumerationTest, MarkersAndSections) {
  // In the field count case the first line has three separators and the second has one, so both
  // are dropped, as are the blank name and the libraries "rel" and " /a", which do not start with
  // a slash. What remains is grouped by library in map order, with line order kept inside a group:
  // "noversion" stays ahead of "b", and "/b" comes last although its line precedes that of "b".
  struct Case {
    std::string name;
    std::string output;
    bool valid;
    std::vector<std::string> libraries;
    std::vector<std::string> packages;  // "lib|name=version"
  } cases[] = {
      {"startup noise is ignored",
       "WARNING: ignoring environment value of R_HOME\n__KTQ_LIBPATHS__\n/a\n/b\n__KTQ_PKGS__\n" +
           PkgLine("/a", "x", "1.0") + "\n",
       true,
       {"/a", "/b"},
       {"/a|x=1.0"}},
      {"markers trimmed, CRLF lines",
       "  __KTQ_LIBPATHS__ \r\n/a\r\n__KTQ_PKGS__\r\n" + PkgLine("/a", " y ", " 2 ") + "\r\n",
       true,
       {"/a"},
       {"/a|y=2"}},
      {"package marker first", "__KTQ_PKGS__\n__KTQ_LIBPATHS__\n/a\n", false, {}, {}},
      {"library marker missing", "/a\n__KTQ_PKGS__\n", false, {}, {}},
      {"package marker missing", "__KTQ_LIBPATHS__\n/a\n", false, {}, {}},
      {"empty output", "", false, {}, {}},
      {"relative, empty and repeated libraries",
       "__KTQ_LIBPATHS__\nrel\n\n/a\n/a\n /b\n__KTQ_PKGS__",
       true,
       {"/a", "/a"},
       {}},
      {"field counts, names and versions",
       "__KTQ_LIBPATHS__\n__KTQ_PKGS__\n" + PkgLine("/a", "two", "") + kUS + "extra\n/a" + kUS + "onlytwo\n" +
           PkgLine("/a", "  ", "1") + "\n" + PkgLine("/a", "noversion", "") + "\n" + PkgLine("rel", "r", "1") + "\n" +
           PkgLine(" /a", "untrimmed-lib", "1") + "\n" + PkgLine("/b", "z", "3") + "\n" + PkgLine("/a", "b", "1"),
       true,
       {},
       {"/a|noversion=", "/a|b=1", "/b|z=3"}},
      {"second markers are package lines",
       "__KTQ_LIBPATHS__\n/a\n__KTQ_PKGS__\n__KTQ_LIBPATHS__\n__KTQ_PKGS__\n",
       true,
       {"/a"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<REnumeration> r = parseREnumeration(c.output);
    // Ends the whole test on a mismatch, so the dereferences below run only for a listing that was
    // expected and found.
    ASSERT_EQ(r.has_value(), c.valid);
    if (!r) continue;
    EXPECT_EQ(r->libraries, c.libraries);
    std::vector<std::string> got;
    for (const auto& [lib, pkgs] : r->packages) {
      for (const std::string& n : Names(pkgs)) got.push_back(lib + "|" + n);
    }
    EXPECT_EQ(got, c.packages);
  }
}

// Compares against text written out in full, so a changed marker, separator or statement order
// shows up here before it reaches a real R.
TEST(RExpressionsTest, StatementsAndArguments) {
  EXPECT_EQ(RLibraryPathExpression(),
            "writeLines(\"__KTQ_LIBPATHS__\"); writeLines(.libPaths()); writeLines(\"__KTQ_PKGS__\")");
  EXPECT_EQ(internal::REnumerationExpression(), RLibraryPathExpression() +
                                          "; ip <- installed.packages(); writeLines(paste(ip[,\"LibPath\"], "
                                          "ip[,\"Package\"], ip[,\"Version\"], sep=\"\\x1f\"))");
  EXPECT_THAT(RListingArgs("E"),
              ElementsAre("-e", "E", "--no-echo", "--no-restore", "--no-save", "--no-init-file", "--no-site-file"));
}

// Gives each test a fresh temporary directory. P returns paths below it for use in listings, where
// the parser keeps only those that start with a slash.
class RLibraryTest : public testing::Test {
 protected:
  std::string P(const std::string& rel) const { return dir_.path() + "/" + rel; }
  testutil::TempDir dir_;
};

TEST_F(RLibraryTest, ConfirmedEmpty) {
  std::filesystem::create_directories(P("empty"));
  dir_.Write("files-only/README", "");
  // A subdirectory without DESCRIPTION is a decided "no package", so the library around it still
  // counts as empty.
  std::filesystem::create_directories(P("no-desc/pkg/R"));
  dir_.Write("no-desc/pkg/NAMESPACE", "");
  dir_.Write("hidden-pkg/pkg/DESCRIPTION", "Package: pkg\n");
  dir_.Write("target/pkg/DESCRIPTION", "Package: pkg\n");
  std::filesystem::create_directories(P("linked"));
  // The package is reachable only through the link, so the check has to look at the link's target
  // to notice it.
  ASSERT_EQ(::symlink(P("target/pkg").c_str(), P("linked/pkg").c_str()), 0);
  std::filesystem::create_directories(P("dangling"));
  // Stat fails on this link, which leaves the entry undecided; the library must then not be
  // confirmed as empty.
  ASSERT_EQ(::symlink(P("nowhere").c_str(), P("dangling/pkg").c_str()), 0);

  struct Case {
    std::string rel;
    bool empty;
  } cases[] = {
      {"empty", true},   {"files-only", true}, {"no-desc", true},  {"hidden-pkg", false},
      {"linked", false}, {"dangling", false},  {"missing", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(internal::rLibraryConfirmedEmpty(base::Context(), base::UserFiles::Own(), P(c.rel)), c.empty);
  }
  // With a cancelled context even a truly empty directory is not confirmed, because the context is
  // checked right after the directory is read.
  base::CancelContext done = base::WithCancel(base::Context());
  done.Cancel();
  EXPECT_FALSE(internal::rLibraryConfirmedEmpty(done.ctx(), base::UserFiles::Own(), P("empty")));
  EXPECT_FALSE(internal::rLibraryConfirmedEmpty(done.ctx(), base::UserFiles::Own(), P("no-desc")));

  // A plain file gives a firm "no", whereas the missing path below gives no decision at all;
  // holds_package is false in both, so `decided` is what tells them apart.
  EntryDecision d = internal::rEntryHoldsPackage(base::Context(), base::UserFiles::Own(), P("files-only/README"));
  EXPECT_TRUE(d.decided);
  EXPECT_FALSE(d.holds_package);
  d = internal::rEntryHoldsPackage(base::Context(), base::UserFiles::Own(), P("missing"));
  EXPECT_FALSE(d.decided);
}

// Covers the order of locations, the omission of unconfirmed libraries, and the date and owner
// lookups in a single run.
TEST_F(RLibraryTest, EnumerateOrdersDatesAndOwns) {
  // /lib1 has packages; /empty is confirmed empty; /hidden holds a package R
  // did not list; /extra-b and /extra-a only occur in the package section.
  dir_.Write("lib1/zeta/DESCRIPTION", "");
  dir_.Write("lib1/alpha/DESCRIPTION", "");
  std::filesystem::create_directories(P("empty"));
  dir_.Write("hidden/pkg/DESCRIPTION", "");
  // Changing the owner to another uid needs root, so this test has to run with that privilege.
  ASSERT_EQ(::chown(P("lib1").c_str(), 65534, 65534), 0);
  // UTIME_OMIT leaves the access time alone. The modification time is 2024-03-05T14:07:09 UTC plus
  // 999999999 ns, so rounding instead of truncating would show as second 10. It is set after
  // DESCRIPTION is written, since creating that file updates the directory's own time.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1709647629, 999999999}};
  ASSERT_EQ(::utimensat(AT_FDCWD, P("lib1/alpha").c_str(), times, 0), 0);

  // lib1 appears twice in the library section, and the package "missing" has no directory on disk.
  std::string listing = "__KTQ_LIBPATHS__\n" + P("lib1") + "\n" + P("empty") + "\n" + P("hidden") + "\n" + P("lib1") +
                        "\n__KTQ_PKGS__\n" + PkgLine(P("lib1"), "zeta", "2.0") + "\n" +
                        PkgLine(P("lib1"), "alpha", "1.0") + "\n" + PkgLine(P("lib1"), "missing", "") + "\n" +
                        PkgLine(P("extra-b"), "b", "1") + "\n" + PkgLine(P("extra-a"), "a", "1") + "\n";
  fakes::ScriptedRunner runner({{listing, base::Error()}});
  REnumerateResult r = EnumerateR(runner.enumerator(), base::Context(), "/usr/bin/R", "4.3.1");
  ASSERT_THAT(r.err, IsOk());
  EXPECT_THAT(runner.calls(), ElementsAre("/usr/bin/R " + fakes::JoinArgs(RListingArgs(internal::REnumerationExpression()))));
  // The library list is R's own: it keeps the repeat and the hidden library, and leaves out the
  // two extras that occur only in package lines.
  EXPECT_THAT(r.libraries, ElementsAre(P("lib1"), P("empty"), P("hidden"), P("lib1")));
  std::vector<std::string> dirs;
  for (const Location& l : r.locations) dirs.push_back(l.location);
  // The hidden library is gone, lib1 is reported for both mentions, and the extras follow in byte
  // order, extra-a first although R printed extra-b first.
  EXPECT_THAT(dirs, ElementsAre(P("lib1"), P("empty"), P("lib1"), P("extra-a"), P("extra-b")));

  const Location& lib1 = r.locations[0];
  EXPECT_EQ(lib1.language, "r");
  EXPECT_EQ(lib1.language_version, "4.3.1");
  EXPECT_EQ(lib1.owner_uid, std::optional<uint32_t>(65534));
  EXPECT_THAT(Names(lib1.packages), ElementsAre("alpha=1.0", "missing=", "zeta=2.0"));
  EXPECT_EQ(lib1.packages[0].modified, std::optional<std::string>("2024-03-05T14:07:09Z"));
  // A listed package whose directory is absent stays in the result, just without a date.
  EXPECT_FALSE(lib1.packages[1].modified.has_value());
  EXPECT_TRUE(lib1.packages[2].modified.has_value());
  EXPECT_FALSE(lib1.packages[0].hash.has_value());
  EXPECT_THAT(r.locations[1].packages, IsEmpty());
  EXPECT_EQ(r.locations[1].owner_uid, std::optional<uint32_t>(::geteuid()));
  EXPECT_FALSE(r.locations[3].owner_uid.has_value());  // extra-a does not exist
}

TEST_F(RLibraryTest, EnumerateErrors) {
  // A well-formed listing, so in the deadline case below the error cannot come from the parser.
  std::string valid = "__KTQ_LIBPATHS__\n/a\n__KTQ_PKGS__\n" + PkgLine("/a", "x", "1") + "\n";
  {
    fakes::ScriptedRunner runner({{"", base::Error::New("exit status 1")}});
    REnumerateResult r = EnumerateR(runner.enumerator(), base::Context(), "/usr/bin/R", "4");
    EXPECT_THAT(r.err, HasMessage("running /usr/bin/R: exit status 1"));
  }
  {
    fakes::ScriptedRunner runner({{"__KTQ_PKGS__\n__KTQ_LIBPATHS__\n", base::Error()}});
    REnumerateResult r = EnumerateR(runner.enumerator(), base::Context(), "/usr/bin/R", "4");
    EXPECT_THAT(r.err, HasMessage("/usr/bin/R produced no parseable package listing"));
  }
  {
    // R answers just as the deadline passes; dating its packages must stop.
    base::CancelContext d = base::WithTimeout(base::Context(), std::chrono::milliseconds(50));
    // The callback blocks until the caller's context ends, then the runner still returns success.
    // Enumerator::run leaves a successful result alone, so the ctxErr check after parsing is what
    // has to notice the deadline.
    fakes::ScriptedRunner runner({{valid, base::Error()}}, [](size_t, const base::Context& ctx) { ctx.Wait(); });
    REnumerateResult r = EnumerateR(runner.enumerator(), d.ctx(), "/usr/bin/R", "4");
    EXPECT_THAT(r.err, ErrorIs(errTimeBudgetExceeded()));
    // This wording comes from ctxErr; a timeout caught in Enumerator::run would name the program
    // and the seconds, behind the "running" prefix.
    EXPECT_THAT(r.err, HasMessage("command exceeded its time budget while reading package metadata"));
    EXPECT_THAT(r.locations, IsEmpty());
    EXPECT_THAT(r.libraries, IsEmpty());
  }
}

// R's own output: base and recommended packages in R's library, the site
// library, an empty library, a user library with a package R lists and a
// directory with a DESCRIPTION file that R does not list.
TEST(RealRTest, EnumeratesRsOwnListing) {
  if (::access("/usr/bin/R", X_OK) != 0) GTEST_SKIP() << "no R installed";
  testutil::TempDir user;
  // Besides R itself, this needs jsonlite installed in the site library; the copy throws if it is
  // absent.
  std::filesystem::copy("/usr/lib/R/site-library/jsonlite", user.path() + "/jsonlite",
                        std::filesystem::copy_options::recursive);
  user.Write("notlisted/DESCRIPTION", "Package: notlisted\nVersion: 1.0\n");
  // Must outlive the EnumerateR call, because R reads the variable at startup to find the user
  // library. It reaches R since an identity replaces just HOME, USER and LOGNAME in the
  // environment.
  fakes::ScopedEnv env("R_LIBS_USER", user.path());

  Enumerator e = NewEnumeratorWith(NewExecCommandRunnerAs(fakes::OwnIdentity()), 120);
  REnumerateResult r = EnumerateR(e, base::Context(), "/usr/bin/R", "4.2.2");
  ASSERT_THAT(r.err, IsOk());
  ASSERT_FALSE(r.libraries.empty());
  EXPECT_EQ(r.libraries.front(), user.path());
  EXPECT_THAT(r.libraries, testing::Contains("/usr/lib/R/library"));

  // The pointers refer to elements of r.locations, so `r` must not change while the map is in use.
  std::map<std::string, const Location*> by_dir;
  for (const Location& l : r.locations) by_dir[l.location] = &l;
  // R lists the copied jsonlite; the unlisted directory beside it stays out.
  ASSERT_TRUE(by_dir.count(user.path()));
  // Exactly one package may appear, which rules out "notlisted"; its version depends on the
  // machine and is left open.
  EXPECT_THAT(Names(by_dir[user.path()]->packages), ElementsAre(testing::StartsWith("jsonlite=")));
  EXPECT_TRUE(by_dir[user.path()]->packages[0].modified.has_value());

  ASSERT_TRUE(by_dir.count("/usr/lib/R/library"));
  const Location& sys = *by_dir["/usr/lib/R/library"];
  std::vector<std::string> names;
  for (const Package& p : sys.packages) names.push_back(p.name);
  // A superset check, since the installed set varies; MASS and lattice are recommended packages
  // and must be present too.
  EXPECT_THAT(names, testing::IsSupersetOf({"base", "stats", "utils", "MASS", "lattice"}));
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(sys.owner_uid, std::optional<uint32_t>(0));
  // The version is the string passed to EnumerateR, not one asked of R, so it comes back unchanged
  // whatever release is installed.
  EXPECT_EQ(sys.language_version, "4.2.2");
  for (const Package& p : sys.packages) EXPECT_TRUE(p.modified.has_value()) << p.name;

  ASSERT_TRUE(by_dir.count("/usr/lib/R/site-library"));
  EXPECT_THAT(Names(by_dir["/usr/lib/R/site-library"]->packages), testing::Contains(testing::StartsWith("jsonlite=")));
}

// Contrasts two user libraries for which R prints no package line: one has no entries, the other a
// directory with a DESCRIPTION file that R leaves out.
TEST(RealRTest, EmptyAndUnlistedLibraries) {
  if (::access("/usr/bin/R", X_OK) != 0) GTEST_SKIP() << "no R installed";
  testutil::TempDir empty, unlisted;
  unlisted.Write("notlisted/DESCRIPTION", "Package: notlisted\nVersion: 1.0\n");
  Enumerator e = NewEnumeratorWith(NewExecCommandRunnerAs(fakes::OwnIdentity()), 120);
  for (const auto& [lib, reported] : {std::pair{empty.path(), true}, std::pair{unlisted.path(), false}}) {
    SCOPED_TRACE(lib);
    // Scoped to the loop body, so each library is the user library for its own run only.
    fakes::ScopedEnv env("R_LIBS_USER", lib);
    REnumerateResult r = EnumerateR(e, base::Context(), "/usr/bin/R", "4.2.2");
    ASSERT_THAT(r.err, IsOk());
    // Both libraries show up in R's library list; the difference under test lies in the locations.
    EXPECT_EQ(r.libraries.front(), lib);
    bool found = false;
    for (const Location& l : r.locations) {
      if (l.location != lib) continue;
      found = true;
      EXPECT_THAT(l.packages, IsEmpty());
    }
    EXPECT_EQ(found, reported);
  }
}

}  // namespace
}  // namespace inspector::pkgaudit
