/*
 * Runs real programs (sh, cat, env and this binary itself) through Process and Run, then compares
 * exit statuses, captured bytes, error texts and leftover descriptors with exact expectations. Sh
 * and Captured build the commands. OpenFds and ChildPids read /proc, so that tests can compare the
 * process before and after a start. Several tests change state shared by the whole process (signal
 * mask and dispositions, environment, working directory, the two test seams), so the order in
 * which they set it, start the child and put it back matters. Tests that need output or status
 * after a failed Wait drive Start and Wait themselves instead of Run.
 */
#include "base/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "tests/test_util.h"

namespace base {
namespace {

using testutil::TempDir;

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// A child role of this very binary, picked by an environment variable before
// main runs: "fds" prints the descriptors the child holds, one per line.
[[maybe_unused]] const bool kIsChildRole = [] {
  // Without the variable the initializer returns and the tests run as usual. With it, control
  // never reaches main: "fds" ends with 0, an unreadable /proc/self/fd with 2 and an unknown role
  // with 3, so the parent's success check tells a real listing from a failed one.
  const char* role = ::getenv("BASE_PROCESS_TEST_ROLE");
  if (role == nullptr) return false;
  if (std::strcmp(role, "fds") == 0) {
    DIR* d = ::opendir("/proc/self/fd");
    if (d == nullptr) ::_exit(2);
    while (dirent* e = ::readdir(d)) {
      // Leaves out "." and ".." as well as the descriptor that opendir itself opened, which the
      // child did not inherit.
      if (e->d_name[0] == '.' || std::atoi(e->d_name) == ::dirfd(d)) continue;
      std::printf("%s\n", e->d_name);
    }
    // _exit does not flush stdio, and stdout is a pipe here and so buffered; without this the
    // listing would be lost.
    std::fflush(stdout);
    ::_exit(0);
  }
  ::_exit(3);
}();

// Collects the descriptor numbers open in this process, leaving out the one used for the listing
// so that two calls can be compared directly. With `only_inheritable`, descriptors above 2 that
// are marked close-on-exec are dropped, because an exec would close them; 0 to 2 are kept whatever
// their flag.
std::set<int> OpenFds(bool only_inheritable) {
  std::set<int> fds;
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd == ::dirfd(d)) continue;
    if (only_inheritable && fd > 2 && (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0) continue;
    fds.insert(fd);
  }
  ::closedir(d);
  return fds;
}

// Wraps a script as `sh -c script`. The vector starts with "sh" because Command::args includes the
// first element. The streams keep their default mode, inherit, until the caller changes them.
Command Sh(const std::string& script) {
  Command cmd;
  cmd.path = "/bin/sh";
  cmd.args = {"sh", "-c", script};
  return cmd;
}

// Works on its own copy and sets both output modes, so a test that wants another stderr mode must
// set it after this call.
Command Captured(Command cmd) {
  cmd.stdout_mode = OutputMode::kCapture;
  cmd.stderr_mode = OutputMode::kCapture;
  return cmd;
}

// Fields of /proc/<pid>/status as the child printed them.
std::string StatusField(const std::string& status, const std::string& name) {
  // Returns the value of the first line that starts with `name` and a colon, trimmed at both ends:
  // "Groups:\t100 65533 " gives "100 65533". Tabs inside the value stay, which the Uid and Gid
  // checks rely on.
  std::istringstream in(status);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) {
      std::string v = line.substr(name.size() + 1);
      // For a value of blanks only, find_first_not_of gives npos and the erase empties the string,
      // so a process without supplementary groups yields "".
      v.erase(0, v.find_first_not_of(" \t"));
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
      return v;
    }
  }
  // A marker rather than an empty string, because "" is a legitimate value (see Groups) and a
  // missing field must not pass for it.
  return "<missing " + name + ">";
}

TEST(ProcessTest, ExitStatusAndSignalDeath) {
  struct Case {
    std::string script;
    bool signaled;
    int code;
    int signal;
  };
  // `$$` is the shell's own pid, so the shell itself dies by the signal. In those rows `code`
  // stays 0, which is why success() has to look at `signaled` as well.
  const Case cases[] = {
      {"exit 0", false, 0, 0},
      {"exit 3", false, 3, 0},
      {"exit 255", false, 255, 0},
      {"kill -TERM $$", true, 0, SIGTERM},
      {"kill -KILL $$", true, 0, SIGKILL},
      {"kill -INT $$", true, 0, SIGINT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    auto st = base::Run(Sh(c.script));
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(st->signaled, c.signaled);
    EXPECT_EQ(st->code, c.code);
    EXPECT_EQ(st->signal, c.signal);
    EXPECT_EQ(st->success(), !c.signaled && c.code == 0);
  }
}

TEST(ProcessTest, StdinBufferArrivesByteForByte) {
  std::string binary;
  // Covers each byte value once, NUL included, so treating the input as a C string or as text
  // would show.
  for (int i = 0; i < 256; ++i) binary.push_back(static_cast<char>(i));
  std::string large;
  large.reserve(3 << 20);
  // Numbers ended by a newline when i is a multiple of 3 and by NUL otherwise: "0\n", "7919\0",
  // "15838\0", "23757\n". The text keeps changing, so a lost, repeated or swapped chunk alters the
  // result, and 3 MiB is far more than a pipe holds by default.
  for (uint64_t i = 0; large.size() < (3u << 20); ++i) large += std::to_string(i * 7919) + (i % 3 ? '\0' : '\n');
  // Output as large as the input: feeding and capturing must not wait on
  // each other.
  for (const std::string& input : {std::string(), std::string("hello\n"), binary, large}) {
    for (bool borrowed : {false, true}) {
      SCOPED_TRACE(std::to_string(input.size()) + (borrowed ? " borrowed" : " copied"));
      Command cmd = Captured(Command{});
      cmd.path = "/bin/cat";
      cmd.args = {"cat"};
      cmd.stdin_mode = StdinMode::kBuffer;
      if (borrowed) {
        // data() of a std::string is not null even when it is empty, so the empty input also
        // counts as a given view and the decoy in stdin_data must not be fed.
        cmd.stdin_view = std::string_view(input.data(), input.size());
        cmd.stdin_data = "ignored when a view is given";
      } else {
        cmd.stdin_data = input;
      }
      std::string out, err;
      auto st = base::Run(cmd, &out, &err);
      ASSERT_TRUE(st.ok()) << st.error().message();
      EXPECT_TRUE(st->success());
      EXPECT_EQ(out.size(), input.size());
      // Compared as a bool so that a mismatch does not print megabytes of binary data; the size
      // check above gives the first hint.
      EXPECT_TRUE(out == input);
      EXPECT_EQ(err, "");
    }
  }
}

TEST(ProcessTest, ChildClosingStdinEarlyIsNotAnError) {
  // The child reads one line of a large input and exits: feeding then fails
  // with EPIPE, which only means the child stopped reading.
  Command cmd = Captured(Sh("read line; echo \"got $line\""));
  cmd.stdin_mode = StdinMode::kBuffer;
  // 4 MiB is more than the pipe takes at once, so bytes are still waiting to be written when the
  // shell exits.
  cmd.stdin_data = "first\n" + std::string(4 << 20, 'x');
  std::string out;
  auto st = base::Run(cmd, &out);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_TRUE(st->success());
  EXPECT_EQ(out, "got first\n");
}

TEST(ProcessTest, NullStdinReadsEndOfInput) {
  // The shell's `read` fails at end of input, which is what the null device gives at once, so the
  // else branch runs.
  Command cmd = Captured(Sh("if read x; then echo data; else echo eof; fi"));
  cmd.stdin_mode = StdinMode::kNull;
  std::string out;
  auto st = base::Run(cmd, &out);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(out, "eof\n");
}

TEST(ProcessTest, OutputCaptureSeparateCombinedAndDiscarded) {
  const std::string script = "echo out1; echo err1 >&2; echo out2; echo err2 >&2";
  struct Case {
    OutputMode out_mode, err_mode;
    std::string out, err;
  };
  // Stderr sent to stdout leaves the captured stderr empty, and a discarded stream also reads back
  // as "".
  const Case cases[] = {
      {OutputMode::kCapture, OutputMode::kCapture, "out1\nout2\n", "err1\nerr2\n"},
      // Combined: one pipe, so the order is the order of the writes.
      {OutputMode::kCapture, OutputMode::kToStdout, "out1\nerr1\nout2\nerr2\n", ""},
      {OutputMode::kNull, OutputMode::kCapture, "", "err1\nerr2\n"},
      {OutputMode::kCapture, OutputMode::kNull, "out1\nout2\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out + "|" + c.err);
    Command cmd = Sh(script);
    cmd.stdout_mode = c.out_mode;
    cmd.stderr_mode = c.err_mode;
    std::string out, err;
    auto st = base::Run(cmd, &out, &err);
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(err, c.err);
  }
}

TEST(ProcessTest, EnvironmentIsExactlyTheGivenList) {
  Command cmd = Captured(Command{});
  cmd.path = "/usr/bin/env";
  cmd.args = {"env"};
  cmd.env = std::vector<std::string>{"B=two words", "A=1", "EMPTY="};
  std::string out;
  auto st = base::Run(cmd, &out);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(out, "B=two words\nA=1\nEMPTY=\n");

  // An empty list differs from nullopt: the child gets no variables at all, not the supervisor's.
  // `out` still holds the text of the first run, so this also shows that Run replaces the string
  // rather than appending to it.
  cmd.env = std::vector<std::string>{};
  ASSERT_TRUE(base::Run(cmd, &out).ok());
  EXPECT_EQ(out, "");
}

TEST(ProcessTest, NoEnvironmentInheritsTheSupervisors) {
  ::setenv("BASE_PROCESS_TEST_INHERITED", "yes it is", 1);
  // The variable is removed before the first ASSERT, because a failing ASSERT returns from the
  // test and would leave it set for later ones.
  Command cmd = Captured(Sh("printf '%s' \"$BASE_PROCESS_TEST_INHERITED\""));
  std::string out;
  auto st = base::Run(cmd, &out);
  ::unsetenv("BASE_PROCESS_TEST_INHERITED");
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(out, "yes it is");
  EXPECT_EQ(Getenv("BASE_PROCESS_TEST_INHERITED"), "");
}

TEST(ProcessTest, WorkingDirectoryAndRelativeProgram) {
  TempDir dir;
  dir.Write("tool.sh", "#!/bin/sh\npwd\n", 0700);
  Command cmd = Captured(Command{});
  cmd.path = "./tool.sh";  // resolved inside dir, which the child enters first
  cmd.args = {"tool.sh"};
  cmd.dir = dir.path();
  std::string out;
  auto st = base::Run(cmd, &out);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_TRUE(st->success());
  // The shell may print the path with symbolic links resolved, so the expected path is resolved
  // too.
  EXPECT_EQ(out, fs::canonical(dir.path()).string() + "\n");
}

TEST(ProcessTest, BareNameIsFoundInPath) {
  Command cmd = Captured(Command{});
  cmd.path = "sh";
  // With `-c` and no further operands, `$0` is the first element of the vector. Printing "my-name"
  // shows that the file was found through `path` while the arguments were passed on as written.
  cmd.args = {"my-name", "-c", "echo \"$0\""};
  std::string out;
  auto st = base::Run(cmd, &out);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(out, "my-name\n");
}

TEST(ProcessTest, StartErrorsNameTheFailingStep) {
  TempDir dir;
  // Without any execute bit even root is refused, so EACCES is expected whoever runs the test.
  std::string plain = dir.Write("plain", "#!/bin/sh\nexit 0\n", 0600);
  struct Case {
    std::string path;
    std::string dir;
    std::string message;
    int err;
  };
  // `err` is the errno expected in the error. The name that the search does not find has none, so
  // 0 also marks the row whose cause must be ErrExecNotFound().
  const Case cases[] = {
      {"/no/such/program", "", "fork/exec /no/such/program: no such file or directory", ENOENT},
      {"/bin/true", "/nope/missing", "chdir /nope/missing: no such file or directory", ENOENT},
      {plain, "", "fork/exec " + plain + ": permission denied", EACCES},
      {dir.path(), "", "fork/exec " + dir.path() + ": permission denied", EACCES},
      {"no-such-program-anywhere", "",
       "exec: \"no-such-program-anywhere\": executable file not found in $PATH", 0},
  };
  std::set<int> fds_before = OpenFds(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Command cmd = Captured(Command{});
    cmd.path = c.path;
    cmd.args = {c.path};
    cmd.dir = c.dir;
    // Buffered input and two captured outputs all need pipes, so a failing start has descriptors
    // it could leak.
    cmd.stdin_mode = StdinMode::kBuffer;
    cmd.stdin_data = "x";
    auto p = Process::Start(cmd);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().message(), c.message);
    EXPECT_EQ(ErrnoOf(p.error()), c.err);
    EXPECT_EQ(p.error().Is(ErrExecNotFound()), c.err == 0);
  }
  // Every pipe of a failed start is closed again.
  EXPECT_EQ(OpenFds(false), fds_before);
}

// A NUL byte would end the C string that execve or chdir is given, and the
// child would run the text before it (here: touch the mark). Each is refused
// before any child starts, naming the place, not the value.
TEST(ProcessTest, NulByteInAnExecTextIsRefused) {
  TempDir dir;
  const std::string mark = dir.path() + "/ran";
  // The length is given because a bare "\0" literal would convert to an empty string.
  const std::string nul("\0", 1);
  struct Case {
    std::string path = "/bin/sh";
    std::vector<std::string> args = {};
    std::optional<std::vector<std::string>> env = {};
    std::string dir = "";
    std::string message = "";
  };
  const std::vector<std::string> touch = {"sh", "-c", "touch " + mark};
  // For the environment the message depends on where the NUL lies. In the value, the variable is
  // named ("TOKEN"); in the name itself, only the position is given ("entry 0"). The text "secret"
  // must not show up in either.
  const Case cases[] = {
      {.path = "/bin/sh" + nul + "x", .args = touch, .message = "fork/exec: the program path"},
      {.args = {"sh", "-c", "touch " + mark + nul + "; secret"}, .message = "fork/exec /bin/sh: argv[2]"},
      {.args = touch,
       .env = std::vector<std::string>{"A=1", "TOKEN=secret" + nul + "rest"},
       .message = "fork/exec /bin/sh: environment variable \"TOKEN\""},
      {.args = touch,
       .env = std::vector<std::string>{"A" + nul + "B=secret"},
       .message = "fork/exec /bin/sh: environment entry 0"},
      {.args = touch, .dir = dir.path() + nul + "/elsewhere", .message = "fork/exec /bin/sh: the working directory"},
  };
  std::set<int> fds_before = OpenFds(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    fs::remove(mark);
    Command cmd = Captured(Command{});
    cmd.path = c.path;
    cmd.args = c.args;
    cmd.env = c.env;
    cmd.dir = c.dir;
    auto p = Process::Start(cmd);
    // If a start succeeds after all, its child is waited for before the ASSERT leaves the test, so
    // none is left behind.
    if (p.ok()) (void)(*p)->Wait();
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().message(), c.message + " holds a NUL byte, which cannot be passed to a program");
    EXPECT_FALSE(fs::exists(mark));
  }
  EXPECT_EQ(OpenFds(false), fds_before);
}

TEST(ProcessTest, ChildHoldsOnlyItsStandardStreams) {
  // Whatever this process inherited without close-on-exec is not ours to
  // close; everything the process layer opens must not reach the child.
  std::set<int> expected = OpenFds(true);
  // The child has its three streams even if this process was started without one of them.
  expected.insert({0, 1, 2});
  // A pipe of the test's own, open during the start but marked close-on-exec, so its numbers must
  // be missing from the child's list.
  int stray[2];
  ASSERT_EQ(::pipe2(stray, O_CLOEXEC), 0);

  Command cmd = Captured(Command{});
  // Resolves to this binary, so the exec starts it again and kIsChildRole takes over before its
  // main. The environment below holds nothing but the role.
  cmd.path = "/proc/self/exe";
  cmd.args = {"process_test_child"};
  cmd.env = std::vector<std::string>{"BASE_PROCESS_TEST_ROLE=fds"};
  cmd.stdin_mode = StdinMode::kBuffer;
  // The role never reads it; it is there so that standard input is a pipe too.
  cmd.stdin_data = "unused";
  std::string out;
  auto st = base::Run(cmd, &out);
  ::close(stray[0]);
  ::close(stray[1]);
  ASSERT_TRUE(st.ok()) << st.error().message();
  ASSERT_TRUE(st->success());
  std::set<int> seen;
  std::istringstream in(out);
  for (int fd; in >> fd;) seen.insert(fd);
  EXPECT_EQ(seen, expected);
}

// The child starts with an empty signal mask and no ignored signals, however
// the supervisor has set up its own (it ignores SIGPIPE, and the test blocks
// and ignores more on top).
TEST(ProcessTest, ChildStartsWithEmptyMaskAndDefaultDispositions) {
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGCHLD);
  // SIGCHLD is among the blocked signals, so Run must also notice the child's end without that
  // signal being delivered.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
  struct sigaction ign, old_int, old_pipe, old_hup;
  std::memset(&ign, 0, sizeof ign);
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGINT, &ign, &old_int);
  ::sigaction(SIGPIPE, &ign, &old_pipe);
  ::sigaction(SIGHUP, &ign, &old_hup);

  Command cmd = Captured(Command{});
  cmd.path = "/bin/cat";
  cmd.args = {"cat", "/proc/self/status"};
  std::string out;
  auto st = base::Run(cmd, &out);

  ::sigaction(SIGINT, &old_int, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::sigaction(SIGHUP, &old_hup, nullptr);
  // The old state is back before the first ASSERT, so a failure cannot carry blocked or ignored
  // signals into later tests.
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);

  ASSERT_TRUE(st.ok()) << st.error().message();
  // The kernel prints these masks in hex with bit n-1 for signal n. An inherited SIGPIPE (13)
  // would show as 0000000000001000 in SigIgn.
  EXPECT_EQ(StatusField(out, "SigBlk"), "0000000000000000");
  EXPECT_EQ(StatusField(out, "SigIgn"), "0000000000000000");
}

TEST(ProcessTest, CredentialsAreTakenBeforeExec) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  struct Case {
    Credentials creds;
    std::string groups;
  };
  // The empty list must also drop the groups that root itself has. The second row lists 65533
  // before 100, but the kernel reports groups in ascending order.
  const Case cases[] = {
      {{65534, 65534, {}}, ""},
      {{65534, 65533, {65533, 100}}, "100 65533"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.groups);
    Command cmd = Captured(Command{});
    cmd.path = "/bin/cat";
    cmd.args = {"cat", "/proc/self/status"};
    // A directory that the unprivileged identity can enter, whatever directory the tests run in.
    cmd.dir = "/";
    cmd.credentials = c.creds;
    std::string out, err;
    auto st = base::Run(cmd, &out, &err);
    ASSERT_TRUE(st.ok()) << st.error().message();
    ASSERT_TRUE(st->success()) << err;
    std::string uid = std::to_string(c.creds.uid), gid = std::to_string(c.creds.gid);
    // The four numbers are the real, effective, saved and file system ids. All must change, or the
    // child could take root back.
    EXPECT_EQ(StatusField(out, "Uid"), uid + "\t" + uid + "\t" + uid + "\t" + uid);
    EXPECT_EQ(StatusField(out, "Gid"), gid + "\t" + gid + "\t" + gid + "\t" + gid);
    EXPECT_EQ(StatusField(out, "Groups"), c.groups);
  }
}

TEST(ProcessTest, SignalWhileWaitingAndAfterReap) {
  // `exec` turns the shell into sleep, so the signal hits the sleeper itself and no grandchild
  // stays behind.
  auto p = Process::Start(Sh("exec sleep 30"));
  ASSERT_TRUE(p.ok()) << p.error().message();
  std::thread killer([&] {
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE((*p)->Signal(SIGTERM).ok());
  });
  auto st = (*p)->Wait();
  killer.join();
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_TRUE(st->signaled);
  EXPECT_EQ(st->signal, SIGTERM);
  ASSERT_TRUE((*p)->exit_status().has_value());
  EXPECT_EQ((*p)->exit_status()->signal, SIGTERM);

  // Once the child is reaped its pid may belong to another process, so both Signal and a second
  // Wait must answer with the finished error.
  Error after = (*p)->Signal(SIGKILL);
  EXPECT_TRUE(after.Is(ErrProcessFinished()));
  EXPECT_EQ(after.message(), "process already finished");
  EXPECT_TRUE((*p)->Wait().error().Is(ErrProcessFinished()));
}

TEST(ProcessTest, SignalRacingTheReapNeverFailsOtherwise) {
  // Signals sent while the child exits and is reaped either reach it (a
  // zombie at worst) or report that it finished; nothing else.
  for (int i = 0; i < 20; ++i) {
    auto p = Process::Start(Sh("exit 0"));
    ASSERT_TRUE(p.ok()) << p.error().message();
    std::atomic<bool> stop{false};
    std::thread sender([&] {
      while (!stop) {
        // Signal 0 only checks that the target can be signalled and delivers nothing, so the child
        // still exits with 0 however often it is sent.
        Error e = (*p)->Signal(0);
        if (!e.ok()) {
          EXPECT_TRUE(e.Is(ErrProcessFinished())) << e.message();
          return;
        }
      }
    });
    auto st = (*p)->Wait();
    stop = true;
    sender.join();
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_TRUE(st->success());
  }
}

// Pids of this process's children, zombies included.
std::set<pid_t> ChildPids() {
  std::set<pid_t> pids;
  const std::string self = std::to_string(::getpid());
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return pids;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    // A process may end between the listing and the read (ESRCH): it is no
    // child any more. (A stream would throw from that failed read.)
    Result<std::string> read = ReadFile(std::string("/proc/") + e->d_name + "/stat");
    if (!read.ok()) continue;
    const std::string& stat = *read;
    // The program name stands in parentheses and may itself hold spaces or ")", so the fields are
    // counted from the last one: "42 (a) b) S 17" gives state S and parent 17.
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream rest(stat.substr(paren + 1));
    std::string state, ppid;
    if (rest >> state >> ppid && ppid == self) pids.insert(static_cast<pid_t>(std::atoi(e->d_name)));
  }
  ::closedir(d);
  return pids;
}

// A child that hangs before its exec (an interpreter on a dead network
// mount) suspends the thread that started it, and nothing else: another
// child is still signalled, reaped and started at once.
TEST(ProcessTest, ChildBeforeItsExecHoldsUpNoOtherChild) {
  auto running = Process::Start(Sh("exec sleep 30"));
  ASSERT_TRUE(running.ok()) << running.error().message();
  // Taken once the sleeper runs, so any pid missing from this set belongs to the delayed child.
  const std::set<pid_t> before = ChildPids();
  // The delay goes to whichever Start comes next. That must be the one in `slow`, so `other` is
  // not started until the loop below has seen a new child.
  internal::DelayNextExecForTesting(3s);
  std::thread slow([] {
    auto st = base::Run(Sh("exit 4"));
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(st->code, 4);
  });
  bool forked = false;
  // Polls for about two seconds at least, looking for a pid that is not in `before`.
  for (int i = 0; i < 2000 && !forked; ++i) {
    for (pid_t pid : ChildPids()) forked = forked || before.count(pid) == 0;
    if (!forked) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(forked);

  const auto begin = std::chrono::steady_clock::now();
  EXPECT_TRUE((*running)->Signal(SIGKILL).ok());
  auto killed = (*running)->Wait();
  auto other = base::Run(Sh("exit 5"));
  const auto took = std::chrono::steady_clock::now() - begin;
  // Joined before any ASSERT, because leaving the test with a joinable thread would terminate the
  // program.
  slow.join();

  ASSERT_TRUE(killed.ok()) << killed.error().message();
  EXPECT_EQ(killed->signal, SIGKILL);
  ASSERT_TRUE(other.ok()) << other.error().message();
  EXPECT_EQ(other->code, 5);
  // Half of the 3 s delay: work that had to wait for the delayed exec would take longer, while an
  // unhindered kill, wait and start need far less.
  EXPECT_LT(took, 1500ms) << "held up by the child before its exec";
}

TEST(ProcessTest, IOWaitAfterExitBoundsADescendantHoldingOutput) {
  // The background sleep keeps stdout open for seconds after the shell exits.
  Command cmd = Captured(Sh("sleep 5 & echo parent done"));
  cmd.io_wait_after_exit = 100ms;
  auto start = std::chrono::steady_clock::now();
  auto p = Process::Start(cmd);
  ASSERT_TRUE(p.ok()) << p.error().message();
  auto st = (*p)->Wait();
  auto took = std::chrono::steady_clock::now() - start;
  // Below the 5 s of the background sleep, so waiting until the pipe closes would fail here.
  EXPECT_LT(took, 4s);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(ErrIOLeftOpen()));
  EXPECT_EQ((*p)->stdout_data(), "parent done\n");
  ASSERT_TRUE((*p)->exit_status().has_value());
  EXPECT_TRUE((*p)->exit_status()->success());
  EXPECT_TRUE((*p)->Signal(SIGTERM).Is(ErrProcessFinished()));
}

TEST(ProcessTest, CaptureLimitKillsAChildThatPrintsTooMuch) {
  // `yes` never ends by itself: only the kill at the limit stops it.
  Command cmd = Captured(Sh("echo start >&2; exec yes"));
  cmd.stderr_mode = OutputMode::kToStdout;
  // The limit counts "start\n" too: those 6 bytes come first in the shared pipe, followed by "y\n"
  // lines up to exactly 100000 bytes.
  cmd.capture_limit = 100000;
  auto p = Process::Start(cmd);
  ASSERT_TRUE(p.ok()) << p.error().message();
  auto st = (*p)->Wait();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(ErrOutputLimitExceeded()));
  EXPECT_EQ((*p)->stdout_data().size(), 100000u);
  EXPECT_EQ((*p)->stdout_data().substr(0, 8), "start\ny\n");
  ASSERT_TRUE((*p)->exit_status().has_value());
  EXPECT_TRUE((*p)->exit_status()->signaled);
  EXPECT_EQ((*p)->exit_status()->signal, SIGKILL);

  // Output of exactly the limit is allowed: 5 bytes with a limit of 5 is a success. The new
  // command also drops the merged stderr of the first part.
  cmd = Captured(Sh("printf 12345"));
  cmd.capture_limit = 5;
  std::string out;
  auto ok = base::Run(cmd, &out);
  EXPECT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(out, "12345");
}

TEST(ProcessTest, IOWaitAfterExitKeepsOutputThatEndsInTime) {
  Command cmd = Captured(Sh("echo a; echo b >&2; exit 4"));
  // An upper bound, not a delay: both pipes close with the shell, so Wait returns early, without
  // an error and with the output complete.
  cmd.io_wait_after_exit = 5s;
  auto p = Process::Start(cmd);
  ASSERT_TRUE(p.ok()) << p.error().message();
  auto st = (*p)->Wait();
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(st->code, 4);
  EXPECT_EQ((*p)->stdout_data(), "a\n");
  EXPECT_EQ((*p)->stderr_data(), "b\n");
}

TEST(ProcessTest, StdinFeedEndsWithTheChild) {
  // The shell exits without reading; its background child keeps the pipe
  // open, unread, with more input pending than the pipe holds.
  Command cmd = Captured(Sh("sleep 20 <&0 >/dev/null 2>&1 & echo $!; exit 3"));
  // The script names `<&0` because a shell without job control gives background commands the null
  // device as input. The sleeper's own output is discarded, so it holds only the input pipe.
  cmd.stdin_mode = StdinMode::kBuffer;
  cmd.stdin_data = std::string(1 << 20, 'x');
  auto start = std::chrono::steady_clock::now();
  auto p = Process::Start(cmd);
  ASSERT_TRUE(p.ok()) << p.error().message();
  auto st = (*p)->Wait();
  auto took = std::chrono::steady_clock::now() - start;
  // `echo $!` printed the sleeper's pid. Empty output converts to 0, and the check below matters
  // because kill with pid 0 would hit the test's own process group.
  const pid_t sleeper = static_cast<pid_t>(std::atol((*p)->stdout_data().c_str()));
  if (sleeper > 0) ::kill(sleeper, SIGKILL);
  EXPECT_LT(took, 10s);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(st->code, 3);
}

// Stands in for write(2) while the seam is set. It uses EIO because EPIPE would be taken as the
// child having stopped reading.
ssize_t FailingWrite(int, const void*, size_t) {
  errno = EIO;
  return -1;
}

TEST(ProcessTest, StdinFeedFailureIsReportedAfterReaping) {
  internal::SetStdinWriteForTesting(&FailingWrite);
  Command cmd = Captured(Command{});
  cmd.path = "/bin/cat";
  cmd.args = {"cat"};
  cmd.stdin_mode = StdinMode::kBuffer;
  cmd.stdin_data = "never arrives";
  auto p = Process::Start(cmd);
  // Keeps a failed start as an error instead of asserting at once, so the real write is restored
  // on both paths before any ASSERT can leave the test.
  auto st = p.ok() ? (*p)->Wait() : Result<ExitStatus>(p.error());
  internal::SetStdinWriteForTesting(nullptr);
  ASSERT_TRUE(p.ok()) << p.error().message();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "write stdin: input/output error");
  EXPECT_EQ((*p)->stdout_data(), "");
  // cat saw the end of its input and was reaped.
  ASSERT_TRUE((*p)->exit_status().has_value());
  EXPECT_TRUE((*p)->exit_status()->success());
}

TEST(LookPathTest, GoRules) {
  TempDir a, b;
  a.Write("tool", "", 0400);  // not executable: skipped
  b.Write("tool", "", 0700);
  fs::create_directory(a.path() + "/dirtool");  // a directory: skipped
  b.Write("dirtool", "", 0700);
  // The empty element between the two directories must be skipped without ending the search.
  const std::string path = a.path() + "::" + b.path();

  auto r = LookPath("tool", path);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, b.path() + "/tool");
  r = LookPath("dirtool", path);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, b.path() + "/dirtool");

  // An empty name must fail too, although joined to a directory it would name the directory
  // itself.
  for (const char* missing : {"nothing", ""}) {
    r = LookPath(missing, path);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "exec: \"" + std::string(missing) + "\": executable file not found in $PATH");
    EXPECT_TRUE(r.error().Is(ErrExecNotFound()));
  }

  // A name with a slash is checked as it is, without the search.
  r = LookPath(b.path() + "/tool", "");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, b.path() + "/tool");
  // The search path holds a usable "tool", yet the name with a slash must fail with the reason for
  // its own file.
  r = LookPath(a.path() + "/tool", b.path());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "exec: \"" + a.path() + "/tool\": permission denied");
  r = LookPath(a.path() + "/absent", b.path());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsNotExist(r.error()));
}

TEST(LookPathTest, NeverSearchesTheWorkingDirectory) {
  // The tool lies in the working directory and in bin/ below it; only an
  // absolute element may find it.
  TempDir dir;
  dir.Write("here-tool", "", 0700);
  dir.Write("bin/here-tool", "", 0700);
  const std::string abs_bin = dir.path() + "/bin";
  struct Case {
    std::string path_env;
    std::string want;  // empty: not found
  };
  // The last row mixes relative, empty and absolute elements: "bin" and "." would both lead to the
  // tool from here, but the result must come from `abs_bin`.
  const Case cases[] = {
      {"", ""},
      {":", ""},
      {"/nonexistent:", ""},
      {":/nonexistent", ""},
      {"/nonexistent::/also-not", ""},
      {".", ""},
      {"./", ""},
      {"bin", ""},
      {"./bin:bin/", ""},
      {abs_bin, abs_bin + "/here-tool"},
      {":" + abs_bin, abs_bin + "/here-tool"},
      {"bin::.:" + abs_bin + ":", abs_bin + "/here-tool"},
  };
  // The working directory belongs to the whole process. It is moved to where the tool lies, so
  // that a relative element would find it if it were searched, and put back at the end.
  std::string old = fs::current_path();
  fs::current_path(dir.path());
  for (const Case& c : cases) {
    SCOPED_TRACE("PATH=" + c.path_env);
    auto r = LookPath("here-tool", c.path_env);
    if (c.want.empty()) {
      ASSERT_FALSE(r.ok()) << *r;
      EXPECT_TRUE(r.error().Is(ErrExecNotFound()));
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, c.want);
    }
  }
  fs::current_path(old);
}

class ExecReplaceDeathTest : public ::testing::Test {
 protected:
  // The "threadsafe" style runs the test binary afresh for each death test instead of going on in
  // a bare fork, which is risky once other threads exist.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ExecReplaceDeathTest, ReplacesTheImageWithCleanSignalState) {
  // The statement runs in a child process, so ExecReplace replaces that child and not the test
  // program. Exit code 0 can only come from cat, since a returning ExecReplace leads to 1. The
  // pattern wants nothing but zeros in both masks: an ignored SIGINT (2) would end SigIgn in 2 and
  // break the match.
  EXPECT_EXIT(
      {
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGUSR1);
        pthread_sigmask(SIG_BLOCK, &block, nullptr);
        ::signal(SIGINT, SIG_IGN);
        ::dup2(2, 1);  // the death test matches what the child writes to stderr
        Error e = ExecReplace("/bin/cat", {"cat", "/proc/self/status"}, {});
        std::fprintf(stderr, "exec failed: %s\n", e.message().c_str());
        std::exit(1);
      },
      ::testing::ExitedWithCode(0), "SigBlk:[[:space:]]*0+[[:space:]].*SigIgn:[[:space:]]*0+[[:space:]]");
}

TEST_F(ExecReplaceDeathTest, NulByteIsRefusedWithoutReplacingTheImage) {
  // The length of 17 keeps the text behind the NUL: 13 characters, the NUL, then 3 more. Exit code
  // 7 shows that ExecReplace returned; had the shell run the shortened script, it would have ended
  // with 0.
  EXPECT_EXIT(
      {
        Error e = ExecReplace("/bin/sh", {"sh", "-c", std::string("echo replaced\0; x", 17)}, {});
        std::fprintf(stderr, "%s\n", e.message().c_str());
        std::exit(7);
      },
      ::testing::ExitedWithCode(7), "exec /bin/sh: argv\\[2\\] holds a NUL byte, which cannot be passed to a program");
}

TEST(ExecReplaceTest, FailureLeavesTheSignalStateAsItWas) {
  sigset_t block, before, after;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &block, &before);
  pthread_sigmask(SIG_BLOCK, nullptr, &before);

  // Called in the test process itself, which works only because the path does not exist and the
  // call therefore returns.
  Error e = ExecReplace("/no/such/program", {"program"}, {"A=1"});
  EXPECT_EQ(e.message(), "exec /no/such/program: no such file or directory");
  EXPECT_TRUE(IsNotExist(e));

  pthread_sigmask(SIG_BLOCK, nullptr, &after);
  // ExecReplace empties the mask before the exec, so SIGUSR2 is still blocked here only if the
  // failure path put the mask back.
  EXPECT_EQ(sigismember(&after, SIGUSR2), 1);
  struct sigaction pipe_action;
  ::sigaction(SIGPIPE, nullptr, &pipe_action);
  // The same holds for dispositions: SIGPIPE is reset to its default for the exec and must be
  // ignored again afterwards, since feeding a child relies on getting EPIPE.
  EXPECT_EQ(pipe_action.sa_handler, SIG_IGN);  // set by the test main
  pthread_sigmask(SIG_UNBLOCK, &block, nullptr);
}

}  // namespace
}  // namespace base
