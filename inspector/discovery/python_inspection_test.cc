#include "inspector/discovery/python_inspection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/file.h"
#include "base/strings.h"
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

// The report lists four environments and two survive. "one" and "three" have a prepared resolve
// answer, while "two" and the entry without an Executable line have none and are dropped without
// failing the run. The survivors keep the order of the report.
TEST(PythonInspectorTest, ResolvedRecordsInReportOrder) {
  testutil::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  std::string pet = fakes::WriteFakePet(dir.path() + "/pet",
                                        "Environment (Conda)\nExecutable: /c/one\n\n"
                                        "Environment (Venv)\nExecutable: /v/two\n\n"
                                        "Environment (Unknown)\nExecutable: /u/three\n\n"
                                        "Environment (NoExe)\nName: x\n");
  // "resolve" gives the details that count; "two" resolves to nothing.
  testutil::WriteFile(dir.path() + "/real-python", "", 0755);
  // One link from link-python to real-python gives the record a root executable that differs from
  // its executable, and a chain of two paths.
  ASSERT_EQ(::symlink((dir.path() + "/real-python").c_str(), (dir.path() + "/link-python").c_str()), 0);
  fakes::WriteFakePetResolve(
      pet, "one", "Environment (Conda)\nName: base\nExecutable: " + dir.path() + "/link-python\nVersion: 3.11.4\n");
  fakes::WriteFakePetResolve(pet, "three", "Environment (Unknown)\nExecutable: " + dir.path() + "/real-python\n");
  config::Config cfg = config::Default();
  cfg.pet_executable_path = pet;
  // One absolute and one relative path: the call log below shows that "rel" reaches PET joined to
  // the current directory.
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
  // The kind "Unknown" in the resolved record becomes the source "global". Its executable is no
  // link, so the chain holds that one path.
  EXPECT_EQ((*got)[1]->source, "global");
  EXPECT_THAT((*got)[1]->resolution_chain, ElementsAre(dir.path() + "/real-python"));

  std::string cwd = std::filesystem::current_path().string();
  // The log pins the order of the calls: one find, then one resolve for each reported environment.
  // The last resolve has an empty argument because the "NoExe" entry is still asked about, with no
  // path to give.
  EXPECT_EQ(testutil::ReadFile(pet + ".calls"),
            "find --list /w1 " + cwd + "/rel\nresolve /c/one\nresolve /v/two\nresolve /u/three\nresolve \n");
}

// An error in the find step must reach the caller, unlike a failed resolve. The cases cover a run
// that exits with an error, a report that cannot be scanned and an executable that cannot be
// started.
TEST(PythonInspectorTest, FindFailuresFailDiscovery) {
  testutil::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  // In the "long line" case the script succeeds but prints 70000 characters without a newline,
  // more than the scanner takes as one line, so the error comes from parsing and not from running.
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
    // An empty script means that no file is written, which makes the "missing" case name an
    // executable that does not exist.
    if (!c.script.empty()) testutil::WriteFile(cfg.pet_executable_path, c.script, 0755);
    auto got = NewPythonInspector(fakes::WithCfg(cfg))->Inspect();
    // Only the start is compared, since the text after the prefix in the "missing" case comes from
    // the system.
    EXPECT_THAT(got, HasMessage(testing::StartsWith(c.want)));
  }
}

TEST(PythonInspectorTest, FindKilledAtItsTimeLimit) {
  testutil::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  config::Config cfg = config::Default();
  cfg.pet_executable_path = dir.path() + "/slow";
  // With exec the sleep replaces the shell, so the process that gets killed is the sleep itself
  // and no child stays behind holding the output open.
  testutil::WriteFile(cfg.pet_executable_path, "#!/bin/sh\nexec sleep 30\n", 0755);
  // Far shorter than the sleep, so the run can only end by the limit.
  cfg.command_timeout = 1;
  auto got = NewPythonInspector(fakes::WithCfg(cfg))->Inspect();
  EXPECT_THAT(got, HasMessage("failed to execute PET find command: stopped: context deadline exceeded"));
}

// The stand-in PET describes the machine's real interpreters: python3 on
// PATH and a virtual environment under a workspace path.
TEST(PythonInspectorTest, StandInPetFindsRealInterpreters) {
  // An empty path means that the virtual environment could not be made, and the test is then
  // skipped instead of failing.
  const std::string& venv = fakes::RealVenv();
  if (venv.empty()) GTEST_SKIP() << "cannot make a virtual environment";
  testutil::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  std::string pet = fakes::InstallStandInPet(dir.path());
  // Narrows the search to the system directories, so that a python3 installed elsewhere on the
  // machine cannot change the expected path or count.
  fakes::ScopedEnv path("PATH", "/usr/bin:/bin");

  config::Config cfg = config::Default();
  cfg.pet_executable_path = pet;
  // The workspace path is the parent of the virtual environment, so the finder has to discover it
  // one level down.
  cfg.python_paths = {std::filesystem::path(venv).parent_path().string()};
  auto got = NewPythonInspector(fakes::WithCfg(cfg))->Inspect();
  ASSERT_THAT(got, IsOk());
  ASSERT_EQ(got->size(), 2u);
  const models::Interpreter& sys = *(*got)[0];
  EXPECT_EQ(sys.executable, "/usr/bin/python3");
  EXPECT_EQ(sys.source, "linuxglobal");
  EXPECT_THAT(sys.version, testing::StartsWith("3."));
  // The system python3 is often a link to a versioned name, so the expected root is worked out on
  // the machine and not written down.
  EXPECT_EQ(sys.root_executable, std::filesystem::canonical("/usr/bin/python3").string());
  const models::Interpreter& v = *(*got)[1];
  EXPECT_EQ(v.executable, venv + "/bin/python");
  EXPECT_EQ(v.source, "venv");
  EXPECT_EQ(v.name, "venv");
  // A virtual environment runs the interpreter it was made from, so its version and its root
  // executable must equal those of the system record.
  EXPECT_EQ(v.version, sys.version);
  EXPECT_EQ(v.root_executable, sys.root_executable);
  // Only a lower bound, because the number of links between bin/python and the real file depends
  // on how the environment was made.
  EXPECT_GE(v.resolution_chain.size(), 2u);
}

// A root supervisor acting as a session user (1000) while another user
// (nobody) has planted interpreters: a virtual environment in a directory
// anyone may write, below a root-owned workspace path, and a python3 early on
// PATH. The finder runs what it finds, and it runs it as the session user,
// never as root.
class RootFinderTest : public testing::Test {
 protected:
  static constexpr uint32_t kSessionUser = 1000;

  // Builds the planted files as root and then gives them away. The temporary directory is opened
  // to 0755 because the session user must pass through it to reach PET, the workspace and the mark
  // file.
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "needs root to hand files to another user";
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    shared_ = dir_.path() + "/shared";
    // Anyone may append who ran a planted interpreter.
    mark_ = dir_.path() + "/ran-as";
    fakes::WriteFile(mark_, "", 0666);
    // The umask can take write bits away when a file is created, so the mode is set again. Without
    // write access for others, the session user's runs would leave no mark.
    ASSERT_EQ(::chmod(mark_.c_str(), 0666), 0);
    // Records who ran it, then answers as a Python would.
    std::string planted = "#!/bin/sh\nid -u >> '" + mark_ + "'\necho 3.11.4\n";
    fakes::WriteFile(shared_ + "/drop/pyvenv.cfg", "home = /usr/bin\n");
    fakes::WriteFile(shared_ + "/drop/bin/python", planted, 0755);
    fakes::WriteFile(dir_.path() + "/userbin/python3", planted, 0755);
    // The drop directory itself stays owned by root but is writable by anyone. The entries inside
    // it are handed to uid 65534 next.
    ASSERT_EQ(::chmod((shared_ + "/drop").c_str(), 0777), 0);
    for (const char* p : {"/drop/pyvenv.cfg", "/drop/bin", "/drop/bin/python"}) {
      ASSERT_EQ(::chown((shared_ + p).c_str(), 65534, 65534), 0) << p;
    }
    ASSERT_EQ(::chown((dir_.path() + "/userbin").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown((dir_.path() + "/userbin/python3").c_str(), 65534, 65534), 0);
  }

  config::Config Cfg(const std::string& pet) {
    config::Config cfg = config::Default();
    cfg.pet_executable_path = pet;
    cfg.python_paths = {shared_};
    cfg.run_as = pkgaudit::RunAs{kSessionUser, kSessionUser, {}, dir_.path(), "someone"};
    return cfg;
  }

  // The uids that ran a planted interpreter, one a line.
  std::string RanAs() { return *base::ReadFile(mark_); }

  testutil::TempDir dir_;
  std::string shared_;
  std::string mark_;
};

TEST_F(RootFinderTest, RunsWhatItFindsAsTheSessionUser) {
  std::string pet = fakes::InstallStandInPet(dir_.path());
  // The planted python3 comes first on PATH and so hides the system's one.
  fakes::ScopedEnv path("PATH", dir_.path() + "/userbin:/usr/bin:/bin");
  auto got = NewPythonInspector(fakes::WithCfg(Cfg(pet)))->Inspect();
  ASSERT_THAT(got, IsOk());
  std::vector<std::string> found;
  for (const auto& i : *got) found.push_back(i->executable);
  // Checks for membership only, as the list may also hold interpreters found through PATH.
  EXPECT_THAT(found, testing::Contains(shared_ + "/drop/bin/python"));
  // Both planted interpreters ran, each only as the session user.
  std::string ran = RanAs();
  // An empty mark file would mean that no planted interpreter ran, and the loop below would then
  // say nothing about identity.
  EXPECT_FALSE(ran.empty());
  // Trimming removes the newline after the last uid, which would otherwise split off an empty
  // entry that is not "1000".
  for (const std::string& uid : base::Split(base::TrimSpace(ran), "\n")) EXPECT_EQ(uid, "1000") << ran;
}

}  // namespace
}  // namespace inspector::discovery
