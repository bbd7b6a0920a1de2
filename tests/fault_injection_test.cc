// Faults injected under the built program (and, where the binary has no
// short enough setting, under the job driver in this process): a full file
// system under the NSS and credential files, the server killed and started
// again during a credential refresh, a server that resets or stalls during
// the package audit, few descriptors and little address space, and a server
// whose listen queue is full.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "supervisor/job/adhoc_job.h"
#include "supervisor/launch_profile.h"
#include "supervisor/options.h"
#include "tests/log_recorder.h"
#include "tests/run_program.h"
#include "tests/test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using ::testing::HasSubstr;
using testutil::Lines;
using testutil::Outcome;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

const std::string kSupervisor = SUPERVISOR_BIN;
const std::string kTestRootSupervisor = SUPERVISOR_TESTROOT_BIN;
const std::string kTestRoot = SUPERVISOR_TESTROOT;
const std::string kInstall = kTestRoot + "/usr/lib/tolvane-server";
const std::string kFakeLauncher = FAKE_LAUNCHER_BIN;
const std::string kServerScript = RPC_TEST_SERVER;
constexpr auto kEndBudget = std::chrono::milliseconds(SUPERVISOR_TESTROOT_AUDIT_END_BUDGET_MS);

constexpr bool kSanitized = SUPERVISOR_SANITIZED;

const std::string kSessionProfile = R"({"context":{"id":"s1","username":"","project":"1234abcd"}})";

std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// The protocol test server with any command-line options, as a child that
// can be killed outright and started again on the same socket.
class ServerProcess {
 public:
  ServerProcess(std::string dir, std::vector<std::string> extra = {}) : dir_(std::move(dir)), extra_(std::move(extra)) {
    fs::create_directories(dir_);
  }
  ~ServerProcess() { Stop(SIGTERM); }

  std::string socket_path() const { return dir_ + "/rpc.sock"; }
  std::string record_path() const { return dir_ + "/record.jsonl"; }

  // Starts it and waits for its ready line.
  bool Start() {
    std::vector<std::string> argv = {"python3",  kServerScript, "--unix",      socket_path(),      "--scenario",
                                     scenario(), "--record",    record_path(), "--exit-with-stdin"};
    argv.insert(argv.end(), extra_.begin(), extra_.end());
    int out[2], in[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return false;
    if (::pipe2(in, O_CLOEXEC) != 0) return false;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      std::vector<char*> args;
      for (std::string& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execvp("python3", args.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(in[0]);
    stdin_fd_ = in[1];
    std::string line;
    auto end = std::chrono::steady_clock::now() + 20s;
    while (pid_ > 0 && line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    return line.rfind("ready", 0) == 0;
  }

  // Ends it with `sig` and reaps it; SIGKILL leaves its socket file behind.
  // Without SIGKILL it is asked to stop through the end of its input.
  void Stop(int sig) {
    if (pid_ <= 0) return;
    if (sig == SIGKILL) ::kill(pid_, SIGKILL);
    ::close(stdin_fd_);
    stdin_fd_ = -1;
    int status;
    for (int i = 0; i < 500 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(10ms);
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }

  void SetScenario(const Json& s) const {
    WriteFile(scenario() + ".new", s.dump());
    fs::rename(scenario() + ".new", scenario());
  }

  std::vector<Json> Records() const {
    std::vector<Json> records;
    for (const std::string& line : Lines(ReadFile(record_path()))) records.push_back(Json::parse(line));
    return records;
  }
  int Count(const std::string& path) const {
    int n = 0;
    for (const Json& r : Records()) n += r.value("path", "") == path;
    return n;
  }

 private:
  std::string scenario() const { return dir_ + "/scenario.json"; }

  std::string dir_;
  std::vector<std::string> extra_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
};

// ---- A full file system.

// A small tmpfs mounted over `dir` for the scope, filled to the last byte
// by Fill.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(const std::string& dir) : dir_(dir) {
    fs::create_directories(dir);
    mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0755") == 0;
  }
  ~SmallFileSystem() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

  // Writes a filler file until the file system refuses more data.
  bool Fill() const {
    int fd = ::open((dir_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::string chunk(4096, 'f');
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    while (::write(fd, "f", 1) > 0) {
    }
    bool full = errno == ENOSPC;
    ::close(fd);
    return full;
  }

 private:
  std::string dir_;
  bool mounted_ = false;
};

TEST(FullFileSystemTest, NssConfigurationFailsAndLeavesTheOldFilesWhole) {
  fs::remove_all(kTestRoot);
  const std::string dir = kInstall + "/nss";
  auto disk = std::make_unique<SmallFileSystem>(dir);
  if (!disk->mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  WriteFile(dir + "/user-token", "old-token");
  WriteFile(dir + "/calderwyn-nss.conf", "server-address=https://old\n");
  ASSERT_TRUE(disk->Fill());

  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "CALDERWYN_NSS_SERVER_ADDRESS=https://nss.example",
                                  "CALDERWYN_NSS_USER_TOKEN=" + std::string(8192, 't')};
  Outcome o = testutil::RunToEnd(testutil::ProgramCommand(kTestRootSupervisor, {}, kSessionProfile, env));
  EXPECT_EQ(o.code(), 1);
  EXPECT_EQ(o.err.rfind("Unable to write in-session NSS config: ", 0), 0u) << o.err;
  EXPECT_THAT(o.err, HasSubstr("no space left on device"));
  EXPECT_EQ(Lines(o.err).size(), 1u) << o.err;
  EXPECT_EQ(ReadFile(dir + "/user-token"), "old-token");
  EXPECT_EQ(ReadFile(dir + "/calderwyn-nss.conf"), "server-address=https://old\n");
  EXPECT_EQ(Entries(dir), (std::set<std::string>{"calderwyn-nss.conf", "filler", "user-token"}));
  disk.reset();
  fs::remove_all(kTestRoot);
}

TEST(FullFileSystemTest, CredentialFilesFailTheJobAndLeaveTheOldFilesWhole) {
  struct Case {
    std::string option, file, message;
  } cases[] = {
      {"--aws-role-arn=arn:test:role/r", "id_token", "failed to write AWS credentials: "},
      {"--databricks-instance=https://dbc.example.com", "databricks.cfg", "failed to write Databricks credentials: "},
      {"--snowflake-account=acme", "connections.toml", "failed to write Snowflake credentials: "},
  };
  TempDir server_dir;
  ServerProcess server(server_dir.path());
  ASSERT_TRUE(server.Start());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    TempDir dir;
    const std::string runtime = dir.File("runtime");
    SmallFileSystem disk(runtime);
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    WriteFile(runtime + "/" + c.file, "old credentials\n", 0600);
    ASSERT_TRUE(disk.Fill());

    Json profile = {{"context", {{"id", "s1"}, {"username", ""}, {"project", "f468a750"}}},
                    {"executablePath", "touch " + dir.File("ran")},
                    {"config", {{"args", Json::array()}, {"environment", {{"HOME", dir.path()}}}}}};
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "QZ_SESSION_RPC_COOKIE=c",
                                    "QZ_SERVER_RPC_SOCKET_PATH=" + server.socket_path()};
    // A long token: whatever room the filler left, the new file cannot fit.
    server.SetScenario(
        {{"id_token", std::string(8192, 'i')}, {"oauth_token", {{"access_token", std::string(8192, 'a')}}}});
    Outcome o = testutil::RunToEnd(
        testutil::ProgramCommand(kSupervisor, {c.option, "--runtime-dir=" + runtime}, profile.dump(), env));
    EXPECT_EQ(o.code(), 1);
    EXPECT_THAT(o.err, HasSubstr("Error starting credential manager"));
    EXPECT_THAT(o.err, HasSubstr(c.message));
    EXPECT_THAT(o.err, HasSubstr("no space left on device"));
    EXPECT_FALSE(fs::exists(dir.File("ran")));  // the job did not start
    EXPECT_EQ(ReadFile(runtime + "/" + c.file), "old credentials\n");
    EXPECT_EQ(Entries(runtime), (std::set<std::string>{c.file, "filler"}));
  }
}

// ---- The server killed during a credential refresh.

// An ad-hoc job for the job driver in this process: `script` runs (in the
// job's bash) against the server at `socket`, its credentials refreshed
// every `interval` into `dir`/runtime. The options ask for AWS credentials;
// callers add others.
struct DriverJob {
  supervisor::Options options;
  supervisor::LaunchProfile profile;
  supervisor::JobSettings settings;
};
DriverJob MakeDriverJob(const TempDir& dir, const std::string& socket, const std::string& script,
                        std::chrono::milliseconds interval) {
  DriverJob job;
  job.options.working_dir = "";
  job.options.aws_role_arn = "arn:test:role/r";
  job.options.runtime_dir = dir.File("runtime");
  job.profile.context = {"s1", "", supervisor::kAdhocJobProjectID, 0};
  job.profile.executable_path = script;
  job.profile.config.env = supervisor::EnvMap{{"HOME", dir.path()}, {"PATH", "/usr/bin:/bin"}};
  job.settings = supervisor::DefaultJobSettings();
  job.settings.environ = {"PATH=/usr/bin:/bin", "QZ_SESSION_RPC_COOKIE=c", "QZ_SERVER_RPC_SOCKET_PATH=" + socket};
  job.settings.grace = 1s;
  job.settings.refresh_interval = interval;
  return job;
}

// The binary refreshes every 5 minutes; the job driver runs here with a
// short interval against a server that is killed in the middle of a refresh
// and started again on the same socket.
TEST(ServerRestartTest, RefreshFailsWhileTheServerIsDownAndRecoversAfter) {
  TempDir dir, server_dir;
  ServerProcess server(server_dir.path());
  ASSERT_TRUE(server.Start());
  // Each token call takes a moment, so that a kill lands inside one.
  server.SetScenario({{"methods", {{"/id_token", {{"delay", 0.2}}}}}});

  // The job runs until the test lets it end, then exits with 7.
  DriverJob job = MakeDriverJob(dir, server.socket_path(),
                                "while [ ! -e " + dir.File("end") + " ]; do sleep 0.02; done; exit 7", 100ms);
  supervisor::Options& options = job.options;
  supervisor::LaunchProfile& profile = job.profile;
  supervisor::JobSettings& settings = job.settings;
  auto recorder = std::make_shared<testutil::LogRecorder>();

  std::thread faults([&] {
    auto wait_for = [&](auto done) {
      for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(10ms);
    };
    // The start's call and one refresh, then a kill while the next refresh
    // waits for its answer.
    wait_for([&] { return server.Count("/id_token") >= 3; });
    server.Stop(SIGKILL);
    // Down for a few refresh intervals.
    wait_for([&] {
      int errors = 0;
      for (const auto& r : recorder->records()) errors += r.level == slogger::kError;
      return errors >= 2;
    });
    server.SetScenario(Json::object());
    ASSERT_TRUE(server.Start());
    const int before = server.Count("/id_token");
    wait_for([&] { return server.Count("/id_token") >= before + 2; });
    WriteFile(dir.File("end"), "");
  });
  int code =
      supervisor::RunAdhocJob(base::Context::Background(), slogger::Logger(recorder), options, profile, settings);
  faults.join();
  EXPECT_EQ(code, 7);

  std::vector<std::string> errors;
  bool refreshed_after_errors = false;
  for (const slogger::Record& r : recorder->records()) {
    if (r.level == slogger::kError) errors.push_back(r.message);
    if (!errors.empty() && r.level == slogger::kDebug && r.message == "Refreshed credentials") {
      refreshed_after_errors = true;
    }
  }
  ASSERT_GE(errors.size(), 2u);
  for (const std::string& e : errors) {
    EXPECT_EQ(e.rfind("failed to write AWS credentials: RPC request /id_token failed: ", 0), 0u) << e;
  }
  EXPECT_TRUE(refreshed_after_errors);
  EXPECT_EQ(ReadFile(options.runtime_dir + "/id_token"), "test-id-token");
  EXPECT_EQ(Entries(options.runtime_dir), (std::set<std::string>{"id_token"}));
}

// A token reply hundreds of thousands of elements wide, at a refresh of a
// job that runs under an address-space limit: the reply is read within its
// bound and the job keeps its own status (once, the supervisor aborted
// mid-job and the status was lost).
TEST(WideTokenReplyTest, RefreshUnderAMemoryLimitKeepsTheJobsStatus) {
  if (testutil::kSanitized) GTEST_SKIP() << "sanitizers reserve more address space than the limit";
  TempDir dir, server_dir;
  ServerProcess server(server_dir.path());
  ASSERT_TRUE(server.Start());
  const std::string wide = R"({"token":"wide-token","x":)" + testutil::RepeatedList("{}", size_t{32} << 20) + "}";
  EXPECT_EXIT(
      {
        // The job ends by itself after 20 s, so that a supervisor that died
        // leaves no job behind.
        DriverJob job = MakeDriverJob(dir, server.socket_path(),
                                      "i=0; while [ ! -e " + dir.File("end") +
                                          " ] && [ $i -lt 1000 ]; do sleep 0.02; i=$((i+1)); done; exit 7",
                                      50ms);
        if (!testutil::LimitAddressSpace(size_t{512} << 20)) std::_Exit(2);
        std::thread faults([&] {
          auto wait_for = [&](auto done) {
            for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(10ms);
          };
          wait_for([&] { return server.Count("/id_token") >= 2; });
          server.SetScenario({{"methods", {{"/id_token", {{"body", wide}}}}}});
          const int before = server.Count("/id_token");
          wait_for([&] { return server.Count("/id_token") >= before + 2; });
          WriteFile(dir.File("end"), "");
        });
        int code = supervisor::RunAdhocJob(base::Context::Background(), slogger::Logger(), job.options, job.profile,
                                           job.settings);
        faults.join();
        std::_Exit(code);
      },
      ::testing::ExitedWithCode(7), "");
}

// ---- A long refresh run.

size_t OpenDescriptors() { return Entries("/proc/self/fd").size(); }

size_t ResidentKiB() {
  for (const std::string& line : Lines(ReadFile("/proc/self/status"))) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}

// Counts the refreshes and keeps only the error lines: a handler that kept
// every record would grow by itself over a long run.
class RefreshCounter : public slogger::Handler {
 public:
  bool Enabled(slogger::Level) const override { return true; }
  base::Error Handle(const slogger::Record& r) override {
    if (r.level == slogger::kDebug && r.message == "Refreshed credentials") refreshes_++;
    if (r.level >= slogger::kError) {
      std::lock_guard<std::mutex> l(mu_);
      errors_.push_back(r.message);
    }
    return base::Error();
  }
  slogger::Level level() const override { return slogger::kDebug; }
  std::shared_ptr<slogger::Handler> WithAttrs(std::vector<slogger::Attr>) const override { return nullptr; }
  std::shared_ptr<slogger::Handler> WithGroup(std::string) const override { return nullptr; }

  size_t refreshes() const { return refreshes_; }
  std::vector<std::string> errors() const {
    std::lock_guard<std::mutex> l(mu_);
    return errors_;
  }

 private:
  std::atomic<size_t> refreshes_{0};
  mutable std::mutex mu_;
  std::vector<std::string> errors_;
};

// Refreshes every 50 ms while a reader opens the three credential files in
// a loop: it never finds one missing or short, and the descriptors and
// memory after the run are those after the first refresh. REFRESH_SOAK_SECONDS
// (default 3) sets how long; scripts/refresh_soak.sh runs it for 60 s.
TEST(RefreshSoakTest, ReadersSeeWholeFilesAndNothingLeaks) {
  const char* seconds_env = std::getenv("REFRESH_SOAK_SECONDS");
  const auto run_for = std::chrono::seconds(seconds_env ? std::atoi(seconds_env) : 3);
  TempDir dir, server_dir;
  ServerProcess server(server_dir.path());
  ASSERT_TRUE(server.Start());
  // Fixed tokens and expiry: every rewrite has the same contents.
  server.SetScenario({{"id_token", "soak-id-token"},
                      {"oauth_token", {{"access_token", "soak-access-token"}, {"expiry", "2099-01-01T00:00:00Z"}}}});

  DriverJob job =
      MakeDriverJob(dir, server.socket_path(), "while [ ! -e " + dir.File("end") + " ]; do sleep 0.05; done", 50ms);
  supervisor::Options& options = job.options;
  supervisor::LaunchProfile& profile = job.profile;
  supervisor::JobSettings& settings = job.settings;
  options.databricks_instance = "https://dbc.example.com";
  options.snowflake_account = "acme";
  auto counter = std::make_shared<RefreshCounter>();
  auto refreshes = [&] { return counter->refreshes(); };

  const std::vector<std::string> files = {options.runtime_dir + "/id_token", options.runtime_dir + "/databricks.cfg",
                                          options.runtime_dir + "/connections.toml"};
  size_t fds_first = 0, rss_first = 0, fds_last = 0, rss_last = 0, reads = 0, bad = 0, last_refreshes = 0;
  std::string bad_example;
  // A refresh in flight holds a connection and a temporary file for a
  // moment, and on a loaded machine the next one may already have begun
  // right after a refresh is logged: the fewest descriptors seen just after
  // a few refreshes is the resting count; a leak raises even that.
  auto resting_descriptors = [&] {
    size_t fewest = SIZE_MAX;
    for (int n = 0; n < 5; ++n) {
      const size_t before = refreshes();
      for (int i = 0; i < 1000 && refreshes() == before; ++i) std::this_thread::sleep_for(1ms);
      fewest = std::min(fewest, OpenDescriptors());
    }
    return fewest;
  };
  std::thread reader([&] {
    for (int i = 0; i < 1000 && refreshes() == 0; ++i) std::this_thread::sleep_for(10ms);
    fds_first = resting_descriptors();
    rss_first = ResidentKiB();
    std::vector<std::string> want;
    for (const std::string& f : files) want.push_back(ReadFile(f));
    const auto end = std::chrono::steady_clock::now() + run_for;
    while (std::chrono::steady_clock::now() < end) {
      for (size_t i = 0; i < files.size(); ++i) {
        std::ifstream in(files[i], std::ios::binary);
        std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ++reads;
        if (!in.good() && !in.eof()) got = "<missing>";
        if (got != want[i]) {
          ++bad;
          bad_example = files[i] + ": " + got;
        }
      }
    }
    // Taken between refreshes, like the first figures.
    fds_last = resting_descriptors();
    rss_last = ResidentKiB();
    last_refreshes = refreshes();
    WriteFile(dir.File("end"), "");
  });
  int code = supervisor::RunAdhocJob(base::Context::Background(), slogger::Logger(counter), options, profile, settings);
  reader.join();
  EXPECT_EQ(code, 0);
  EXPECT_THAT(counter->errors(), ::testing::IsEmpty());
  EXPECT_EQ(bad, 0u) << bad_example;
  EXPECT_GT(reads, 0u);
  // About one refresh per interval (a loaded machine gives fewer).
  EXPECT_GE(last_refreshes, static_cast<size_t>(run_for / 50ms / 4));
  EXPECT_EQ(fds_last, fds_first);
  // The allocator may keep a little more; a leak per refresh would show as
  // hundreds of KiB over a long run. (The sanitizers' own allocators and
  // shadow memory grow on their own.)
  if (!kSanitized) {
    EXPECT_LE(rss_last, rss_first + 1024) << "KiB after the first refresh: " << rss_first;
  }
  std::printf("refreshes %zu, file reads %zu, descriptors %zu -> %zu, RSS %zu KiB -> %zu KiB\n", last_refreshes, reads,
              fds_first, fds_last, rss_first, rss_last);
  EXPECT_EQ(Entries(options.runtime_dir),
            (std::set<std::string>{"config.toml", "connections.toml", "databricks.cfg", "id_token"}));
}

// ---- Faults of the server during the package audit.

// A session with the audit on, the machine's R and Python for it to find,
// and a launcher that ends at once with 5: whatever the server does, the
// session ends within its end budget with the launcher's status.
class AuditServerFaultTest : public ::testing::TestWithParam<std::pair<std::string, Json>> {};

TEST_P(AuditServerFaultTest, SessionEndsWithinItsBudgetWithTheLaunchersStatus) {
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "needs the machine's Python";
  const auto& [method, reply] = GetParam();
  TempDir dir, server_dir;
  ServerProcess server(server_dir.path());
  ASSERT_TRUE(server.Start());
  server.SetScenario({{"methods", {{method, reply}}}});
  fs::create_directories(dir.File("bin"));
  fs::create_directories(dir.File("home"));
  fs::create_directories(dir.File("record"));
  const std::string bin = dir.File("bin/supervisor");
  fs::copy_file(kTestRootSupervisor, bin);
  fs::copy_file(kFakeLauncher, dir.File("bin/vexhost-launcher"));
  std::vector<std::string> env = {"PATH=/usr/bin:/bin",
                                  "HOME=" + dir.File("home"),
                                  "LANG=C",
                                  "KTQ_PACKAGE_AUDIT=1",
                                  "QZ_SESSION_RPC_COOKIE=c",
                                  "QZ_SERVER_RPC_SOCKET_PATH=" + server.socket_path(),
                                  "FAKE_LAUNCHER_RECORD=" + dir.File("record"),
                                  "FAKE_LAUNCHER_MODE=exit",
                                  "FAKE_LAUNCHER_EXIT=5"};
  auto start = std::chrono::steady_clock::now();
  Outcome o = testutil::RunToEnd(testutil::ProgramCommand(bin, {}, kSessionProfile, env), kEndBudget + 15s);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(o.code(), 5) << o.err;
  // The call reached the server, so the fault was met.
  EXPECT_GE(server.Count(method), 1) << o.err;
  EXPECT_LT(took, kEndBudget + 5s);
}

INSTANTIATE_TEST_SUITE_P(Faults, AuditServerFaultTest,
                         ::testing::Values(std::make_pair("/claim_package_scan", Json{{"drop", true}}),
                                           std::make_pair("/claim_package_scan", Json{{"hang", true}}),
                                           std::make_pair("/claim_package_scan", Json{{"truncate", 3}}),
                                           std::make_pair("/package_scan", Json{{"drop", true}}),
                                           std::make_pair("/package_scan", Json{{"hang", true}}),
                                           std::make_pair("/package_scan", Json{{"body_delay", 60}})),
                         [](const auto& info) {
                           std::string name = info.param.first.substr(1) + "_" + info.param.second.begin().key();
                           for (char& c : name) {
                             if (c == '/') c = '_';
                           }
                           return name;
                         });

// ---- Few descriptors, little address space.

// A large launch profile (64 MiB) under tight limits: the program runs the
// launcher or stops with one clear line and status 1; it never hangs or
// dies of a signal.
TEST(ResourceLimitTest, LargeProfileUnderTightLimits) {
  TempDir dir;
  fs::create_directories(dir.File("bin"));
  fs::create_directories(dir.File("record"));
  const std::string bin = dir.File("bin/supervisor");
  fs::copy_file(kSupervisor, bin);
  fs::copy_file(kFakeLauncher, dir.File("bin/vexhost-launcher"));
  // About 64 MiB: many environment entries in the profile.
  Json vars = Json::object();
  for (int i = 0; i < 256 * 1024; ++i) vars["V" + std::to_string(i)] = std::string(240, 'v');
  Json profile = {{"context", {{"id", "s1"}, {"username", ""}, {"project", "1234abcd"}}},
                  {"config", {{"environment", vars}}}};
  const std::string input = profile.dump();
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "FAKE_LAUNCHER_RECORD=" + dir.File("record"),
                                  "FAKE_LAUNCHER_MODE=exit", "FAKE_LAUNCHER_EXIT=4"};
  struct Case {
    std::string limit;
    int status;
    std::string message;  // the one line on standard error, when status is 1 (a regular expression)
    bool address_space;
    // Not under the sanitizers: UBSan's vptr check probes memory through a
    // pipe, so with every descriptor in use it reports any object whose type
    // it has not cached yet as having an invalid vptr (a small program that
    // exhausts its descriptors and then calls a virtual member shows the
    // same). The release builds run the case.
    bool needs_descriptors_under_sanitizers = false;
  } cases[] = {
      // Enough to run: what the program holds open stays within 16.
      {"--nofile=16", 4, "", false},
      {"--nofile=8", 1, ".* ERROR Error running job process .*: too many open files\\]\n", false, true},
      // Read into memory through a pipe or parsed: either refusal is clear.
      {"--as=" + std::to_string(96 << 20), 1,
       "Unable to (read|parse) input: .*(out of memory|cannot allocate memory)\n", true},
      {"--as=" + std::to_string(256 << 20), 4, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    // The sanitizers reserve far more address space than any limit here.
    if (c.address_space && kSanitized) continue;
    if (c.needs_descriptors_under_sanitizers && kSanitized) {
      std::printf("skipped under the sanitizers: %s (their own checks need descriptors)\n", c.limit.c_str());
      continue;
    }
    base::Command cmd = testutil::ProgramCommand("/usr/bin/prlimit", {c.limit, "--", bin}, input, env);
    cmd.args[0] = "prlimit";
    auto start = std::chrono::steady_clock::now();
    Outcome o = testutil::RunToEnd(cmd, 60s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 50s);
    EXPECT_EQ(o.code(), c.status) << o.err;
    if (c.status == 1) {
      EXPECT_EQ(Lines(o.err).size(), 1u) << o.err;
      EXPECT_THAT(o.err, ::testing::MatchesRegex(c.message));
    }
  }
}

// ---- A server whose listen queue is full.

// Audited jobs started together against a server that accepts nothing for a
// while, with a listen queue of one: each connect that finds the queue full
// waits for room instead of failing, so every job keeps its own status and
// every audit arrives once.
TEST(BusyServerTest, AuditedJobsStartedTogetherAllGetThrough) {
  constexpr int kJobs = 16;
  TempDir dir, server_dir;
  ServerProcess server(server_dir.path(), {"--backlog", "1", "--stall-accept", "3"});
  ASSERT_TRUE(server.Start());
  // One thread per job: a child's standard input is fed while it is waited for.
  std::vector<Outcome> outcomes(kJobs);
  std::vector<std::thread> threads;
  for (int i = 0; i < kJobs; ++i) {
    Json profile = {{"context", {{"id", "s" + std::to_string(i)}, {"username", ""}, {"project", "f468a750"}}},
                    {"executablePath", "exit " + std::to_string(i % 4)},
                    {"config", {{"args", Json::array()}, {"environment", {{"HOME", dir.path()}}}}}};
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "QZ_SESSION_RPC_COOKIE=c",
                                    "QZ_SERVER_RPC_SOCKET_PATH=" + server.socket_path(),
                                    "KTQ_AUDITED_JOB_ID=job-" + std::to_string(i), "TMPDIR=" + dir.path()};
    threads.emplace_back([&outcomes, i,
                          cmd = testutil::ProgramCommand(kSupervisor, {"--audit-details-user-defined"}, profile.dump(),
                                                         env)] { outcomes[i] = testutil::RunToEnd(cmd, 30s); });
  }
  for (std::thread& t : threads) t.join();
  int retried = 0;
  for (int i = 0; i < kJobs; ++i) {
    EXPECT_EQ(outcomes[i].code(), i % 4) << outcomes[i].err;
    retried += outcomes[i].err.find("RPC connect to a busy server needed retries") != std::string::npos;
  }
  EXPECT_GE(retried, 1);
  std::map<std::string, int> audits;
  for (const Json& r : server.Records()) {
    if (r.value("path", "") != "/audited_jobs_details") continue;
    audits[r["json"]["params"][0].value("audited_job_id", "")]++;
  }
  EXPECT_EQ(audits.size(), static_cast<size_t>(kJobs));
  for (const auto& [job, n] : audits) EXPECT_EQ(n, 1) << job;
  // Each job's private directory went with it.
  EXPECT_EQ(Entries(dir.path()), std::set<std::string>{});
}

}  // namespace
