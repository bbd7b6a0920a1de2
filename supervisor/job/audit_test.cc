/*
 * Exercises the environment audit of a job with real child processes, with scripted command
 * answers, and through a real client and server. The free functions are called directly, while the
 * AuditTest fixture builds an Auditor over seams: a test fills the command table and the
 * environment, runs a summary or a send, then reads back the calls made, the bodies sent and the
 * lines logged. Auditors made in one test share that state, so loops reset what they count between
 * cases, and a new logger must be in place before Make passes it on. Walk tests use real directory
 * trees, and two of them change the tree from inside a log handler to hit one exact moment.
 */
#include "supervisor/job/audit.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <utility>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/env.h"
#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"
#include "rpc/testing/test_server.h"
#include "tests/log_recorder.h"
#include "tests/matchers.h"
#include "tests/test_util.h"

namespace supervisor {
namespace {

using json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testutil::HasMessage;
using testutil::IsOk;

// A command runner that records each call and answers from a table keyed by
// the program followed by its arguments, blank-separated; an unknown call
// fails.
struct FakeCommands {
  // Keyed by the joined command line, so one argument holding a blank and two separate arguments
  // give the same key.
  std::map<std::string, base::Result<std::string>> answers;
  // In call order, failed calls included; tests compare it whole to prove that nothing else ran
  // and in which order.
  std::vector<std::string> calls;

  // Replaces an answer already set for the key, which lets a test fill in good answers first and
  // then spoil a single one.
  void Set(const std::string& key, std::string out) { answers.insert_or_assign(key, std::move(out)); }

  CmdRunner Runner() {
    // The runner keeps a pointer to this object, so the table must stay where it is for as long as
    // an auditor uses it. Assigning a fresh FakeCommands to the same variable is fine: the address
    // stays, and the runner sees the new table.
    return [this](const base::Context&, const std::string& program,
                  const std::vector<std::string>& args) -> base::Result<std::string> {
      std::string key = program;
      // For example python with the arguments -m, pip, list, --format and json gives the key
      // "python -m pip list --format json".
      for (const std::string& a : args) key += " " + a;
      // Recorded before the lookup, so a call that fails is still the last entry; CommandFailures
      // relies on this to show that the summary stopped there.
      calls.push_back(key);
      auto it = answers.find(key);
      // Has the shape of runCommand's own failure text, with an empty standard error at the end.
      if (it == answers.end()) return base::Error::New("failed to run command: no such command, stderr: ");
      return it->second;
    };
  }
};

// Carries no deadline and is never cancelled here, so a deadline or an end that a test observes
// must come from somewhere else.
const base::Context kBackground = base::Context::Background();

// These follow the expression on the command line: RCall("R", "cat(1)") gives "R -e cat(1) --quiet
// --no-echo --vanilla".
const std::string kRArgs = " --quiet --no-echo --vanilla";
std::string RCall(const std::string& exe, const std::string& expr) { return exe + " -e " + expr + kRArgs; }
// This and the expressions below must equal, byte for byte, what the auditor passes to R. With any
// difference the fake table has no entry for the call and the summary fails.
const std::string kVersionExpr = "cat(paste(version[['major']], version[['minor']], sep='.'))";
// The doubled backslashes reach R as \t and \n escapes, which R itself turns into a tab and a line
// end. drop=FALSE keeps the result a matrix when just one package is installed; without it p[,1]
// would fail on a plain vector.
const std::string kPackagesExpr =
    "p <- installed.packages()[, c('Package','Version'), drop=FALSE]; cat(paste(p[,1], p[,2], sep='\\t'), sep='\\n')";
const std::string kLibPathsExpr = "cat(.libPaths(), sep='\\n')";
const std::string kBlasExpr = "cat(sessionInfo()$BLAS)";
const std::string kLapackExpr = "cat(sessionInfo()$LAPACK)";

// Fixture for the auditor with its outside replaced: commands answer from a table, sends are kept
// in a list, and the system facts and environment are fixed. A test sets the members up, calls
// Make, and inspects the members afterwards.
class AuditTest : public ::testing::Test {
 protected:
  // The logger and its recorder are made as a pair. Tests that count lines per case repeat this
  // assignment to start from an empty record, and must do so before the next Make.
  AuditTest() { std::tie(logger_, log_) = testutil::NewRecordingLogger(); }

  // An auditor for `exe` over the fake commands, a recording sender and
  // fixed system facts and environment.
  std::unique_ptr<Auditor> Make(const std::string& exe, AuditLimits limits = {}) {
    // The auditor refers to its profile for its whole life, so the profile is stored in the
    // fixture. A deque leaves references to earlier elements valid when it grows at the end; a
    // vector could move them under an auditor still in use.
    LaunchProfile& profile = profiles_.emplace_back();
    profile.executable_path = exe;
    AuditorSeams seams;
    seams.cmd_runner = commands_.Runner();
    seams.audit_details_sender = [this](const base::Context& ctx, const rpc::AuditDetailsRequestBody& body) {
      sent_.push_back(body);
      // Tests pass a context without a deadline, so a deadline seen here was added by the auditor
      // from its send limit.
      deadline_set_ = ctx.Deadline().has_value();
      // Sampled at the moment of the call: true when the caller's context had already ended as the
      // send began.
      sender_saw_end_ = ctx.Done();
      return send_error_;
    };
    seams.system_info = [] {
      base::SystemInfo sys;
      sys.kernel = {"6.1.0", "#1 SMP", "x86_64"};
      sys.os = {.name = "Debian GNU/Linux 12", .vendor = "debian", .version_id = "12", .version = "12",
                .release = "12.4", .architecture = "amd64"};
      return sys;
    };
    // Read through the fixture at the time of the call, so a test may set the environment before
    // or after making the auditor, as long as it does so before the summary.
    seams.environ = [this] { return environ_; };
    seams.limits = limits;
    base::Result<std::unique_ptr<Auditor>> a = NewAuditor(dir_.path(), logger_, profile, std::move(seams));
    EXPECT_THAT(a, IsOk());
    return std::move(a).value();
  }

  std::vector<std::string> Messages(slogger::Level level) const {
    std::vector<std::string> out;
    for (const slogger::Record& r : log_->records()) {
      if (r.level == level) out.push_back(r.message);
    }
    return out;
  }

  testutil::TempDir dir_;
  std::deque<LaunchProfile> profiles_;  // one for each auditor made
  slogger::Logger logger_;
  std::shared_ptr<testutil::LogRecorder> log_;
  FakeCommands commands_;
  std::vector<std::string> environ_;
  // One body for each send that reached the sender, refused ones included; it stays empty when the
  // walk fails first.
  std::vector<rpc::AuditDetailsRequestBody> sent_;
  // What the fake sender returns; a default-made error means success.
  base::Error send_error_;
  bool deadline_set_ = false;
  bool sender_saw_end_ = false;
};

TEST(RunCommandTest, Table) {
  struct Case {
    std::string name;
    std::string program;
    std::vector<std::string> args;
    base::CaptureLimits limits;
    std::string out;    // when ok
    std::string error;  // a prefix, when it fails
  };
  // Two tightened copies of the normal limits, so that the time limit and the output cap are
  // reached in a fraction of a second instead of after 120 s or 64 MiB.
  base::CaptureLimits quick = kCommandLimits;
  quick.time_limit = std::chrono::milliseconds(200);
  base::CaptureLimits small_cap = kCommandLimits;
  small_cap.output_limit = 1000;
  // In the PATH case sh -c takes "a b" as $0 and "c" as $1, so the output "a b|c|" shows that an
  // argument with a blank arrives whole and is not split by a shell on the way. The time limit
  // case uses exec, so the process being killed is the sleep itself and no child of the shell is
  // left behind.
  std::vector<Case> cases = {
      {"output apart from errors", "/bin/sh", {"-c", "echo out; echo err >&2"}, kCommandLimits, "out\n", ""},
      {"looked up in PATH", "sh", {"-c", "printf '%s|' \"$0\" \"$@\"", "a b", "c"}, kCommandLimits, "a b|c|", ""},
      {"empty standard input", "cat", {}, kCommandLimits, "", ""},
      {"failure keeps stderr",
       "/bin/sh",
       {"-c", "echo out; echo bad >&2; exit 3"},
       kCommandLimits,
       "",
       "failed to run command: exit status 3, stderr: bad\n"},
      {"killed by a signal",
       "/bin/sh",
       {"-c", "kill -TERM $$"},
       kCommandLimits,
       "",
       "failed to run command: signal: 15, stderr: "},
      {"not found",
       "no-such-program-here",
       {},
       kCommandLimits,
       "",
       "failed to run command: exec: \"no-such-program-here\": executable file not found in $PATH, stderr: "},
      {"time limit",
       "/bin/sh",
       {"-c", "echo partial >&2; exec sleep 30"},
       quick,
       "",
       "failed to run command: killed at its time limit of 200ms, stderr: partial\n"},
      {"output cap",
       "/bin/sh",
       {"-c", "exec yes"},
       small_cap,
       "",
       "failed to run command: captured output exceeded its size limit, stderr: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = std::chrono::steady_clock::now();
    base::Result<std::string> r = runCommand(kBackground, c.program, c.args, c.limits);
    if (c.error.empty()) {
      ASSERT_THAT(r, IsOk());
      EXPECT_EQ(*r, c.out);
    } else {
      // Compared as a prefix, because what a killed child managed to print on its standard error
      // is not fixed.
      EXPECT_THAT(r, HasMessage(StartsWith(c.error)));
    }
    // Well below the 30 s sleep: a runner that waited for the child to end by itself, rather than
    // killing it, fails here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
}

// The end of the caller's context (the supervisor is being stopped) kills
// the command and reaps it before runCommand returns; an ended context starts
// nothing.
TEST(RunCommandTest, EndsWithItsContext) {
  testutil::TempDir dir;
  const std::string pid_file = dir.File("pid");
  base::CancelContext cancel = base::WithCancel(kBackground);
  // Cancels only once the child has written its process id, which proves that it was running. The
  // wait is bounded at 2000 rounds of 5 ms, about 10 s, so a child that never starts cannot hang
  // the test.
  std::thread canceller([&] {
    for (int i = 0; i < 2000 && testutil::ReadFile(pid_file).empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    cancel.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  // exec keeps the shell's process id for the sleep, so the id written to the file names the very
  // process that has to be killed.
  base::Result<std::string> r =
      runCommand(cancel.ctx(), "/bin/sh", {"-c", "echo $$ > " + pid_file + "; echo partial >&2; exec sleep 30"});
  canceller.join();
  EXPECT_THAT(r, HasMessage("failed to run command: stopped: context canceled, stderr: partial\n"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // The text ends in a line break, where atoi stops. An empty file gives 0, which has to be ruled
  // out before the next check: kill with process id 0 addresses the test's own process group and
  // would succeed.
  const pid_t pid = std::atoi(testutil::ReadFile(pid_file).c_str());
  ASSERT_GT(pid, 0);
  // Signal 0 delivers nothing and only asks whether the process exists. A killed child that nobody
  // has waited for still exists as a zombie, so failure here shows that it was reaped as well as
  // killed.
  EXPECT_NE(::kill(pid, 0), 0) << "the command's process is still there";

  const std::string marker = dir.File("ran");
  // The context has already ended, and the error now reads "not started" where the interrupted
  // command above read "stopped". The absent marker file confirms that the shell never ran.
  EXPECT_THAT(runCommand(cancel.ctx(), "/bin/sh", {"-c", "touch " + marker}),
              HasMessage("failed to run command: not started: context canceled, stderr: "));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// Sets a variable of the test process's own environment, and restores it.
class ScopedVariable {
 public:
  // The old value is copied into a string before the change, since the pointer from getenv may not
  // survive setenv. Only the pointer to the name is kept, so the name must outlive this object;
  // the callers use literals.
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedVariable() {
    // A variable that was unset before is removed again, not left behind as an empty one; the
    // optional keeps the two cases apart.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // A copy would restore the variable a second time, possibly over a value set since.
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The audit's commands run as the supervisor itself runs, as the job's
// executable does: with its identity, its environment and in its working
// directory, a bare name found through its PATH. As root, an executable that
// another user owns runs: the job runs that same file as root.
TEST(RunCommandTest, RunsAsTheSupervisor) {
  ASSERT_EQ(::geteuid(), 0u) << "needs root to own files of another user";
  testutil::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string bin = dir.path() + "/bin";
  // The script reports what it runs with, one fact to a line: its user id, its working directory,
  // and then a variable of the environment together with its first argument.
  const std::string python =
      dir.Write("bin/python", "#!/bin/sh\nid -u; pwd; echo \"$AUDIT_TEST_MARK $1\"\n", 0755);
  ASSERT_EQ(::chmod(bin.c_str(), 0755), 0);
  ASSERT_EQ(::chown(python.c_str(), 65534, 65534), 0);
  ScopedVariable mark("AUDIT_TEST_MARK", "supervisor");
  // The fixture directory goes first, so the bare name python finds this script and not an
  // installed interpreter. The old PATH stays behind it because the script itself needs id.
  ScopedVariable path("PATH", bin + ":" + base::Getenv("PATH"));
  // User id 0 although the file belongs to another user, the directory of the test process, and
  // the inherited variable followed by the argument.
  const std::string want = "0\n" + std::filesystem::current_path().string() + "\nsupervisor --version\n";
  for (const std::string& program : {python, std::string("python")}) {
    SCOPED_TRACE(program);
    base::Result<std::string> out = runCommand(kBackground, program, {"--version"});
    ASSERT_THAT(out, IsOk());
    EXPECT_EQ(*out, want);
  }
}

// What a failed command printed on its standard error is quoted in its
// error up to 4 KiB, with its full length.
TEST(RunCommandTest, QuotesAtMost4KiBOfStandardError) {
  // 100,000 bytes are more than a Linux pipe holds by default (65,536), so the command can finish
  // only if its standard error is read while it runs. The quote keeps 4096 of them and names the
  // full length.
  base::Result<std::string> r =
      runCommand(kBackground, "/bin/sh", {"-c", "head -c 100000 /dev/zero | tr '\\0' e >&2; exit 1"});
  EXPECT_THAT(r, HasMessage("failed to run command: exit status 1, stderr: " + std::string(4096, 'e') +
                            "... [100000 bytes in all]"));
}

TEST(AuditParsersTest, QuotedOutput) {
  const std::string e_acute = "\xc3\xa9";
  // The cut stands at byte 4096. With 4095 x before the two-byte character, the cut would fall
  // between its halves, so it moves back to 4095; with 4094 x the character ends exactly at the
  // cut and stays. In a run of continuation bytes the cut moves back by three at most, which gives
  // 4093, and does not search on for a start that is not there.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"short", "short"},
      {std::string(4096, 'x'), std::string(4096, 'x')},
      {std::string(4097, 'x'), std::string(4096, 'x') + "... [4097 bytes in all]"},
      // A two-byte character across the cut is left out whole.
      {std::string(4095, 'x') + e_acute + "y", std::string(4095, 'x') + "... [4098 bytes in all]"},
      {std::string(4094, 'x') + e_acute + "y", std::string(4094, 'x') + e_acute + "... [4097 bytes in all]"},
      // Bytes that are no UTF-8 are cut where they are.
      {std::string(5000, '\x80'), std::string(4093, '\x80') + "... [5000 bytes in all]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.size());
    EXPECT_EQ(QuotedOutput(c.in), c.want);
  }
}

TEST(AuditParsersTest, SplitNonEmptyLines) {
  EXPECT_THAT(splitNonEmptyLines(""), ElementsAre());
  // White space is meant in the Unicode sense: a carriage return, a tab, a no-break space (c2 a0)
  // and an ideographic space (e3 80 80) are all stripped, and a line holding just a tab counts as
  // empty.
  EXPECT_THAT(splitNonEmptyLines(" a \r\n\n\t\nb\xc2\xa0\n \xe3\x80\x80 c"), ElementsAre("a", "b", "c"));
}

TEST(AuditParsersTest, ParseRPackages) {
  auto [logger, log] = testutil::NewRecordingLogger();
  // The name ends at the first tab, so "x\ty\tz" gives the version "y\tz". Lines are trimmed
  // before they are split: "\tnoname" and "nover\t" lose their only tab that way and are then
  // reported without it, while the blank after the second 4.2.2 is gone from the version.
  std::vector<Package> got = parseRPackages(logger, "base\t4.2.2\nnotab\n\tnoname\nnover\t\nstats\t4.2.2 \nx\ty\tz\n");
  EXPECT_EQ(got, (std::vector<Package>{{"base", "4.2.2"}, {"stats", "4.2.2"}, {"x", "y\tz"}}));
  std::vector<std::string> skipped;
  for (const slogger::Record& r : log->Find(slogger::kError, "Failed to parse R package line: ")) {
    skipped.push_back(testutil::LogRecorder::AttrText(r, "line"));
  }
  EXPECT_THAT(skipped, ElementsAre("notab", "noname", "nover"));
  EXPECT_TRUE(parseRPackages(logger, "").empty());
}

// 1 MiB of unreadable lines gives the first 100 of them and one line with the
// number left out; a long line is quoted up to 4 KiB.
TEST(AuditParsersTest, UnreadableRLinesDoNotFloodTheLog) {
  auto [logger, log] = testutil::NewRecordingLogger();
  std::string text = std::string(8192, 'L') + "\nbase\t4.3.1\n";
  while (text.size() < (size_t{1} << 20)) text += "x\n";
  // The long line takes 8193 bytes with its line end and the good one 11, the rest being two-byte
  // "x" lines. Filling up to 1,048,576 bytes needs (1048576 - 8204) / 2 = 520,186 of them; with
  // the long line that makes 520,187 unreadable lines.
  const size_t bad = 1 + (text.size() - 8193 - 11) / 2;
  EXPECT_EQ(parseRPackages(logger, text), (std::vector<Package>{{"base", "4.3.1"}}));
  // 100 lines logged one by one and a single one for the remaining 520,087.
  ASSERT_EQ(log->records().size(), 101u);
  std::vector<slogger::Record> lines = log->Find(slogger::kError, "Failed to parse R package line: ");
  ASSERT_EQ(lines.size(), 100u);
  EXPECT_EQ(testutil::LogRecorder::AttrText(lines[0], "line"), std::string(4096, 'L') + "... [8192 bytes in all]");
  EXPECT_EQ(testutil::LogRecorder::AttrText(lines[1], "line"), "x");
  std::vector<slogger::Record> rest = log->Find(slogger::kError, "Failed to parse more R package lines, not logged");
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(testutil::LogRecorder::AttrText(rest[0], "count"), std::to_string(bad - 100));
  // The count comes last, after the lines that were quoted.
  EXPECT_EQ(log->records().back().message, rest[0].message);
}

// Which executables count as R or Python, and what the summary then holds.
TEST_F(AuditTest, RecognisedExecutables) {
  // The names must match exactly: Rscript, python3, /opt/notR and xpython all count as neither,
  // because R or python has to be the whole name or to follow a slash.
  struct Case {
    std::string exe;
    bool r, python;
  } cases[] = {
      {"R", true, false},
      {"/opt/R/4.3.1/bin/R", true, false},
      {"python", false, true},
      {"/venv/bin/python", false, true},
      {"Rscript", false, false},
      {"python3", false, false},
      {"/usr/bin/wrapper", false, false},
      {"/opt/notR", false, false},
      {"xpython", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exe);
    commands_ = FakeCommands();
    // Both the R and the Python calls get good answers whatever the executable is. A command run
    // by mistake would therefore succeed and show up in the recorded calls, instead of being
    // hidden behind a failure.
    commands_.answers = {
        {RCall(c.exe, kVersionExpr), std::string("4.3")},
        {RCall(c.exe, kPackagesExpr), std::string("base\t4.3.1\nstats\t4.3.1\n")},
        {RCall(c.exe, kLibPathsExpr), std::string("/usr/lib/R/library\n/home/u/R\n")},
        {RCall(c.exe, kBlasExpr), std::string("/usr/lib/libblas.so")},
        {RCall(c.exe, kLapackExpr), std::string("/usr/lib/liblapack.so")},
        {c.exe + " --version", std::string("Python 3.11.4\n")},
        {c.exe + " -m pip list --format json", std::string("[{\"name\":\"pip\",\"version\":\"23.2\",\"x\":1}]")},
        {"locale", std::string("LANG=C.UTF-8\n")},
    };
    std::unique_ptr<Auditor> a = Make(c.exe);
    base::Result<EnvironmentSummary> s = a->SummarizeEnvironment(kBackground);
    ASSERT_THAT(s, IsOk());
    // The full sequence expected: the five R expressions in this order, or the two Python calls,
    // and in either case locale at the end. With an unrecognised executable locale is the only
    // command.
    std::vector<std::string> want;
    if (c.r) {
      for (const std::string& e : {kVersionExpr, kPackagesExpr, kLibPathsExpr, kBlasExpr, kLapackExpr}) {
        want.push_back(RCall(c.exe, e));
      }
    }
    if (c.python) {
      want.push_back(c.exe + " --version");
      want.push_back(c.exe + " -m pip list --format json");
    }
    want.push_back("locale");
    EXPECT_EQ(commands_.calls, want);
    // Parsing the text again gives a value whose comparison does not depend on member order; the
    // order as sent is checked on the raw text in SummaryJSON.
    json j = json::parse(EnvironmentSummaryJSON(*s).dump());
    if (c.r) {
      EXPECT_EQ(j["r_environment"], json::parse(R"({"version":"4.3","lib_paths":["/usr/lib/R/library","/home/u/R"],
        "blas_lib":"/usr/lib/libblas.so","lapack_lib":"/usr/lib/liblapack.so",
        "packages":[{"name":"base","version":"4.3.1"},{"name":"stats","version":"4.3.1"}]})"));
    } else {
      EXPECT_EQ(j["r_environment"],
                json::parse(R"({"version":"","lib_paths":null,"blas_lib":"","lapack_lib":"","packages":null})"));
    }
    // The listing's extra member "x" is dropped, and "Python 3.11.4\n" is reduced to the number.
    if (c.python) {
      EXPECT_EQ(j["python_environment"],
                json::parse(R"({"version":"3.11.4","packages":[{"name":"pip","version":"23.2"}]})"));
    } else {
      EXPECT_EQ(j["python_environment"], json::parse(R"({"version":"","packages":null})"));
    }
    EXPECT_EQ(log_->Find(slogger::kDebug, c.r ? "Using R from job exe " : "No R found.").size(), 1u);
    EXPECT_EQ(log_->Find(slogger::kDebug, c.python ? "Using python from job exe " : "No python found.").size(), 1u);
    // A fresh recorder for the next case, otherwise the counts of exactly one line would add up
    // over the loop.
    std::tie(logger_, log_) = testutil::NewRecordingLogger();
  }
}

TEST_F(AuditTest, SummaryJSON) {
  // Each entry splits at its first equals sign, so PYTHONPATH keeps "/p=q". An entry without one
  // is skipped, a variable set to nothing is still reported, and R_HOMEX shows that a name has to
  // match in full and not just at its start.
  environ_ = {"PATH=/bin", "PYTHONPATH=/p=q", "NOEQUALS", "R_HOME=/usr/lib/R", "LD_LIBRARY_PATH=", "R_HOMEX=1"};
  // /bin/true is neither R nor python, so locale is the one command that needs an answer.
  commands_.answers = {{"locale", std::string("LANG=C.UTF-8\nLC_ALL=\n")}};
  base::Result<EnvironmentSummary> s = Make("/bin/true")->SummarizeEnvironment(kBackground);
  ASSERT_THAT(s, IsOk());
  // Members in their order, the variables in the environment's order.
  EXPECT_EQ(EnvironmentSummaryJSON(*s).dump(),
            R"({"python_environment":{"version":"","packages":null},)"
            R"("r_environment":{"version":"","lib_paths":null,"blas_lib":"","lapack_lib":"","packages":null},)"
            R"("env":[{"name":"PYTHONPATH","value":"/p=q"},{"name":"R_HOME","value":"/usr/lib/R"},)"
            R"({"name":"LD_LIBRARY_PATH","value":""}],)"
            R"("kernel":{"release":"6.1.0","version":"#1 SMP","architecture":"x86_64"},)"
            R"("os":{"name":"Debian GNU/Linux 12","vendor":"debian","version":"12","release":"12.4",)"
            R"("architecture":"amd64"},"locale":"LANG=C.UTF-8\nLC_ALL=\n"})");

  environ_.clear();
  // A summary with nothing filled in: the kernel and the OS lose their empty members and become
  // empty objects, while the variable list stays an empty array.
  EnvironmentSummary empty;
  json j = json::parse(EnvironmentSummaryJSON(empty).dump());
  EXPECT_EQ(j["env"], json::array());
  EXPECT_EQ(j["kernel"], json::object());
  EXPECT_EQ(j["os"], json::object());
}

TEST_F(AuditTest, PythonOutputs) {
  // A listing of "null" is accepted and gives null packages, distinct from the empty array that
  // "[]" gives. A version output with nothing after "Python" gives an empty version and no
  // failure, and white space around the listing is allowed.
  struct Case {
    std::string version_out, pip_out;
    std::string version;
    json packages;
  } cases[] = {
      {"Python 3.11.4\n", "[]", "3.11.4", json::array()},
      {"Python 3.12.0", "null", "3.12.0", nullptr},
      {"Python\n", " [ {\"name\":\"a\",\"version\":\"1\"} ]\n", "", json::parse(R"([{"name":"a","version":"1"}])")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version_out);
    commands_.answers = {{"python --version", c.version_out},
                         {"python -m pip list --format json", c.pip_out},
                         {"locale", std::string("")}};
    base::Result<EnvironmentSummary> s = Make("python")->SummarizeEnvironment(kBackground);
    ASSERT_THAT(s, IsOk());
    json j = json::parse(EnvironmentSummaryJSON(*s).dump());
    EXPECT_EQ(j["python_environment"]["version"], c.version);
    EXPECT_EQ(j["python_environment"]["packages"], c.packages);
  }
}

// pip's listing is decoded without a document tree, which would cost
// hundreds of times the text for some shapes: under an address-space limit
// far below that, a wide listing decodes or fails as a listing that cannot
// be read, and never ends the process.
TEST_F(AuditTest, WidePipListingsStayWithinMemory) {
  if (testutil::kSanitized) GTEST_SKIP() << "sanitizers reserve more address space than the limit";
  constexpr size_t kSize = size_t{32} << 20;
  struct Case {
    std::string name;
    std::string listing;
    // When a count is given the listing has to decode to that many packages. The package with the
    // wide unknown member has no version and still counts.
    std::optional<size_t> packages;  // nullopt: a failed listing
  } cases[] = {
      {"empty objects", testutil::RepeatedList("{}", kSize), std::nullopt},
      {"nulls", testutil::RepeatedList("null", kSize), std::nullopt},
      {"empty arrays", testutil::RepeatedList("[]", kSize), std::nullopt},
      {"small numbers", testutil::RepeatedList("0", kSize), std::nullopt},
      {"many members", testutil::WideObject("{}", kSize), std::nullopt},
      {"wide unknown member", "[{\"name\":\"a\",\"x\":" + testutil::RepeatedList("{}", kSize) + "}]", 1},
      {"long name", "[{\"name\":\"" + std::string(kSize, 'n') + "\",\"version\":\"1\"}]", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    commands_.answers = {{"python --version", std::string("Python 3.11.4\n")},
                         {"python -m pip list --format json", c.listing},
                         {"locale", std::string("")}};
    // The statement runs in a child process, so the address-space limit never touches the test
    // process. Exit status 2 means that the limit could not be set, 1 a wrong outcome and 0 the
    // expected one; running out of memory by a crash ends in none of the accepted ways.
    EXPECT_EXIT(
        {
          if (!testutil::LimitAddressSpace(size_t{512} << 20)) std::_Exit(2);
          base::Result<EnvironmentSummary> s = Make("python")->SummarizeEnvironment(kBackground);
          bool logged = !log_->Find(slogger::kError, "Failed to parse Python packages: ").empty();
          bool ok = c.packages ? s.ok() && s->python.packages && s->python.packages->size() == *c.packages
                               : !s.ok() && logged;
          std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

// Every command failure ends the summary with an error, logged once with
// its message and level.
TEST_F(AuditTest, CommandFailures) {
  // An empty bad_output makes the named call fail outright; otherwise the call succeeds and its
  // text cannot be read as a package list. A failing "python --version" is the one case logged at
  // info level, the others being errors.
  struct Case {
    std::string exe;
    std::string failing;  // the call that fails (or answers badly)
    std::string bad_output;
    slogger::Level level;
    std::string message;
  } cases[] = {
      {"R", RCall("R", kVersionExpr), "", slogger::kError, "Failed to get R version: "},
      {"R", RCall("R", kPackagesExpr), "", slogger::kError, "Failed to get R packages: "},
      {"R", RCall("R", kLibPathsExpr), "", slogger::kError, "Failed to get R library paths: "},
      {"R", RCall("R", kBlasExpr), "", slogger::kError, "Failed to get R BLAS library: "},
      {"R", RCall("R", kLapackExpr), "", slogger::kError, "Failed to get R LAPACK library: "},
      {"python", "python --version", "", slogger::kInfo, "Failed to get Python version: "},
      {"python", "python -m pip list --format json", "", slogger::kError, "Failed to get Python packages: "},
      {"python", "python -m pip list --format json", "{\"name\":1}", slogger::kError,
       "Failed to parse Python packages: "},
      {"python", "python -m pip list --format json", "[{\"name\":1}]", slogger::kError,
       "Failed to parse Python packages: "},
      {"python", "python -m pip list --format json", "[] []", slogger::kError, "Failed to parse Python packages: "},
      {"R", "locale", "", slogger::kError, "Failed to get locale: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message + c.bad_output);
    commands_ = FakeCommands();
    // Starts from a table where every call succeeds. The text "x\ty\n" does for all five R
    // expressions, since it is also a valid package line.
    for (const std::string& e : {kVersionExpr, kPackagesExpr, kLibPathsExpr, kBlasExpr, kLapackExpr}) {
      commands_.Set(RCall("R", e), std::string("x\ty\n"));
    }
    commands_.Set("python --version", std::string("Python 3.11.4\n"));
    commands_.Set("python -m pip list --format json", std::string("[]"));
    commands_.Set("locale", std::string("LANG=C\n"));
    // Removing the entry makes the fake runner report an unknown command, which stands for any
    // failure to run.
    if (c.bad_output.empty()) {
      commands_.answers.erase(c.failing);
    } else {
      commands_.Set(c.failing, c.bad_output);
    }
    base::Result<EnvironmentSummary> s = Make(c.exe)->SummarizeEnvironment(kBackground);
    EXPECT_FALSE(s.ok());
    EXPECT_EQ(commands_.calls.back(), c.failing);  // nothing runs after the failure
    std::vector<slogger::Record> logged = log_->Find(c.level, c.message);
    ASSERT_EQ(logged.size(), 1u);
    // The error logged and the error returned have to be the same text, so that the caller need
    // not log it again.
    EXPECT_EQ(testutil::LogRecorder::AttrText(logged[0], "error"), s.error().message());
    if (!c.bad_output.empty()) {
      EXPECT_EQ(testutil::LogRecorder::AttrText(logged[0], "packages"), c.bad_output);
    }
    std::tie(logger_, log_) = testutil::NewRecordingLogger();
  }
}

// An unreadable pip listing is quoted up to 4 KiB, with its full length.
TEST_F(AuditTest, UnreadablePipListingIsQuotedUpTo4KiB) {
  // 1,048,577 bytes that stop being JSON at the third one: after an opening brace a member name or
  // a closing brace must follow, not another brace.
  const std::string listing = "[" + std::string(1 << 20, '{');
  commands_.Set("python --version", std::string("Python 3.11.4\n"));
  commands_.Set("python -m pip list --format json", listing);
  EXPECT_FALSE(Make("python")->SummarizeEnvironment(kBackground).ok());
  std::vector<slogger::Record> logged = log_->Find(slogger::kError, "Failed to parse Python packages: ");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(testutil::LogRecorder::AttrText(logged[0], "packages"),
            listing.substr(0, 4096) + "... [" + std::to_string(listing.size()) + " bytes in all]");
}

// A directory holding a link named `name` to `target` (both given as
// needed by the test).
std::string LinkIn(const std::string& dir, const std::string& name, const std::string& target) {
  std::filesystem::create_symlink(target, dir + "/" + name);
  return dir + "/" + name;
}

TEST_F(AuditTest, UserDefinedFiles) {
  // Each case builds a tree in a directory of its own. Both expected lists are in walking order
  // and relative to that directory.
  struct Case {
    std::string name;
    std::function<void(const std::string& dir)> make;
    std::vector<std::string> sent;
    std::vector<std::string> over;  // logged as over the limit, in order
  };
  std::vector<Case> cases = {
      {"a sent, b and c over",
       [](const std::string& d) {
         testutil::WriteFile(d + "/a", std::string(600000, 'a'));
         testutil::WriteFile(d + "/b", std::string(600000, 'b'));
         // Files a and c together would need only 600,010 bytes, yet c is refused: once b has
         // taken the total to 1,200,000, later files are over the limit too, however small they
         // are.
         testutil::WriteFile(d + "/c", std::string(10, 'c'));
       },
       {"a"},
       {"b", "c"}},
      {"exactly the limit",
       [](const std::string& d) { testutil::WriteFile(d + "/f", std::string(1048576, 'x')); },
       {"f"},
       {}},
      {"one byte more",
       [](const std::string& d) { testutil::WriteFile(d + "/f", std::string(1048577, 'x')); },
       {},
       {"f"}},
      {"walk order",
       [](const std::string& d) {
         // Names are ordered by their bytes within one directory, and a directory's contents come
         // at the place of its name. So "B" precedes the lower-case names, and sub's files precede
         // "sub.txt"; sorting whole paths would put "sub.txt" first, because a dot is lower than a
         // slash.
         testutil::WriteFile(d + "/z.txt", "z");
         testutil::WriteFile(d + "/sub/a.txt", "a");
         testutil::WriteFile(d + "/sub/deeper/b", "b");
         testutil::WriteFile(d + "/B", "upper");
         testutil::WriteFile(d + "/sub.txt", "s");
         testutil::WriteFile(d + "/empty", "");
       },
       {"B", "empty", "sub/a.txt", "sub/deeper/b", "sub.txt", "z.txt"},
       {}},
      {"links and pipes skipped",
       [&](const std::string& d) {
         testutil::WriteFile(d + "/real", "r");
         // The link targets exist and lie beside the walked directory, not in it. Had a link been
         // followed, its contents would appear in the list sent.
         testutil::WriteFile(dir_.path() + "/outside/secret", "s");
         LinkIn(d, "file-link", dir_.path() + "/outside/secret");
         LinkIn(d, "dir-link", dir_.path() + "/outside");
         LinkIn(d, "dangling", dir_.path() + "/nowhere");
         // Opening a pipe for reading normally blocks until a writer comes, and none ever does
         // here, so a walk that simply opened it would hang.
         ASSERT_EQ(::mkfifo((d + "/pipe").c_str(), 0644), 0);
       },
       {"real"},
       {}},
      {"nothing", [](const std::string&) {}, {}, {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string ud = dir_.path() + "/ud" + std::to_string(n++);
    std::filesystem::create_directories(ud);
    c.make(ud);
    sent_.clear();
    std::tie(logger_, log_) = testutil::NewRecordingLogger();
    ASSERT_THAT(Make("/bin/true")->SendAuditDetails(kBackground, "job-1", std::nullopt, ud), IsOk());
    ASSERT_EQ(sent_.size(), 1u);
    const rpc::AuditDetailsRequestBody& body = sent_[0];
    EXPECT_EQ(body.audited_job_id, "job-1");
    // No summary was given, so it goes as null, whereas the list of files is present even when it
    // is empty.
    EXPECT_TRUE(body.environment_summary.is_null());
    ASSERT_TRUE(body.user_defined_audit_details.has_value());
    std::vector<std::string> names;
    for (const rpc::UserDefinedAuditDetails& d : *body.user_defined_audit_details) {
      names.push_back(d.file_name);
      // Reading the file back through the name sent also proves that the name is relative to the
      // user-defined directory.
      EXPECT_EQ(d.file_contents, base::Base64Encode(testutil::ReadFile(ud + "/" + d.file_name)));
    }
    EXPECT_EQ(names, c.sent);
    std::vector<std::string> over;
    for (const slogger::Record& r : log_->Find(slogger::kError, "User defined audit data exceeds 1 MB limit.")) {
      std::string file = testutil::LogRecorder::AttrText(r, "file");
      // The log gives the full path; the directory and the slash after it are cut off to compare
      // with the relative names.
      over.push_back(file.substr(ud.size() + 1));
      EXPECT_EQ(testutil::LogRecorder::AttrText(r, "size"), std::to_string(std::filesystem::file_size(file)));
    }
    EXPECT_EQ(over, c.over);
    // The context passed in has no deadline, so this one can only stem from the send limit.
    EXPECT_TRUE(deadline_set_);
  }
}

// Sizes near 2^64 in all must not wrap the running total: four sparse files
// of 2^62 bytes each are all over the limit, and so is the small file after
// them. None of them is read.
TEST_F(AuditTest, HugeSparseFilesNeverWrapTheTotal) {
  // Many disk file systems cannot hold a file of 2^62 bytes even when it is sparse, so the tree is
  // placed in shared memory, and the test is skipped where that is missing.
  base::Result<std::string> shm = base::MakeTempDir("/dev/shm", "audit_test.*");
  if (!shm.ok()) GTEST_SKIP() << "no /dev/shm: " << shm.error().message();
  // A destructor removes the tree on every way out, including a skip and a failed assertion, both
  // of which return early.
  struct Cleanup {
    std::string path;
    ~Cleanup() { (void)base::RemoveTree(path); }
  } cleanup{*shm};
  // Four times 2^62 is 2^64, which is 0 in 64 bits. If the sizes were simply added up, the total
  // would be back at its start after "d" and "e" would seem to fit.
  for (const char* name : {"a", "b", "c", "d"}) {
    std::string p = *shm + "/" + name;
    base::Fd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd.valid());
    if (::ftruncate(fd.get(), off_t{1} << 62) != 0) GTEST_SKIP() << "no sparse files of 2^62 bytes here";
  }
  testutil::WriteFile(*shm + "/e", "small");
  // "0" sorts before the letters, so it is met while there is still room and is the only file
  // sent.
  testutil::WriteFile(*shm + "/0", "first");
  ASSERT_THAT(Make("/bin/true")->SendAuditDetails(kBackground, "j", std::nullopt, *shm), IsOk());
  ASSERT_EQ(sent_.size(), 1u);
  ASSERT_EQ(sent_[0].user_defined_audit_details->size(), 1u);
  EXPECT_EQ(sent_[0].user_defined_audit_details->at(0).file_name, "0");
  std::vector<slogger::Record> over = log_->Find(slogger::kError, "User defined audit data exceeds 1 MB limit.");
  // The four large files and "e" after them.
  ASSERT_EQ(over.size(), 5u);
  EXPECT_EQ(testutil::LogRecorder::AttrText(over[0], "size"), std::to_string(int64_t{1} << 62));
}

// The walk holds one descriptor at a time and no recursion: a tree far
// deeper than the depth limit is walked down to the limit, deepest files
// first, and what lies below is logged and passed over.
TEST_F(AuditTest, DeepNesting) {
  // The tree is 3000 directories deep with a file at every 97th level, far below the limit of 1000
  // that the walk is given.
  std::string ud = dir_.path() + "/deep";
  std::filesystem::create_directories(ud);
  ASSERT_TRUE(testutil::MakeDeepTree(ud, 3000, 97));
  AuditLimits limits;
  limits.walk_depth = 1000;
  {
    // Caps the descriptors for the length of this block only, so a walk that kept one open for
    // each level would fail long before level 1000.
    testutil::ScopedFdBudget budget(8);
    ASSERT_THAT(Make("/bin/true", limits)->SendAuditDetails(kBackground, "j", std::nullopt, ud), IsOk());
  }
  ASSERT_EQ(sent_.size(), 1u);
  std::vector<std::string> names;
  for (const auto& d : *sent_[0].user_defined_audit_details) names.push_back(d.file_name);
  std::vector<std::string> want;
  // The deepest file within the limit is at level 970, ten times 97, since 1067 is beyond 1000;
  // that makes eleven names down to "file" at the top. Deeper ones come first because "d" sorts
  // before "file" in each directory.
  for (int level = 970; level >= 0; level -= 97) {
    std::string p;
    for (int i = 0; i < level; ++i) p += "d/";
    want.push_back(p + "file");
  }
  EXPECT_EQ(names, want);
  EXPECT_EQ(log_->Find(slogger::kError, "User defined audit data exceeds the limit on depth.").size(), 1u);
}

TEST_F(AuditTest, EntryAndNameLimits) {
  std::string ud = dir_.path() + "/many";
  // The files are empty, so the limit on content bytes plays no part in either half.
  for (int i = 0; i < 10; ++i) testutil::WriteFile(ud + "/f" + std::to_string(i), "");
  AuditLimits limits;
  limits.walk_entries = 4;
  ASSERT_THAT(Make("/bin/true", limits)->SendAuditDetails(kBackground, "j", std::nullopt, ud), IsOk());
  ASSERT_EQ(sent_.back().user_defined_audit_details->size(), 4u);
  // The walk stops at this limit, hence one line for the six files left; the limit on names below
  // is reported for each file refused, from "f2" to "f9".
  EXPECT_EQ(log_->Find(slogger::kError, "User defined audit data exceeds the limit on entries.").size(), 1u);

  limits = AuditLimits();
  limits.name_bytes = 5;  // "f0" and "f1" fit, "f2" does not
  ASSERT_THAT(Make("/bin/true", limits)->SendAuditDetails(kBackground, "j", std::nullopt, ud), IsOk());
  ASSERT_EQ(sent_.back().user_defined_audit_details->size(), 2u);
  EXPECT_EQ(log_->Find(slogger::kError, "User defined audit data exceeds the limit on names.").size(), 8u);
}

// A recorder that runs `hook` once, when the first record with `message`
// arrives: the walk logs synchronously, so this changes the tree at a known
// point of the walk.
class HookedRecorder : public testutil::LogRecorder {
 public:
  // A null hook is allowed and leaves a plain recorder. What the hook captures must live until the
  // matching record has arrived.
  HookedRecorder(std::string message, std::function<void()> hook)
      : message_(std::move(message)), hook_(std::move(hook)) {}
  base::Error Handle(const slogger::Record& r) override {
    // The hook is taken out of the member before it runs, so neither a later record with the same
    // message nor one logged by the hook itself runs it again. It runs before the record is
    // stored, while the walk waits in its logging call.
    if (r.message == message_ && hook_) std::exchange(hook_, nullptr)();
    return LogRecorder::Handle(r);
  }

 private:
  std::string message_;
  std::function<void()> hook_;
};

// A directory swapped for a link to an outside directory while the walk runs
// is not followed: not when it was listed but not yet opened, and not when
// its entries are being walked (what lies below is taken from the directory
// that was opened). The swap happens when the walk logs the over-long name
// of the entry just before.
TEST_F(AuditTest, DirectorySwappedForALinkIsNotFollowed) {
  const std::string long_name(12, 'a');  // over the name limit below, so logged
  struct Case {
    const char* name;
    std::vector<std::string> files;  // below the user-defined directory
    std::string swapped;             // swapped for a link to "outside"
    std::vector<std::string> outside;
    std::vector<std::string> want;
  };
  // With a limit of 10 bytes the long name is refused in both cases and sorts before what follows
  // it. "b/secret" (8 bytes) and "b/c/secret" (10) would fit the limit, so a link that was
  // followed would show up in the names sent and not be hidden by it. "b/c/mine" (8) is sent after
  // the refusal, as a refused name uses up nothing.
  const Case cases[] = {
      {"listed, not yet opened", {long_name, "b/mine"}, "b", {"secret"}, {}},
      {"being walked", {"b/" + long_name, "b/c/mine"}, "b", {"c/secret"}, {"b/c/mine"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = dir_.path() + "/swap" + std::to_string(n++);
    const std::string ud = base + "/ud", outside = base + "/outside";
    for (const std::string& f : c.files) testutil::WriteFile(ud + "/" + f, "in");
    for (const std::string& f : c.outside) testutil::WriteFile(outside + "/" + f, "out");
    auto handler = std::make_shared<HookedRecorder>("User defined audit data exceeds the limit on names.", [&] {
      // The real directory is moved aside, not deleted: a descriptor already open on it still
      // reaches its files, while its old path now leads outside.
      ASSERT_EQ(::rename((ud + "/" + c.swapped).c_str(), (base + "/moved").c_str()), 0);
      ASSERT_EQ(::symlink(outside.c_str(), (ud + "/" + c.swapped).c_str()), 0);
    });
    // Replaces the fixture's logger alone; log_ still belongs to the earlier one and receives
    // nothing here.
    logger_ = slogger::Logger(handler);
    AuditLimits limits;
    limits.name_bytes = 10;
    sent_.clear();
    ASSERT_THAT(Make("/bin/true", limits)->SendAuditDetails(kBackground, "j", std::nullopt, ud), IsOk());
    // Without this check the case could pass although the hook never ran and nothing was tested.
    ASSERT_TRUE(std::filesystem::is_symlink(ud + "/" + c.swapped)) << "the swap did not happen";
    ASSERT_EQ(sent_.size(), 1u);
    std::vector<std::string> names;
    for (const auto& d : *sent_[0].user_defined_audit_details) {
      names.push_back(d.file_name);
      // Files inside hold "in" and those outside hold "out", so contents taken from the wrong tree
      // are noticed even under an expected name.
      EXPECT_EQ(d.file_contents, base::Base64Encode("in")) << d.file_name;
    }
    EXPECT_EQ(names, c.want);
  }
}

// An entry that vanishes between the listing and its opening (a job that
// renames its files as it ends) is passed over, and the rest is sent. It
// vanishes when the walk logs the over-long name of the entry just before.
TEST_F(AuditTest, EntryVanishedSinceListingIsSkipped) {
  const std::string long_name(12, 'a');  // over the name limit below, so logged
  struct Case {
    const char* name;
    std::vector<std::string> files;  // below the user-defined directory
    std::string removed;             // when the walk is at `long_name`
  };
  // The long name sorts before "b", so "b" is listed but not yet opened when it is removed. The
  // file "c" after it shows that the walk goes on.
  const Case cases[] = {
      {"a file", {long_name, "b", "c"}, "b"},
      {"a directory", {long_name, "b/inner", "c"}, "b"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ud = dir_.path() + "/vanish" + std::to_string(n++);
    for (const std::string& f : c.files) testutil::WriteFile(ud + "/" + f, "in");
    auto handler = std::make_shared<HookedRecorder>("User defined audit data exceeds the limit on names.",
                                                    [&] { std::filesystem::remove_all(ud + "/" + c.removed); });
    logger_ = slogger::Logger(handler);
    AuditLimits limits;
    limits.name_bytes = 10;
    sent_.clear();
    ASSERT_THAT(Make("/bin/true", limits)->SendAuditDetails(kBackground, "j", std::nullopt, ud), IsOk());
    ASSERT_FALSE(std::filesystem::exists(ud + "/" + c.removed)) << "the removal did not happen";
    ASSERT_EQ(sent_.size(), 1u);
    std::vector<std::string> names;
    for (const auto& d : *sent_[0].user_defined_audit_details) names.push_back(d.file_name);
    EXPECT_THAT(names, ElementsAre("c"));
    // Looked up in the hooked recorder, which is the one the auditor logs to in this test.
    std::vector<slogger::Record> skipped =
        handler->Find(slogger::kDebug, "User defined audit entry vanished before it was read, skipped");
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(testutil::LogRecorder::AttrText(skipped[0], "path"), ud + "/" + c.removed);
    // Vanishing is an expected event: it leaves a debug line and neither of the two error lines.
    EXPECT_TRUE(handler->Find(slogger::kError, "Failed to stat file: ").empty());
    EXPECT_TRUE(handler->Find(slogger::kError, "Failed to access path: ").empty());
  }
}

// The walk is not limited by path lengths, but a path it would record that
// is longer than a path may be is passed over with a line of its own, and so
// is a directory whose path already is (nothing below it could be recorded).
TEST_F(AuditTest, PathsLongerThanPathMax) {
  const std::string ud = dir_.path() + "/long";
  std::filesystem::create_directories(ud);
  const std::string level_name(200, 'd');
  const std::string long_file(60, 'f');
  // Levels of 200-byte names down to the first whose path is too long; each
  // holds a file "f", and the last one that fits also a file whose path does
  // not fit.
  std::vector<std::string> want;
  std::string rel, too_long_file, too_long_dir;
  {
    // The tree has to be built through descriptors, one name at a time, since no call taking a
    // whole path could create its lowest levels.
    base::Fd cur(::open(ud.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(cur.valid());
    for (;;) {
      const std::string dir_path = ud + (rel.empty() ? "" : "/" + rel);
      // PATH_MAX counts the terminating zero byte, so the longest usable path is one byte shorter:
      // 4095 where PATH_MAX is 4096, as on Linux.
      if (dir_path.size() > PATH_MAX - 1) {
        too_long_dir = dir_path;
        break;
      }
      ASSERT_TRUE(base::Fd(::openat(cur.get(), "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644)).valid());
      want.push_back(rel.empty() ? "f" : rel + "/f");
      // True at the last level that still fits. Levels grow by 201 bytes, so with a limit of 4095
      // this directory's path has between 3895 and 4095 bytes.
      if (dir_path.size() + 1 + level_name.size() > PATH_MAX - 1) {
        ASSERT_TRUE(base::Fd(::openat(cur.get(), long_file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644)).valid());
        // With the limit at 4095 the 60-byte name and its slash are too much once the directory's
        // path has more than 4034 bytes. That depends on the length of the temporary directory's
        // name, so the assertion after the loop checks that the case really arose.
        if (dir_path.size() + 1 + long_file.size() > PATH_MAX - 1) too_long_file = dir_path + "/" + long_file;
      }
      // Made on the last level that fits as well, so one directory with a path over the limit
      // exists; the loop records its path on the next round and stops.
      ASSERT_EQ(::mkdirat(cur.get(), level_name.c_str(), 0755), 0);
      cur = base::Fd(::openat(cur.get(), level_name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      ASSERT_TRUE(cur.valid());
      rel += (rel.empty() ? "" : "/") + level_name;
    }
  }
  ASSERT_FALSE(too_long_file.empty()) << "pick other name lengths";
  ASSERT_THAT(Make("/bin/true")->SendAuditDetails(kBackground, "j", std::nullopt, ud), IsOk());
  ASSERT_EQ(sent_.size(), 1u);
  std::vector<std::string> names;
  for (const auto& d : *sent_[0].user_defined_audit_details) names.push_back(d.file_name);
  // Built from the top down but walked with the deeper directories first, as "d" sorts before "f";
  // sorting both leaves only the question of which files were sent.
  std::sort(want.begin(), want.end());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, want);
  std::vector<std::string> paths;
  for (const slogger::Record& r : log_->Find(slogger::kError, "User defined audit data exceeds the limit on path length.")) {
    const std::string path = testutil::LogRecorder::AttrText(r, "path");
    paths.push_back(path);
    EXPECT_EQ(testutil::LogRecorder::AttrText(r, "length"), std::to_string(path.size()));
    EXPECT_EQ(testutil::LogRecorder::AttrText(r, "limit"), std::to_string(PATH_MAX - 1));
  }
  std::sort(paths.begin(), paths.end());
  // Both lie in the same directory, so the one named with d sorts before the one named with f.
  EXPECT_EQ(paths, (std::vector<std::string>{too_long_dir, too_long_file}));
  // The tree has only some twenty levels, so it is the path length and not the depth limit that
  // ends the walk.
  EXPECT_TRUE(log_->Find(slogger::kError, "User defined audit data exceeds the limit on depth.").empty());
}

TEST_F(AuditTest, WalkAndSendFailures) {
  // The job removed its directory: nothing is sent.
  base::Error err = Make("/bin/true")->SendAuditDetails(kBackground, "j", std::nullopt, dir_.path() + "/gone");
  EXPECT_THAT(err, HasMessage(HasSubstr("no such file or directory")));
  std::vector<slogger::Record> access = log_->Find(slogger::kError, "Failed to access path: ");
  ASSERT_EQ(access.size(), 1u);
  EXPECT_EQ(testutil::LogRecorder::AttrText(access[0], "path"), dir_.path() + "/gone");
  EXPECT_TRUE(sent_.empty());

  // No user-defined directory: an empty list, never null.
  ASSERT_THAT(Make("/bin/true")->SendAuditDetails(kBackground, "j", std::nullopt, ""), IsOk());
  ASSERT_EQ(sent_.size(), 1u);
  ASSERT_TRUE(sent_[0].user_defined_audit_details.has_value());
  EXPECT_TRUE(sent_[0].user_defined_audit_details->empty());

  send_error_ = base::Error::New("refused");
  // The sender's error comes back unchanged, and the prefix is put only on the log line.
  EXPECT_THAT(Make("/bin/true")->SendAuditDetails(kBackground, "j", std::nullopt, ""), HasMessage("refused"));
  EXPECT_EQ(log_->Find(slogger::kError, "Failed to send audit details: ").size(), 1u);

  // The send ends with the caller's context.
  send_error_ = base::Error();
  sent_.clear();
  base::CancelContext ended = base::WithCancel(kBackground);
  ended.Cancel();
  // The fake sender ignores its context and returns success, so the call succeeds. What counts is
  // that the ended context was handed through to it.
  ASSERT_THAT(Make("/bin/true")->SendAuditDetails(ended.ctx(), "j", std::nullopt, ""), IsOk());
  EXPECT_TRUE(sender_saw_end_);
}

// The real interpreters: R's five expressions and pip's list, through
// executables named R and python in a fixture.
TEST_F(AuditTest, RealRAndPython) {
  base::Result<std::string> r_path = base::LookPath("R", base::Getenv("PATH"));
  // Asks the interpreter for its own path, printed without a line end so that it can serve as a
  // link target as it is.
  base::Result<std::string> py = runCommand(kBackground, "python3", {"-c", "import sys; print(sys.executable, end='')"});
  if (!r_path.ok() || !py.ok()) GTEST_SKIP() << "R or python3 is not installed";
  std::string bin = dir_.path() + "/bin";
  std::filesystem::create_directories(bin);
  // The auditor goes by the executable's name alone, so links with the right names are enough to
  // have the installed programs recognised.
  std::filesystem::create_symlink(*r_path, bin + "/R");
  std::filesystem::create_symlink(*py, bin + "/python");

  LaunchProfile profile;
  profile.executable_path = bin + "/R";
  AuditorSeams seams;
  // Giving a sender avoids making a client, which would need session credentials. The other seams
  // stay empty, so the commands, the system facts and the environment are the real ones.
  seams.audit_details_sender = [](const base::Context&, const rpc::AuditDetailsRequestBody&) { return base::Error(); };
  base::Result<std::unique_ptr<Auditor>> a = NewAuditor(dir_.path(), logger_, profile, seams);
  ASSERT_THAT(a, IsOk());
  base::Result<EnvironmentSummary> s = (*a)->SummarizeEnvironment(kBackground);
  ASSERT_THAT(s, IsOk());
  base::Result<std::string> version_text = runCommand(kBackground, *r_path, {"--version"});
  // The version put together from R's two parts has to appear in R's own banner; the blank after
  // it keeps a shortened version from matching.
  ASSERT_THAT(version_text, IsOk());
  // major "4" and minor "2.2" give 4.2.2.
  EXPECT_THAT(*version_text, HasSubstr("R version " + s->r.version + " "));
  EXPECT_EQ(std::count(s->r.version.begin(), s->r.version.end(), '.'), 2);
  ASSERT_TRUE(s->r.packages.has_value());
  EXPECT_THAT(*s->r.packages, ::testing::Contains(::testing::Field(&Package::name, "base")));
  ASSERT_TRUE(s->r.lib_paths.has_value());
  EXPECT_FALSE(s->r.lib_paths->empty());
  EXPECT_FALSE(s->r.blas_lib.empty());
  EXPECT_FALSE(s->r.lapack_lib.empty());
  EXPECT_FALSE(s->python.packages.has_value());
  base::Result<std::string> locale = runCommand(kBackground, "locale", {});
  ASSERT_THAT(locale, IsOk());
  EXPECT_EQ(s->locale, *locale);
  EXPECT_FALSE(s->kernel.release.empty());

  // The same profile serves for the second half. The first auditor still refers to it at this
  // point, but it is not used again and is replaced by the next statement.
  profile.executable_path = bin + "/python";
  a = NewAuditor(dir_.path(), logger_, profile, seams);
  ASSERT_THAT(a, IsOk());
  s = (*a)->SummarizeEnvironment(kBackground);
  ASSERT_THAT(s, IsOk());
  base::Result<std::string> py_version = runCommand(kBackground, *py, {"-c", "import platform; print(platform.python_version())"});
  ASSERT_THAT(py_version, IsOk());
  // print adds a line end, which the version in the summary must not have.
  EXPECT_EQ(s->python.version, base::TrimSpace(*py_version));
  ASSERT_TRUE(s->python.packages.has_value());
  EXPECT_THAT(*s->python.packages, ::testing::Contains(::testing::Field(&Package::name, "pip")));
  EXPECT_EQ(s->r.version, "");
  EXPECT_FALSE(s->r.packages.has_value());
}

// No os-release file: the OS record holds only the architecture, or
// nothing without a known loader.
TEST(OSRecordTest, NoOSRelease) {
  testutil::TempDir root;
  // Every path points below the temporary root, so nothing of the machine running the test gets
  // into the facts.
  base::SystemPaths paths;
  paths.os_release = root.path() + "/etc/os-release";
  paths.etc_dir = root.path() + "/etc";
  paths.kernel_dir = root.path() + "/proc";
  paths.root_dir = root.path();
  EnvironmentSummary s;
  s.os = base::ReadOSFacts(paths);
  EXPECT_EQ(EnvironmentSummaryJSON(s)["os"].dump(), "{}");
  // The loader file is empty: its presence under this name is what tells the architecture.
  testutil::WriteFile(root.path() + "/lib64/ld-linux-x86-64.so.2", "");
  s.os = base::ReadOSFacts(paths);
  EXPECT_EQ(EnvironmentSummaryJSON(s)["os"].dump(), R"({"architecture":"amd64"})");
  testutil::WriteFile(paths.os_release,
                      "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\nVERSION_ID=\"12\"\n");
  // The release comes from this file, while the version stays at the VERSION_ID of the os-release
  // file: 12.4 and 12.
  testutil::WriteFile(root.path() + "/etc/debian_version", "12.4\n");
  s.os = base::ReadOSFacts(paths);
  EXPECT_EQ(EnvironmentSummaryJSON(s)["os"].dump(),
            R"j({"name":"Debian GNU/Linux 12 (bookworm)","vendor":"debian","version":"12","release":"12.4",)j"
            R"j("architecture":"amd64"})j");
}

// The audit through the real client and the bundled server: the body as
// sent, a refusal, and a server that never answers within the send limit.
TEST_F(AuditTest, SendThroughTheServer) {
  testutil::TempDir server_dir;
  rpc::testing::TestServer server(server_dir.path());
  ASSERT_TRUE(server.started()) << server.error();
  rpc::Client client = rpc::testing::ClientFor(rpc::testing::Via::kUnix, server);
  LaunchProfile profile;
  AuditorSeams seams;
  // The client is captured by value, so the sender does not depend on the local variable.
  seams.audit_details_sender = [client](const base::Context& ctx, const rpc::AuditDetailsRequestBody& body) {
    return client.SendAuditDetails(ctx, body);
  };
  // Applies to all sends of this test, including those expected to be answered, and keeps the wait
  // for the silent server short.
  seams.limits.send_limit = std::chrono::milliseconds(200);
  base::Result<std::unique_ptr<Auditor>> a = NewAuditor(dir_.path(), logger_, profile, seams);
  ASSERT_THAT(a, IsOk());
  std::string ud = dir_.path() + "/user_defined";
  testutil::WriteFile(ud + "/sub/notes.txt", "hello");

  EnvironmentSummary summary;
  summary.locale = "LANG=C\n";
  ASSERT_THAT((*a)->SendAuditDetails(kBackground, "job-9", summary, ud), IsOk());
  json body = server.LastRecord()["json"]["params"][0];
  EXPECT_EQ(body["audited_job_id"], "job-9");
  EXPECT_EQ(body["environment_summary"]["locale"], "LANG=C\n");
  EXPECT_EQ(body["user_defined_audit_details"],
            json::parse(R"([{"file_name":"sub/notes.txt","file_contents":"aGVsbG8="}])"));

  // The server still records a request that it refuses, so the body of the failed send can be
  // examined below.
  server.SetScenario({{"errors", {{"/audited_jobs_details", {{"code", 1}, {"message", "refused"}}}}}});
  EXPECT_THAT((*a)->SendAuditDetails(kBackground, "job-9", std::nullopt, ud),
              HasMessage("RPC request /audited_jobs_details failed: refused"));
  // Without the environment audit the summary goes as null.
  EXPECT_TRUE(server.LastRecord()["json"]["params"][0]["environment_summary"].is_null());
  EXPECT_EQ(server.LastRecord()["json"]["params"][0]["user_defined_audit_details"].size(), 1u);

  server.SetScenario({{"methods", {{"/audited_jobs_details", {{"hang", true}}}}}});
  auto start = std::chrono::steady_clock::now();
  // Nothing else ends this call: the context has no deadline and the server stays silent, so it
  // returns because of the 200 ms limit.
  EXPECT_FALSE((*a)->SendAuditDetails(kBackground, "job-9", std::nullopt, "").ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // The refusal and the timeout give one line each; the first send succeeded and logged no
  // failure.
  EXPECT_EQ(log_->Find(slogger::kError, "Failed to send audit details: ").size(), 2u);
}

TEST(NewAuditorTest, NeedsAClient) {
  // With a cookie in the environment a client could be made and the expected error would not
  // occur.
  if (!base::Getenv("QZ_SESSION_RPC_COOKIE").empty()) GTEST_SKIP() << "a session cookie is set";
  auto [logger, log] = testutil::NewRecordingLogger();
  LaunchProfile profile;
  // No sender is given, so the auditor has to make its own client from the process environment,
  // and that client's error is returned as it is.
  base::Result<std::unique_ptr<Auditor>> a = NewAuditor("/tmp", logger, profile);
  EXPECT_THAT(a, testutil::ErrorIs(rpc::ErrNoSessionCredentials()));
}

}  // namespace
}  // namespace supervisor
