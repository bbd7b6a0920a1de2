// End-to-end tests of the log line format through the built program: with
// SUPERVISOR_LOG_FORMAT=json every line that a session or an ad-hoc job
// writes on standard error is one JSON object, the fatal lines before logging
// starts and a bad option's message included; help stays text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "base/process.h"
#include "rpc/testing/test_server.h"
#include "tests/run_program.h"
#include "tests/test_util.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using Json = nlohmann::json;

// Runs the program with a chosen environment, arguments and input, then checks its exit code and
// captured output. Two paths are covered: sessions, where a copied binary starts a fake launcher
// beside it, and an ad-hoc job that talks to a test server in this process. For JSON runs the
// captured error text goes through Records, which checks the shape of each line, and Find then
// picks single records by message. Plain runs are matched against text patterns instead.
const std::string kSupervisor = SUPERVISOR_BIN;
const std::string kFakeLauncher = FAKE_LAUNCHER_BIN;
const std::string kSessionProfile = R"({"context":{"id":"s1","username":"","project":"1234abcd"}})";

using testutil::Lines;

// Checks that every line of `err` is one JSON log record of the program and
// returns the records.
std::vector<Json> Records(const std::string& err) {
  // Exactly six fractional digits and a literal Z are required, so 2024-01-02T03:04:05.000006Z
  // matches, while a time with trailing zeros dropped or with a numeric offset does not.
  static const std::regex kTime(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)");
  static const std::set<std::string> kLevels = {"TRACE", "DEBUG", "INFO", "WARNING", "ERROR"};
  // A last record without its newline fails here; no output at all is accepted, so callers that
  // need records must check the count or look one up.
  EXPECT_TRUE(err.empty() || err.back() == '\n') << err;
  std::vector<Json> records;
  for (const std::string& line : Lines(err)) {
    // With exceptions off, bad input parses to a discarded value, which is not an object, so the
    // line is reported and the loop goes on to the rest.
    Json r = Json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!r.is_object()) {
      ADD_FAILURE() << "not a JSON object: " << line;
      continue;
    }
    // Indexing the non-const record inserts null for a missing key, so the type check must come
    // before get, which would throw on null.
    EXPECT_TRUE(r["time"].is_string() && std::regex_match(r["time"].get<std::string>(), kTime)) << line;
    EXPECT_TRUE(r["level"].is_string() && kLevels.count(r["level"].get<std::string>())) << line;
    EXPECT_TRUE(r["message"].is_string()) << line;
    EXPECT_EQ(r["service"], "supervisor") << line;
    // The key set is closed: a new top-level field fails here until it is added. "properties" may
    // be absent, but when present it must be a non-empty object.
    for (const auto& [key, value] : r.items()) {
      EXPECT_TRUE(key == "time" || key == "level" || key == "message" || key == "service" ||
                  (key == "properties" && value.is_object() && !value.empty()))
          << line;
    }
    records.push_back(std::move(r));
  }
  return records;
}

// The first record with `message`, or null.
Json Find(const std::vector<Json>& records, const std::string& message) {
  for (const Json& r : records) {
    // Indexing a const object needs the key to exist. Records guarantees that, since its own check
    // of "message" inserts null where the key was missing.
    if (r["message"] == message) return r;
  }
  // Becomes a JSON null, so callers test is_object() before they read fields.
  return nullptr;
}

testutil::Outcome RunProgram(const std::string& bin, std::vector<std::string> args, const std::string& input,
                             std::vector<std::string> env) {
  return testutil::RunToEnd(testutil::ProgramCommand(bin, args, input, std::move(env)));
}

// A copy of the program with the fake launcher next to it.
class SessionLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() + "/bin");
    fs::create_directories(dir_.path() + "/record");
    bin_ = dir_.path() + "/bin/supervisor";
    fs::copy_file(kSupervisor, bin_);
    fs::copy_file(kFakeLauncher, dir_.path() + "/bin/vexhost-launcher");
  }
  // "unset" is a marker that leaves the variable out, whereas an empty string sets it to an empty
  // value; the two are separate cases in PlainLinesOtherwise. The fake launcher's exit status 3 is
  // what the session tests expect back as the program's own.
  std::vector<std::string> Env(const std::string& format) const {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "LANG=C", "FAKE_LAUNCHER_RECORD=" + dir_.path() + "/record",
                                    "FAKE_LAUNCHER_MODE=exit", "FAKE_LAUNCHER_EXIT=3"};
    if (format != "unset") env.push_back("SUPERVISOR_LOG_FORMAT=" + format);
    return env;
  }

  testutil::TempDir dir_;
  std::string bin_;
};

TEST_F(SessionLogTest, JsonLinesOnRequest) {
  // The debug level is needed because the "Session: " record looked up below is logged at DEBUG.
  testutil::Outcome o = RunProgram(bin_, {"--log-level=debug"}, kSessionProfile, Env("json"));
  EXPECT_EQ(o.code(), 3) << o.err;
  std::vector<Json> records = Records(o.err);
  ASSERT_GE(records.size(), 3u) << o.err;
  Json session = Find(records, "Session: ");
  ASSERT_TRUE(session.is_object()) << o.err;
  EXPECT_EQ(session["level"], "DEBUG");
  // Whole-object equality: a second property on this record would fail the test. The value is the
  // project from kSessionProfile.
  EXPECT_EQ(session["properties"], Json({{"projectId", "1234abcd"}}));
  Json running = Find(records, "Running vexhost-launcher");
  ASSERT_TRUE(running.is_object()) << o.err;
  EXPECT_EQ(running["properties"]["path"], dir_.path() + "/bin/vexhost-launcher");
  // The launcher's status, as a number.
  bool status_logged = false;
  for (const Json& r : records) {
    // A record without "code" yields null, which is not equal to 3, and neither is the string "3",
    // so only a numeric status counts.
    if (r.contains("properties") && r["properties"].value("code", Json()) == 3) status_logged = true;
  }
  EXPECT_TRUE(status_logged) << o.err;
}

TEST_F(SessionLogTest, PlainLinesOtherwise) {
  static const std::regex kPretty(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z \[supervisor\] [A-Z]+ .*)");
  // Only the exact value "json" selects JSON: upper case and a trailing space both fall back to
  // plain lines.
  for (const std::string format : {"unset", "", "JSON", "pretty", "json "}) {
    SCOPED_TRACE("SUPERVISOR_LOG_FORMAT " + format);
    testutil::Outcome o = RunProgram(bin_, {"--log-level=debug"}, kSessionProfile, Env(format));
    EXPECT_EQ(o.code(), 3) << o.err;
    std::vector<std::string> lines = Lines(o.err);
    // Without this, a run that logged nothing would pass the loop below.
    ASSERT_FALSE(lines.empty());
    for (const std::string& line : lines) EXPECT_TRUE(std::regex_match(line, kPretty)) << line;
  }
}

// What the entry point prints before the logger exists: plain lines, or in
// JSON mode one JSON record each (the message without its colon, the error
// as `error`). A help request further on the command line stays text.
TEST_F(SessionLogTest, FatalLinesFollowTheFormat) {
  // Each case runs twice, once per format, and must exit with the same code. The two prefix fields
  // are compared only at the start of the text, so whatever follows is free to change.
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int code;
    std::string plain_prefix;
    std::string message;
    std::string error_prefix;
  };
  const Case cases[] = {
      {{}, "", 1, "Unable to parse input: EOF\n", "Unable to parse input", "EOF"},
      {{"--link-components"}, "", 1, "Unable to run wrapped job: --link-components requires a program to run\n",
       "Unable to run wrapped job", "--link-components requires a program to run"},
      {{"--nope"}, kSessionProfile, 2, "flag provided but not defined: -nope\nUsage of ", "Invalid command line",
       "flag provided but not defined: -nope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    testutil::Outcome plain = RunProgram(bin_, c.args, c.input, Env("unset"));
    EXPECT_EQ(plain.code(), c.code) << plain.err;
    // rfind with position 0 can match only at the start, so a result of 0 means "starts with".
    EXPECT_EQ(plain.err.rfind(c.plain_prefix, 0), 0u) << plain.err;

    testutil::Outcome o = RunProgram(bin_, c.args, c.input, Env("json"));
    EXPECT_EQ(o.code(), c.code) << o.err;
    std::vector<Json> records = Records(o.err);
    // Exactly one record, even for the bad option whose plain form continues with usage text. It
    // also has to stop the test here, as records[0] needs an element.
    ASSERT_EQ(records.size(), 1u) << o.err;
    EXPECT_EQ(records[0]["level"], "ERROR");
    EXPECT_EQ(records[0]["message"], c.message);
    EXPECT_EQ(records[0]["properties"]["error"].get<std::string>().rfind(c.error_prefix, 0), 0u) << o.err;
  }
  // A leading -h prints to standard output and leaves standard error empty; after another option,
  // the help goes to standard error under a different heading. Both exit with 0.
  testutil::Outcome help = RunProgram(bin_, {"-h"}, kSessionProfile, Env("json"));
  EXPECT_EQ(help.code(), 0);
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.out.rfind("Usage:\n", 0), 0u);
  help = RunProgram(bin_, {"--log-level=info", "-h"}, kSessionProfile, Env("json"));
  EXPECT_EQ(help.code(), 0);
  EXPECT_EQ(help.err.rfind("Usage of ", 0), 0u) << help.err;
}

// An ad-hoc job against the bundled test server, with a credential file to
// write (more log lines) and an audit that the server refuses (an error
// record).
TEST(JobLogTest, JsonLinesOnRequest) {
  testutil::TempDir dir, server_dir;
  rpc::testing::TestServer server(server_dir.path());
  ASSERT_TRUE(server.started()) << server.error();
  const std::string home = dir.path() + "/home";
  fs::create_directories(home);
  // The executable is a shell script: it writes a file into the audit details directory and exits
  // with 4, a status that shows the job itself ran.
  const Json profile = {{"context", {{"id", "s1"}, {"username", ""}, {"project", "f468a750"}}},
                        {"executablePath", "echo done > \"$AUDIT_DETAILS_PATH/notes.txt\"; exit 4"},
                        {"config", {{"args", Json::array()}, {"environment", {{"HOME", home}}}}}};
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "LANG=C", "QZ_SESSION_RPC_COOKIE=cookie",
                                        "QZ_SERVER_RPC_SOCKET_PATH=" + server.socket_path(),
                                        "SUPERVISOR_LOG_FORMAT=json"};
  const std::vector<std::string> options = {"--log-level=debug", "--aws-role-arn=arn:test:role/r",
                                            "--runtime-dir=" + dir.path() + "/runtime", "--audit-details-user-defined"};

  testutil::Outcome o = RunProgram(kSupervisor, options, profile.dump(), env);
  EXPECT_EQ(o.code(), 4) << o.err;
  // The script's echo is redirected to the file, so nothing should reach standard output.
  EXPECT_EQ(o.out, "");
  std::vector<Json> records = Records(o.err);
  EXPECT_TRUE(Find(records, "Session: ").is_object()) << o.err;

  // The same job runs again, but the server now answers this method with status 500. The exit code
  // becomes 255 instead of the script's 4, and the logged error must name the refused path.
  server.SetScenario({{"methods", {{"/audited_jobs_details", {{"status", 500}}}}}});
  o = RunProgram(kSupervisor, options, profile.dump(), env);
  EXPECT_EQ(o.code(), 255) << o.err;
  records = Records(o.err);
  Json failed = Find(records, "Error running adhoc job");
  ASSERT_TRUE(failed.is_object()) << o.err;
  EXPECT_EQ(failed["level"], "ERROR");
  EXPECT_THAT(failed["properties"].value("error", ""), HasSubstr("/audited_jobs_details"));
}

}  // namespace
