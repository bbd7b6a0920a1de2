/*
 * Exercises the pre-start checks against a machine faked under a temporary directory, and then the
 * line formatting and the profile reading on their own. The fixture points the check settings at
 * that directory and at a map that stands in for the environment. A test changes files, variables
 * or the profile and asks for one check's line by name, which runs the whole set of checks again
 * on the state as it is then. Steps within a test therefore build on each other, and their order
 * matters.
 */
#include "supervisor/check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "rpc/testing/test_server.h"
#include "supervisor/session/platform.h"
#include "tests/test_util.h"

namespace supervisor {
namespace {

using ::testing::HasSubstr;
using testutil::TempDir;

// A machine laid out under a temporary directory: the launcher root, the
// installation tree, both volumes and the NSS directory, with an os-release
// of a known platform.
class CheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the os-release file is created here; the other paths name things that do not exist yet,
    // so a test starts from a machine with nothing installed. Version 22.04 is what makes the
    // Launcher test expect the platform jammy.
    dir_.Write("etc/os-release", "ID=ubuntu\nVERSION_ID=\"22.04\"\n");
    settings_.system.os_release = dir_.File("etc/os-release");
    settings_.system.etc_dir = dir_.File("etc");
    settings_.launcher_bin_dir = dir_.File("install/bin");
    settings_.install_dir = dir_.File("install");
    settings_.components_dir = dir_.File("volumes/components");
    settings_.payload_dir = dir_.File("volumes/payload");
    settings_.nss_dir = dir_.File("install/nss");
    settings_.pet_path = dir_.File("pet");
    // Reads the map at each call, so a test may replace it after SetUp. An unset name gives an
    // empty string, the same as a variable set to nothing.
    settings_.lookup = [this](const std::string& name) {
      auto it = env_.find(name);
      return it == env_.end() ? std::string() : it->second;
    };
    // Much shorter than the default of 5 seconds, so a check that waits to its bound does not slow
    // the tests down; PackageAudit also measures against it.
    settings_.bound = std::chrono::milliseconds(500);
  }

  // The line of check `name`; fails the test when there is not exactly one.
  CheckLine Line(const std::string& name, const std::vector<std::string>& args = {}) {
    std::vector<CheckLine> lines = RunChecks(args, settings_);
    std::vector<CheckLine> found;
    for (const CheckLine& l : lines) {
      if (l.check == name) found.push_back(l);
    }
    EXPECT_EQ(found.size(), 1u) << name;
    // A failed EXPECT does not leave the function, so an absent check needs a placeholder instead
    // of an element of an empty vector. With duplicates the first is returned, and the test has
    // already failed.
    return found.empty() ? CheckLine{CheckResult::kFail, name, "missing", "missing"} : found[0];
  }

  TempDir dir_;
  CheckSettings settings_;
  std::map<std::string, std::string> env_;
};

TEST_F(CheckTest, Launcher) {
  CheckLine missing = Line("launcher");
  EXPECT_EQ(missing.result, CheckResult::kFail);
  EXPECT_THAT(missing.detail, HasSubstr("platform jammy"));
  EXPECT_THAT(missing.detail, HasSubstr(dir_.File("install/bin/jammy/vexhost-launcher")));
  EXPECT_THAT(missing.action, HasSubstr("install the session launcher built for jammy"));

  // The file exists but has no execute bit, which must be reported differently from a missing
  // launcher.
  dir_.Write("install/bin/jammy/vexhost-launcher", "#!/bin/sh\n", 0644);
  CheckLine not_executable = Line("launcher");
  EXPECT_EQ(not_executable.result, CheckResult::kFail);
  EXPECT_THAT(not_executable.detail, HasSubstr("is not executable"));

  dir_.Write("install/bin/jammy/vexhost-launcher", "#!/bin/sh\n", 0755);
  CheckLine found = Line("launcher");
  EXPECT_EQ(found.result, CheckResult::kOk) << found.detail;
  EXPECT_THAT(found.detail, HasSubstr(dir_.File("install/bin/jammy/vexhost-launcher")));
}

TEST_F(CheckTest, Volumes) {
  // The volume directories do not exist at this point: a volume that is absent is a normal state,
  // not a warning.
  EXPECT_EQ(Line("session components").result, CheckResult::kOk);
  EXPECT_THAT(Line("session components").detail, HasSubstr("nothing is linked"));
  EXPECT_THAT(Line("code-editor payload").detail, HasSubstr("nothing is linked"));

  dir_.Write("volumes/components/lib/x.so", "x");
  dir_.Write("volumes/components/VERSION", "1");
  dir_.Write("install/lib/old", "o");  // a real directory that linking replaces
  CheckLine linked = Line("session components");
  EXPECT_EQ(linked.result, CheckResult::kOk);
  // Top-level entries are counted, not files: lib (with x.so inside) and VERSION make 2. Only lib
  // has a counterpart in the installation tree, hence the replacement named below.
  EXPECT_THAT(linked.detail, HasSubstr("2 entries"));
  EXPECT_THAT(linked.detail, HasSubstr("replaces the installed lib"));

  // A bin entry replaces the installed bin/, this program included.
  dir_.Write("volumes/components/bin/tool", "t");
  CheckLine bin = Line("session components");
  EXPECT_EQ(bin.result, CheckResult::kWarn);
  EXPECT_THAT(bin.detail, HasSubstr("this program"));

  dir_.Write("volumes/payload/x", "x");
  EXPECT_THAT(Line("code-editor payload").detail, HasSubstr("is linked as"));
}

TEST_F(CheckTest, Nss) {
  struct Case {
    std::map<std::string, std::string> env;
    bool nss_dir_blocked;
    CheckResult want;
    std::string detail;
  };
  // From nothing set, through half set and malformed, to complete. The last two rows have the same
  // variables and differ only in whether the directory can be made.
  const Case cases[] = {
      {{}, false, CheckResult::kOk, "are not set"},
      {{{"CALDERWYN_NSS_SERVER_ADDRESS", "https://n"}}, false, CheckResult::kWarn, "CALDERWYN_NSS_USER_TOKEN is not set"},
      {{{"CALDERWYN_NSS_SERVER_ADDRESS", "https://n\nx"}, {"CALDERWYN_NSS_USER_TOKEN", "t"}}, false,
       CheckResult::kFail, "holds a line break"},
      {{{"CALDERWYN_NSS_SERVER_ADDRESS", "https://n"}, {"CALDERWYN_NSS_USER_TOKEN", "t"}}, false, CheckResult::kOk,
       "would be written to"},
      {{{"CALDERWYN_NSS_SERVER_ADDRESS", "https://n"}, {"CALDERWYN_NSS_USER_TOKEN", "t"}}, true, CheckResult::kFail,
       "cannot be written"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    // Replaces the whole map, so no variable of the previous case is left over.
    env_ = c.env;
    // A file where the directory would be made.
    settings_.nss_dir = c.nss_dir_blocked ? dir_.Write("blocker", "") + "/nss" : dir_.File("install/nss");
    CheckLine l = Line("nss");
    EXPECT_EQ(l.result, c.want) << l.detail;
    EXPECT_THAT(l.detail, HasSubstr(c.detail));
  }
  // Nothing was written.
  EXPECT_FALSE(base::Exists(dir_.File("install/nss")));
}

TEST_F(CheckTest, Server) {
  TempDir server_dir;
  rpc::testing::TestServer server(server_dir.path());
  // Stops the test here, because the table below takes its socket path and URL from the running
  // server.
  ASSERT_TRUE(server.started()) << server.error();
  struct Case {
    std::map<std::string, std::string> env;
    CheckResult want;
    std::string detail;
  };
  // A missing cookie only warns, while a server that is named but cannot be reached fails. The
  // last row relies on nothing listening on port 1 of the loopback address.
  const Case cases[] = {
      {{}, CheckResult::kWarn, "QZ_SESSION_RPC_COOKIE is not set"},
      {{{"QZ_SESSION_RPC_COOKIE", "c"}, {"QZ_SERVER_RPC_SOCKET_PATH", server.socket_path()}}, CheckResult::kOk,
       "connected to the socket " + server.socket_path()},
      {{{"QZ_SESSION_RPC_COOKIE", "c"}, {"QZ_SERVER_ADDRESS", server.url()}}, CheckResult::kOk,
       "connected to the address " + server.url()},
      {{{"QZ_SESSION_RPC_COOKIE", "c"}, {"QZ_SERVER_RPC_SOCKET_PATH", dir_.File("none.sock")}}, CheckResult::kFail,
       "no such file or directory"},
      {{{"QZ_SESSION_RPC_COOKIE", "c"}, {"QZ_SERVER_ADDRESS", "http://127.0.0.1:1"}}, CheckResult::kFail,
       "connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    env_ = c.env;
    CheckLine l = Line("server");
    EXPECT_EQ(l.result, c.want) << l.detail;
    EXPECT_THAT(l.detail, HasSubstr(c.detail));
    // Holds in both directions: a line that is ok suggests nothing, and a warning or failure must
    // say what to do.
    EXPECT_EQ(l.action.empty(), c.want == CheckResult::kOk);
  }
  // Connecting calls no method.
  EXPECT_TRUE(server.Records().empty());
}

TEST_F(CheckTest, OptionsAndContainerUser) {
  struct Case {
    std::vector<std::string> args;
    std::string check;
    CheckResult want;
    std::string detail;
  };
  // In the second row the groups b=50,a=20 are shown as 50,20: the names are dropped and the given
  // order is kept, not sorted. A uid without a gid is a warning, but an unknown option is a
  // failure.
  const Case cases[] = {
      {{}, "container user", CheckResult::kOk, "no container user"},
      {{"--container-user-uid=1000", "--container-user-gid=1000", "--container-user-groups=b=50,a=20"},
       "container user", CheckResult::kOk, "uid 1000, gid 1000, groups 50,20"},
      {{"--container-user-uid=1000"}, "container user", CheckResult::kWarn, "only one of"},
      {{"--container-user-home-dir=/nonexistent/home"}, "container user", CheckResult::kWarn, "does not exist"},
      {{"--nope"}, "options", CheckResult::kFail, "flag provided but not defined: -nope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    CheckLine l = Line(c.check, c.args);
    EXPECT_EQ(l.result, c.want) << l.detail;
    EXPECT_THAT(l.detail, HasSubstr(c.detail));
  }
}

TEST_F(CheckTest, Profile) {
  // Calls RunChecks directly, since Line would fail the test for a check that is rightly absent
  // when no profile was given.
  std::vector<CheckLine> none = RunChecks({}, settings_);
  for (const CheckLine& l : none) EXPECT_NE(l.check, "launch profile");

  struct Case {
    std::string profile;
    CheckResult want;
    std::string detail;
  };
  // The first two profiles differ only in the project id, which alone decides between an ad-hoc
  // job and an interactive session. The third is cut off in mid-object.
  const Case cases[] = {
      {R"({"context":{"id":"s","username":"","project":"f468a750"}})", CheckResult::kOk, "an ad-hoc job"},
      {R"({"context":{"id":"s","username":"","project":"1234abcd"}})", CheckResult::kOk,
       "an interactive session of project 1234abcd"},
      {R"({"context":)", CheckResult::kFail, "does not decode: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    settings_.profile = c.profile;
    CheckLine l = Line("launch profile");
    EXPECT_EQ(l.result, c.want) << l.detail;
    EXPECT_THAT(l.detail, HasSubstr(c.detail));
  }
}

TEST_F(CheckTest, PackageAudit) {
  settings_.profile = R"({"context":{"id":"s","username":"","project":"1234abcd"}})";
  EXPECT_THAT(Line("package audit").detail, HasSubstr("KTQ_PACKAGE_AUDIT is not 1"));

  // Switched on in the profile's environment, as the audit reads it; R and
  // Python paths that hold nothing.
  settings_.profile = R"({"context":{"id":"s","username":"","project":"1234abcd"},)"
                      R"("config":{"environment":{"KTQ_PACKAGE_AUDIT":"1","HOME":")" +
                      dir_.path() + R"("}}})";
  // The finder's path names no file yet, which is a warning and not a failure; the stub script
  // written next turns it into ok.
  EXPECT_EQ(Line("environment finder").result, CheckResult::kWarn);
  dir_.Write("pet", "#!/bin/sh\necho '{}'\n", 0755);
  CheckLine finder = Line("environment finder");
  EXPECT_EQ(finder.result, CheckResult::kOk) << finder.detail;
  // Whatever this machine has, discovery answers within its bound.
  const auto start = std::chrono::steady_clock::now();
  CheckLine interpreters = Line("interpreters");
  // The time covers a full run of the checks, not just this one: 500 ms of bound plus 2 s of slack
  // allows 2.5 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, settings_.bound + std::chrono::seconds(2));
  // What is found depends on the host running the test, so only a failure is ruled out.
  EXPECT_NE(interpreters.result, CheckResult::kFail);
}

TEST(CheckLineTest, Formats) {
  const CheckLine ok{CheckResult::kOk, "nss", "nothing\nwritten", ""};
  const CheckLine fail{CheckResult::kFail, "launcher", "none at \"x\"", "install it"};
  // The result is padded to six columns, "ok" with four spaces and "fail" with two, so the check
  // names line up. The line break in the detail becomes a space, which keeps one line per check.
  EXPECT_EQ(FormatCheckLine(ok, false), "ok    nss: nothing written\n");
  EXPECT_EQ(FormatCheckLine(fail, false), "fail  launcher: none at \"x\"; to fix: install it\n");
  EXPECT_EQ(FormatCheckLine(fail, true),
            R"({"action":"install it","check":"launcher","detail":"none at \"x\"","result":"fail"})"
            "\n");
  // Unlike the text form, JSON keeps the line break, as an escape, so parsing gives the detail
  // back unchanged.
  EXPECT_EQ(nlohmann::json::parse(FormatCheckLine(ok, true))["detail"], "nothing\nwritten");
}

TEST(ReadCheckProfileTest, Inputs) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // A writer that never closes: the read gives up at its bound.
  auto hung = ReadCheckProfile(fds[0], std::chrono::milliseconds(50));
  EXPECT_FALSE(hung.ok());
  // The same pipe is used again, so the read that timed out must neither have closed the
  // descriptor nor still be taking bytes from it.
  ASSERT_EQ(::write(fds[1], " {} ", 4), 4);
  ::close(fds[1]);
  auto got = ReadCheckProfile(fds[0], std::chrono::milliseconds(500));
  ASSERT_TRUE(got.ok()) << got.error().message();
  // The spaces around the braces come back too: the input is passed on as read, not trimmed.
  EXPECT_EQ(got->value_or("none"), " {} ");
  ::close(fds[0]);

  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);
  auto empty = ReadCheckProfile(fds[0], std::chrono::milliseconds(500));
  // The input ends at once without a byte, which counts as no profile given and not as an error,
  // unlike the timeout above.
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->has_value());
  ::close(fds[0]);
}

}  // namespace
}  // namespace supervisor
