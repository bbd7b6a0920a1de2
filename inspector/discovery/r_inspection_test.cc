/*
 * Tests R discovery with shell scripts that print a version line, laid out in a temporary
 * directory. The tests go from the single steps, which are the executable check, the directory
 * search and the version parser, to whole runs of Inspect on a Config. Two tests need root,
 * because they switch to uid 65534 to show that both the search and the version run use that
 * user's rights. The last one looks at the R installed on the machine and is skipped when there is
 * none.
 */
#include "inspector/discovery/r_inspection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "inspector/discovery/fake_interpreters_test_util.h"
#include "tests/matchers.h"
#include "tests/test_util.h"

namespace inspector::discovery {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testutil::HasMessage;
using testutil::IsOk;

class RDiscoveryTest : public testing::Test {
 protected:
  // Opens the temporary directory to other users, as the tests that switch identity must reach
  // files below it.
  void SetUp() override { ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0); }
  std::string P(const std::string& rel) const { return dir_.path() + "/" + rel; }
  // The target is stored as given, so a relative one is read from the directory that holds the
  // link. Missing parent directories are made first.
  void Link(const std::string& target, const std::string& rel) {
    std::filesystem::create_directories(std::filesystem::path(P(rel)).parent_path());
    ASSERT_EQ(::symlink(target.c_str(), P(rel).c_str()), 0) << rel;
  }
  // Writes a fake R whose version line has the shape of the real one. The version defaults to
  // 4.3.1, which is why most expectations name it.
  std::string R(const std::string& rel, const std::string& version = "4.3.1") {
    return fakes::WriteFakeR(P(rel), "R version " + version + " (2023-06-16) -- \"Beagle Scouts\"", "");
  }
  // Runs a whole inspection and turns each record into "path|version|source". The lines are sorted
  // because Inspect promises no order, so expectations must be listed in sorted order. The full
  // records, in the order received, go to `out` for tests that look at links.
  std::vector<std::string> Inspect(config::Config cfg, std::vector<models::InterpreterRef>* out = nullptr) {
    auto got = NewRInspector(fakes::WithCfg(cfg))->Inspect();
    EXPECT_THAT(got, IsOk());
    std::vector<std::string> summary;
    for (const auto& i : *got) {
      EXPECT_EQ(i->type, "r");
      // R records carry no name.
      EXPECT_EQ(i->name, "");
      summary.push_back(i->executable + "|" + i->version + "|" + i->source);
    }
    std::sort(summary.begin(), summary.end());
    if (out) *out = *got;
    return summary;
  }
  testutil::TempDir dir_;
};

// Covers the three conditions of the check: the exact name, a regular file at the end of the links
// and an execute bit. Modes 0100 and 0001 show that one bit is enough, whoever it belongs to.
TEST_F(RDiscoveryTest, IsRExecutable) {
  testutil::WriteFile(P("exec/R"), "", 0755);
  testutil::WriteFile(P("owner-only/R"), "", 0100);
  testutil::WriteFile(P("others-only/R"), "", 0001);
  testutil::WriteFile(P("plain/R"), "", 0644);
  testutil::WriteFile(P("other/Rscript"), "", 0755);
  testutil::WriteFile(P("lower/r"), "", 0755);
  std::filesystem::create_directories(P("dir/R"));
  Link(P("exec/R"), "link/R");
  Link(P("plain/R"), "link-plain/R");
  Link(P("dir/R"), "link-dir/R");
  Link(P("nowhere"), "dangling/R");
  // The target is a good R, but the link's own name decides, so this is rejected.
  Link(P("exec/R"), "link/NotR");
  struct Case {
    std::string rel;
    bool want;
  } cases[] = {
      {"exec/R", true},         {"owner-only/R", true}, {"others-only/R", true}, {"plain/R", false},
      {"other/Rscript", false}, {"lower/r", false},     {"dir/R", false},        {"link/R", true},
      {"link-plain/R", false},  {"link-dir/R", false},  {"dangling/R", false},   {"link/NotR", false},
      {"missing/R", false},
  };
  for (const Case& c : cases) EXPECT_EQ(internal::isRExecutable(base::UserFiles::Own(), P(c.rel)), c.want) << c.rel;
}

// First checks the raw candidates of single directories, with their order and duplicates, and then
// a full run in which the duplicates are gone.
TEST_F(RDiscoveryTest, SearchesOneLevelBelowConfiguredPaths) {
  R("opt/R/4.3.1/bin/R");
  R("opt/R/4.2.3/bin/R", "4.2.3");
  R("opt/R/versions/4.1.0/bin/R");  // two levels down: not found
  R("opt/R/flat/R");
  R("own/R");
  R("own/bin/R");
  R("direct/R");
  testutil::WriteFile(P("afile"), "");
  // The configured directory is itself named R, which must not make it a candidate. The entries
  // come in name order, and "versions" adds nothing because it holds neither R nor bin/R directly.
  EXPECT_THAT(internal::findRPathsInDirectory(base::UserFiles::Own(), P("opt/R")),
              ElementsAre(P("opt/R/4.2.3/bin/R"), P("opt/R/4.3.1/bin/R"), P("opt/R/flat/R")));
  // own/bin/R comes as the directory's bin/R and as the entry bin's R; the
  // candidate map keeps it once.
  EXPECT_THAT(internal::findRPathsInDirectory(base::UserFiles::Own(), P("own")), ElementsAre(P("own/R"), P("own/bin/R"), P("own/bin/R")));
  // A path to the executable itself is returned as the only candidate.
  EXPECT_THAT(internal::findRPathsInDirectory(base::UserFiles::Own(), P("direct/R")), ElementsAre(P("direct/R")));
  EXPECT_THAT(internal::findRPathsInDirectory(base::UserFiles::Own(), P("afile")), IsEmpty());
  EXPECT_THAT(internal::findRPathsInDirectory(base::UserFiles::Own(), P("missing")), IsEmpty());

  config::Config cfg = config::Default();
  // opt/R is given twice, yet each of its three executables must appear once in the result.
  cfg.r_paths = {P("opt/R"), P("direct/R"), P("opt/R")};
  EXPECT_THAT(Inspect(cfg), ElementsAre(P("direct/R") + "|4.3.1|global", P("opt/R/4.2.3/bin/R") + "|4.2.3|global",
                                        P("opt/R/4.3.1/bin/R") + "|4.3.1|global", P("opt/R/flat/R") + "|4.3.1|global"));
}

// Each bad candidate fails in its own way: a version with only two numbers, output without a
// version, and a correct version line followed by exit status 1. The good one beside them must
// still be found.
TEST_F(RDiscoveryTest, CandidatesWithoutAVersionAreDropped) {
  fakes::WriteFakeR(P("r/noversion/R"), "R version 4.3 (no patch level)", "");
  fakes::WriteFakeR(P("r/other/R"), "This is not R", "");
  testutil::WriteFile(P("r/fails/R"), "#!/bin/sh\necho 'R version 4.3.1'\nexit 1\n", 0755);
  R("r/good/R");
  config::Config cfg = config::Default();
  cfg.r_paths = {P("r")};
  EXPECT_THAT(Inspect(cfg), ElementsAre(P("r/good/R") + "|4.3.1|global"));

  // Inspect swallows these errors, so they are read from getVersionWithR directly.
  auto inspector = NewRInspector(fakes::WithCfg(cfg));
  EXPECT_THAT(inspector->getVersionWithR(P("r/other/R")),
              HasMessage("could not parse R version from output: This is not R"));
  EXPECT_THAT(inspector->getVersionWithR(P("r/fails/R")), HasMessage("failed to run R --version: exit status 1"));
}

TEST_F(RDiscoveryTest, CandidatesThroughLinks) {
  R("opt/R/4.3.1/bin/R");
  // A link on a directory in the middle of the path. It does not count as a step of the chain,
  // since only the last element is followed.
  Link("4.3.1", "opt/R/current");
  Link(P("opt/R/current/bin/R"), "links/one/R");
  // Three links: more than a depth of 2 allows, few enough for exec.
  Link(P("links/one/R"), "links/b");
  Link(P("links/b"), "links/deep/R");
  config::Config cfg = config::Default();
  cfg.r_paths = {P("links")};
  // links/one/R needs one step and stays within the limit. links/deep/R needs three, by way of
  // links/b and links/one/R, and goes over it. Both still run, so both are listed.
  cfg.max_symlink_depth = 2;
  std::vector<models::InterpreterRef> found;
  EXPECT_THAT(Inspect(cfg, &found),
              ElementsAre(P("links/deep/R") + "|4.3.1|global", P("links/one/R") + "|4.3.1|global"));
  for (const auto& i : found) {
    if (i->executable == P("links/one/R")) {
      EXPECT_EQ(i->root_executable, P("opt/R/current/bin/R"));  // the directory part is not resolved
      EXPECT_THAT(i->resolution_chain, ElementsAre(P("links/one/R"), P("opt/R/current/bin/R")));
    } else {
      // Resolving stopped at the depth limit, so the root executable falls back to the path that
      // was found, while the chain keeps the three paths seen by then.
      EXPECT_EQ(i->root_executable, i->executable);
      EXPECT_THAT(i->resolution_chain, ElementsAre(P("links/deep/R"), P("links/b"), P("links/one/R")));
    }
  }
}

// The shared script answers only for uid 65534, so finding it proves which identity ran it. The
// private R would answer anyone, but its directory shuts that user out.
TEST_F(RDiscoveryTest, RunAsUserCannotRunAPrivateR) {
  ASSERT_EQ(::geteuid(), 0u) << "needs root to switch identity";
  // The version answers only when it really runs as the session user.
  testutil::WriteFile(P("shared/R"), "#!/bin/sh\n[ \"$(id -u)\" = 65534 ] && echo 'R version 4.3.1 (x)'\n", 0755);
  R("private/R");
  // Mode 0700 leaves only the owner, here root, able to enter the directory.
  ASSERT_EQ(::chmod(P("private").c_str(), 0700), 0);
  config::Config cfg = config::Default();
  cfg.r_paths = {P("shared"), P("private")};
  cfg.run_as = pkgaudit::RunAs{65534, 65534, {}};
  EXPECT_THAT(Inspect(cfg), ElementsAre(P("shared/R") + "|4.3.1|global"));
}

// The search itself looks with the session user's rights: an R inside a
// directory only root may enter is not even a candidate.
TEST_F(RDiscoveryTest, SearchSeesWhatTheUserCanSee) {
  ASSERT_EQ(::geteuid(), 0u) << "needs root to switch identity";
  R("shared/R");
  R("private/R");
  R("private/4.3/bin/R");
  ASSERT_EQ(::chmod(P("private").c_str(), 0700), 0);
  // The link sits where everyone can see it, but following it leads into the closed directory.
  Link(P("private"), "link-to-private");
  // Looks at files as uid 65534 while the test itself stays root, so both views can be compared in
  // one loop.
  const base::UserFiles nobody(base::Credentials{65534, 65534, {}});
  // Each directory is searched twice, with the test's own rights and with the user's. For root,
  // the paths found through the link keep the link's name and are not rewritten to the target.
  struct Case {
    std::string dir;
    std::vector<std::string> as_root, as_user;
  } cases[] = {
      {P("shared"), {P("shared/R")}, {P("shared/R")}},
      {P("private"), {P("private/R"), P("private/4.3/bin/R")}, {}},
      {P("link-to-private"), {P("link-to-private/R"), P("link-to-private/4.3/bin/R")}, {}},
      {P("private/R"), {P("private/R")}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    EXPECT_EQ(internal::findRPathsInDirectory(base::UserFiles::Own(), c.dir), c.as_root);
    EXPECT_EQ(internal::findRPathsInDirectory(nobody, c.dir), c.as_user);
  }
}

// The parser takes the first "R version" followed by three dotted numbers, anywhere in the output.
// Case and the single space must match exactly, and a fourth number is cut off.
TEST(ParseRVersionTest, Table) {
  struct Case {
    std::string output;
    std::optional<std::string> want;
  } cases[] = {
      {"R version 4.2.2 Patched (2022-11-10 r83330) -- \"Innocent and Trusting\"\nCopyright", "4.2.2"},
      {"  \n R version 4.3.1", "4.3.1"},
      {"WARNING: x\nR version 10.20.30.40", "10.20.30"},
      {"R version 4.3", std::nullopt},
      {"R  version 4.3.1", std::nullopt},
      {"r version 4.3.1", std::nullopt},
      {"R version ٤.٣.١", std::nullopt},  // only ASCII digits
      {"", std::nullopt},
      {"R version 1.2.3 then R version 4.5.6", "1.2.3"},
  };
  for (const Case& c : cases) EXPECT_EQ(internal::ParseRVersion(c.output), c.want) << c.output;
}

TEST(RealRDiscoveryTest, StandardPlaces) {
  if (::access("/usr/bin/R", X_OK) != 0) GTEST_SKIP() << "no R installed";
  // The expected source "linuxglobal" depends on the default Config naming no R paths, as
  // otherwise the standard places would not be searched.
  auto got = NewRInspector(fakes::WithCfg(config::Default()))->Inspect();
  ASSERT_THAT(got, IsOk());
  // /usr/bin/R can be found both through PATH and by its fixed path, so the count checks that it
  // is reported exactly once.
  int usr_bin = 0;
  for (const auto& i : *got) {
    EXPECT_EQ(i->source, "linuxglobal");
    if (i->executable == "/usr/bin/R") {
      ++usr_bin;
      EXPECT_THAT(i->version, testing::MatchesRegex("[0-9]+\\.[0-9]+\\.[0-9]+"));
      // Expects /usr/bin/R to be the file itself and not a link to an R kept elsewhere.
      EXPECT_EQ(i->root_executable, "/usr/bin/R");
    }
  }
  EXPECT_EQ(usr_bin, 1);
}

}  // namespace
}  // namespace inspector::discovery
