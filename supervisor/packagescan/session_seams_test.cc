#include "supervisor/packagescan/session_seams.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/strings.h"
#include "supervisor/build_settings.h"
#include "supervisor/packagescan/fake_scan_seams_test_util.h"
#include "tests/log_recorder.h"
#include "tests/matchers.h"
#include "tests/test_util.h"

namespace supervisor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using fakes::Interp;
using testutil::HasMessage;
using testutil::IsOk;

TEST(DiscoverySessionInterpretersTest, PassesInOrderFirstReportWins) {
  SessionScanRoots roots;
  roots.RPaths = {"/opt/r"};
  roots.PythonPaths = {"/home/u", "/home/u/proj"};
  std::vector<std::string> seen;
  auto r_sys = Interp("r", "/usr/bin/R");
  auto r_again = Interp("r", "/usr/bin/R");  // a second report of one executable
  auto r_opt = Interp("r", "/opt/r/bin/R");
  auto py = Interp("python", "/usr/bin/python3");
  int call = 0;
  bool fail_r_session = false;
  auto discover = [&](const base::Context& ctx) -> base::Result<inspector::models::Environments> {
    auto cfg = inspector::config::FromContext(ctx);
    seen.push_back(base::Join(cfg->languages, "+") + " r=" + base::Join(cfg->r_paths, ",") +
                   " py=" + base::Join(cfg->python_paths, ",") + (cfg->enumerate_packages ? " enum" : ""));
    switch (call++) {
      case 0:
        return inspector::models::NewEnvironments({r_sys});
      case 1:
        if (fail_r_session) return base::Error::New("R exploded");
        return inspector::models::NewEnvironments({r_again, nullptr, r_opt});
      default:
        return inspector::models::NewEnvironments({py});
    }
  };
  testutil::RecordingLogger log;
  auto found = discoverSessionInterpreters({}, log.logger, std::nullopt, roots, discover);
  ASSERT_THAT(found.error(), IsOk());
  EXPECT_THAT(seen, ElementsAre("r r= py=", "r r=/opt/r py=", "python r= py=/home/u,/home/u/proj"));
  ASSERT_EQ(found->size(), 3u);
  EXPECT_EQ((*found)[0], r_sys);  // the first pass's record, not the second's
  EXPECT_EQ((*found)[1], r_opt);
  EXPECT_EQ((*found)[2], py);

  call = 0;
  fail_r_session = true;
  found = discoverSessionInterpreters({}, log.logger, std::nullopt, roots, discover);
  ASSERT_THAT(found.error(), IsOk());
  EXPECT_EQ(found->size(), 2u);
  EXPECT_EQ(log.recorder->Attr("Package audit discovery pass failed", "pass"), "r-session");
  EXPECT_EQ(log.recorder->Attr("Package audit discovery pass failed", "error"), "R exploded");

  auto all_fail = [](const base::Context&) -> base::Result<inspector::models::Environments> {
    return base::Error::New("no");
  };
  EXPECT_THAT(discoverSessionInterpreters({}, log.logger, std::nullopt, roots, all_fail).error(),
              HasMessage("every package audit discovery pass failed"));
}

TEST(InspectorConfigTest, Builders) {
  inspector::pkgaudit::RunAs who{1000, 1000, {27}};
  inspector::config::Config d = discoveryConfig(who, {"r"}, {"/a"}, {"/b"});
  EXPECT_THAT(d.languages, ElementsAre("r"));
  EXPECT_THAT(d.r_paths, ElementsAre("/a"));
  EXPECT_THAT(d.python_paths, ElementsAre("/b"));
  EXPECT_FALSE(d.enumerate_packages);
  for (const inspector::config::Config& c : {d, probeConfig(who), enumerateConfig(who)}) {
    ASSERT_TRUE(c.run_as);
    EXPECT_EQ(c.run_as->uid, 1000u);
    EXPECT_EQ(c.max_symlink_depth, 20);
    EXPECT_EQ(c.command_timeout, 10);
    EXPECT_EQ(c.package_command_timeout, 120);
    EXPECT_EQ(c.pet_executable_path, build::PetExecutablePath());
  }
  EXPECT_THAT(probeConfig(who).languages, ElementsAre("python", "r"));
  EXPECT_FALSE(probeConfig(who).enumerate_packages);
  EXPECT_TRUE(enumerateConfig(who).enumerate_packages);
}

// ---- The session user's files, read as root with the user's rights.

constexpr uint32_t kNobody = 65534;

// Changes the owner of `path` and everything below it, links themselves.
void ChownTree(const std::string& path, uint32_t uid) {
  ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0) << path;
  if (!fs::is_directory(fs::symlink_status(path))) return;
  for (const auto& e : fs::recursive_directory_iterator(path)) {
    ASSERT_EQ(::lchown(e.path().c_str(), uid, uid), 0) << e.path();
  }
}

// A home of user 65534 beside files and directories only root may read. The
// session is s1 of project 1234abcd; nothing asks the server.
class SessionUserRightsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    home_ = dir_.path() + "/home";
    scratch_ = home_ + "/.local/share/tolvane";
    secret_dir_ = dir_.path() + "/rootdir";
    fs::create_directories(secret_dir_ + "/lib");
    ASSERT_EQ(::chmod(secret_dir_.c_str(), 0700), 0);
    // Root-only files whose content names the root-only directory.
    secret_file_ = dir_.Write("root-only", secret_dir_ + "\n", 0600);
    secret_mappings_ = dir_.Write("root-only-mappings", "1234abcd=" + secret_dir_ + "\n", 0600);
    fs::create_directories(home_ + "/proj");
    fs::create_directories(scratch_ + "/sessions/active/session-s1/properites");
    fs::create_directories(scratch_ + "/projects_settings");
  }

  // The roots of one phase, as the start task resolves them.
  SessionScanRoots Roots(std::optional<inspector::pkgaudit::RunAs> run_as, const testutil::RecordingLogger& log) {
    LaunchProfile profile;
    profile.context = SessionContext{"s1", "nobody", "1234abcd", kNobody};
    profile.config.env = EnvMap{{"HOME", home_}, {"KTQ_PACKAGE_AUDIT_HOME_DEPTH", "2"}};
    profile.session_run_as = std::move(run_as);
    auto inputs = WithAuditIdentity(log.logger, std::make_shared<const PackageAuditInputs>(PackageAuditInputsOf(profile)),
                                    Sources());
    base::UserFiles files = SessionUserFiles(inputs->run_as);
    return PhaseScanRoots(base::Context(), log.logger, *inputs, files, nullptr, 1s, kPhaseSessionStart);
  }

  // An account database that knows no session user: the identity is
  // decided by the home.
  IdentitySources Sources() {
    IdentitySources s;
    s.passwd_path = dir_.Write("passwd", "root:x:0:0:root:/root:/bin/sh\n", 0644);
    s.group_path = dir_.Write("group", "root:x:0:\n", 0644);
    s.getent = [](const std::string&) -> base::Result<base::PasswdEntry> { return base::Error::New("no getent"); };
    s.effective_uid = [] { return ::geteuid(); };
    return s;
  }

  // Every text the log lines carry.
  static std::string LogText(const testutil::RecordingLogger& log) {
    std::string out;
    for (const auto& r : log.recorder->records()) {
      out += r.message + "\n";
      for (const auto& a : r.attrs) out += a.key + "=" + testutil::LogRecorder::AttrText(r, a.key) + "\n";
    }
    return out;
  }

  testutil::TempDir dir_;
  std::string home_, scratch_, secret_dir_, secret_file_, secret_mappings_;
};

// Who the session user is: the container user (the home may be root's), or
// without one the owner of the home directory.
struct Identity {
  const char* name;
  std::optional<inspector::pkgaudit::RunAs> run_as;
  uint32_t home_owner;
};
const std::vector<Identity> kIdentities = {
    {"container user", inspector::pkgaudit::RunAs{kNobody, kNobody, {}}, 0},
    {"home owner", std::nullopt, kNobody},
};

TEST_F(SessionUserRightsTest, LinksToRootOnlyFilesAreNotFollowed) {
  struct Case {
    const char* name;
    std::string link;    // placed by the user
    std::string target;  // only root may read it
  };
  const std::vector<Case> cases = {
      {"property file", scratch_ + "/sessions/active/session-s1/properites/project", secret_file_},
      {"mappings file", scratch_ + "/projects_settings/project-id-mappings", secret_mappings_},
  };
  // A directory of the home that only root may list: its subdirectories are
  // no roots of the user's.
  fs::create_directories(home_ + "/private/inner");
  for (const Identity& who : kIdentities) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(who.name) + ", " + c.name);
      fs::create_symlink(c.target, c.link);
      ChownTree(home_, who.home_owner);
      ASSERT_EQ(::lchown((home_ + "/private").c_str(), 0, 0), 0);
      ASSERT_EQ(::chmod((home_ + "/private").c_str(), 0700), 0);
      testutil::RecordingLogger log;
      SessionScanRoots roots = Roots(who.run_as, log);
      EXPECT_EQ(roots.ProjectDir, "");
      EXPECT_THAT(roots.RPaths, ElementsAre(home_));
      EXPECT_THAT(roots.PythonPaths, ElementsAre(home_, home_ + "/private", home_ + "/proj"));
      EXPECT_THAT(LogText(log), ::testing::Not(HasSubstr(secret_dir_)));
      // The refusal reads as an unreadable file.
      EXPECT_THAT(LogText(log), HasSubstr("permission denied"));
      fs::remove(c.link);
    }
  }
}

// A scratch directory that the user links to another volume of theirs, and
// the project directory named in its property file, keep working.
TEST_F(SessionUserRightsTest, LinksToTheUsersOwnDirectoriesWork) {
  const std::string volume = dir_.path() + "/volume";
  fs::create_directories(volume + "/tolvane/sessions/active/session-s1/properites");
  testutil::WriteFile(volume + "/tolvane/sessions/active/session-s1/properites/project", "~/proj/analysis.Rproj");
  testutil::WriteFile(home_ + "/proj/analysis.Rproj", "Version: 1.0\n");
  fs::remove_all(scratch_);
  fs::create_symlink(volume + "/tolvane", scratch_);
  for (const Identity& who : kIdentities) {
    SCOPED_TRACE(who.name);
    ChownTree(home_, who.home_owner);
    ChownTree(volume, kNobody);
    ASSERT_EQ(::chmod(volume.c_str(), 0700), 0);  // only the user (and root) may enter
    testutil::RecordingLogger log;
    SessionScanRoots roots = Roots(who.run_as, log);
    EXPECT_EQ(roots.ProjectDir, home_ + "/proj");
    EXPECT_THAT(roots.RPaths, ElementsAre(home_, home_ + "/proj"));
  }
}

// A home owned by root that others may write: its owner is not taken as
// the session user, so what another user planted in it is read with no
// one's rights and a root-only file's content never becomes a root.
TEST_F(SessionUserRightsTest, ASharedRootHomeGivesNoOnesRights) {
  fs::create_symlink(secret_file_, scratch_ + "/sessions/active/session-s1/properites/project");
  ChownTree(home_, 0);
  ASSERT_EQ(::chmod(home_.c_str(), 0777), 0);
  testutil::RecordingLogger log;
  SessionScanRoots roots = Roots(std::nullopt, log);
  EXPECT_EQ(roots.ProjectDir, "");
  EXPECT_THAT(roots.RPaths, ElementsAre(home_));
  EXPECT_THAT(LogText(log), ::testing::Not(HasSubstr(secret_dir_)));
  EXPECT_THAT(LogText(log), HasSubstr("chosenBy=nobody"));
}

// The identity's rights, exactly; without one, none (as root nothing is
// read).
TEST_F(SessionUserRightsTest, FilesWithTheIdentitysRights) {
  EXPECT_FALSE(SessionUserFiles(std::nullopt).user());
  auto container = SessionUserFiles(inspector::pkgaudit::RunAs{7, 8, {9, 10}}).user();
  ASSERT_TRUE(container);
  EXPECT_EQ(container->uid, 7u);
  EXPECT_EQ(container->gid, 8u);
  EXPECT_THAT(container->groups, ElementsAre(9u, 10u));
}

}  // namespace
}  // namespace supervisor
