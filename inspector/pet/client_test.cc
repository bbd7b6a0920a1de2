/*
 * Checks the report parser on literal texts and the client against a scripted runner, so no real
 * tool is started. The runner hands out its answers in call order and records each command line,
 * which ties the order of the calls in a test to the order of its script. Link resolution is
 * replaced by a lambda; only the workspace path test depends on the process's real current
 * directory.
 */
#include "inspector/pet/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "inspector/pkgaudit/fake_runner_test_util.h"
#include "tests/matchers.h"

namespace inspector::pet {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testutil::HasMessage;
using testutil::IsOk;

// "source|name|version|executable" per record.
std::vector<std::string> Summary(const std::vector<models::Interpreter>& envs) {
  std::vector<std::string> out;
  for (const auto& e : envs) {
    // The type must be set and the link fields still empty, so this helper suits parsed or listed
    // records but not the result of ResolveEnvironment, which fills those fields.
    EXPECT_EQ(e.type, "python");
    EXPECT_EQ(e.root_executable, "");
    EXPECT_THAT(e.resolution_chain, IsEmpty());
    out.push_back(e.source + "|" + e.name + "|" + e.version + "|" + e.executable);
  }
  return out;
}

// In the expected strings an absent field leaves nothing between its bars: "x||3|" is source "x",
// no name, version "3" and no executable.
TEST(ParseEnvironmentsTest, Reports) {
  struct Case {
    std::string name;
    std::string report;
    std::vector<std::string> want;
  } cases[] = {
      {"conda",
       "Environment (Conda)\n   Name: base\n   Executable: /opt/conda/bin/python\n   Version: 3.11.4\n",
       {"conda|base|3.11.4|/opt/conda/bin/python"}},
      {"unknown is global", "Environment (Unknown)\nExecutable: /x\n", {"global|||/x"}},
      {"kind lower-cased, other keys ignored",
       "  Environment (LinuxGlobal)  \r\nPrefix: /usr\r\nExecutable: /usr/bin/python3\r\n",
       {"linuxglobal|||/usr/bin/python3"}},
      {"details end at an empty line", "Environment (Venv)\nName: a\n\nExecutable: /ignored\n", {"venv|a||"}},
      {"two headers in a row", "Environment (A)\nEnvironment (B)\nName: b\n", {"a|||", "b|b||"}},
      {"value keeps later colons", "Environment (X)\nExecutable: C:/Python/python.exe\n", {"x|||C:/Python/python.exe"}},
      {"keys are exact, repeats overwrite",
       "Environment (X)\nname: no\nNAME: no\nName: one\nName: two\nnot a pair\n",
       {"x|two||"}},
      {"lines before the first header", "Searching...\nName: stray\n\nEnvironment (X)\nVersion: 3\n", {"x||3|"}},
      {"last line without a line feed", "Environment (X)\nVersion: 3.12", {"x||3.12|"}},
      {"inner parentheses", "Environment (Pyenv (virtualenv))\n", {"pyenv (virtualenv)|||"}},
      {"not a header", "Environment Conda\nXEnvironment (Y)\nEnvironment (Z) trailing\n", {}},
      {"empty kind", "Environment ()\n", {"|||"}},
      {"no report", "", {}},
  };
  for (const Case& c : cases) {
    // Names the case in a failure message, since all cases share the same assertions.
    SCOPED_TRACE(c.name);
    auto got = internal::parseEnvironments(c.report);
    // A parse error ends the whole test here, because the next line dereferences the result.
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(Summary(*got), c.want);
  }
}

TEST(ParseEnvironmentsTest, LongLinesMakeTheReportUnreadable) {
  // "Name: " takes 6 bytes, so the line is 6 + 65536 - 7 = 65535 bytes, one under the limit. The
  // carriage return would make it 65536, but it is removed before the length is checked.
  std::string just_fits = "Environment (X)\nName: " + std::string(kMaxLineBytes - 7, 'n') + "\r\n";
  auto ok = internal::parseEnvironments(just_fits);
  ASSERT_THAT(ok, IsOk());
  EXPECT_EQ((*ok)[0].name.size(), kMaxLineBytes - 7);
  // Exactly 65536 blanks already fail, although trimming would have left an empty line.
  EXPECT_THAT(internal::parseEnvironments("Environment (X)\n" + std::string(kMaxLineBytes, ' ') + "\n"),
              HasMessage("error scanning output: token too long"));
}

// A client whose PET answers from a script and whose link resolution is
// scripted too.
Client MakeClient(const fakes::ScriptedRunner& runner, std::vector<std::string> paths = {},
                  utils::SymlinkResolverFunc resolver = {}) {
  // The default resolver touches no files: it appends "-real" to the path and reports a chain of
  // the two names.
  if (!resolver) {
    resolver = [](const base::UserFiles&, const std::string& p, int) { return utils::ResolvedPath{p + "-real", {p, p + "-real"}, {}}; };
  }
  return Client(std::move(paths), "/opt/pet", 10, base::Context(), runner.runner(), resolver, 20);
}

TEST(PetClientTest, DiscoverRunsFindWithTheWorkspacePaths) {
  // Two answers for two runs: both clients below share this runner, so the second one receives the
  // empty report.
  fakes::ScriptedRunner runner(
      {{"Environment (Venv)\nExecutable: /w/.venv/bin/python\n", base::Error()}, {"", base::Error()}});
  auto envs = MakeClient(runner, {"/w", "/v"}).DiscoverEnvironments();
  ASSERT_THAT(envs, IsOk());
  EXPECT_THAT(Summary(*envs), ElementsAre("venv|||/w/.venv/bin/python"));
  // With no workspace paths the command ends at "--list", and an empty report counts as success.
  EXPECT_THAT(MakeClient(runner).DiscoverEnvironments(), IsOk());
  EXPECT_THAT(runner.calls(), ElementsAre("/opt/pet find --list /w /v", "/opt/pet find --list"));
}

TEST(PetClientTest, Errors) {
  std::string too_long(kMaxLineBytes + 1, 'x');
  // The first two answers serve the DiscoverEnvironments calls and the other four the
  // ResolveEnvironment calls, so the calls below must keep this order.
  fakes::ScriptedRunner runner({{"", base::Error::New("exit status 1")},
                                {too_long, base::Error()},
                                {"", base::Error::New("exit status 1")},
                                {too_long, base::Error()},
                                {"nothing here\n", base::Error()},
                                {"Environment (X)\nExecutable: /loop\n", base::Error()}});
  // Fails whatever the path or depth, which reaches the link error without a real loop on disk.
  auto resolver = [](const base::UserFiles&, const std::string&, int) {
    return utils::ResolvedPath{
        "", {"/loop"}, base::Error::New("maximum symlink depth exceeded, possible loop detected")};
  };
  Client c = MakeClient(runner, {}, resolver);
  EXPECT_THAT(c.DiscoverEnvironments(), HasMessage("failed to execute PET find command: exit status 1"));
  EXPECT_THAT(c.DiscoverEnvironments(),
              HasMessage("failed to parse environments: error scanning output: token too long"));
  EXPECT_THAT(c.ResolveEnvironment("/p"), HasMessage("failed to execute PET resolve command: exit status 1"));
  EXPECT_THAT(c.ResolveEnvironment("/p"),
              HasMessage("failed to parse environment details: error scanning output: token too long"));
  // The run succeeded and the text parsed, but it holds no header, hence no record.
  EXPECT_THAT(c.ResolveEnvironment("/p"), HasMessage("no environment information returned for /p"));
  // The message names "/loop", the path in the report, and not the "/p" that was asked for.
  EXPECT_THAT(
      c.ResolveEnvironment("/p"),
      HasMessage("failed to resolve symlinks for /loop: maximum symlink depth exceeded, possible loop detected"));
  // Index 2 is the third run, the first one made by ResolveEnvironment.
  EXPECT_EQ(runner.calls()[2], "/opt/pet resolve /p");
}

// The script answers with a path other than the one asked for and with a second record, showing
// that the links are followed from the reported path and that "Other" is dropped.
TEST(PetClientTest, ResolveTakesTheFirstRecordAndItsLinks) {
  fakes::ScriptedRunner runner(
      {{"Environment (Conda)\nName: base\nExecutable: /c/bin/python\nVersion: 3.11.4\n\nEnvironment (Other)\n",
        base::Error()}});
  auto env = MakeClient(runner).ResolveEnvironment("/asked");
  ASSERT_THAT(env, IsOk());
  EXPECT_EQ(env->executable, "/c/bin/python");
  EXPECT_EQ(env->root_executable, "/c/bin/python-real");
  EXPECT_THAT(env->resolution_chain, ElementsAre("/c/bin/python", "/c/bin/python-real"));
  EXPECT_EQ(env->source, "conda");
  EXPECT_EQ(env->name, "base");
  EXPECT_EQ(env->version, "3.11.4");
}

TEST(ResolveWorkspacePathsTest, RelativePathsBecomeAbsolute) {
  std::string cwd = std::filesystem::current_path().string();
  // Covers both relative branches: "name" has no slash and gets "./" put in front, while the
  // others go to the resolver as they are. "./x/../y" also shows that dot elements are folded
  // away.
  EXPECT_THAT(internal::resolveWorkspacePaths({"/abs", "rel/dir", "name", "./x/../y"}),
              ElementsAre("/abs", cwd + "/rel/dir", cwd + "/name", cwd + "/y"));
}

}  // namespace
}  // namespace inspector::pet
