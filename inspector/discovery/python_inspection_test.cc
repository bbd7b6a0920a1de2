#include "inspector/discovery/python_inspection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/file.h"
#include "inspector/discovery/fake_interpreters_test_util.h"
#include "inspector/pkgaudit/fake_runner_test_util.h"
#include "tests/matchers.h"
#include "tests/test_util.h"

namespace inspector::discovery {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testutil::HasMessage;
using testutil::IsOk;

TEST(PythonInspectorTest, ResolvedRecordsInReportOrder) {
  testutil::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  // Four environments are listed, but only "one" and "three" get a resolve answer below, so two
  // records are expected.
  std::string pet = fakes::WriteFakePet(dir.path() + "/pet",
                                        "Environment (Conda)\nExecutable: /c/one\n\n"
                                        "Environment (Venv)\nExecutable: /v/two\n\n"
                                        "Environment (Unknown)\nExecutable: /u/three\n\n"
                                        "Environment (NoExe)\nName: x\n");
  // "resolve" gives the details that count; "two" resolves to nothing.
  testutil::WriteFile(dir.path() + "/real-python", "", 0755);
  // A link and its target, so that the executable and the root executable of the first record
  // differ.
  ASSERT_EQ(::symlink((dir.path() + "/real-python").c_str(), (dir.path() + "/link-python").c_str()), 0);
  // The answer names another executable than the listed /c/one and adds a name and version, which
  // shows that the result is built from the resolve report.
  fakes::WriteFakePetResolve(
      pet, "one", "Environment (Conda)\nName: base\nExecutable: " + dir.path() + "/link-python\nVersion: 3.11.4\n");
  fakes::WriteFakePetResolve(pet, "three", "Environment (Unknown)\nExecutable: " + dir.path() + "/real-python\n");
  config::Config cfg = config::Default();
  cfg.pet_executable_path = pet;
  // One absolute and one relative path; the call log below shows what the tool receives for each.
  cfg.python_paths = {"/w1", "rel"};
  // An explicit identity (root's own): the paths of the report are handed on
  // unchecked, as they are for any identity.
  cfg.run_as = pkgaudit::RunAs{0, 0, {}};
  auto got = NewPythonInspector(fakes::WithCfg(cfg))->Inspect();
  ASSERT_THAT(got, IsOk());
  ASSERT_EQ(got->size(), 2u);
  const models::Interpreter& one = *(*got)[0];
  EXPECT_EQ(one.type, "python");
  EXPECT_EQ(one.source, "conda");
  EXPECT_EQ(one.name, "base");
  EXPECT_EQ(one.version, "3.11.4");
  EXPECT_EQ(one.executable, dir.path() + "/link-python");
  EXPECT_EQ(one.root_executable, dir.path() + "/real-python");
  EXPECT_THAT(one.resolution_chain, ElementsAre(dir.path() + "/link-python", dir.path() + "/real-python"));
  // An environment of kind "Unknown" gets the source "global", and its executable is no link, so
  // its chain has a single element.
  EXPECT_EQ((*got)[1]->source, "global");
  EXPECT_THAT((*got)[1]->resolution_chain, ElementsAre(dir.path() + "/real-python"));

  // The relative path "rel" must reach the tool joined to the current directory.
  std::string cwd = std::filesystem::current_path().string();
  // One find comes first, then one resolve per listed environment in report order. The entry
  // without an executable is asked about too, with an empty argument.
  EXPECT_EQ(testutil::ReadFile(pet + ".calls"),
            "find --list /w1 " + cwd + "/rel\nresolve /c/one\nresolve /v/two\nresolve /u/three\nresolve \n");
}

TEST(PythonInspectorTest, FindFailuresFailDiscovery) {
  testutil::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  // The name serves as trace label and as the script's file name. The second script prints 70000
  // characters without a line break, which exceeds what the report scanner accepts as one line.
  struct Case {
    std::string name;
    std::string script;
    std::string want;
  } cases[] = {
      {"exits 1", "#!/bin/sh\necho broken\nexit 1\n", "failed to execute PET find command: exit status 1"},
      {"long line", "#!/bin/sh\nhead -c 70000 /dev/zero | tr '\\0' x\n",
       "failed to parse environments: error scanning output: token too long"},
      {"missing", "", "failed to execute PET find command: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg = config::Default();
    cfg.pet_executable_path = dir.path() + "/" + c.name;
    // An empty script means that no file is written, so the configured executable does not exist.
    if (!c.script.empty()) testutil::WriteFile(cfg.pet_executable_path, c.script, 0755);
    auto got = NewPythonInspector(fakes::WithCfg(cfg))->Inspect();
    // Compared as a prefix, since the "missing" case leaves the rest of the message open.
    EXPECT_THAT(got, HasMessage(testing::StartsWith(c.want)));
  }
}

TEST(PythonInspectorTest, FindKilledAtItsTimeLimit) {
  testutil::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  config::Config cfg = config::Default();
  cfg.pet_executable_path = dir.path() + "/slow";
  // With exec the shell turns into the sleep, so one process is there to be killed and no child is
  // left holding the output open.
  testutil::WriteFile(cfg.pet_executable_path, "#!/bin/sh\nexec sleep 30\n", 0755);
  // Far shorter than the sleep, so the find can end only by being stopped.
  cfg.command_timeout = 1;
  auto got = NewPythonInspector(fakes::WithCfg(cfg))->Inspect();
  EXPECT_THAT(got, HasMessage("failed to execute PET find command: stopped: context deadline exceeded"));
}

// The stand-in PET describes the machine's real interpreters: python3 on
// PATH and a virtual environment under a workspace path.
TEST(PythonInspectorTest, StandInPetFindsRealInterpreters) {
  const std::string& venv = fakes::RealVenv();
  if (venv.empty()) GTEST_SKIP() << "cannot make a virtual environment";
  testutil::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  std::string pet = fakes::InstallStandInPet(dir.path());
  // Fixes the search to the system directories, so that the first result does not depend on the
  // PATH of whoever runs the test.
  fakes::ScopedEnv path("PATH", "/usr/bin:/bin");

  config::Config cfg = config::Default();
  cfg.pet_executable_path = pet;
  // The configured path is the directory that holds the virtual environment, not the environment
  // itself.
  cfg.python_paths = {std::filesystem::path(venv).parent_path().string()};
  auto got = NewPythonInspector(fakes::WithCfg(cfg))->Inspect();
  ASSERT_THAT(got, IsOk());
  ASSERT_EQ(got->size(), 2u);
  const models::Interpreter& sys = *(*got)[0];
  EXPECT_EQ(sys.executable, "/usr/bin/python3");
  EXPECT_EQ(sys.source, "linuxglobal");
  EXPECT_THAT(sys.version, testing::StartsWith("3."));
  // canonical follows every link on the way, so the expected value fits whichever version the
  // system's python3 points to.
  EXPECT_EQ(sys.root_executable, std::filesystem::canonical("/usr/bin/python3").string());
  const models::Interpreter& v = *(*got)[1];
  EXPECT_EQ(v.executable, venv + "/bin/python");
  EXPECT_EQ(v.source, "venv");
  EXPECT_EQ(v.name, "venv");
  EXPECT_EQ(v.version, sys.version);
  // The environment's python must lead to the same file as the system's, while its own path stays
  // the executable.
  EXPECT_EQ(v.root_executable, sys.root_executable);
  // The environment's python and at least one link target; the exact number depends on how the
  // system links its Python.
  EXPECT_GE(v.resolution_chain.size(), 2u);
}

// A root supervisor without a run-as identity and a session user (nobody)
// whose home holds a virtual environment and a python3 early on PATH: the
// finder, which runs what it finds, is handed none of them, so nothing of the
// user's runs as root; every path left out gets the info line.
class RootFinderTest : public testing::Test {
 protected:
  // Builds the other user's home as root and then hands it over. The owner has to change for the
  // home itself, the empty entry in the list, and for everything below it, since the tests rest on
  // whose files these are.
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "needs root to hand files to another user";
    // Lets other users pass through the temporary directory, so that access does not fail for a
    // reason the tests are not about.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    home_ = dir_.path() + "/home";
    mark_ = dir_.path() + "/ran-as";
    // Records who ran it, then answers as a Python would.
    std::string user_python = "#!/bin/sh\nid -u >> '" + mark_ + "'\necho 3.11.4\n";
    // A pyvenv.cfg beside bin is what marks a directory as a virtual environment.
    fakes::WriteFile(home_ + "/venv/pyvenv.cfg", "home = /usr/bin\n");
    fakes::WriteFile(home_ + "/venv/bin/python", user_python, 0755);
    fakes::WriteFile(home_ + "/bin/python3", user_python, 0755);
    for (const char* p : {"", "/venv", "/venv/pyvenv.cfg", "/venv/bin", "/venv/bin/python", "/bin", "/bin/python3"}) {
      ASSERT_EQ(::chown((home_ + p).c_str(), 65534, 65534), 0) << p;
    }
  }

  // Leaves run_as alone and records the skipped paths. The callback holds this fixture's pointer,
  // so the config must not be used after the test ends.
  config::Config Cfg(const std::string& pet) {
    config::Config cfg = config::Default();
    cfg.pet_executable_path = pet;
    cfg.python_paths = {home_};
    cfg.info_log = [this](std::string_view message, const std::vector<pkgaudit::LogAttr>& attrs) {
      EXPECT_EQ(message, "Package audit skipped an executable that another user can change");
      for (const auto& a : attrs) {
        // Other attributes are ignored, and the paths stay in the order in which they were
        // reported.
        if (a.key == "path") skipped_.push_back(a.value);
      }
    };
    return cfg;
  }

  // The mark file is not created by SetUp; it appears once one of the planted scripts has run.
  bool UserCodeRan() { return base::ReadFile(mark_).ok(); }

  testutil::TempDir dir_;
  std::string home_;
  std::string mark_;
  std::vector<std::string> skipped_;
};

TEST_F(RootFinderTest, SearchesNeitherTheUsersHomeNorTheUsersPath) {
  std::string pet = fakes::InstallStandInPet(dir_.path());
  // The user's bin stands first, so a plain lookup of python3 would pick the planted script over
  // /usr/bin/python3.
  fakes::ScopedEnv path("PATH", home_ + "/bin:/usr/bin:/bin");
  auto got = NewPythonInspector(fakes::WithCfg(Cfg(pet)))->Inspect();
  ASSERT_THAT(got, IsOk());
  // The streamed part is evaluated only when the check fails, and then the file exists and shows
  // the user ids that ran the script.
  EXPECT_FALSE(UserCodeRan()) << *base::ReadFile(mark_);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0]->executable, "/usr/bin/python3");
  // An exact match: one entry for the configured path and none for the directory on PATH.
  EXPECT_THAT(skipped_, ElementsAre(home_));
}

TEST_F(RootFinderTest, ResolvesNoExecutableOfTheUsers) {
  // This fake reports the user's python whatever paths it is given, so leaving the home out of the
  // search is not enough and the resolve step has to refuse it.
  std::string pet = fakes::WriteFakePet(dir_.path() + "/pet",
                                        "Environment (Venv)\n   Executable: " + home_ + "/venv/bin/python\n\n");
  auto got = NewPythonInspector(fakes::WithCfg(Cfg(pet)))->Inspect();
  ASSERT_THAT(got, IsOk());
  EXPECT_THAT(*got, IsEmpty());
  // The find ran without any path, and no resolve was started for the reported executable.
  EXPECT_EQ(*base::ReadFile(pet + ".calls"), "find --list\n");
  // The configured path is dropped before the find, the executable after it, hence this order.
  EXPECT_THAT(skipped_, ElementsAre(home_, home_ + "/venv/bin/python"));
}

}  // namespace
}  // namespace inspector::discovery
