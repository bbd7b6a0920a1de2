// End-to-end tests of the built program: run modes, fatal messages and exit
// statuses, the session launcher's arguments, input, PATH and signals, and
// (with the test-root build) component linking and the NSS configuration.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "base/process.h"
#include "supervisor/session/platform.h"
#include "tests/run_program.h"
#include "tests/test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

const std::string kSupervisor = SUPERVISOR_BIN;
const std::string kTestRootSupervisor = SUPERVISOR_TESTROOT_BIN;
const std::string kTestRoot = SUPERVISOR_TESTROOT;
const std::string kFakeLauncher = FAKE_LAUNCHER_BIN;

const std::string kInstall = kTestRoot + "/usr/lib/tolvane-server";
const std::string kComponents = kTestRoot + "/usr/lib/ktq-image-volumes/session-init/opt/session-components";
const std::string kPayload =
    kTestRoot + "/usr/lib/ktq-image-volumes/meridane-init/opt/meridane/bin/meridane-server/bundled";

const std::string kProfile = R"({"context":{"id":"s1","username":"","project":"1234abcd"}})";

using testutil::Outcome;

std::vector<std::string> BaseEnv() { return {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=/root", "LANG=C"}; }

// Runs a command to its end, killing it if it takes longer than 20 s.
Outcome RunCmd(base::Command cmd) { return testutil::RunToEnd(std::move(cmd)); }

Outcome RunBin(const std::string& bin, std::vector<std::string> args, const std::string& input,
               std::vector<std::string> env = BaseEnv()) {
  return RunCmd(testutil::ProgramCommand(bin, args, input, std::move(env)));
}

// A copy of a supervisor binary with the fake launcher next to it.
class Session {
 public:
  explicit Session(const std::string& bin = kSupervisor) {
    fs::create_directories(dir_.path() + "/bin");
    fs::create_directories(record());
    bin_ = dir_.path() + "/bin/supervisor";
    fs::copy_file(bin, bin_);
    fs::copy_file(kFakeLauncher, dir_.path() + "/bin/vexhost-launcher");
  }
  const std::string& bin() const { return bin_; }
  std::string bin_dir() const { return dir_.path() + "/bin"; }
  std::string record() const { return dir_.path() + "/record"; }
  std::string Recorded(const std::string& name) const { return ReadFile(record() + "/" + name); }
  std::vector<std::string> Env(const std::string& mode = "exit", int exit_code = 0) const {
    auto env = BaseEnv();
    env.push_back("FAKE_LAUNCHER_RECORD=" + record());
    env.push_back("FAKE_LAUNCHER_MODE=" + mode);
    env.push_back("FAKE_LAUNCHER_EXIT=" + std::to_string(exit_code));
    return env;
  }
  bool WaitReady() const {
    for (int i = 0; i < 1000; ++i) {
      if (fs::exists(record() + "/ready")) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  TempDir dir_;
  std::string bin_;
};

TEST(BinaryTest, IsStaticallyLinked) {
  if (!SUPERVISOR_EXPECT_STATIC) GTEST_SKIP() << "sanitizer builds link dynamically";
  base::Command cmd;
  cmd.path = "file";
  cmd.args = {"file", "-L", kSupervisor};
  Outcome o = RunCmd(cmd);
  EXPECT_NE(o.out.find("statically linked"), std::string::npos) << o.out;
}

TEST(PrintModeTest, PrintsThePlatform) {
  std::string want = supervisor::DetectPlatform() + "\n";
  for (auto args : {std::vector<std::string>{"--print-platform"}, {"--print-platform", "--nope", "x"}}) {
    Outcome o = RunBin(kSupervisor, args, "not a profile");
    EXPECT_EQ(o.code(), 0);
    EXPECT_EQ(o.out, want);
    EXPECT_EQ(o.err, "");
  }
}

TEST(WrapperModeTest, ReplacesTheProcess) {
  base::Command cmd;
  cmd.path = kSupervisor;
  cmd.args = {kSupervisor, "--link-components", "/bin/sh", "-c", "echo $$ \"$0\"; exit 7", "zero"};
  cmd.env = BaseEnv();
  cmd.stdout_mode = base::OutputMode::kCapture;
  auto p = base::Process::Start(cmd);
  ASSERT_TRUE(p.ok()) << p.error().message();
  auto status = (*p)->Wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->code, 7);
  EXPECT_EQ((*p)->stdout_data(), std::to_string((*p)->pid()) + " zero\n");
}

TEST(WrapperModeTest, Failures) {
  TempDir empty;
  struct Case {
    std::vector<std::string> args;
    std::string want_prefix;
  };
  const Case cases[] = {
      {{"--link-components"}, "Unable to run wrapped job: --link-components requires a program to run\n"},
      {{"--link-components", "/no/such/program"}, "Unable to run wrapped job: "},
      // A bare name is not looked up in PATH.
      {{"--link-components", "sh", "-c", "exit 0"}, "Unable to run wrapped job: "},
  };
  for (const Case& c : cases) {
    base::Command cmd;
    cmd.path = kSupervisor;
    cmd.args = {kSupervisor};
    cmd.args.insert(cmd.args.end(), c.args.begin(), c.args.end());
    cmd.env = BaseEnv();
    cmd.dir = empty.path();
    cmd.stdin_mode = base::StdinMode::kNull;
    Outcome o = RunCmd(cmd);
    EXPECT_EQ(o.code(), 1) << c.args.back();
    EXPECT_EQ(o.err.rfind(c.want_prefix, 0), 0u) << o.err;
    if (c.args.size() == 1) {
      EXPECT_EQ(o.err, c.want_prefix);
    }
  }
}

TEST(EntryTest, FatalMessagesAndStatuses) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int code;
    std::string err_prefix;  // standard error starts with this
    std::string err_has;     // and contains this
  };
  const Case cases[] = {
      {{}, "", 1, "Unable to parse input: EOF\n", ""},
      {{}, "  \n", 1, "Unable to parse input: EOF\n", ""},
      {{}, "{\"context\":", 1, "Unable to parse input: unexpected EOF", ""},
      {{}, "{\"context\":\"s1\"}", 1, "Unable to parse input: ", ""},
      {{"--nope"}, kProfile, 2, "", "flag provided but not defined: -nope"},
      {{"--log-level=verbose"}, kProfile, 2, "", "-log-level"},
      {{"--vexhost-tcp-port=abc"}, kProfile, 2, "", "-vexhost-tcp-port"},
      {{"--log-level=debug", "--print-platform"}, kProfile, 2, "", "flag provided but not defined: -print-platform"},
      {{"--log-level=debug", "--version"}, kProfile, 2, "", "flag provided but not defined: -version"},
      // A help request after another option is read with the options (as
      // the first argument it is a mode of its own, tested below).
      {{"--log-level=debug", "-h"}, kProfile, 0, "", "-container-user-home-dir"},
      {{"--log-level=debug", "--help"}, kProfile, 0, "", "Logging level"},
      // No launcher next to this binary or under the installation root.
      {{}, kProfile, 1, "", "vexhost-launcher not found"},
      {{}, R"({"context":{"project":"F468A750"}})", 1, "", "vexhost-launcher not found"},
      // A job without the RPC cookie does not run.
      {{}, R"({"context":{"project":"zzzzzf468a750"}})", 1, "", "Error initializing RPC client"},
      {{}, R"({"context":{"project":"f468a750"}})", 1, "", "Error initializing RPC client"},
  };
  for (const Case& c : cases) {
    Outcome o = RunBin(kSupervisor, c.args, c.input);
    std::string label = c.input + " " + (c.args.empty() ? "" : c.args[0]);
    EXPECT_EQ(o.code(), c.code) << label << "\n" << o.err;
    EXPECT_EQ(o.err.rfind(c.err_prefix, 0), 0u) << label << "\n" << o.err;
    EXPECT_NE(o.err.find(c.err_has), std::string::npos) << label << "\n" << o.err;
  }
}

TEST(EntryTest, UnreadableInput) {
  base::Command cmd;
  cmd.path = "/bin/sh";
  cmd.args = {"/bin/sh", "-c", "exec \"$0\" < /", kSupervisor};
  cmd.env = BaseEnv();
  Outcome o = RunCmd(cmd);
  EXPECT_EQ(o.code(), 1);
  EXPECT_EQ(o.err, "Unable to read input: read /dev/stdin: is a directory\n");
}

// Endless input, or more than the memory allowed, ends in the fatal message
// for unreadable input, not in an uncaught allocation failure.
TEST(EntryTest, InputBeyondTheMemoryLimit) {
  if (SUPERVISOR_SANITIZED) GTEST_SKIP() << "sanitizers reserve more address space than the limit";
  for (std::string source : {"/dev/zero", "big"}) {
    TempDir dir;
    // 64 MiB of a valid profile string, read through a pipe.
    WriteFile(dir.path() + "/big", "{\"password\":\"" + std::string(64 << 20, 'x') + "\"}");
    base::Command cmd;
    cmd.path = "/bin/sh";
    cmd.args = {"/bin/sh", "-c", "cat \"$1\" | exec prlimit --as=100000000 \"$0\"", kSupervisor, source};
    cmd.dir = dir.path();
    cmd.env = BaseEnv();
    Outcome o = RunCmd(cmd);
    EXPECT_EQ(o.code(), 1) << source << "\n" << o.err;
    EXPECT_EQ(o.err, "Unable to read input: read /dev/stdin: cannot allocate memory\n") << source;
  }
}

TEST(SessionTest, LauncherReceivesArgumentsInputAndPath) {
  Session s;
  const std::vector<std::string> args = {
      "--log-level=debug", "--vexhost-tcp-port", "8787", "--stdin=false", "extra", "--after", "x y"};
  // Invalid UTF-8 in a profile string decodes (as U+FFFD) and reaches the
  // launcher as sent, like everything after the first JSON value.
  const std::string input =
      "{\"context\":{\"id\":\"s\xe9\xff\",\"username\":\"\",\"project\":\"1234abcd\"}}"
      " \n{trailing} \x01\xff" +
      std::string(1, '\0');
  Outcome o = RunBin(s.bin(), args, input, s.Env("exit", 0));
  EXPECT_EQ(o.code(), 0) << o.err;
  std::string want_argv;
  for (const auto& a : args) want_argv += a + '\0';
  EXPECT_EQ(s.Recorded("argv"), want_argv);
  EXPECT_EQ(s.Recorded("stdin"), input);
  EXPECT_EQ(s.Recorded("path"), s.bin_dir() + ":/usr/local/bin:/usr/bin:/bin");
  // The launcher starts with an empty signal mask and nothing ignored,
  // although the supervisor ignores SIGPIPE.
  EXPECT_EQ(s.Recorded("status"), "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
  EXPECT_NE(o.err.find("[supervisor] DEBUG Running vexhost-launcher [path: " + s.bin_dir() + "/vexhost-launcher]"),
            std::string::npos)
      << o.err;
}

TEST(SessionTest, PathOfLauncherDirAloneWithoutPath) {
  Session s;
  auto env = s.Env();
  env.erase(env.begin());  // PATH
  Outcome o = RunBin(s.bin(), {}, kProfile, env);
  EXPECT_EQ(o.code(), 0) << o.err;
  EXPECT_EQ(s.Recorded("path"), s.bin_dir());
}

TEST(SessionTest, ExitStatusPassesThrough) {
  struct Case {
    std::string mode;
    int launcher_code;
    int want;
  };
  const Case cases[] = {{"exit", 0, 0},         {"exit", 3, 3},
                        {"exit", 255, 255},     {"raise", SIGUSR1, 128 + SIGUSR1},
                        {"raise", SIGINT, 130}, {"raise", SIGKILL, 137}};
  for (const Case& c : cases) {
    Session s;
    Outcome o = RunBin(s.bin(), {}, kProfile, s.Env(c.mode, c.launcher_code));
    EXPECT_EQ(o.code(), c.want) << c.mode << " " << c.launcher_code << "\n" << o.err;
  }
}

TEST(SessionTest, ClosedStandardStreamsStayOutOfTheWay) {
  // Started with some of 0..2 closed, the supervisor must not let a pipe or
  // file of its own take those numbers: debug lines would land in it (in the
  // signal self-pipe they read as a termination request).
  for (const std::string redirections : {">&- 2>&-", "2>&-", ">&-"}) {
    SCOPED_TRACE(redirections);
    Session s;
    base::Command cmd;
    cmd.path = "/bin/sh";
    cmd.args = {"/bin/sh", "-c", "exec \"$0\" --log-level=debug " + redirections, s.bin()};
    cmd.env = s.Env("exit", 7);
    cmd.stdin_mode = base::StdinMode::kBuffer;
    cmd.stdin_data = kProfile;
    Outcome o = RunCmd(cmd);
    EXPECT_EQ(o.code(), 7);
    EXPECT_EQ(s.Recorded("stdin"), kProfile);
    EXPECT_FALSE(fs::exists(s.record() + "/signals"));
  }
}

TEST(SessionTest, LauncherEndingWhileADescendantHoldsItsInput) {
  // More input than a pipe holds, never read: the launcher exits and leaves a
  // descendant with the pipe open. The session ends with the launcher.
  Session s;
  const std::string input = kProfile + std::string(1 << 20, ' ');
  Outcome o = RunBin(s.bin(), {}, input, s.Env("leave-stdin", 6));
  pid_t descendant = static_cast<pid_t>(std::stol("0" + s.Recorded("descendant")));
  if (descendant > 0) ::kill(descendant, SIGKILL);
  EXPECT_EQ(o.code(), 6) << o.err;
  EXPECT_GT(descendant, 0);
}

TEST(SessionTest, FirstProcessReapsOrphansButNotTheLauncher) {
  const std::string unshare = "/usr/bin/unshare";
  if (::geteuid() != 0 || ::access(unshare.c_str(), X_OK) != 0) GTEST_SKIP() << "needs root and unshare";
  const std::vector<std::string> namespace_args = {"-fp", "--mount-proc"};
  // Whether unshare can make the namespace here at all (it cannot, for
  // one, inside a chroot, where it fails to set up its mounts): a program
  // that only succeeds tells its own failure apart from the supervisor's.
  std::vector<std::string> probe = namespace_args;
  probe.push_back("/bin/true");
  Outcome can = RunBin(unshare, probe, "");
  if (can.code() != 0) GTEST_SKIP() << "unshare cannot make a PID namespace here: " << can.err;
  // The supervisor is process 1 of a new PID namespace; the launcher leaves
  // orphans there, which end at once, and counts the zombies left.
  for (int launcher_code : {0, 5}) {
    SCOPED_TRACE(launcher_code);
    Session s;
    std::vector<std::string> args = namespace_args;
    args.insert(args.end(), {s.bin(), "--log-level=debug"});
    Outcome o = RunBin(unshare, args, kProfile, s.Env("orphans", launcher_code));
    EXPECT_EQ(o.code(), launcher_code) << o.err;
    EXPECT_EQ(s.Recorded("zombies"), "0");
    EXPECT_NE(o.err.find(launcher_code == 0 ? "Job process finished [code: 0]" : "Job process finished with error"),
              std::string::npos)
        << o.err;
  }
}

// Starts the supervisor on a waiting launcher and sends it SIGTERM once the
// launcher is up.
Outcome TerminateSession(const Session& s, const std::string& mode) {
  base::Command cmd;
  cmd.path = s.bin();
  cmd.args = {s.bin(), "--log-level=debug"};
  cmd.env = s.Env(mode);
  cmd.stdin_mode = base::StdinMode::kBuffer;
  cmd.stdin_data = kProfile;
  cmd.stderr_mode = base::OutputMode::kCapture;
  auto p = base::Process::Start(cmd);
  EXPECT_TRUE(p.ok());
  if (!p.ok()) return {};
  // Wait feeds the input, so it runs while this thread watches the launcher.
  auto waiter = std::async(std::launch::async, [&] { return (*p)->Wait(); });
  EXPECT_TRUE(s.WaitReady());
  EXPECT_TRUE((*p)->Signal(SIGTERM).ok());
  auto status = waiter.get();
  EXPECT_TRUE(status.ok());
  return {status.ok() ? *status : base::ExitStatus{}, "", (*p)->stderr_data()};
}

TEST(SessionTest, SigtermIsForwardedToTheLauncher) {
  Session s;
  Outcome o = TerminateSession(s, "wait");
  EXPECT_EQ(o.code(), 143) << o.err;
  EXPECT_EQ(s.Recorded("signals"), "TERM\n");
  EXPECT_NE(o.err.find("Propagating SIGTERM to job process"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("Job process terminated by SIGTERM"), std::string::npos) << o.err;
}

TEST(SessionTest, SigkillAfterTheGracePeriod) {
  // The test-root build has a grace period of a fraction of a second.
  Session s(kTestRootSupervisor);
  auto started = std::chrono::steady_clock::now();
  Outcome o = TerminateSession(s, "ignore-term");
  EXPECT_EQ(o.code(), 137) << o.err;
  EXPECT_EQ(s.Recorded("signals"), "TERM\n");
  EXPECT_NE(o.err.find("Sending SIGKILL to job process"), std::string::npos) << o.err;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

// A SIGINT or SIGTERM before the driver catches the signals ends the
// supervisor at once and no session starts: by that signal, or, as process 1
// of a PID namespace (whose default actions the kernel ignores), with 128 +
// the signal. The supervisor is held at a known point first: reading a
// profile whose writer stays open, or waiting for a getent that waits for
// the test. The signal is sent only once it waits there, and the hold is
// released right after, so a supervisor that ignored the signal goes on.
TEST(EarlySignalTest, EndsTheSupervisorBeforeTheSession) {
  const std::string unshare = "/usr/bin/unshare";
  const bool can_unshare = ::geteuid() == 0 && ::access(unshare.c_str(), X_OK) == 0 &&
                           RunBin(unshare, {"-fp", "/bin/true"}, "").code() == 0;
  enum Hold { kReadingTheProfile, kInGetent };
  struct Case {
    const char* name;
    Hold hold;
    int sig;
    bool as_init;
  };
  const Case cases[] = {
      {"SIGTERM while the profile is read, as process 1", kReadingTheProfile, SIGTERM, true},
      {"SIGINT while the profile is read, as process 1", kReadingTheProfile, SIGINT, true},
      {"SIGTERM during getent, as process 1", kInGetent, SIGTERM, true},
      {"SIGTERM while the profile is read", kReadingTheProfile, SIGTERM, false},
      {"SIGINT during getent", kInGetent, SIGINT, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.as_init && !can_unshare) {
      std::printf("skipped \"%s\": needs root and a PID namespace from unshare\n", c.name);
      continue;
    }
    Session s;
    TempDir hold;
    const std::string fifo = hold.path() + "/input", ready = hold.path() + "/getent-ready",
                      release = hold.path() + "/release";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Read and write: opening does not wait for the reader, and the input
    // ends only when this descriptor is closed (after the supervisor has
    // opened it: a pipe's data goes with its last descriptor).
    int input = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(input, 0);
    // A getent that says it runs and waits for the release; the session
    // user is not in /etc/passwd, so the supervisor (root) asks it.
    fs::create_directories(hold.path() + "/bin");
    WriteFile(hold.path() + "/bin/getent",
              "#!/bin/sh\necho $$ > " + hold.path() + "/getent-pid\n: > " + ready + "\nwhile [ ! -e " + release +
                  " ]; do sleep 0.01; done\n" +
                  "echo \"$3:x:4242:4242::/home/early:/bin/sh\"\n",
              0755);
    std::vector<std::string> env = s.Env();
    env[0] = "PATH=" + hold.path() + "/bin:/usr/bin:/bin";

    base::Command cmd;
    cmd.path = "/bin/sh";
    cmd.args = {"/bin/sh", "-c", "exec \"$@\" < \"$0\"", fifo};
    if (c.as_init) cmd.args.insert(cmd.args.end(), {unshare, "-fp"});
    cmd.args.insert(cmd.args.end(), {s.bin(), "--log-level=debug"});
    cmd.env = env;
    cmd.stdin_mode = base::StdinMode::kNull;
    cmd.stderr_mode = base::OutputMode::kCapture;
    auto started = base::Process::Start(cmd);
    ASSERT_TRUE(started.ok()) << started.error().message();
    base::Process& proc = **started;
    auto waiter = std::async(std::launch::async, [&] { return proc.Wait(); });

    // The supervisor itself: unshare's child in the namespace case.
    pid_t supervisor = proc.pid();
    auto poll_until = [](const std::function<bool()>& done) {
      for (int i = 0; i < 2000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(5ms);
      }
      return false;
    };
    if (c.as_init) {
      const std::string children = "/proc/" + std::to_string(proc.pid()) + "/task/" + std::to_string(proc.pid()) +
                                   "/children";
      EXPECT_TRUE(poll_until([&] {
        std::ifstream in(children);
        return static_cast<bool>(in >> supervisor);
      }));
    }
    // Once the pipe is empty again, the supervisor has read what was
    // written (and holds the pipe open, so closing this end only ends it).
    const std::string profile = c.hold == kReadingTheProfile
                                    ? "{"
                                    : R"({"context":{"id":"s1","username":"early-signal-user","project":"1234abcd"}})";
    ASSERT_EQ(::write(input, profile.data(), profile.size()), static_cast<ssize_t>(profile.size()));
    EXPECT_TRUE(poll_until([&] {
      int unread = -1;
      return ::ioctl(input, FIONREAD, &unread) == 0 && unread == 0;
    }));
    if (c.hold == kInGetent) {
      ::close(input);
      input = -1;
      EXPECT_TRUE(poll_until([&] { return fs::exists(ready); }));
    }
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
    // ThreadSanitizer takes every signal into a handler of its own first and
    // may lose one that reaches a thread still starting up (here the timer
    // thread of getent's time limit), which the kernel alone never does.
    std::this_thread::sleep_for(50ms);
#endif
#endif
    ASSERT_EQ(::kill(supervisor, c.sig), 0);
    // A getent stays held while the supervisor ends: it must end with it
    // (only a supervisor that ignored the signal gets the release).
    if (c.hold != kInGetent || waiter.wait_for(5s) != std::future_status::ready) WriteFile(release, "");
    if (input >= 0) ::close(input);

    if (waiter.wait_for(20s) != std::future_status::ready) {
      ::kill(supervisor, SIGKILL);
      (void)proc.Signal(SIGKILL);
      ADD_FAILURE() << "the supervisor did not end";
    }
    auto status = waiter.get();
    ASSERT_TRUE(status.ok()) << status.error().message();
    const std::string& err = proc.stderr_data();
    if (c.as_init) {
      EXPECT_FALSE(status->signaled) << err;
      EXPECT_EQ(status->code, 128 + c.sig) << err;
    } else {
      EXPECT_TRUE(status->signaled) << "exit code " << status->code << ": " << err;
      EXPECT_EQ(status->signal, c.sig) << err;
    }
    EXPECT_FALSE(fs::exists(s.record() + "/argv")) << "a launcher was started: " << err;
    // (In a PID namespace the kernel ends every process with its first, and
    // the pid getent wrote is one of the namespace's.)
    if (c.hold == kInGetent && !c.as_init) {
      // Gone, or a zombie waiting for whoever adopted it.
      const pid_t getent = std::atoi(ReadFile(hold.path() + "/getent-pid").c_str());
      ASSERT_GT(getent, 0);
      auto running = [getent] {
        std::ifstream stat("/proc/" + std::to_string(getent) + "/stat");
        std::string pid, comm, state;
        return stat >> pid >> comm >> state && state != "Z";
      };
      EXPECT_TRUE(poll_until([&] { return !running(); })) << "getent outlived the supervisor";
      WriteFile(release, "");
    }
  }
}

// Tests that use the test-root build, whose installation paths lie under
// kTestRoot. They share that tree, so ctest runs them one at a time.
class TestRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove_all(kTestRoot);
    fs::create_directories(kTestRoot);
  }
  void TearDown() override { fs::remove_all(kTestRoot); }
};

TEST_F(TestRootTest, LinksComponentsEvenWhenTheProfileIsBad) {
  WriteFile(kComponents + "/bin/tool", "t");
  WriteFile(kComponents + "/lib/x.so", "x");
  WriteFile(kComponents + "/VERSION", "1.0");
  WriteFile(kComponents + "/.hidden", "h");
  WriteFile(kInstall + "/lib/old-file", "old");  // a real directory is replaced
  Outcome o = RunBin(kTestRootSupervisor, {}, "");
  EXPECT_EQ(o.code(), 1);
  EXPECT_EQ(o.err, "Unable to parse input: EOF\n");
  for (const char* name : {"bin", "lib", "VERSION", ".hidden"}) {
    ASSERT_TRUE(fs::is_symlink(kInstall + "/" + name)) << name;
    EXPECT_EQ(fs::read_symlink(kInstall + "/" + name), kComponents + "/" + name);
  }
  EXPECT_FALSE(fs::exists(kComponents + "/lib/old-file"));
  EXPECT_FALSE(fs::exists(kInstall + "/nss"));  // NSS variables unset: nothing written
}

// Help as the first argument answers at once: standard input is never read
// (here a pipe whose writer stays open), nothing is linked or written, and
// the help goes to standard output.
TEST_F(TestRootTest, HelpNeedsNoProfileAndTouchesNothing) {
  WriteFile(kComponents + "/VERSION", "1.0");
  auto env = BaseEnv();
  env.push_back("CALDERWYN_NSS_SERVER_ADDRESS=https://nss.example:8443");
  env.push_back("CALDERWYN_NSS_USER_TOKEN=secret-token");
  for (const char* arg : {"-h", "-help", "--help"}) {
    SCOPED_TRACE(arg);
    base::Command cmd;
    cmd.path = "/bin/bash";
    // The writer of the input pipe outlives the run by far.
    cmd.args = {"bash", "-c", "exec \"$0\" \"$1\" < <(exec sleep 20 2>/dev/null)", kTestRootSupervisor, arg};
    cmd.env = env;
    cmd.stdout_mode = base::OutputMode::kCapture;
    cmd.stderr_mode = base::OutputMode::kCapture;
    cmd.io_wait_after_exit = 100ms;
    const auto start = std::chrono::steady_clock::now();
    Outcome o = RunCmd(cmd);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(o.code(), 0) << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out.rfind("Usage:\n  " + fs::path(kTestRootSupervisor).filename().string() + " [OPTIONS]", 0), 0u)
        << o.out;
    for (const char* part : {"--print-platform", "--version", "--link-components", "-container-user-uid int",
                             "and ignored:\n  -container-user-shell", "Environment:\n", "SUPERVISOR_LOG_FORMAT",
                             "Exit status:\n"}) {
      EXPECT_NE(o.out.find(part), std::string::npos) << part;
    }
    EXPECT_FALSE(fs::exists(kInstall));
  }
  // Elsewhere on the command line a help request is an option as before:
  // after the profile, with the usage summary on standard error.
  Outcome o = RunBin(kTestRootSupervisor, {"--log-level=debug", "-h"}, kProfile);
  EXPECT_EQ(o.code(), 0);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err.rfind("Usage of ", 0), 0u) << o.err;
}

// The set-up check: one line per check on standard output, 1 while the
// launcher is missing, 0 once it is in place; nothing linked or written.
TEST_F(TestRootTest, CheckReportsWhatAStartNeeds) {
  WriteFile(kComponents + "/VERSION", "1.0");
  Outcome missing = RunBin(kTestRootSupervisor, {"--check"}, "");
  EXPECT_EQ(missing.code(), 1) << missing.out << missing.err;
  EXPECT_EQ(missing.err, "");
  EXPECT_EQ(missing.out.rfind("fail  launcher: platform " + supervisor::DetectPlatform(), 0), 0u) << missing.out;
  EXPECT_FALSE(fs::exists(kInstall));

  WriteFile(kInstall + "/bin/" + supervisor::DetectPlatform() + "/vexhost-launcher", "#!/bin/sh\n");
  fs::permissions(kInstall + "/bin/" + supervisor::DetectPlatform() + "/vexhost-launcher", fs::perms(0755));
  auto env = BaseEnv();
  env.push_back("SUPERVISOR_LOG_FORMAT=json");
  Outcome ok = RunBin(kTestRootSupervisor, {"--check", "--container-user-uid=5"}, kProfile, env);
  EXPECT_EQ(ok.code(), 0) << ok.out << ok.err;
  std::set<std::string> checks;
  for (const std::string& line : testutil::Lines(ok.out)) {
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(j.is_object()) << line;
    checks.insert(j.value("check", ""));
    EXPECT_NE(j.value("result", ""), "fail") << line;
  }
  for (const char* check : {"launcher", "session components", "nss", "server", "launch profile", "container user"}) {
    EXPECT_EQ(checks.count(check), 1u) << check;
  }
  EXPECT_FALSE(fs::exists(kInstall + "/VERSION"));
}

TEST_F(TestRootTest, LinkFailureIsFatal) {
  WriteFile(kComponents + "/VERSION", "1.0");
  WriteFile(kInstall, "a file where the installation directory should be");
  Outcome o = RunBin(kTestRootSupervisor, {}, kProfile);
  EXPECT_EQ(o.code(), 1);
  EXPECT_EQ(o.err.rfind("Unable to link session components: unable to create \"" + kInstall + "\": ", 0), 0u) << o.err;
}

TEST_F(TestRootTest, WrapperModeLinksThenRuns) {
  WriteFile(kComponents + "/VERSION", "1.0");
  Outcome o = RunBin(kTestRootSupervisor,
                     {"--link-components", "/bin/sh", "-c", "test -L \"$0/VERSION\" && exit 5; exit 6", kInstall}, "");
  EXPECT_EQ(o.code(), 5) << o.err;
}

TEST_F(TestRootTest, WritesTheNssConfiguration) {
  auto env = BaseEnv();
  env.push_back("CALDERWYN_NSS_SERVER_ADDRESS=https://nss.example:8443");
  env.push_back("CALDERWYN_NSS_USER_TOKEN=secret-token");
  env.push_back("CALDERWYN_NSS_CACHE_ENABLED=1");
  Outcome o = RunBin(kTestRootSupervisor, {}, "", env);
  EXPECT_EQ(o.err, "Unable to parse input: EOF\n");
  const std::string dir = kInstall + "/nss";
  EXPECT_EQ(ReadFile(dir + "/user-token"), "secret-token");
  EXPECT_EQ(ReadFile(dir + "/calderwyn-nss.conf"),
            "server-address=https://nss.example:8443\nuser-token-path=" + dir +
                "/user-token\nverify-ssl-certs=1\ndisable-enumeration=1\ncache-enabled=1\n"
                "cache-dir=/tmp/ktq-nss-cache\ncache-ttl-secs=60\n");
  struct stat st;
  ASSERT_EQ(::stat((dir + "/calderwyn-nss.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, ::geteuid() == 0 ? 0644u : 0600u);
  ino_t first_inode = st.st_ino;

  // A second start replaces the file through a rename and leaves nothing else.
  env.push_back("CALDERWYN_NSS_VERIFY_SSL_CERTS=no");
  RunBin(kTestRootSupervisor, {}, "", env);
  ASSERT_EQ(::stat((dir + "/calderwyn-nss.conf").c_str(), &st), 0);
  EXPECT_NE(st.st_ino, first_inode);
  EXPECT_NE(ReadFile(dir + "/calderwyn-nss.conf").find("verify-ssl-certs=0\n"), std::string::npos);
  int entries = 0;
  for (auto& e : fs::directory_iterator(dir)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 2);
}

TEST_F(TestRootTest, NssFailureIsFatal) {
  WriteFile(kInstall + "/nss", "a file where the directory should be");
  auto env = BaseEnv();
  env.push_back("CALDERWYN_NSS_SERVER_ADDRESS=https://nss");
  env.push_back("CALDERWYN_NSS_USER_TOKEN=t");
  Outcome o = RunBin(kTestRootSupervisor, {}, kProfile, env);
  EXPECT_EQ(o.code(), 1);
  EXPECT_EQ(o.err.rfind("Unable to write in-session NSS config: error creating " + kInstall + "/nss: ", 0), 0u)
      << o.err;
}

TEST_F(TestRootTest, PlatformLauncherWinsOverTheOneBesideTheBinary) {
  std::string platform_dir = kInstall + "/bin/" + supervisor::DetectPlatform();
  fs::create_directories(platform_dir);
  fs::copy_file(kFakeLauncher, platform_dir + "/vexhost-launcher");
  Session s(kTestRootSupervisor);
  Outcome o = RunBin(s.bin(), {}, kProfile, s.Env("exit", 4));
  EXPECT_EQ(o.code(), 4) << o.err;
  EXPECT_EQ(s.Recorded("path").rfind(fs::path(platform_dir).lexically_normal().string() + ":", 0), 0u)
      << s.Recorded("path");
}

// The version query, like print mode, reads nothing and changes nothing: no
// links, no input. The version is the one of the VERSION file, the commit one
// of this repository's (or "unknown" in a tree without git).
TEST_F(TestRootTest, VersionQuery) {
  std::string version = ReadFile(std::string(SUPERVISOR_SOURCE_DIR) + "/VERSION");
  ASSERT_FALSE(version.empty());
  version.pop_back();  // its line feed
  WriteFile(kComponents + "/VERSION", "1.0");
  for (auto args : {std::vector<std::string>{"--version"}, {"--version", "--nope", "x"}}) {
    Outcome o = RunBin(kTestRootSupervisor, args, "not a profile");
    EXPECT_EQ(o.code(), 0) << o.err;
    EXPECT_EQ(o.err, "");
    std::smatch m;
    const std::string linkage = SUPERVISOR_EXPECT_STATIC ? "static" : "dynamic";
    ASSERT_TRUE(
        std::regex_match(o.out, m, std::regex("supervisor (\\S+) \\(commit ([0-9a-f]{12}|unknown)\\) (\\S+)\n")))
        << o.out;
    EXPECT_EQ(m[1], version);
    EXPECT_EQ(m[3], linkage);
    if (m[2] != "unknown") {
      base::Command git;
      git.path = "/usr/bin/git";
      git.args = {"git", "-C", SUPERVISOR_SOURCE_DIR, "cat-file", "-e", m[2].str() + "^{commit}"};
      EXPECT_EQ(RunCmd(git).code(), 0) << "not a commit of this repository: " << m[2];
    }
    EXPECT_FALSE(fs::exists(kInstall)) << "the version query linked the components";
  }
  // The option table stays as it is: help does not offer it.
  Outcome help = RunBin(kSupervisor, {"-h"}, kProfile);
  EXPECT_EQ(help.err.find("version"), std::string::npos) << help.err;
}

}  // namespace
