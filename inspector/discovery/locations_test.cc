/*
 * Tests the library directory listing at three levels. The first test runs scripted R and Python
 * files through the configured command runner and checks order, cleaning and failure. The second
 * uses a scripted runner to end the context at a known call. The last runs the installed R and
 * Python under another user's identity and reads back which user their start-up code ran as.
 */
#include "inspector/discovery/locations.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>

#include "base/file.h"
#include "base/strings.h"
#include "inspector/discovery/fake_interpreters_test_util.h"
#include "inspector/pkgaudit/fake_runner_test_util.h"
#include "tests/test_util.h"

namespace inspector::discovery {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

models::InterpreterRef Interp(std::string type, std::string exe) {
  auto i = std::make_shared<models::Interpreter>();
  i->type = std::move(type);
  i->executable = std::move(exe);
  return i;
}

// Gives "exe:dir1,dir2," for a listing and "exe:absent" for a failed one, so an empty listing,
// which gives "exe:", can be told from a failure.
std::vector<std::string> Summary(const std::vector<models::InterpreterLocations>& recs) {
  std::vector<std::string> out;
  for (const auto& r : recs) {
    std::string s = r.interpreter->executable + ":";
    if (!r.locations) {
      s += "absent";
    } else {
      for (const auto& l : *r.locations) s += l + ",";
    }
    out.push_back(s);
  }
  return out;
}

TEST(DiscoverLocationsTest, OneRecordPerInterpreterSorted) {
  testutil::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  std::string r =
      fakes::WriteFakeR(dir.path() + "/b/R", "", "Loading...\n__KTQ_LIBPATHS__\n/r/site\n/r/lib\n__KTQ_PKGS__");
  // The warning line before the JSON is skipped, the repeated /p/site is kept once, the blank
  // after /p/plat is trimmed and the relative path is dropped, which leaves two directories in
  // sorted order.
  std::string py = fakes::WriteFakePython(dir.path() + "/a/python", "[]",
                                          "Warning: deprecated\n[\"/p/site\", \"/p/site\", \"/p/plat \", \"rel\"]");
  // Here the extra text follows the JSON, and that makes the whole listing fail.
  std::string broken = fakes::WriteFakePython(dir.path() + "/c/python", "[]", "[\"/x\"]\ntrailing noise");
  auto ri = Interp("r", r);
  // Five entries out of order give three records: the unknown type and the null are left out, and
  // the rest come back as a/python, b/R, c/python.
  std::vector<models::InterpreterRef> given = {ri, Interp("julia", "/bin/false"), nullptr, Interp("python", broken),
                                               Interp("python", py)};
  auto recs = DiscoverLocations(fakes::WithCfg(config::Default()), given);
  EXPECT_THAT(Summary(recs), ElementsAre(py + ":/p/plat,/p/site,", r + ":/r/lib,/r/site,", broken + ":absent"));
  EXPECT_EQ(recs[1].interpreter, ri);  // the caller's own object
  EXPECT_THAT(DiscoverLocations(fakes::WithCfg(config::Default()), {}), IsEmpty());
}

TEST(DiscoverLocationsTest, EndedContextKeepsWhatItHas) {
  std::vector<models::InterpreterRef> five;
  for (int i = 0; i < 5; ++i) five.push_back(Interp("python", "/p" + std::to_string(i)));
  base::CancelContext cancel = base::WithCancel(base::Context());
  auto canceler = cancel.Canceler();
  fakes::ScriptedRunner runner(std::vector<pkgaudit::CommandOutput>(5, {"[\"/site\"]", base::Error()}),
                               [canceler](size_t call, const base::Context&) {
                                 // Calls count from 0, so this ends the context during the listing
                                 // of /p1. That listing still answers, and the check before /p2
                                 // stops the loop with two records of five.
                                 if (call == 1) canceler();  // the second answers, then the context has ended
                               });
  auto recs = internal::DiscoverLocationsWith(runner.enumerator(), cancel.ctx(), five);
  EXPECT_THAT(Summary(recs), ElementsAre("/p0:/site,", "/p1:/site,"));
}

// The real R and Python, run by root as the session user (nobody) whose
// home holds start-up files: both see the user's own libraries, as the
// session does, and whatever the start-up files run, runs as that user.
TEST(DiscoverLocationsTest, TheUsersStartupFilesRunAsTheUser) {
  ASSERT_EQ(::geteuid(), 0u) << "needs root to hand files to another user";
  const std::string r = "/usr/bin/R", python = "/usr/bin/python3";
  if (::access(r.c_str(), X_OK) != 0 || ::access(python.c_str(), X_OK) != 0) GTEST_SKIP() << "needs R and python3";
  testutil::TempDir dir;
  // The other user must be able to pass through this directory to reach its home.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string home = dir.path() + "/home", mark = home + "/ran-as";
  // R: a user library through .Renviron. Python: a .pth line in the user
  // site directory, which Python runs while it starts.
  fakes::WriteFile(home + "/.Renviron", "R_LIBS=" + home + "/rlib\n");
  std::filesystem::create_directories(home + "/rlib");
  std::string version;
  {
    // The user site directory has the major and minor version in its path, so the interpreter
    // itself is asked for them.
    FILE* f = ::popen("/usr/bin/python3 -c 'import sys; print(\"%d.%d\" % sys.version_info[:2])'", "r");
    ASSERT_NE(f, nullptr);
    char buf[32] = {};
    if (::fgets(buf, sizeof buf, f) != nullptr) version = base::TrimSpace(buf);
    ::pclose(f);
  }
  // Python executes a .pth line that starts with "import". The file is opened for appending, so
  // each start of Python adds one line with its user id.
  fakes::WriteFile(home + "/.local/lib/python" + version + "/site-packages/user.pth",
                   "import os; open('" + mark + "', 'a').write('%d\\n' % os.getuid())\n");
  for (const auto& e : std::filesystem::recursive_directory_iterator(home)) {
    ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
  }
  // The iterator above visits only what lies inside home. Without this call the user could not
  // create the ran-as file in it.
  ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);

  config::Config cfg = config::Default();
  // WithCfg fills in an identity only when none is set, so this one stays in force although the
  // test runs as root.
  cfg.run_as = pkgaudit::RunAs{65534, 65534, {}, home, "nobody"};
  auto recs = DiscoverLocations(fakes::WithCfg(cfg), {Interp("r", r), Interp("python", python)});
  ASSERT_EQ(recs.size(), 2u);
  std::map<std::string, std::vector<std::string>> got;
  // A failed listing becomes an empty list here, so it shows up as a failed expectation below.
  for (const auto& rec : recs) got[rec.interpreter->type] = rec.locations.value_or(std::vector<std::string>{});
  EXPECT_THAT(got["r"], testing::Contains(home + "/rlib"));
  EXPECT_THAT(got["r"], testing::Contains(testing::EndsWith("/library")));
  // Matches both site-packages and dist-packages, since the name depends on how Python was
  // installed.
  EXPECT_THAT(got["python"], testing::Contains(testing::HasSubstr("-packages")));
  base::Result<std::string> ran = base::ReadFile(mark);
  // Proves that the start-up line ran at all; without the file, the check of the user ids would
  // have nothing to look at.
  ASSERT_TRUE(ran.ok()) << ran.error().message();
  for (const std::string& uid : base::Split(base::TrimSpace(*ran), "\n")) EXPECT_EQ(uid, "65534") << *ran;
}

}  // namespace
}  // namespace inspector::discovery
