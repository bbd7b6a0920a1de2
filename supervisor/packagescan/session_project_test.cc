/*
 * Checks the choice between property files and server, and the choice between the two properties,
 * mostly through SessionProjectPath. The fixture builds a home directory in a temporary directory
 * and supplies a FakeServer whose call count shows whether the server was consulted. Each table
 * case starts by deleting that home, so nothing carries over from the case before. The last test
 * replaces the fake with the real RPC reader and inspects the request that the test server
 * recorded.
 */
#include "supervisor/packagescan/session_project.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "rpc/testing/test_server.h"
#include "tests/log_recorder.h"
#include "tests/test_util.h"

namespace supervisor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The test's own rights (root's when it runs as root).
const base::UserFiles kOwn{base::Credentials{::geteuid(), ::getegid(), {}}};

// Answers with fixed properties (or an error) and counts its calls.
struct FakeServer {
  // The default is a successful answer with no properties; nullopt makes the reader return an
  // error instead.
  std::optional<SessionProperties> answer = SessionProperties{};
  bool hang = false;  // waits for the context to end
  std::atomic<int> calls{0};
  uint32_t user_id = 0;
  std::string id;
  std::vector<std::string> keys;

  // The closure keeps a pointer to this object, so the FakeServer must outlive the readers it
  // hands out. Arguments are recorded before the hang or error branch, so failed calls are visible
  // too.
  sessionPropertyReader Reader() {
    return [this](const base::Context& ctx, uint32_t uid, const std::string& sid,
                  const std::vector<std::string>& k) -> base::Result<SessionProperties> {
      ++calls;
      user_id = uid;
      id = sid;
      keys = k;
      if (hang) {
        // Returns only once the context ends, so a test that sets `hang` must pass a budget or sit
        // out the default one.
        ctx.Wait();
        return ctx.Err();
      }
      if (!answer) return base::Error::New("server says no");
      return *answer;
    };
  }
};

class SessionProjectTest : public ::testing::Test {
 protected:
  SessionProjectTest() {
    profile_.context.id = "s1";
    profile_.context.user_id = 1042;
    home_ = dir_.path() + "/home";
    // Must match the path the code builds from HOME and the session id, including the on-disk
    // spelling.
    props_dir_ = home_ + "/.local/share/tolvane/sessions/active/session-s1/properites";
  }
  // Every variable except HOME reads as empty, which puts the scratch directory at its place below
  // home_.
  base::EnvLookup Lookup() const {
    return [home = home_](const std::string& name) { return name == "HOME" ? home : std::string(); };
  }
  void WriteProperty(const std::string& file, const std::string& value) {
    testutil::WriteFile(props_dir_ + "/" + file, value);
  }
  std::string Path(std::chrono::milliseconds budget = kSessionPropertiesBudget) {
    return SessionProjectPath(base::Context(), log_.logger, kOwn, server_.Reader(), Lookup(), profile_.context, budget);
  }

  testutil::TempDir dir_;
  testutil::RecordingLogger log_;
  FakeServer server_;
  LaunchProfile profile_;
  std::string home_, props_dir_;
};

TEST_F(SessionProjectTest, PropertyFilesWinOverTheServer) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    std::string want;
  };
  // In the second case "  none\n" is trimmed to "none" and skipped, then "~/analysis\n" is trimmed
  // to "~/analysis".
  const Case cases[] = {
      {"project", {{"project", " ~/work/p.Rproj \n"}, {"working-dir", "/w"}}, "~/work/p.Rproj"},
      {"none falls through", {{"project", "  none\n"}, {"working-dir", "~/analysis\n"}}, "~/analysis"},
      {"empty falls through", {{"project", " \n"}, {"working-dir", "/w"}}, "/w"},
      {"both none", {{"project", "none"}, {"working-dir", "none"}}, ""},
      {"no files", {}, ""},
  };
  // A path that no case expects, so an answer taken from the server would show up as a wrong
  // result.
  server_.answer = SessionProperties{{"project", "/from/server"}};
  for (const Case& c : cases) {
    fs::remove_all(home_);
    // Created even for the case with no files: the directory's existence alone keeps the server
    // out.
    fs::create_directories(props_dir_);
    for (const auto& [file, value] : c.files) WriteProperty(file, value);
    EXPECT_EQ(Path(), c.want) << c.name;
  }
  EXPECT_EQ(server_.calls, 0) << "an existing property directory means the server is never asked";
}

TEST_F(SessionProjectTest, AsksTheServerWithoutAPropertyDirectory) {
  struct Case {
    std::string name;
    bool props_dir_is_file;
    SessionProperties answer;
    std::string want;
  };
  const Case cases[] = {
      {"project", false, {{"project", " /p/x.Rproj "}, {"working_directory", "/w"}}, "/p/x.Rproj"},
      {"none falls through", true, {{"project", "none"}, {"working_directory", "~/analysis"}}, "~/analysis"},
      {"nothing", false, {}, ""},
  };
  for (const Case& c : cases) {
    fs::remove_all(home_);
    // Here Stat succeeds but finds a regular file, which must lead to the server just as a missing
    // directory does.
    if (c.props_dir_is_file) testutil::WriteFile(props_dir_, "");
    server_.answer = c.answer;
    EXPECT_EQ(Path(), c.want) << c.name;
  }
  // One call per case, the empty answer included: it is accepted as "no path" and not asked for
  // again. The fields checked below hold the arguments of the last call.
  EXPECT_EQ(server_.calls, 3);
  EXPECT_EQ(server_.user_id, 1042u);
  EXPECT_EQ(server_.id, "s1");
  EXPECT_THAT(server_.keys, ElementsAre("project", "working_directory"));
}

TEST_F(SessionProjectTest, ServerFailureOrSilenceCostsOneInfoLine) {
  server_.answer.reset();
  EXPECT_EQ(Path(), "");
  // From here the fake ignores `answer` and waits, so the second call ends by its 50 ms budget.
  server_.hang = true;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Path(50ms), "");
  // The limit is generous for slow machines yet below the 15-second default, so it still proves
  // that the budget passed in was the one applied.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  const std::string msg = "Package audit could not read the session's project properties";
  EXPECT_THAT(log_.recorder->messages(), ElementsAre(msg, msg));
  EXPECT_EQ(log_.recorder->Attr(msg, "session"), "s1");
  // Both calls logged the same message; the value expected here is the error of the first, not the
  // context error of the second.
  EXPECT_EQ(log_.recorder->Attr(msg, "error"), "server says no");
}

TEST_F(SessionProjectTest, EmptySessionIDAsksNobody) {
  profile_.context.id = "";
  fs::create_directories(home_ + "/.local/share/tolvane/sessions/active/session-/properites");
  // With a readable value in "session-", only the check for an empty id keeps "/p" from being
  // returned.
  testutil::WriteFile(home_ + "/.local/share/tolvane/sessions/active/session-/properites/project", "/p");
  server_.answer = SessionProperties{{"project", "/from/server"}};
  EXPECT_EQ(Path(), "");
  EXPECT_EQ(server_.calls, 0);
  EXPECT_FALSE(readSessionPropertyFiles(log_.logger, kOwn, home_, "").has_value());
}

TEST_F(SessionProjectTest, NoReaderMeansNoServer) {
  // No property directory exists, so the lookup does reach the server step; the empty reader ends
  // it there before anything is logged.
  EXPECT_EQ(SessionProjectPath(base::Context(), log_.logger, kOwn, nullptr, Lookup(), profile_.context), "");
  EXPECT_THAT(log_.recorder->messages(), IsEmpty());
}

// The property files are the user's: a FIFO must not block the scan, a
// device or a huge file must not be read into memory. Such a file is
// unreadable, the other key still counts and the server is not asked.
TEST_F(SessionProjectTest, HostilePropertyFilesAreUnreadable) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
  };
  // Each entry creates "project" in a form that must be refused. The link leads to an endless
  // device, so the check has to look at the target and not at the link.
  const Case cases[] = {
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"device", [](const std::string& p) { fs::create_symlink("/dev/zero", p); }},
      {"over the cap",
       [](const std::string& p) { testutil::WriteFile(p, std::string(kMaxPropertyFileBytes + 1, 'x')); }},
  };
  for (const Case& c : cases) {
    fs::remove_all(home_);
    fs::create_directories(props_dir_);
    c.make(props_dir_ + "/project");
    WriteProperty("working-dir", "/w");
    // A fresh recorder for each case, so that an earlier case's line cannot satisfy the check on
    // the logged path.
    testutil::RecordingLogger log;
    EXPECT_EQ(SessionProjectPath(base::Context(), log.logger, kOwn, server_.Reader(), Lookup(), profile_.context), "/w") << c.name;
    EXPECT_EQ(log.recorder->Attr("Package audit could not read a session property file", "path"),
              props_dir_ + "/project")
        << c.name;
  }
  EXPECT_EQ(server_.calls, 0);

  // Exactly at the cap is still a value.
  fs::remove_all(props_dir_ + "/project");
  // The cap is inclusive: 65536 bytes are read in full, while the 65537 bytes used above are
  // refused. The "working-dir" file left by the loop does not matter, since "project" comes first.
  WriteProperty("project", std::string(kMaxPropertyFileBytes, 'p'));
  EXPECT_EQ(Path(), std::string(kMaxPropertyFileBytes, 'p'));
}

TEST_F(SessionProjectTest, ScratchFromTheDataHomeVariable) {
  const std::string data = dir_.path() + "/data";
  testutil::WriteFile(data + "/sessions/active/session-s1/properites/working-dir", "/via/data/home");
  auto lookup = [&](const std::string& name) {
    if (name == "HOME") return home_;
    // "$HOME/../data" has to come out as the `data` directory above. home_ is never created in
    // this test, so the ".." must be resolved in the text of the path; the file system could not
    // step through a missing directory.
    return name == "TOLVANE_DATA_HOME" ? std::string("$HOME/../data") : std::string();
  };
  EXPECT_EQ(SessionProjectPath(base::Context(), log_.logger, kOwn, server_.Reader(), lookup, profile_.context), "/via/data/home");
}

// The reader over the RPC client, against the bundled test server.
TEST(SessionProjectServerTest, ReadsThroughTheClient) {
  rpc::testing::TempDir dir;
  rpc::testing::TestServer server(dir.path());
  ASSERT_TRUE(server.started()) << server.error();
  // "other" is a property the code has no use for; it is there to show that only the wanted keys
  // are requested.
  server.SetScenario(
      {{"session_properties", {{"s1", {{"project", "none"}, {"working_directory", "~/analysis"}, {"other", "x"}}}}}});
  LaunchProfile profile;
  profile.context.id = "s1";
  profile.context.user_id = 7;
  // No variable is set, not even HOME, so the answer has to come from the server.
  auto lookup = [](const std::string&) { return std::string(); };
  sessionPropertyReader reader = RPCSessionPropertyReader(rpc::testing::ClientFor(rpc::testing::Via::kUnix, server));
  EXPECT_EQ(SessionProjectPath(base::Context(), slogger::Logger(), kOwn, reader, lookup, profile.context), "~/analysis");
  auto record = server.LastRecord();
  EXPECT_EQ(record["json"]["kwparams"]["userId"], 7);
  // Both keys travel in one request, in order of preference, so falling back from "none" to the
  // working directory needs no second call.
  EXPECT_EQ(record["json"]["kwparams"]["fields"], nlohmann::json::array({"project", "working_directory"}));
}

}  // namespace
}  // namespace supervisor
