// End-to-end tests of ad-hoc jobs through the built program, with the
// bundled protocol test server standing in for the IDE server: exit
// statuses, standard input, working directory, environment, log lines and
// termination.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/process.h"
#include "rpc/testing/test_server.h"
#include "tests/run_program.h"
#include "tests/test_util.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
using Json = nlohmann::json;

const std::string kSupervisor = SUPERVISOR_BIN;
const std::string kPrintArgv = JOB_PRINT_ARGV;

using testutil::Outcome;

// The NUL-terminated words that the printer wrote.
std::vector<std::string> Words(const std::string& printed) {
  std::vector<std::string> words;
  std::string cur;
  for (char c : printed) {
    if (c == '\0') {
      words.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  return words;
}

class JobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<rpc::testing::TestServer>(server_dir_.path());
    ASSERT_TRUE(server_->started()) << server_->error();
    home_ = dir_.path() + "/home";
    fs::create_directories(home_);
  }

  // The supervisor's environment: the server's socket and cookie, no HOME of
  // the machine's.
  std::vector<std::string> Env() const {
    return {"PATH=/usr/bin:/bin", "LANG=C", "QZ_SESSION_RPC_COOKIE=test-cookie",
            "QZ_SERVER_RPC_SOCKET_PATH=" + server_->socket_path(), "SUPERVISOR_ONLY=1"};
  }

  // A job profile for `exe` and `args`; HOME in its environment is the
  // test's home directory.
  Json Profile(const std::string& exe, std::vector<std::string> args = {}, Json env = Json::object()) const {
    if (!env.contains("HOME")) env["HOME"] = home_;
    return Json{{"context", {{"id", "s1"}, {"username", ""}, {"project", "f468a750"}}},
                {"executablePath", exe},
                {"config", {{"args", args}, {"environment", env}}}};
  }

  base::Command Cmd(const Json& profile, std::vector<std::string> options, std::vector<std::string> env) const {
    base::Command cmd = testutil::ProgramCommand(kSupervisor, options, profile.dump(), std::move(env));
    cmd.stdout_mode = base::OutputMode::kCapture;
    cmd.stderr_mode = base::OutputMode::kCapture;
    return cmd;
  }

  // Runs the supervisor to its end, killing it after 20 s.
  Outcome Run(const Json& profile, std::vector<std::string> options = {}) const {
    return Run(profile, std::move(options), Env());
  }
  Outcome Run(const Json& profile, std::vector<std::string> options, std::vector<std::string> env) const {
    return testutil::RunToEnd(Cmd(profile, std::move(options), std::move(env)));
  }

  testutil::TempDir dir_, server_dir_;
  std::unique_ptr<rpc::testing::TestServer> server_;
  std::string home_;
};

TEST_F(JobTest, ExitStatuses) {
  struct Case {
    std::string exe;
    std::vector<std::string> options;
    int want;
    std::string err_has;
  };
  const Case cases[] = {
      {"true", {}, 0, ""},
      {"exit 3", {}, 3, ""},
      {"exit 255", {}, 255, ""},
      {"kill -INT $$", {}, 130, ""},
      {"kill -KILL $$", {"--log-level=debug"}, 137, "Job process terminated by SIGKILL"},
      {"/no/such/program", {}, 127, ""},
      // The working directory cannot be entered: bash does not start.
      {"true", {"--working-dir=/no/such/dir"}, 1, "Error running job process"},
  };
  for (const Case& c : cases) {
    Outcome o = Run(Profile(c.exe), c.options);
    EXPECT_EQ(o.code(), c.want) << c.exe << "\n" << o.err;
    EXPECT_THAT(o.err, HasSubstr(c.err_has)) << c.exe;
  }
  EXPECT_TRUE(server_->Records().empty()) << "a job without credentials makes no call";
}

TEST_F(JobTest, ArgumentsReachTheProgramAsSent) {
  const std::vector<std::string> args = {
      "my file.R",        "--n=3",     "x&y",        "a*b", "/tmp/my-file.txt",        "it's me",
      "`id` $(id) \"q\"", "tab\there", "line\nfeed", "#",   "caf\xc3\xa9 \xe2\x82\xac"};
  Outcome o = Run(Profile(kPrintArgv, args), {"--log-level=debug"});
  ASSERT_EQ(o.code(), 0) << o.err;
  EXPECT_EQ(Words(o.out), args);
  EXPECT_THAT(o.err, HasSubstr("Job command [command: " + kPrintArgv +
                               " \"my file.R\" --n\\=3 x\\&y a\\*b /tmp/my-file.txt 'it'\\''s me'"));
}

TEST_F(JobTest, StandardInput) {
  Json with_input = Profile("cat");
  with_input["config"]["stdInput"] = "line one\nline two\n";
  Outcome o = Run(with_input);
  EXPECT_EQ(o.code(), 0) << o.err;
  EXPECT_EQ(o.out, "line one\nline two\n");

  // Without "stdInput" the job reads the null device, not the supervisor's
  // standard input.
  o = Run(Profile("readlink /proc/self/fd/0"));
  EXPECT_EQ(o.code(), 0) << o.err;
  EXPECT_EQ(o.out, "/dev/null\n");
}

TEST_F(JobTest, WorkingDirectoryAndPwd) {
  fs::create_directories(home_ + "/work");
  Outcome o = Run(Profile("pwd; printf '%s\\n' \"$PWD\""), {"--working-dir=~/work"});
  EXPECT_EQ(o.code(), 0) << o.err;
  EXPECT_EQ(o.out, home_ + "/work\n" + home_ + "/work\n");

  // Without HOME in the job environment "~" stays and bash cannot start in it.
  Json no_home = Profile("pwd");
  no_home["config"]["environment"].erase("HOME");
  no_home["config"]["environment"]["X"] = "1";
  o = Run(no_home, {"--working-dir=~/work"});
  EXPECT_EQ(o.code(), 1);
  EXPECT_THAT(o.err, HasSubstr("Error running job process"));
}

// The container user's home wins over the profile's HOME: it is the job's
// HOME, the base of "~" and the home whose .bashrc the shell of a job with a
// module sources.
TEST_F(JobTest, ContainerUserHome) {
  const std::string container = dir_.path() + "/container";
  fs::create_directories(container + "/work");
  testutil::WriteFile(container + "/.bashrc", "module() { echo bashrc; }\n");
  Outcome o = Run(Profile("printf '%s %s\\n' \"$HOME\" \"$PWD\"", {}, {{"TOLVANE_R_MODULE", "m"}}),
                  {"--working-dir=~/work", "--container-user-home-dir=" + container});
  EXPECT_EQ(o.code(), 0) << o.err;
  EXPECT_EQ(o.out, "bashrc\n" + container + " " + container + "/work\n");
}

// Without a module the job's bash gets exactly "[--rcfile FILE] -l -c
// COMMAND", byte for byte: a .bashrc is named but never read, so its exit or
// set -e does not touch the job and bash counts the command's lines from 1.
TEST_F(JobTest, StartupFileIsOnlyNamedWithoutAModule) {
  const std::string bashrc = home_ + "/.bashrc";
  // The bash's own argument vector, then $LINENO after a failing command.
  const std::string own_argv = "cat /proc/$$/cmdline; false; echo \"$LINENO\"; exit";
  const std::string nul("\0", 1);
  const std::string with_rcfile =
      "/bin/bash" + nul + "--rcfile" + nul + bashrc + nul + "-l" + nul + "-c" + nul + own_argv + nul + "1\n";
  struct Case {
    const char* name;
    std::string bashrc;  // empty: none
    std::string want_out;
  };
  const Case cases[] = {
      {"a .bashrc that exits", "echo from-bashrc; exit 9\n", with_rcfile},
      {"a .bashrc that sets -e", "set -e\n", with_rcfile},
      {"no .bashrc", "", "/bin/bash" + nul + "-l" + nul + "-c" + nul + own_argv + nul + "1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(bashrc);
    if (!c.bashrc.empty()) testutil::WriteFile(bashrc, c.bashrc);
    Outcome o = Run(Profile(own_argv));
    EXPECT_EQ(o.code(), 0) << o.err;
    EXPECT_EQ(o.out, c.want_out) << o.err;
  }
}

// A relative module script (or HOME) is found from the supervisor's working
// directory; that file is the one sourced, although the job runs elsewhere,
// where a file of the same name may or may not exist.
TEST_F(JobTest, RelativeStartupFileIsTheOneFound) {
  const std::string here = dir_.path() + "/here", there = dir_.path() + "/there";
  testutil::WriteFile(here + "/init.sh", "module() { echo \"checked $*\"; }\n");
  testutil::WriteFile(here + "/h/.bashrc", "module() { echo \"checked home $*\"; }\n");
  fs::create_directories(there);
  struct Case {
    const char* name;
    Json env;
    bool decoy;  // a file of the same name in the job's directory
    std::string want_out;
  };
  const Case cases[] = {
      {"module script, none in the job's directory",
       {{"TOLVANE_R_MODULE_SCRIPT", "init.sh"}},
       false,
       "checked load R\n"},
      {"module script, another in the job's directory",
       {{"TOLVANE_R_MODULE_SCRIPT", "init.sh"}},
       true,
       "checked load R\n"},
      {"relative HOME", {{"HOME", "h"}}, true, "checked home load R\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(there);
    if (c.decoy) {
      testutil::WriteFile(there + "/init.sh", "module() { echo decoy; }\n");
      testutil::WriteFile(there + "/h/.bashrc", "module() { echo decoy; }\n");
    }
    fs::create_directories(there);
    Json env = c.env;
    env["TOLVANE_R_MODULE"] = "R";
    base::Command cmd = Cmd(Profile("true", {}, env), {"--working-dir=" + there}, Env());
    cmd.dir = here;
    Outcome o = testutil::RunToEnd(cmd);
    EXPECT_EQ(o.code(), 0) << o.err;
    EXPECT_EQ(o.out, c.want_out) << o.err;
  }
}

// A NUL byte in a text handed to the job's bash (HOME, the module script, an
// argument, the executable) would cut it short there: the job is refused
// before anything runs, so no bash starts (the job's BASH_ENV would leave a
// mark), no credential is fetched, no audit is taken or sent, and the message
// names the text without its value.
TEST_F(JobTest, NulByteIsRefusedBeforeAnythingRuns) {
  const std::string mark = dir_.path() + "/bash-started";
  const std::string bash_env = dir_.Write("bash_env.sh", "touch " + mark + "\n");
  const std::string nul("\0", 1);
  fs::create_directories(home_ + "/x");
  testutil::WriteFile(home_ + "/.bashrc", "module() { :; }\n");
  struct Case {
    const char* name;
    std::string exe;
    std::vector<std::string> args;
    Json env;
    std::string what;
  };
  const Case cases[] = {
      {"HOME", "touch " + mark, {}, {{"HOME", home_ + nul + "/x"}}, "the value of environment variable \"HOME\""},
      {"module script",
       "touch " + mark,
       {},
       {{"TOLVANE_R_MODULE", "R"}, {"TOLVANE_R_MODULE_SCRIPT", home_ + "/.bashrc" + nul + "secret"}},
       "the value of environment variable \"TOLVANE_R_MODULE_SCRIPT\""},
      {"argument", "touch", {mark + nul + "secret"}, Json::object(), "argument 1"},
      {"executable", "touch " + mark + nul + "secret", {}, Json::object(), "the executable path"},
  };
  const std::vector<std::vector<std::string>> option_sets = {
      {"--aws-role-arn=arn:test:role/r", "--log-level=debug"},
      {"--aws-role-arn=arn:test:role/r", "--audit-details-environment", "--audit-details-user-defined"}};
  for (const Case& c : cases) {
    for (const std::vector<std::string>& options : option_sets) {
      SCOPED_TRACE(std::string(c.name) + " " + options.back());
      fs::remove(mark);
      const size_t calls = server_->Records().size();
      Json env = c.env;
      env["BASH_ENV"] = bash_env;
      Outcome o = Run(Profile(c.exe, c.args, env), options);
      EXPECT_EQ(o.code(), 1) << o.err;
      EXPECT_THAT(o.err, HasSubstr("ERROR Error running adhoc job [error: refusing to start the job: " + c.what +
                                   " holds a NUL byte, which cannot be passed to a program]"));
      EXPECT_THAT(o.err, Not(HasSubstr("secret")));
      EXPECT_THAT(o.err, Not(HasSubstr("Job process started")));
      EXPECT_FALSE(fs::exists(mark)) << "bash started";
      EXPECT_EQ(server_->Records().size(), calls) << "the server was called";
    }
  }
}

// The names the job sees, without those that bash and the login profile
// set themselves.
std::vector<std::string> JobNames(const std::string& env_output) {
  std::vector<std::string> names;
  std::string line;
  for (char c : env_output) {
    if (c != '\n') {
      line += c;
      continue;
    }
    std::string name = line.substr(0, line.find('='));
    if (name != "SHLVL" && name != "_" && name != "OLDPWD" && name != "PWD" && name != "PATH") {
      names.push_back(name);
    }
    line.clear();
  }
  return names;
}

TEST_F(JobTest, Environment) {
  struct Case {
    const char* name;
    Json env;
    std::vector<std::string> options;
    std::vector<std::string> want_names;
    std::string want_values;
  };
  const std::vector<std::string> supervisor_names = {"LANG", "QZ_SESSION_RPC_COOKIE", "QZ_SERVER_RPC_SOCKET_PATH",
                                                     "SUPERVISOR_ONLY"};
  const std::vector<std::string> job_names = {"HOME", "V", "LANG_JOB"};
  std::vector<std::string> forwarded = supervisor_names;
  forwarded.insert(forwarded.end(), job_names.begin(), job_names.end());
  const Case cases[] = {
      {"job environment only", {{"V", "job"}, {"LANG_JOB", "x"}}, {}, job_names, "V=job LANG="},
      {"forwarded, the job's values win",
       {{"V", "job"}, {"LANG_JOB", "x"}, {"LANG", "job"}},
       {"--forward-environment=1"},
       forwarded,
       "V=job LANG=job"},
      {"forward-environment=true is no request",
       {{"V", "job"}, {"LANG_JOB", "x"}},
       {"--forward-environment=true"},
       job_names,
       "V=job LANG="},
  };
  // The login profile may export names of its own: only these are checked.
  std::vector<std::string> all = forwarded;
  auto check_names = [&all](const std::string& env_output, const std::vector<std::string>& want, const char* name) {
    std::vector<std::string> seen = JobNames(env_output);
    for (const std::string& n : all) {
      bool wanted = std::find(want.begin(), want.end(), n) != want.end();
      bool present = std::find(seen.begin(), seen.end(), n) != seen.end();
      EXPECT_EQ(present, wanted) << name << ": " << n << "\n" << env_output;
    }
  };
  for (const Case& c : cases) {
    Outcome o = Run(Profile("env; printf 'V=%s LANG=%s' \"$V\" \"$LANG\"", {}, c.env), c.options);
    ASSERT_EQ(o.code(), 0) << c.name << "\n" << o.err;
    const size_t values = o.out.rfind("V=");
    check_names(o.out.substr(0, values), c.want_names, c.name);
    EXPECT_EQ(o.out.substr(values), c.want_values) << c.name;
  }

  // An empty job environment: the job gets the supervisor's own.
  Json empty = Profile("env");
  empty["config"]["environment"] = Json::object();
  Outcome o = Run(empty, {"--working-dir="});
  ASSERT_EQ(o.code(), 0) << o.err;
  check_names(o.out, supervisor_names, "empty job environment");
}

TEST_F(JobTest, ChildStartsWithEmptySignalMask) {
  Outcome o = Run(Profile("grep", {"-E", "^Sig(Blk|Ign)", "/proc/self/status"}));
  EXPECT_EQ(o.code(), 0) << o.err;
  EXPECT_EQ(o.out, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST_F(JobTest, LogLinesAndLevels) {
  Json module = Profile("true", {}, {{"TOLVANE_R_MODULE", "R/4.3"}, {"TOLVANE_R_MODULE_SCRIPT", ""}});
  module["executablePath"] = "true";
  // A module script that defines "module", so the module load succeeds.
  std::string script = dir_.path() + "/mod.sh";
  testutil::WriteFile(script, "module() { :; }\n");
  module["config"]["environment"]["TOLVANE_R_MODULE_SCRIPT"] = script;

  Outcome o = Run(module);
  EXPECT_EQ(o.code(), 0) << o.err;
  EXPECT_THAT(o.err, HasSubstr("INFO Using environment module [module: R/4.3, module_script: " + script + "]"));
  EXPECT_THAT(o.err, Not(HasSubstr("DEBUG")));

  o = Run(module, {"--log-level=debug"});
  EXPECT_EQ(o.code(), 0) << o.err;
  for (const std::string& line :
       std::vector<std::string>{"DEBUG Initializing job s100000f468a750",
                                "DEBUG Found TOLVANE_R_MODULE_SCRIPT, adding to shell command: " + script,
                                "DEBUG Job command [command: module load R/4.3 && exec true ]",
                                // The line feed after the sourced start-up file shows as "|||".
                                "DEBUG Job process started [cmd: /bin/bash --rcfile " + script + " -l -c . -- '" +
                                    script + "'|||module load R/4.3 && exec true , pid: ",
                                "DEBUG Job process finished [code: 0]"}) {
    EXPECT_THAT(o.err, HasSubstr(line));
  }

  o = Run(Profile("true"), {"--log-level=error"}, {"PATH=/usr/bin:/bin"});
  EXPECT_EQ(o.code(), 1);
  EXPECT_THAT(o.err, HasSubstr("ERROR Error initializing RPC client [error: no Calderwyn session credentials found]"));
}

TEST_F(JobTest, MissingCookie) {
  const std::vector<std::string> no_cookie = {"PATH=/usr/bin:/bin",
                                              "QZ_SERVER_RPC_SOCKET_PATH=" + server_->socket_path()};
  const std::string marker = dir_.path() + "/ran";
  struct Case {
    std::vector<std::string> options;
    int want;
  };
  // With an audit option the job does not run either, and the status is 255.
  const Case cases[] = {{{}, 1}, {{"--audit-details-environment"}, 255}, {{"--audit-details-user-defined"}, 255}};
  for (const Case& c : cases) {
    Outcome o = Run(Profile("touch " + marker), c.options, no_cookie);
    EXPECT_EQ(o.code(), c.want) << o.err;
    EXPECT_FALSE(fs::exists(marker));
  }
}

TEST_F(JobTest, SigtermStopsTheJob) {
  const std::string ready = dir_.path() + "/ready";
  const std::string seen = dir_.path() + "/seen";
  struct Case {
    std::string trap;
    int want;
    std::string seen, log;
  };
  const Case cases[] = {
      {"trap 'echo TERM > " + seen + "; exit 7' TERM; ", 7, "TERM\n", "Job process finished with error [code: 7]"},
      {"", 143, "", "Job process terminated by SIGTERM"},
  };
  for (const Case& c : cases) {
    fs::remove(ready);
    fs::remove(seen);
    Json profile = Profile(c.trap + "touch " + ready + "; while :; do sleep 0.01; done");
    auto p = base::Process::Start(Cmd(profile, {"--log-level=debug"}, Env()));
    ASSERT_TRUE(p.ok()) << p.error().message();
    auto waiter = std::async(std::launch::async, [&] { return (*p)->Wait(); });
    for (int i = 0; i < 2000 && !fs::exists(ready); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(fs::exists(ready));
    ASSERT_TRUE((*p)->Signal(SIGTERM).ok());
    auto status = waiter.get();
    ASSERT_TRUE(status.ok());
    const std::string& err = (*p)->stderr_data();
    EXPECT_FALSE(status->signaled) << err;
    EXPECT_EQ(status->code, c.want) << err;
    EXPECT_EQ(testutil::ReadFile(seen), c.seen);
    EXPECT_THAT(err, HasSubstr("Propagating SIGTERM to job process"));
    EXPECT_THAT(err, HasSubstr(c.log));
  }
}

// Starts the supervisor, sends it `sig` once `ready` holds, and waits for
// its end (killing it after 20 s, so that a hang fails the test).
Outcome SignalWhenReady(base::Command cmd, const std::function<bool()>& ready, int sig) {
  auto p = base::Process::Start(cmd);
  EXPECT_TRUE(p.ok()) << p.error().message();
  if (!p.ok()) return {};
  std::atomic<bool> finished{false};
  std::thread signaller([&] {
    for (int i = 0; i < 2000 && !finished && !ready(); ++i) std::this_thread::sleep_for(5ms);
    if (!finished) (void)(*p)->Signal(sig);
    for (int i = 0; i < 2000 && !finished; ++i) std::this_thread::sleep_for(10ms);
    if (!finished) (void)(*p)->Signal(SIGKILL);
  });
  auto status = (*p)->Wait();
  finished = true;
  signaller.join();
  EXPECT_TRUE(status.ok());
  return {status.ok() ? *status : base::ExitStatus{}, (*p)->stdout_data(), (*p)->stderr_data()};
}

// SIGINT or SIGTERM while the environment summary runs: its command is ended
// (no process left), the job never starts, the temporary directory is gone
// and the supervisor exits with 128 + the signal.
TEST_F(JobTest, SignalDuringTheSummaryStartsNoJob) {
  const std::string tmp = dir_.path() + "/tmp", pid_file = dir_.path() + "/r.pid", ran = dir_.path() + "/ran";
  fs::create_directories(tmp);
  // An R whose first summary command hangs; run as the job, it leaves a mark.
  const std::string fake_r = dir_.Write("bin/R",
                                        "#!/bin/sh\n"
                                        "if [ \"$1\" != -e ]; then touch " + ran + "; exit 0; fi\n"
                                        "echo $$ > " + pid_file + ".tmp && mv " + pid_file + ".tmp " + pid_file + "\n"
                                        "exec sleep 30\n",
                                        0755);
  std::vector<std::string> env = Env();
  env.push_back("TMPDIR=" + tmp);
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    fs::remove(pid_file);
    Outcome o = SignalWhenReady(Cmd(Profile(fake_r), {"--audit-details-environment"}, env),
                                [&] { return fs::exists(pid_file); }, sig);
    EXPECT_FALSE(o.status.signaled) << o.err;
    EXPECT_EQ(o.code(), 128 + sig) << o.err;
    EXPECT_THAT(o.err, HasSubstr("Adhoc job not started: termination signal received [signal: " +
                                 std::to_string(sig) + "]"));
    const pid_t r_pid = std::atoi(testutil::ReadFile(pid_file).c_str());
    ASSERT_GT(r_pid, 0);
    const bool left = ::kill(r_pid, 0) == 0;
    EXPECT_FALSE(left) << "the summary's R is still running";
    if (left) ::kill(r_pid, SIGKILL);
    EXPECT_FALSE(fs::exists(ran)) << "the job ran";
    EXPECT_TRUE(fs::is_empty(tmp)) << "the temporary directory is left";
  }
  for (const Json& r : server_->Records()) EXPECT_NE(r.value("path", ""), "/audited_jobs_details");
}

// A signal while the job runs is the job's, and its audit is still sent; one
// that comes while the audit is being sent cuts the send short: the audit
// failed (255), and the temporary directory is gone.
TEST_F(JobTest, SignalAfterTheJobCutsTheAuditShort) {
  const std::string tmp = dir_.path() + "/tmp", ready = dir_.path() + "/ready";
  fs::create_directories(tmp);
  std::vector<std::string> env = Env();
  env.push_back("TMPDIR=" + tmp);
  auto audit_calls = [&] {
    int n = 0;
    for (const Json& r : server_->Records()) n += r.value("path", "") == "/audited_jobs_details";
    return n;
  };

  Json stopped_job = Profile("trap 'exit 7' TERM; touch " + ready + "; while :; do sleep 0.01; done");
  Outcome o = SignalWhenReady(Cmd(stopped_job, {"--audit-details-user-defined"}, env),
                              [&] { return fs::exists(ready); }, SIGTERM);
  EXPECT_EQ(o.code(), 7) << o.err;
  EXPECT_EQ(audit_calls(), 1) << o.err;
  EXPECT_TRUE(fs::is_empty(tmp));

  server_->SetScenario({{"methods", {{"/audited_jobs_details", {{"hang", true}}}}}});
  o = SignalWhenReady(Cmd(Profile("true"), {"--audit-details-user-defined"}, env),
                      [&] { return audit_calls() == 2; }, SIGTERM);
  EXPECT_FALSE(o.status.signaled) << o.err;
  EXPECT_EQ(o.code(), 255) << o.err;
  EXPECT_THAT(o.err, HasSubstr("ERROR Failed to send audit details: "));
  EXPECT_THAT(o.err, HasSubstr("ERROR Error running adhoc job"));
  EXPECT_TRUE(fs::is_empty(tmp));
}

}  // namespace

namespace {

// The environment audit of a job whose R or python another user owns, as
// root: nothing is refused (the job runs that same file as root), the
// audit's commands run with the supervisor's own identity, environment and
// working directory, the job with its own, its status is its own, and the
// summary holds what the real interpreter reported.
TEST_F(JobTest, EnvironmentAuditRunsAsTheSupervisor) {
  ASSERT_EQ(::geteuid(), 0u) << "needs root to own files of another user";
  base::Result<std::string> real_r = base::LookPath("R", "/usr/bin:/bin");
  base::Result<std::string> real_python = base::LookPath("python3", "/usr/bin:/bin");
  if (!real_r.ok() || !real_python.ok()) GTEST_SKIP() << "R or python3 is not installed";
  const std::string work = home_ + "/work", own_dir = dir_.path() + "/supervisor", record = dir_.path() + "/record";
  fs::create_directories(work);
  fs::create_directories(own_dir);
  std::vector<std::string> own_env = Env();
  own_env.push_back("SUPERVISOR_MARK=supervisor-env");
  struct Case {
    std::string name;  // of the executable
    std::string real;
    std::vector<std::string> args;  // the job's: it exits with `want`
    int want;
    std::vector<std::string> audit_firsts;  // the first argument of each audit command
  };
  const Case cases[] = {
      {"python", *real_python, {"-c", "import sys; sys.exit(7)"}, 7, {"--version", "-m"}},
      {"R", *real_r, {"--vanilla", "--quiet", "--no-echo", "-e", "quit(status=5)"}, 5, {"-e", "-e", "-e", "-e", "-e"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(record);
    // A stand-in that notes its first argument, directory, user and a
    // variable of the job's and of the supervisor's, then runs the real
    // interpreter.
    const std::string exe =
        dir_.Write("bin/" + c.name,
                   "#!/bin/sh\n"
                   "printf '%s|%s|%s|%s|%s\\n' \"$1\" \"$(pwd)\" \"$(id -u)\" \"$JOB_MARK\" \"$SUPERVISOR_MARK\" >> " +
                       record + "\nexec " + c.real + " \"$@\"\n",
                   0755);
    ASSERT_EQ(::chown(exe.c_str(), 65534, 65534), 0);
    base::Command cmd = Cmd(Profile(exe, c.args, {{"PATH", "/usr/bin:/bin"}, {"JOB_MARK", "job-env"}}),
                            {"--audit-details-environment", "--working-dir=~/work"}, own_env);
    cmd.dir = own_dir;
    Outcome o = testutil::RunToEnd(std::move(cmd));
    EXPECT_EQ(o.code(), c.want) << o.err;
    EXPECT_THAT(o.err, Not(HasSubstr("refusing")));

    // The audit's runs as the supervisor, then the job's own.
    std::vector<std::string> want;
    for (const std::string& first : c.audit_firsts) want.push_back(first + "|" + own_dir + "|0||supervisor-env");
    want.push_back(c.args[0] + "|" + work + "|0|job-env|");
    EXPECT_EQ(testutil::Lines(testutil::ReadFile(record)), want);

    Json sent = server_->LastRecord();
    ASSERT_EQ(sent.value("path", ""), "/audited_jobs_details") << sent.dump();
    const Json summary = sent["json"]["params"][0]["environment_summary"];
    const Json& env = summary[c.name == "R" ? "r_environment" : "python_environment"];
    EXPECT_NE(env["version"], "") << summary.dump();
    const std::string base_package = c.name == "R" ? "base" : "pip";
    EXPECT_TRUE(std::any_of(env["packages"].begin(), env["packages"].end(),
                            [&](const Json& p) { return p["name"] == base_package; }))
        << summary.dump();
  }

  // A working directory the job cannot enter ends it with 1, audited or not:
  // the summary, taken in the supervisor's own directory, does not need it.
  Outcome o = Run(Profile("true"), {"--audit-details-environment", "--working-dir=/no/such/dir"}, own_env);
  EXPECT_EQ(o.code(), 1) << o.err;
  EXPECT_THAT(o.err, HasSubstr("Error running job process"));
}

// The managed credentials, through the program: the server's tokens land in
// the runtime directory and the job finds them through its variables.
TEST_F(JobTest, CredentialsReachTheJob) {
  const std::string runtime = dir_.path() + "/runtime";
  Outcome o = Run(Profile("cat \"$AWS_WEB_IDENTITY_TOKEN_FILE\"; echo; echo \"$AWS_ROLE_ARN\"; "
                          "cat \"$SNOWFLAKE_HOME/config.toml\""),
                  {"--aws-role-arn=arn:test:role/r", "--snowflake-account=acme", "--runtime-dir=" + runtime});
  ASSERT_EQ(o.code(), 0) << o.err;
  EXPECT_EQ(o.out,
            "test-id-token\narn:test:role/r\n"
            "# This file was automatically generated by Ostra Calderwyn. Do not edit.\n"
            "default_connection_name = \"calderwyn\"\n");
  std::vector<std::string> paths;
  for (const Json& r : server_->Records()) paths.push_back(r.value("path", ""));
  EXPECT_THAT(paths, ::testing::IsSupersetOf({"/id_token", "/oauth_token"}));
}

// The user-defined audit, through the program: what the job leaves is sent
// after it with the job id, the job's own status stays, and a refused audit
// turns it into 255.
TEST_F(JobTest, UserDefinedAuditIsSentAfterTheJob) {
  std::vector<std::string> env = Env();
  env.push_back("KTQ_AUDITED_JOB_ID=job-7");
  const Json profile = Profile("echo hi > \"$AUDIT_DETAILS_PATH/notes.txt\"; exit 3");
  Outcome o = Run(profile, {"--audit-details-user-defined"}, env);
  EXPECT_EQ(o.code(), 3) << o.err;
  Json sent = server_->LastRecord();
  ASSERT_EQ(sent.value("path", ""), "/audited_jobs_details") << sent.dump();
  const std::string body = sent.value("body", "");
  EXPECT_THAT(body, HasSubstr("job-7"));
  EXPECT_THAT(body, HasSubstr("notes.txt"));
  EXPECT_THAT(body, HasSubstr("aGkK"));  // "hi\n"

  server_->SetScenario({{"methods", {{"/audited_jobs_details", {{"status", 500}}}}}});
  o = Run(profile, {"--audit-details-user-defined"}, env);
  EXPECT_EQ(o.code(), 255) << o.err;
  EXPECT_THAT(o.err, HasSubstr("Failed to send audit details: "));
}

}  // namespace
