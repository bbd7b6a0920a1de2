#include "supervisor/job/job_command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <random>

#include "base/process.h"
#include "base/strings.h"
#include "slogger/slogger.h"
#include "tests/matchers.h"
#include "tests/log_recorder.h"
#include "tests/run_program.h"
#include "tests/test_util.h"

namespace supervisor {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testutil::IsOk;

// This path is used as the executable, which goes into the command text unquoted, so it has to be
// a plain shell word without blanks or special characters.
const std::string kPrintArgv = JOB_PRINT_ARGV;

using RecordingHandler = testutil::LogRecorder;

// The NUL-terminated words that the printer wrote, split.
std::vector<std::string> Words(const std::string& printed) {
  // An argument cannot contain a NUL, so the split is unambiguous even for words with line feeds.
  // An empty argument would show up as an empty word, and text after the last NUL is dropped.
  std::vector<std::string> words;
  size_t start = 0;
  for (size_t i = 0; i < printed.size(); ++i) {
    if (printed[i] == '\0') {
      words.push_back(printed.substr(start, i - start));
      start = i + 1;
    }
  }
  return words;
}

// Runs `command` with bash -c (plus `extra` options) in the locale `lang`;
// returns what it wrote to standard output.
std::string RunBash(const std::string& command, const std::string& lang, std::vector<std::string> extra = {}) {
  base::Command cmd;
  cmd.path = kJobShell;
  cmd.args = {kJobShell};
  cmd.args.insert(cmd.args.end(), extra.begin(), extra.end());
  cmd.args.insert(cmd.args.end(), {"-c", command});
  // The environment is given in full so that nothing from the machine running the test leaks in.
  // LC_ALL overrides the other locale variables, so `lang` is certain to be the locale bash parses
  // the command in.
  cmd.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "LANG=" + lang, "LC_ALL=" + lang, "HOME=/nonexistent"};
  cmd.stdin_mode = base::StdinMode::kNull;
  cmd.stdout_mode = base::OutputMode::kCapture;
  cmd.stderr_mode = base::OutputMode::kCapture;
  std::string out, err;
  auto status = base::Run(cmd, &out, &err);
  EXPECT_THAT(status, IsOk());
  // The status tells whether the run itself worked and has to be checked before it is
  // dereferenced; success() then judges how bash ended, with its error output as the message.
  if (status.ok()) {
    EXPECT_TRUE(status->success()) << err;
  }
  return out;
}

// Pins the exact text, so a change of quoting style fails here even when bash would read both
// forms alike. The tests with real bash below cover the meaning instead.
TEST(BuildAdhocJobCommandTest, CommandText) {
  struct Case {
    const char* name;
    EnvMap env;
    std::string exe;
    std::vector<std::string> args;
    std::string want;
  };
  // The C++ literals double each backslash: "--n\\=3" is the text --n\=3, where = is in the
  // special set and the dashes are not. The blank in "my file.R" gets double quotes and no
  // backslash.
  const Case cases[] = {
      {"script and option", {}, "Rscript", {"my file.R", "--n=3"}, "Rscript \"my file.R\" --n\\=3"},
      {"module", {{"TOLVANE_R_MODULE", "R/4.3"}}, "Rscript", {"x"}, "module load R/4.3 && exec Rscript x"},
      {"empty module name", {{"TOLVANE_R_MODULE", ""}}, "R", {"x"}, "module load  && exec R x"},
      {"no arguments", {}, "/usr/bin/R", {}, "/usr/bin/R"},
      {"module without arguments", {{"TOLVANE_R_MODULE", "R"}}, "R", {}, "module load R && exec R "},
      {"empty argument between two", {}, "e", {"a", "", "b"}, "e a  b"},
      {"backslash escapes",
       {},
       "e",
       {"x&y", "a*b", "/tmp/my-file.txt", "a b", "~x", "$v"},
       "e x\\&y a\\*b /tmp/my-file.txt \"a b\" \\~x \\$v"},
      {"blank with $ and backslash keeps double quotes", {}, "e", {"a $b\\c"}, "e \"a \\$b\\\\c\""},
      // Where backslashes would stay in the word or bash would interpret
      // the text, the argument is put in single quotes.
      {"quote with blank", {}, "e", {"it's me"}, "e 'it'\\''s me'"},
      {"special with blank", {}, "e", {"a & b"}, "e 'a & b'"},
      {"double quote", {}, "e", {"say \"hi\""}, "e 'say \"hi\"'"},
      {"backquote", {}, "e", {"`id`"}, "e '`id`'"},
      {"line feed and tab", {}, "e", {"a\nb", "c\td"}, "e 'a\nb' 'c\td'"},
      {"leading hash", {}, "e", {"#x", "y#"}, "e '#x' y#"},
      // The executable is used as written.
      {"executable unescaped", {}, "echo $HOME;", {"$HOME"}, "echo $HOME; \\$HOME"},
  };
  // A logger without a handler is enough here, since this table checks the returned text and not
  // the log.
  slogger::Logger logger;
  for (const Case& c : cases) {
    EXPECT_EQ(buildAdhocJobCommand(logger, c.env, c.exe, c.args), c.want) << c.name;
  }
}

TEST(ExpandAndResolveTest, Table) {
  // The names #, 1 and $ are ordinary map entries: the one-character names take their values from
  // this map, not from a shell's own parameters. A and A_B are both present to show that the
  // longest name wins, so $A_B-c gives ab-c and not 1_B-c.
  const EnvMap env = {{"HOME", "/home/u"}, {"A", "1"}, {"A_B", "ab"}, {"#", "hash"}, {"1", "one"}, {"$", "pid"}};
  struct Case {
    std::string in;
    std::string want;
  };
  // Rows that look alike differ in where a name ends. $A.x stops at the dot and gives 1.x, $12
  // stops after one digit and gives one2, and ${A B} looks up a name with a blank, finds nothing
  // and gives empty text.
  const Case cases[] = {
      {"~/work", "/home/u/work"},
      {"~user", "/home/uuser"},
      {"a~", "a~"},
      {"$HOME", "/home/u"},
      {"${HOME}/x", "/home/u/x"},
      {"$A_B-c", "ab-c"},
      {"$A.x", "1.x"},
      {"$MISSING|", "|"},
      {"end$", "end$"},
      {"a$%b", "a$%b"},
      {"a${b", "ab"},
      {"a${}b", "ab"},
      {"${#}", "hash"},
      {"$#x", "hashx"},
      {"$12", "one2"},
      {"$$", "pid"},
      {"${A B}", ""},
      {"$A$A", "11"},
  };
  for (const Case& c : cases) EXPECT_EQ(expandAndResolve(c.in, env), c.want) << c.in;
  // Without HOME the tilde stays.
  EXPECT_EQ(expandAndResolve("~/work", {{"HOME", ""}}), "~/work");
  // An absent HOME has to act like the empty one above, because the lookup gives empty text for
  // both.
  EXPECT_EQ(expandAndResolve("~/work", {}), "~/work");
}

// Random arguments, built into one command line, must reach the program as
// the same words, byte for byte, whatever bash's locale.
TEST(EscapeBashArgsTest, RealBashGivesEveryArgumentBack) {
  // Holds the characters that bash treats specially next to harmless ones, control characters and
  // bytes above 0x7f. Those bytes are drawn one at a time, so sequences that are not valid UTF-8
  // occur too. NUL is left out because no program argument can contain it.
  const std::string alphabet = std::string(" \t\n'\"`\\$#!&*?[]{}~;|<>()=:,@^%+-./_aZ09") + "\x01\x1b\x7f" +
                               "\x80\xff\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
  // The fixed seed makes the same sequence of numbers on each run, so a failure can be reproduced.
  std::mt19937 rng(20240607);
  // A length of 0 is drawn as well, which mixes empty arguments in among the others.
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1), len(0, 12);
  for (const std::string lang : {"C", "C.UTF-8"}) {
    for (int batch = 0; batch < 10; ++batch) {
      // args is what goes in and want is what must come out. They differ by the empty arguments,
      // which stay empty in the command line and so give bash no word.
      std::vector<std::string> args, want;
      for (int i = 0; i < 250; ++i) {
        std::string a;
        for (size_t n = len(rng); n > 0; --n) a += alphabet[pick(rng)];
        args.push_back(a);
        if (!a.empty()) want.push_back(a);
      }
      // The 250 arguments share one command line, so a quoting error in one can also swallow or
      // split its neighbours and shift the words after it.
      std::string command = buildAdhocJobCommand(slogger::Logger(), {}, kPrintArgv, args);
      std::vector<std::string> got = Words(RunBash(command, lang));
      // The sizes are asserted first because the loop below indexes got by positions in want.
      ASSERT_EQ(got.size(), want.size()) << lang << " batch " << batch;
      for (size_t i = 0; i < want.size(); ++i) {
        // The message quotes the argument again by itself, which shows the form that failed
        // without printing the whole command line.
        ASSERT_EQ(got[i], want[i]) << lang << " word " << i << " quoted as " << escapeBashArgs({want[i]})[0];
      }
    }
  }
}

TEST(EscapeBashArgsTest, LoginShellAndModuleFormKeepTheWords) {
  // Holds one argument for each way quoting can go wrong: quotes, a special character with a
  // blank, a line feed, bytes that are not UTF-8, a lone #, and both forms of command
  // substitution. None is empty, so the printed words can be compared with the whole list.
  const std::vector<std::string> args = {"it's me", "a&b c", "x\ny", "\xff\xfe", "#", "$(id)", "`id`", "\"\\\""};
  testutil::TempDir dir;
  // Stands in for the module command with a function that does nothing and succeeds. Its success
  // matters: the text is "module load x && exec ...", so a failing or undefined module would keep
  // the printer from running.
  const std::string script = dir.Write("mod.sh", "module() { :; }\n");
  std::string command = buildAdhocJobCommand(slogger::Logger(), {{"TOLVANE_R_MODULE", "x"}}, kPrintArgv, args);
  base::Command cmd;
  cmd.path = kJobShell;
  // The arguments are put together by hand, without --rcfile, so that this test covers the
  // sourcing text and the quoting apart from AdhocJobCommand.
  cmd.args = {kJobShell, "-l", "-c", SourceStartupFile(script, command)};
  // A login shell reads the profile files in HOME. Pointing HOME at the temporary directory keeps
  // the settings of whoever runs the test out of it.
  cmd.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + dir.path()};
  cmd.stdin_mode = base::StdinMode::kNull;
  cmd.stdout_mode = base::OutputMode::kCapture;
  std::string out;
  ASSERT_THAT(base::Run(cmd, &out), IsOk());
  EXPECT_THAT(Words(out), ElementsAreArray(args));
}

// Checks the returned path together with the log lines, since a missing module script is reported
// as an error even when the bashrc then takes its place.
TEST(FindInitScriptTest, ModuleScriptThenBashrc) {
  testutil::TempDir dir;
  const std::string script = dir.Write("mod.sh", "");
  // This file is not created, so the name is set in the environment but leads nowhere.
  const std::string missing = dir.path() + "/nope";
  const std::string home = dir.path() + "/home";
  const std::string bashrc = home + "/.bashrc";
  struct Case {
    const char* name;
    EnvMap env;
    bool bashrc_exists;
    std::string want;
    std::vector<std::string> want_log;
  };
  const Case cases[] = {
      {"the module script",
       {{"TOLVANE_R_MODULE_SCRIPT", script}, {"HOME", home}},
       false,
       script,
       {"DEBUG Found TOLVANE_R_MODULE_SCRIPT, adding to shell command: " + script}},
      {"a module script that does not exist",
       {{"TOLVANE_R_MODULE_SCRIPT", missing}, {"HOME", home}},
       false,
       "",
       {"ERROR TOLVANE_R_MODULE_SCRIPT does not exist"}},
      {"a missing module script falls back to the bashrc",
       {{"TOLVANE_R_MODULE_SCRIPT", missing}, {"HOME", home}},
       true,
       bashrc,
       {"ERROR TOLVANE_R_MODULE_SCRIPT does not exist", "DEBUG Found " + bashrc + " adding to shell command."}},
      {"neither", {{"HOME", home}}, false, "", {}},
      // Set but empty still names a script, one that does not exist.
      {"an empty module script name: the bashrc",
       {{"TOLVANE_R_MODULE_SCRIPT", ""}, {"HOME", home}},
       true,
       bashrc,
       {"ERROR TOLVANE_R_MODULE_SCRIPT does not exist", "DEBUG Found " + bashrc + " adding to shell command."}},
      {"the bashrc", {{"HOME", home}}, true, bashrc, {"DEBUG Found " + bashrc + " adding to shell command."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one home directory, so a .bashrc left by an earlier row would change the
    // answer of a later one. Removing a file that does not exist is not an error.
    std::filesystem::remove(bashrc);
    if (c.bashrc_exists) testutil::WriteFile(bashrc, "");
    // A new recorder for each row keeps the log lines of earlier rows out of the comparison.
    auto handler = std::make_shared<RecordingHandler>();
    EXPECT_EQ(findInitScript(slogger::Logger(handler), c.env), c.want);
    EXPECT_EQ(handler->lines(), c.want_log);
    // The expected log lines hold the level and message but not the attributes, so the path is
    // checked here. Rows without this error have no such record and the loop does nothing.
    for (const slogger::Record& r : handler->Find(slogger::kError, "TOLVANE_R_MODULE_SCRIPT does not exist")) {
      EXPECT_EQ(RecordingHandler::AttrText(r, "path"), c.env.at("TOLVANE_R_MODULE_SCRIPT"));
    }
  }
}

// Every text the job's command is made of, with a NUL byte in it: refused,
// by its place or name, and never with its value.
TEST(CheckJobCommandInputsTest, NulByteIsRefusedByName) {
  const std::string nul("\0", 1);
  const std::string secret = "s3cr3t" + nul + "tail";
  struct Case {
    const char* name;
    std::function<void(LaunchProfile&, Options&)> set;
    std::string want;  // empty: accepted
  };
  const Case cases[] = {
      {"clean", [](LaunchProfile&, Options&) {}, ""},
      {"executable", [&](LaunchProfile& p, Options&) { p.executable_path = "run " + secret; }, "the executable path"},
      {"argument",
       [&](LaunchProfile& p, Options&) {
         p.config.args = {"a", secret};
       },
       "argument 2"},
      {"HOME", [&](LaunchProfile& p, Options&) { (*p.config.env)["HOME"] = "/home/u" + nul + "x"; },
       "the value of environment variable \"HOME\""},
      {"module script", [&](LaunchProfile& p, Options&) { (*p.config.env)["TOLVANE_R_MODULE_SCRIPT"] = secret; },
       "the value of environment variable \"TOLVANE_R_MODULE_SCRIPT\""},
      {"variable name", [&](LaunchProfile& p, Options&) { (*p.config.env)["A" + nul + "B"] = "s3cr3t"; },
       "the environment variable name \"A\\x00B\""},
      {"container home", [&](LaunchProfile& p, Options&) { p.ApplyContainerUserHomeDir("/c" + nul); },
       "the container user's home directory"},
      {"working directory", [&](LaunchProfile&, Options& o) { o.working_dir = "~/" + nul; }, "the working directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LaunchProfile p;
    p.executable_path = "run";
    p.config.args = {"a", "b"};
    p.config.env = EnvMap{{"HOME", "/home/u"}, {"A", "1"}};
    Options options;
    c.set(p, options);
    base::Error err = CheckJobCommandInputs(p, options);
    if (c.want.empty()) {
      EXPECT_THAT(err, IsOk());
      continue;
    }
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.message(),
              "refusing to start the job: " + c.want + " holds a NUL byte, which cannot be passed to a program");
    EXPECT_EQ(err.message().find("s3cr3t"), std::string::npos);
  }
}

// GoogleTest makes a new fixture object for each test, so the tests share neither the temporary
// directory nor its files.
class AdhocJobCommandTest : public ::testing::Test {
 protected:
  LaunchProfile Profile(EnvMap env, std::vector<std::string> args = {}) {
    LaunchProfile p;
    p.executable_path = "run";
    p.config.args = std::move(args);
    p.config.env = std::move(env);
    return p;
  }
  // The command in working directory `working_dir`, the supervisor's
  // environment being `environ`.
  base::Command Command(const LaunchProfile& p, const std::string& working_dir, std::vector<std::string> environ,
                        const JobAdditions& additions = {}) {
    // forward_env keeps its default here; the table test on environment sources builds its options
    // itself because it has to switch forwarding on.
    Options options;
    options.working_dir = working_dir;
    return AdhocJobCommand(logger_, p, options, JobHost{std::move(environ)}, additions);
  }
  testutil::TempDir dir_;
  slogger::Logger logger_;
};

TEST_F(AdhocJobCommandTest, ArgumentsEnvironmentDirectoryAndInput) {
  const std::string home = dir_.path();
  const std::string bashrc = dir_.Write(".bashrc", "");
  LaunchProfile p = Profile({{"HOME", home}, {"B", "2"}, {"A", "1"}}, {"$PWD", "~", "$A"});
  p.config.stdin_text = "input";
  const LaunchProfile before = p;
  base::Command cmd = Command(p, "~/work", {"SUPERVISOR=1"});

  EXPECT_EQ(cmd.path, "/bin/bash");
  const std::string text = "run " + home + "/work " + home + " 1";
  // No module: the start-up file is named, not sourced.
  EXPECT_THAT(cmd.args, ElementsAre("/bin/bash", "--rcfile", bashrc, "-l", "-c", text));
  // The profile is read, not written: its arguments stay unexpanded and its
  // environment gets no PWD.
  EXPECT_EQ(p.config.args, before.config.args);
  EXPECT_EQ(p.config.env, before.config.env);
  ASSERT_TRUE(cmd.env.has_value());
  EXPECT_THAT(*cmd.env, ElementsAre("A=1", "B=2", "HOME=" + home, "PWD=" + home + "/work"));
  EXPECT_EQ(cmd.dir, home + "/work");
  EXPECT_EQ(cmd.stdin_mode, base::StdinMode::kBuffer);
  EXPECT_EQ(cmd.stdin_view.data(), p.config.stdin_text.data());  // borrowed, not copied
  EXPECT_EQ(cmd.stdout_mode, base::OutputMode::kInherit);
  EXPECT_EQ(cmd.stderr_mode, base::OutputMode::kInherit);
}

// The job's environment, arguments and directory from every source that
// feeds them; which one wins for a name that several set. The rows on
// precedence set N (and HOME, the base of "~") in the layers they list.
TEST_F(AdhocJobCommandTest, EnvironmentFromEachSource) {
  const std::string script = dir_.Write("we $x `id` \\z 'q'/mod.sh", "");
  // The path inside single quotes, each ' written as '\''.
  const std::string quoted = "'" + dir_.path() + "/we $x `id` \\z '\\''q'\\''/mod.sh'";
  const std::string relative = fs::relative(dir_.Write("rel/mod.sh", "")).string();
  ASSERT_NE(relative.front(), '/');
  const std::vector<std::string> layered_host = {"N=host", "HOME=/host", "H=host", "PWD=/host/pwd"};
  struct Case {
    const char* name = "";
    std::vector<std::string> host = {};  // the supervisor's environment
    std::optional<EnvMap> profile_env = {};
    std::string container_home = "";
    bool forward = false;
    EnvMap credentials = {};
    std::string audit_path = "";
    std::string working_dir = "";
    std::vector<std::string> want_env = {};
    std::vector<std::string> want_args = {"-l", "-c", "run"};  // after /bin/bash
    std::string want_dir = "";
  };
  const Case cases[] = {
      {.name = "no environment inherits the supervisor's",
       .host = {"Z=1", "A=2"},
       .profile_env = std::nullopt,
       .want_env = {"Z=1", "A=2"}},
      {.name = "empty environment inherits the supervisor's",
       .host = {"Z=1", "A=2"},
       .profile_env = EnvMap{},
       .want_env = {"Z=1", "A=2"}},
      {.name = "a bare ~ with no HOME still sets PWD",
       .host = {"Z=1", "A=2"},
       .profile_env = std::nullopt,
       .working_dir = "~",
       .want_env = {"PWD=~"},
       .want_dir = "~"},
      {.name = "module script without a module: named only",
       .host = {"Z=1", "A=2"},
       .profile_env = EnvMap{{"TOLVANE_R_MODULE_SCRIPT", script}},
       .want_env = {"TOLVANE_R_MODULE_SCRIPT=" + script},
       .want_args = {"--rcfile", script, "-l", "-c", "run"}},
      {.name = "module script sourced by the -c text, nothing added to the environment",
       .host = {"Z=1", "A=2"},
       .profile_env = EnvMap{{"TOLVANE_R_MODULE", "m"}, {"TOLVANE_R_MODULE_SCRIPT", script}},
       .want_env = {"TOLVANE_R_MODULE=m", "TOLVANE_R_MODULE_SCRIPT=" + script},
       .want_args = {"--rcfile", script, "-l", "-c", ". -- " + quoted + "\nmodule load m && exec run "}},
      // Found from the supervisor's working directory, sourced from there
      // whatever the job's; --rcfile keeps the name as found.
      {.name = "relative module script sourced as found",
       .host = {"Z=1", "A=2"},
       .profile_env = EnvMap{{"TOLVANE_R_MODULE", "m"}, {"TOLVANE_R_MODULE_SCRIPT", relative}},
       .working_dir = "/",
       .want_env = {"PWD=/", "TOLVANE_R_MODULE=m", "TOLVANE_R_MODULE_SCRIPT=" + relative},
       .want_args = {"--rcfile", relative, "-l", "-c",
                     ". -- '" + fs::current_path().string() + "/" + relative + "'\nmodule load m && exec run "},
       .want_dir = "/"},
      {.name = "job's own BASH_ENV passes through",
       .host = {"Z=1", "A=2"},
       .profile_env = EnvMap{{"TOLVANE_R_MODULE", "m"}, {"TOLVANE_R_MODULE_SCRIPT", script}, {"BASH_ENV", "/mine"}},
       .want_env = {"BASH_ENV=/mine", "TOLVANE_R_MODULE=m", "TOLVANE_R_MODULE_SCRIPT=" + script},
       .want_args = {"--rcfile", script, "-l", "-c", ". -- " + quoted + "\nmodule load m && exec run "}},
      // The supervisor's environment is not the job environment: the script
      // it names is not looked at, and only a HOME/.bashrc of the job counts.
      {.name = "an inherited environment is unchanged",
       .host = {"TOLVANE_R_MODULE_SCRIPT=" + script},
       .profile_env = std::nullopt,
       .want_env = {"TOLVANE_R_MODULE_SCRIPT=" + script}},
      // A job environment that only the driver's additions fill is not
      // empty: the supervisor's own is not inherited then.
      {.name = "credentials alone are the environment",
       .host = {"Z=1"},
       .profile_env = EnvMap{},
       .credentials = {{"AWS_ROLE_ARN", "arn"}},
       .want_env = {"AWS_ROLE_ARN=arn"}},
      {.name = "the audit path alone is the environment",
       .host = {"Z=1"},
       .profile_env = EnvMap{},
       .audit_path = "/audit",
       .want_env = {"AUDIT_DETAILS_PATH=/audit"}},
      {.name = "profile alone",
       .host = layered_host,
       .profile_env = EnvMap{{"N", "profile"}},
       .want_env = {"N=profile"}},
      {.name = "container home over the profile's",
       .host = layered_host,
       .profile_env = EnvMap{{"HOME", "/profile"}},
       .container_home = "/container",
       .working_dir = "~/w",
       .want_env = {"HOME=/container", "PWD=/container/w"},
       .want_dir = "/container/w"},
      {.name = "container home into an absent environment",
       .host = layered_host,
       .profile_env = std::nullopt,
       .container_home = "/container",
       .want_env = {"HOME=/container"}},
      {.name = "forwarded fills only what is unset",
       .host = layered_host,
       .profile_env = EnvMap{{"N", "profile"}},
       .container_home = "/container",
       .forward = true,
       .want_env = {"H=host", "HOME=/container", "N=profile", "PWD=/host/pwd"}},
      {.name = "credentials over forwarded and profile",
       .host = layered_host,
       .profile_env = EnvMap{{"N", "profile"}},
       .forward = true,
       .credentials = {{"N", "cred"}, {"H", "cred"}},
       .want_env = {"H=cred", "HOME=/host", "N=cred", "PWD=/host/pwd"}},
      {.name = "audit path over the profile's and the host's",
       .host = layered_host,
       .profile_env = EnvMap{{"AUDIT_DETAILS_PATH", "/profile"}},
       .forward = true,
       .audit_path = "/audit",
       .want_env = {"AUDIT_DETAILS_PATH=/audit", "H=host", "HOME=/host", "N=host", "PWD=/host/pwd"}},
      {.name = "PWD last, from HOME after forwarding and credentials",
       .host = layered_host,
       .profile_env = EnvMap{{"PWD", "/profile"}},
       .forward = true,
       .credentials = {{"HOME", "/cred"}},
       .working_dir = "~/x",
       .want_env = {"H=host", "HOME=/cred", "N=host", "PWD=/cred/x"},
       .want_dir = "/cred/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LaunchProfile p;
    p.executable_path = "run";
    p.config.env = c.profile_env;
    p.ApplyContainerUserHomeDir(c.container_home);
    const LaunchProfile before = p;
    Options options;
    options.working_dir = c.working_dir;
    options.forward_env = numericBool(c.forward);
    base::Command cmd =
        AdhocJobCommand(logger_, p, options, JobHost{c.host}, JobAdditions{c.credentials, c.audit_path});
    ASSERT_TRUE(cmd.env.has_value());
    EXPECT_EQ(*cmd.env, c.want_env);
    EXPECT_EQ(std::vector<std::string>(cmd.args.begin() + 1, cmd.args.end()), c.want_args);
    EXPECT_EQ(cmd.dir, c.want_dir);
    EXPECT_EQ(cmd.stdin_mode, base::StdinMode::kNull);
    EXPECT_EQ(p.config.env, before.config.env);  // nothing written back
  }
}

// The start-up file with the job's real bash: without a module the job runs
// exactly its command (the .bashrc's exit, set -e and output do not touch
// it, and $LINENO is 1); with one, the file is read once before "module
// load", which calls what it defines, whatever its path holds and however
// its last command ends. A BASH_ENV of the job environment is the job's own.
TEST_F(AdhocJobCommandTest, StartupFileWithRealBash) {
  const std::string home = dir_.path() + "/home";
  const std::string defines_module = "printf 'bashrc\\0'\nmodule() { printf 'module:%s\\0' \"$*\"; }\nfalse\n";
  const std::string script =
      dir_.Write("mods $dir `x` it's \"q\"/init.sh", "module() { printf 'script:%s\\0' \"$*\"; }\nfalse\n");
  const std::string own = dir_.Write("own.sh", "own_fn() { printf 'own:%s\\0' \"$BASH_ENV\"; }\n");
  const std::string job_text = "printf 'line:%s\\0' \"$LINENO\"; false; " + kPrintArgv;
  struct Case {
    const char* name;
    std::string bashrc;
    EnvMap env;
    std::string exe;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"no module: an exiting .bashrc is not read", "printf 'bashrc\\0'\nexit 9\n", {}, job_text, {"line:1", "x y"}},
      {"no module: a .bashrc with set -e is not read", "printf 'bashrc\\0'\nset -e\n", {}, job_text, {"line:1", "x y"}},
      {"module from the .bashrc",
       defines_module,
       {{"TOLVANE_R_MODULE", "R/4.3"}},
       kPrintArgv,
       {"bashrc", "module:load R/4.3", "x y"}},
      {"module script with a failing last command",
       defines_module,
       {{"TOLVANE_R_MODULE", "R/4.3"}, {"TOLVANE_R_MODULE_SCRIPT", script}},
       kPrintArgv,
       {"script:load R/4.3", "x y"}},
      {"the job's own BASH_ENV", defines_module, {{"BASH_ENV", own}}, "own_fn; " + kPrintArgv, {"own:" + own, "x y"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(home + "/.bashrc");
    if (!c.bashrc.empty()) testutil::WriteFile(home + "/.bashrc", c.bashrc);
    LaunchProfile p;
    p.executable_path = c.exe;
    p.config.args = {"x y"};
    p.config.env = c.env;
    (*p.config.env)["HOME"] = home;
    (*p.config.env)["PATH"] = "/usr/bin:/bin";
    base::Command cmd = Command(p, "", {});
    testutil::Outcome o = testutil::RunToEnd(cmd, std::chrono::seconds(20));
    EXPECT_EQ(o.code(), 0) << o.err;
    EXPECT_EQ(Words(o.out), c.want) << o.err;
  }
}

// A .bashrc that starts a bash program (a version manager's init line, say)
// is read once, by the shell of a job with a module; no bash below the job
// reads it again.
// The file counts its reads and gives up after a few, and the run has a
// watchdog, so that a regression cannot start bash after bash.
TEST_F(AdhocJobCommandTest, StartupFileIsReadOnlyByTheJobShell) {
  const std::string home = dir_.path() + "/home";
  const std::string count = dir_.path() + "/count";
  testutil::WriteFile(home + "/.bashrc",
                      "module() { :; }\n"
                      "n=$(( $(cat '" +
                          count + "' 2>/dev/null || echo 0) + 1 ))\n" + "echo \"$n\" > '" + count + "'\n" +
                          "[ \"$n\" -le 5 ] || return 0\n" + "bash -c ':'\n");
  LaunchProfile p;
  p.executable_path = "bash";
  p.config.args = {"-c", "echo inner"};
  p.config.env = EnvMap{{"HOME", home}, {"PATH", "/usr/bin:/bin"}, {"TOLVANE_R_MODULE", "m"}};
  base::Command cmd = Command(p, "", {});
  testutil::Outcome o = testutil::RunToEnd(cmd, std::chrono::seconds(20));
  EXPECT_EQ(o.code(), 0) << o.err;
  EXPECT_EQ(o.out, "inner\n") << o.err;
  EXPECT_EQ(testutil::ReadFile(count), "1\n");
}

}  // namespace
}  // namespace supervisor
