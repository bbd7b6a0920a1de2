/*
 * Exercises the scan-root functions from the small parsers up to ResolveSessionScanRoots. The
 * environment is an in-memory map, while directories, links and files are real ones in a temporary
 * directory, listed and read with the test process's own rights. Table tests print the failing
 * input, since several rows share one assertion. The ProjectDirectoryTest fixture lays out a home
 * and a scratch directory side by side; each test writes the mappings it needs before calling the
 * code.
 */
#include "supervisor/packagescan/scan_roots.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "tests/log_recorder.h"
#include "tests/test_util.h"

namespace supervisor {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The closure owns its map, so a later change to the caller's map needs a new lookup. A missing
// name gives an empty string, which the code takes as unset.
base::EnvLookup MapLookup(std::map<std::string, std::string> env) {
  return [env = std::move(env)](const std::string& name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
}

// Creates missing parents too, so "b/deep/deeper" makes three levels in one call.
void MakeDir(const std::string& path) { fs::create_directories(path); }

// The test's own rights (root's when it runs as root).
const base::UserFiles kOwn{base::Credentials{::geteuid(), ::getegid(), {}}};

TEST(HomeScanDepthTest, Parsing) {
  struct Case {
    std::string text;
    int64_t want;
  };
  // The fallback is 1 while a valid zero stays 0, so the "0" and "-0" rows show that zero is
  // parsed rather than rejected. The last two rows lie on either side of the int64_t limit.
  const Case cases[] = {
      {"", 1},
      {"abc", 1},
      {"-2", 1},
      {" 3 ", 3},
      {"0", 0},
      {"+4", 4},
      {"-0", 0},
      {"3x", 1},
      {"  ", 1},
      {"+-3", 1},
      {"0x10", 1},
      {"99999999999999999999", 1},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
  };
  for (const Case& c : cases) EXPECT_EQ(HomeScanDepth(c.text), c.want) << "text: \"" << c.text << "\"";
}

TEST(HomeScanRootsTest, BreadthFirstVisibleRealDirectoriesOnly) {
  testutil::TempDir home;
  const std::string h = home.path();
  // "b" is made before "a", so the sorted order expected below can't come from the order of
  // creation.
  for (const char* d : {"b", "a", "a/inner", "b/deep/deeper", ".hidden", ".hidden/x", "c"}) MakeDir(h + "/" + d);
  home.Write("file", "x");
  MakeDir(h + "/elsewhere-target");
  // The target is a directory the scan does find, so a followed link would show up as an extra
  // root at either depth.
  fs::create_directory_symlink(h + "/a", h + "/link-to-a");

  auto [one, t1] = HomeScanRoots(base::Context(), kOwn, h, 1);
  EXPECT_THAT(one, ElementsAre(h + "/a", h + "/b", h + "/c", h + "/elsewhere-target"));
  EXPECT_FALSE(t1);

  auto [two, t2] = HomeScanRoots(base::Context(), kOwn, h, 2);
  // The whole first level comes before the second. "b/deep/deeper" is on the third level and must
  // be absent at depth 2.
  EXPECT_THAT(two, ElementsAre(h + "/a", h + "/b", h + "/c", h + "/elsewhere-target", h + "/a/inner", h + "/b/deep"));
  EXPECT_FALSE(t2);

  // Depth 0 and an empty home return before any listing. The missing home is listed, fails, and
  // leaves an empty next level; all three give no roots.
  EXPECT_THAT(HomeScanRoots(base::Context(), kOwn, h, 0).first, IsEmpty());
  EXPECT_THAT(HomeScanRoots(base::Context(), kOwn, "", 3).first, IsEmpty());
  EXPECT_THAT(HomeScanRoots(base::Context(), kOwn, h + "/missing", 3).first, IsEmpty());
}

TEST(HomeScanRootsTest, StopsAtTheLimit) {
  struct Case {
    int dirs;
    size_t want;
    bool truncated;
  };
  // One case is over the limit and one exactly at it. With 256 directories nothing is left out, so
  // the flag must stay false.
  for (const Case& c : {Case{300, 256, true}, Case{256, 256, false}}) {
    testutil::TempDir home;
    for (int i = 0; i < c.dirs; ++i) {
      char name[16];
      // Zero padding makes name order equal numeric order, so the 256th directory is d255 in both
      // cases.
      std::snprintf(name, sizeof name, "d%03d", i);
      MakeDir(home.path() + "/" + name);
    }
    auto [roots, truncated] = HomeScanRoots(base::Context(), kOwn, home.path(), 3);
    // Fatal on a mismatch, because front() and back() below need a non-empty vector.
    ASSERT_EQ(roots.size(), c.want) << c.dirs;
    EXPECT_EQ(roots.front(), home.path() + "/d000");
    EXPECT_EQ(roots.back(), home.path() + "/d255");
    EXPECT_EQ(truncated, c.truncated) << c.dirs;
  }
}

// A huge depth over a shallow home must end as soon as a level is empty,
// with the same result as a small depth.
TEST(HomeScanRootsTest, HugeDepthEndsAtTheFirstEmptyLevel) {
  testutil::TempDir home;
  MakeDir(home.path() + "/a/b");
  // The first level gives "a", the second "a/b", and the third finds nothing, so the loop ends
  // after three rounds whatever the depth. Ending this way is not truncation.
  auto [roots, truncated] = HomeScanRoots(base::Context(), kOwn, home.path(), std::numeric_limits<int64_t>::max());
  EXPECT_THAT(roots, ElementsAre(home.path() + "/a", home.path() + "/a/b"));
  EXPECT_FALSE(truncated);
}

TEST(HomeScanRootsTest, EndedContextStopsBetweenLevels) {
  testutil::TempDir home;
  MakeDir(home.path() + "/a/b");
  base::CancelContext cc = base::WithCancel(base::Context());
  // Cancelled before the scan starts. The context is checked ahead of the first level too, so even
  // "a" is not collected, and the flag tells this empty result from that of an empty home.
  cc.Cancel();
  auto [roots, truncated] = HomeScanRoots(cc.ctx(), kOwn, home.path(), std::numeric_limits<int64_t>::max());
  EXPECT_THAT(roots, IsEmpty());
  EXPECT_TRUE(truncated);
}

TEST(ScanRootsTest, SplitConfiguredPathsAndAppendUnique) {
  EXPECT_THAT(splitConfiguredPaths(" /opt/r-libs , , /srv/r "), ElementsAre("/opt/r-libs", "/srv/r"));
  EXPECT_THAT(splitConfiguredPaths(""), IsEmpty());
  // Splitting leaves "~" and variables as they are written.
  EXPECT_THAT(splitConfiguredPaths("~/lib,$HOME/x"), ElementsAre("~/lib", "$HOME/x"));
  // "/b" and "/a" are in the list already, the empty item is dropped, and the second "/c" repeats
  // one just added.
  EXPECT_THAT(appendUnique({"/a", "/b"}, {"/b", "", "/c", "/a", "/c"}), ElementsAre("/a", "/b", "/c"));
}

TEST(ScanRootsTest, ExpandXdgVars) {
  auto lookup = MapLookup({{"USER", "ana"}, {"HOSTNAME", "box"}});
  struct Case {
    std::string text;
    std::string want;
  };
  // Letters, digits and the underscore continue a name, so "$HOME_x" and "$HOME1" stay, while "-"
  // ends it. In "$HOME$HOME" the second dollar sign ends the first name and the search resumes
  // right at it, so both are replaced.
  const Case cases[] = {
      {"$HOME/data", "/home/ana/data"},
      {"${HOME}/data", "/home/ana/data"},
      {"$HOME", "/home/ana"},
      {"$HOMEDIR/x", "$HOMEDIR/x"},
      {"$HOME_x", "$HOME_x"},
      {"$HOME1", "$HOME1"},
      {"$HOME-x", "/home/ana-x"},
      {"/d/${USER}/$USER.$HOSTNAME", "/d/ana/ana.box"},
      {"$USERS/${HOSTNAMEX}", "$USERS/${HOSTNAMEX}"},
      {"$HOME$HOME", "/home/ana/home/ana"},
      {"no vars", "no vars"},
  };
  for (const Case& c : cases) EXPECT_EQ(expandXdgVars(lookup, "/home/ana", c.text), c.want) << c.text;
  // Values go in literally.
  EXPECT_EQ(expandXdgVars(lookup, "/h/$&\\1", "$HOME/x"), "/h/$&\\1/x");
}

TEST(ScanRootsTest, ExpandHome) {
  struct Case {
    std::string path, home, want;
  };
  // "~/" leaves nothing to join and gives home without a final slash. A "~" that is not at the
  // start is an ordinary character, and without a home even "~/x" is left alone.
  const Case cases[] = {
      {"~", "/home/ana", "/home/ana"},
      {"~/", "/home/ana", "/home/ana"},
      {"~/a//b/../c", "/home/ana", "/home/ana/a/c"},
      {"~bob/x", "/home/ana", "~bob/x"},
      {"/abs/~/x", "/home/ana", "/abs/~/x"},
      {"~/x", "", "~/x"},
  };
  for (const Case& c : cases) EXPECT_EQ(expandHome(c.path, c.home), c.want) << c.path;
}

TEST(ScanRootsTest, UserScratchPath) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string home, want;
  };
  // The first variable wins when both are set. The "~/d//x/" row is tidied because it passes
  // through a join, while "/srv/${USER}//t/" keeps its slashes because it does not. With an empty
  // first XDG element the result depends on home: the default below it, or nothing.
  const Case cases[] = {
      {{{"TOLVANE_DATA_HOME", "$HOME/data"}}, "/home/ana", "/home/ana/data"},
      {{{"TOLVANE_DATA_HOME", "~/d//x/"}, {"XDG_DATA_HOME", "/xdg"}}, "/home/ana", "/home/ana/d/x"},
      {{{"TOLVANE_DATA_HOME", "/srv/${USER}//t/"}, {"USER", "ana"}}, "/home/ana", "/srv/ana//t/"},
      {{{"XDG_DATA_HOME", "/xdg/one:/xdg/two"}}, "/home/ana", "/xdg/one/tolvane"},
      {{{"XDG_DATA_HOME", "$HOME/xdg"}}, "/home/ana", "/home/ana/xdg/tolvane"},
      {{{"XDG_DATA_HOME", ":/xdg/two"}}, "/home/ana", "/home/ana/.local/share/tolvane"},
      {{}, "/home/ana", "/home/ana/.local/share/tolvane"},
      {{}, "", ""},
      {{{"XDG_DATA_HOME", ":/xdg/two"}}, "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UserScratchPath(MapLookup(c.env), c.home), c.want) << ::testing::PrintToString(c.env);
  }
}

TEST(ProjectIDMappingsTest, Parsing) {
  using M = std::map<std::string, std::string>;
  struct Case {
    std::string name, text;
    M want;
  };
  // Together with "p=" this makes a line of exactly kMaxMappingsLineBytes, which is still
  // accepted; the last case adds one byte and goes over.
  const std::string long_value(kMaxMappingsLineBytes - 2, 'v');
  // An entry with an empty value is kept, unlike a line without a key or an equals sign. Quotes
  // are removed when the value decodes as JSON, so the unknown escape "\q" leaves them in place.
  // In the last case the well-formed "z" line is lost because it follows the long one.
  const Case cases[] = {
      {"plain", "p1=/a\np2 = /b \n", M{{"p1", "/a"}, {"p2", "/b"}}},
      {"crlf", "p1=/a\r\np2=/b\r\n", M{{"p1", "/a"}, {"p2", "/b"}}},
      {"no final newline, final cr", "p1=/a\r", M{{"p1", "/a"}}},
      {"first equals splits", "p1=/a=b", M{{"p1", "/a=b"}}},
      {"lines without key or equals", "junk\n=/x\n  = /y\np=\n", M{{"p", ""}}},
      {"last wins", "p=/a\np=/b\n", M{{"p", "/b"}}},
      {"quoted", R"(p="/with \"quote\" and \u00e9")", M{{"p", "/with \"quote\" and \xc3\xa9"}}},
      {"quoted with spaces around", "p =  \"/a b\"  ", M{{"p", "/a b"}}},
      {"bad quoted keeps quotes", R"(p="/a\q")", M{{"p", R"("/a\q")"}}},
      {"lone quote", "p=\"", M{{"p", "\""}}},
      {"two quotes", "p=\"\"", M{{"p", ""}}},
      {"one-sided quote", "p=\"/a", M{{"p", "\"/a"}}},
      {"64 KiB line kept", "a=/a\np=" + long_value + "\nz=/z\n", M{{"a", "/a"}, {"p", long_value}, {"z", "/z"}}},
      {"longer line stops", "a=/a\np=" + long_value + "x\nz=/z\n", M{{"a", "/a"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseProjectIDMappings(c.text), c.want) << c.name;
}

// The mappings file is the user's: a FIFO, a device or a huge file must
// neither block nor swamp the reader.
TEST(ProjectIDMappingsTest, HostileFilesAreUnreadable) {
  testutil::TempDir dir;
  const std::string fifo = dir.path() + "/fifo";
  // Nothing ever opens this FIFO for writing, so a blocking open for reading would hang the test
  // instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string zero = dir.path() + "/zero";
  // The link leads to an endless device, which the regular-file requirement has to turn away.
  fs::create_symlink("/dev/zero", zero);
  // One byte over the cap. The file is all newlines, so reading it would also give an empty map;
  // the log check below is what proves that it was refused.
  const std::string big = dir.Write("big", std::string(kMaxMappingsFileBytes + 1, '\n'));
  // "p=/a\n" takes 5 bytes and the newlines fill the rest, so the file is exactly at the cap and
  // must be read.
  const std::string at_cap = dir.Write("at-cap", "p=/a\n" + std::string(kMaxMappingsFileBytes - 5, '\n'));

  for (const std::string& path : {fifo, zero, big}) {
    // A new recorder for each path, so a message from an earlier file can't satisfy the check.
    testutil::RecordingLogger log;
    EXPECT_THAT(ReadProjectIDMappings(log.logger, kOwn, path), IsEmpty()) << path;
    EXPECT_EQ(log.recorder->Attr("Package audit could not read the project-id mappings file", "path"), path);
  }
  testutil::RecordingLogger log;
  EXPECT_EQ(ReadProjectIDMappings(log.logger, kOwn, at_cap), (std::map<std::string, std::string>{{"p", "/a"}}));
  EXPECT_THAT(ReadProjectIDMappings(log.logger, kOwn, dir.path() + "/missing"), IsEmpty());
  // Covers both calls above: neither a file at the cap nor a missing one may log.
  EXPECT_THAT(log.recorder->messages(), IsEmpty());
}

// Gives each test its own temporary tree. The scratch directory lies beside home rather than in
// it, so a home scan does not pick it up.
class ProjectDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.path() + "/home";
    scratch_ = dir_.path() + "/scratch";
    MakeDir(home_ + "/work/analysis");
    MakeDir(home_ + "/scoped");
    dir_.Write("home/work/analysis/analysis.Rproj", "");
  }
  // Repeats the relative path that the code under test keeps in its unnamed namespace; the two
  // must change together.
  void WriteMappings(const std::string& text) { dir_.Write("scratch/projects_settings/project-id-mappings", text); }
  std::string Dir(const std::string& id, const std::string& scope = "") {
    return ProjectDirectory(log_.logger, kOwn, id, scope, scratch_, home_);
  }

  testutil::TempDir dir_;
  testutil::RecordingLogger log_;
  std::string home_, scratch_;
};

TEST_F(ProjectDirectoryTest, FromMappings) {
  // The reserved id is given a valid mapping on purpose, so its empty result shows that the entry
  // was ignored, not that it was absent. "p2" names a file and must give its parent.
  WriteMappings(
      "p1=~/work/analysis\np2=~/work/analysis/analysis.Rproj\np3=/does/not/exist\nempty=\n"
      "cfc78a31=~/work/analysis\nscope=~/scoped\n");
  EXPECT_EQ(Dir("p1"), home_ + "/work/analysis");
  EXPECT_EQ(Dir("p2"), home_ + "/work/analysis");
  EXPECT_EQ(Dir("p3"), "");
  EXPECT_EQ(Dir("cfc78a31"), "") << "reserved ids are never looked up";
  EXPECT_EQ(Dir("unknown"), "");
  EXPECT_EQ(Dir("unknown", "scope"), home_ + "/scoped");
  EXPECT_EQ(Dir("p1", "scope"), home_ + "/work/analysis") << "the project's own entry wins";
  EXPECT_EQ(Dir("empty", "scope"), "") << "an empty entry ends the search";
  EXPECT_EQ(Dir(""), "");
  // Without a scratch directory even a mapped id gives nothing, as there is no place to look for
  // the file.
  EXPECT_EQ(ProjectDirectory(log_.logger, kOwn, "p1", "", "", home_), "");
}

TEST_F(ProjectDirectoryTest, FromPath) {
  EXPECT_EQ(ProjectDirectoryFromPath(kOwn, "~/work/analysis/analysis.Rproj", home_), home_ + "/work/analysis");
  EXPECT_EQ(ProjectDirectoryFromPath(kOwn, "~/work/analysis", home_), home_ + "/work/analysis");
  EXPECT_EQ(ProjectDirectoryFromPath(kOwn, "~/missing", home_), "");
  EXPECT_EQ(ProjectDirectoryFromPath(kOwn, "none", home_), "");
  EXPECT_EQ(ProjectDirectoryFromPath(kOwn, "", home_), "");
}

TEST_F(ProjectDirectoryTest, ResolveOrdersAndDeduplicates) {
  WriteMappings("p1=~/work/analysis\nhome=~\n");
  MakeDir(home_ + "/pyproj");
  MakeDir(home_ + "/.venv");
  // Home is also listed as a configured Python path, so adding it again as a base path must not
  // produce a second entry.
  std::map<std::string, std::string> env = {
      {"HOME", home_},
      {"TOLVANE_DATA_HOME", scratch_},
      {"KTQ_PACKAGE_AUDIT_R_PATHS", " /opt/r-libs , , /srv/r "},
      {"KTQ_PACKAGE_AUDIT_PYTHON_PATHS", "/opt/py," + home_},
  };
  SessionScanRoots roots = ResolveSessionScanRoots(base::Context(), log_.logger, kOwn, MapLookup(env), "p1", "");
  const std::string project = home_ + "/work/analysis";
  EXPECT_THAT(roots.RPaths, ElementsAre("/opt/r-libs", "/srv/r", home_, project));
  // The default depth of 1 yields the three visible directories in name order; ".venv" is hidden.
  // The project lies one level deeper and is present because of its mapping, not the scan.
  EXPECT_THAT(roots.PythonPaths,
              ElementsAre("/opt/py", home_, project, home_ + "/pyproj", home_ + "/scoped", home_ + "/work"));
  EXPECT_EQ(roots.ProjectDir, project);
  EXPECT_FALSE(roots.HomeRootsTruncated);

  // A project directory equal to home occurs once; with a reserved id only
  // the project path counts.
  roots = ResolveSessionScanRoots(base::Context(), log_.logger, kOwn, MapLookup(env), "home", "");
  EXPECT_THAT(roots.RPaths, ElementsAre("/opt/r-libs", "/srv/r", home_));
  // The reserved id is refused before the mappings are read, so the project path decides, and its
  // file gives the parent directory.
  roots = ResolveSessionScanRoots(base::Context(), log_.logger, kOwn, MapLookup(env), "f468a750",
                                  "~/work/analysis/analysis.Rproj");
  EXPECT_EQ(roots.ProjectDir, project);
  // Neither source gives a directory here: the id has no entry and "none" stands for no project.
  roots = ResolveSessionScanRoots(base::Context(), log_.logger, kOwn, MapLookup(env), "unmapped", "none");
  EXPECT_EQ(roots.ProjectDir, "");

  // Depth 0 turns off the home scan alone; home and the project directory remain as base paths.
  env["KTQ_PACKAGE_AUDIT_HOME_DEPTH"] = "0";
  roots = ResolveSessionScanRoots(base::Context(), log_.logger, kOwn, MapLookup(env), "p1", "");
  EXPECT_THAT(roots.PythonPaths, ElementsAre("/opt/py", home_, project));
}

TEST(ScanRootsTest, NoHome) {
  // With HOME unset there is no base path, no scan and no scratch directory, so the mapping step
  // is skipped and the missing project path gives nothing. The configured R path is all that is
  // left.
  SessionScanRoots roots = ResolveSessionScanRoots(
      base::Context(), slogger::Logger(), kOwn, MapLookup({{"KTQ_PACKAGE_AUDIT_R_PATHS", "/r"}}), "p1", "/does/not/exist");
  EXPECT_THAT(roots.RPaths, ElementsAre("/r"));
  EXPECT_THAT(roots.PythonPaths, IsEmpty());
  EXPECT_EQ(roots.ProjectDir, "");
}

}  // namespace
}  // namespace supervisor
