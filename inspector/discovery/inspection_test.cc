/*
 * Drives environment discovery first against scripted interpreters and then against real ones. The
 * fixture lays out a fake PET, one Python and one R in a temporary directory, and Cfg points a
 * configuration at them. Tests then vary the languages, break PET or set an identity, and compare
 * the interpreters, locations and errors that come back. The last test uses installed interpreters
 * and is skipped where they are not available.
 */
#include "inspector/discovery/inspection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "inspector/discovery/fake_interpreters_test_util.h"
#include "inspector/discovery/locations.h"
#include "inspector/discovery/packages.h"
#include "inspector/pkgaudit/fake_runner_test_util.h"
#include "tests/matchers.h"
#include "tests/test_util.h"

namespace inspector::discovery {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testutil::HasMessage;
using testutil::IsOk;

class DiscoverEnvironmentTest : public testing::Test {
 protected:
  void SetUp() override {
    // Opens the directory to other users, since one test runs the scripts in it as uid 65534.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    py_ = P("v/python");
    testutil::WriteFile(py_, "", 0755);
    // The "find" answer names only the kind and the executable; the name and version come from the
    // "resolve" report written next, which is looked up by the basename "python".
    pet_ = fakes::WriteFakePet(P("pet"), "Environment (Venv)\nExecutable: " + py_ + "\n");
    fakes::WriteFakePetResolve(pet_, "python", "Environment (Venv)\nName: v\nExecutable: " + py_ + "\nVersion: 3.12\n");
    site_ = P("site");
    std::filesystem::create_directories(site_);
    // The listing has a library section and a package section, whose record is library, name and
    // version separated by the byte 0x1f. The literal is split before "1.0" because a hex escape
    // takes every hex digit that follows, so "\x1f1" would be read as one escape.
    fakes::WriteFakeR(P("r/R"), "R version 4.3.1 (x)",
                      "__KTQ_LIBPATHS__\n" + site_ + "\n__KTQ_PKGS__\n" + site_ +
                          "\x1fpkg\x1f"
                          "1.0");
  }
  std::string P(const std::string& rel) const { return dir_.path() + "/" + rel; }
  config::Config Cfg(std::vector<std::string> languages) const {
    config::Config cfg = config::Default();
    cfg.languages = std::move(languages);
    cfg.pet_executable_path = pet_;
    // Naming the fake's directory keeps the search away from the standard places, where an
    // installed R could turn up.
    cfg.r_paths = {P("r")};
    return cfg;
  }
  // Flattens each interpreter to "type:executable", so that one comparison checks kind, path and
  // order.
  std::vector<std::string> Types(const models::Environments& env) const {
    std::vector<std::string> out;
    for (const auto& i : env.interpreters) out.push_back(i->type + ":" + i->executable);
    return out;
  }
  // The fake PET appends every call to this file, so it exists once PET has run at all.
  bool PetRan() const { return std::filesystem::exists(pet_ + ".calls"); }

  testutil::TempDir dir_;
  std::string py_, pet_, site_;
};

TEST_F(DiscoverEnvironmentTest, LanguagesDecideWhatRuns) {
  struct Case {
    std::vector<std::string> languages;
    std::vector<std::string> want;
    bool pet_runs;
  } cases[] = {
      {{}, {"python:" + py_, "r:" + P("r/R")}, true},
      {{"r", "python"}, {"python:" + py_, "r:" + P("r/R")}, true},  // Python first whatever the order
      {{"r"}, {"r:" + P("r/R")}, false},
      {{"python"}, {"python:" + py_}, true},
      {{"R", "Python"}, {}, false},
      {{"ruby"}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.languages));
    // The log of an earlier row would otherwise make PetRan() true for a row such as {"r"}, where
    // PET must stay idle.
    std::filesystem::remove(pet_ + ".calls");
    auto env = DiscoverEnvironment(fakes::WithCfg(Cfg(c.languages)));
    ASSERT_THAT(env, IsOk());
    EXPECT_EQ(Types(*env), c.want);
    EXPECT_THAT(env->locations, IsEmpty());  // enumeration not asked for
    EXPECT_EQ(PetRan(), c.pet_runs);
  }
}

// The version is the number taken from the line "R version 4.3.1 (x)", while the location and
// package name come from the fake's listing.
TEST_F(DiscoverEnvironmentTest, EnumeratesWhenAsked) {
  config::Config cfg = Cfg({"r"});
  cfg.enumerate_packages = true;
  auto env = DiscoverEnvironment(fakes::WithCfg(cfg));
  ASSERT_THAT(env, IsOk());
  ASSERT_EQ(env->locations.size(), 1u);
  EXPECT_EQ(env->locations[0].location, site_);
  EXPECT_EQ(env->locations[0].language_version, "4.3.1");
  ASSERT_EQ(env->locations[0].packages.size(), 1u);
  EXPECT_EQ(env->locations[0].packages[0].name, "pkg");
}

TEST_F(DiscoverEnvironmentTest, PythonFailureFailsEverything) {
  // Replaces the working PET with one that fails on every command. The empty language list asks
  // for R as well, and the fake R still works, yet the result is an error.
  testutil::WriteFile(pet_, "#!/bin/sh\nexit 1\n", 0755);
  auto env = DiscoverEnvironment(fakes::WithCfg(Cfg({})));
  EXPECT_THAT(env, HasMessage("failed to execute PET find command: exit status 1"));
}

TEST_F(DiscoverEnvironmentTest, MissingConfigurationIsAProgrammingError) {
  base::Context bare;
  // The interpreter lists below are empty, so the exceptions also show that the configuration is
  // required even when there is nothing to query.
  EXPECT_THROW((void)DiscoverEnvironment(bare), config::MissingConfigError);
  EXPECT_THROW((void)DiscoverLocations(bare, {}), config::MissingConfigError);
  EXPECT_THROW((void)EnumeratePackages(bare, {}), config::MissingConfigError);
  try {
    (void)EnumeratePackages(bare, {});
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "context does not contain configuration");
  }
}

// Listing commands run under the session user's identity when the
// supervisor is root.
TEST_F(DiscoverEnvironmentTest, ListingCommandsRunAsTheSessionUser) {
  ASSERT_EQ(::geteuid(), 0u) << "needs root to switch identity";
  // The shell expands $(id -u) when the script runs, which turns the uid of the listing process
  // into a library path: uid 65534 reports "/uid-65534".
  fakes::WriteFakeR(P("r/R"), "R version 4.3.1 (x)", "__KTQ_LIBPATHS__\n/uid-$(id -u)\n__KTQ_PKGS__");
  config::Config cfg = Cfg({"r"});
  cfg.run_as = pkgaudit::RunAs{65534, 65534, {}};
  base::Context ctx = fakes::WithCfg(cfg);
  auto env = DiscoverEnvironment(ctx);
  ASSERT_THAT(env, IsOk());
  auto recs = DiscoverLocations(ctx, env->interpreters);
  ASSERT_EQ(recs.size(), 1u);
  // An absent value would mean that the listing failed, so this must hold before the dereference
  // below.
  ASSERT_TRUE(recs[0].locations.has_value());
  EXPECT_THAT(*recs[0].locations, ElementsAre("/uid-65534"));
}

// Everything real: the stand-in PET over real Pythons, the system R, pip and
// R's own listings.
TEST(RealEnvironmentTest, EndToEnd) {
  const std::string& venv = fakes::RealVenv();
  if (venv.empty() || ::access("/usr/bin/R", X_OK) != 0) GTEST_SKIP() << "needs R and a virtual environment";
  testutil::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  std::string pet = fakes::InstallStandInPet(dir.path());
  // Limits PATH to the system directories, because the exact list expected below leaves no room
  // for interpreters found elsewhere.
  fakes::ScopedEnv path("PATH", "/usr/bin:/bin");

  config::Config cfg = config::Default();
  cfg.pet_executable_path = pet;
  // Hands over the directory that contains the virtual environment, not the environment itself.
  cfg.python_paths = {std::filesystem::path(venv).parent_path().string()};
  cfg.enumerate_packages = true;
  base::Context ctx = fakes::WithCfg(cfg);
  auto env = DiscoverEnvironment(ctx);
  ASSERT_THAT(env, IsOk());
  std::vector<std::string> exes;
  for (const auto& i : env->interpreters) exes.push_back(i->type + ":" + i->executable);
  EXPECT_THAT(exes, ElementsAre("python:/usr/bin/python3", "python:" + venv + "/bin/python", "r:/usr/bin/R"));

  // Keyed by directory and language together, so the same directory listed for two languages would
  // keep both entries.
  std::map<std::pair<std::string, std::string>, const pkgaudit::Location*> locs;
  for (const auto& l : env->locations) locs[{l.location, l.language}] = &l;
  EXPECT_TRUE(locs.count({"/usr/lib/R/library", "r"}));
  EXPECT_TRUE(locs.count({"/usr/lib/python3/dist-packages", "python"}));
  bool venv_site = false;
  // The directory under lib/ is not spelled out, so the path is matched by prefix: rfind with
  // position 0 returns 0 only when the string starts with it.
  for (const auto& [key, l] : locs) venv_site |= key.first.rfind(venv + "/lib/", 0) == 0 && key.second == "python";
  EXPECT_TRUE(venv_site);
  // Locations must come out ordered by path and then by language, the same pair that keys the map
  // above.
  EXPECT_TRUE(std::is_sorted(env->locations.begin(), env->locations.end(), [](const auto& a, const auto& b) {
    return std::tie(a.location, a.language) < std::tie(b.location, b.language);
  }));

  auto recs = DiscoverLocations(ctx, env->interpreters);
  // All three interpreters are of a known type and the context is still live, so each must get a
  // record.
  ASSERT_EQ(recs.size(), 3u);
  for (const auto& r : recs) EXPECT_TRUE(r.locations.has_value()) << r.interpreter->executable;
}

}  // namespace
}  // namespace inspector::discovery
