/*
 * Runs a python3 server script as a child process for tests, makes clients that talk to it and
 * reads back what it recorded. The two processes share one directory: tests write scenario.json
 * there and parse record.jsonl from it. Constructing a TestServer blocks until the child prints
 * its ready line or an error text is stored, so the address accessors and ClientFor are useful
 * only after a successful start. A separate transport wrapper forwards to the same server but can
 * throw from chosen calls.
 */
#include "rpc/testing/test_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <new>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/file.h"
#include "base/strings.h"

extern char** environ;

namespace rpc::testing {
namespace {

// Returns the child's pid, or -1 when it could not be started. A negative descriptor leaves that
// stream inherited. dup2 clears close-on-exec on the copy, so descriptors opened with O_CLOEXEC
// reach the child only as its standard streams. `argv` must not be empty.
pid_t Spawn(const std::vector<std::string>& argv, int stdout_fd, int stderr_fd = -1, int stdin_fd = -1) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdin_fd, STDIN_FILENO);
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
  if (stderr_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stderr_fd, STDERR_FILENO);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Waits up to `timeout` for `pid`; true when it was reaped.
bool Reap(pid_t pid, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    pid_t r = ::waitpid(pid, nullptr, WNOHANG);
    // An error other than EINTR, such as ECHILD, means there is nothing left to wait for, so it
    // ends the wait as well.
    if (r == pid || (r < 0 && errno != EINTR)) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

void WriteFile(const std::string& path, const std::string& data) {
  base::Error err = base::WriteFileAtomic(path, data, 0644, {.sync = false});
  if (!err.ok()) ADD_FAILURE() << err.message();
}

// Discards the program's output and blocks until it ends. The result is its exit status, or -1
// when Spawn failed or a signal ended it.
int RunProgram(const std::vector<std::string>& argv) {
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  pid_t pid = Spawn(argv, devnull, devnull);
  if (devnull >= 0) ::close(devnull);
  if (pid < 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A failed start is reported through error_, not by an exception, so the destructor still runs and
// cleans up whatever was started.
TestServer::TestServer(const std::string& dir, const Options& options) : dir_(dir) {
  std::vector<std::string> argv = {"python3", RPC_TEST_SERVER, "--scenario", dir + "/scenario.json",
                                   "--record", dir + "/record.jsonl", "--exit-with-stdin"};
  if (options.unix_socket) {
    socket_path_ = dir + "/rpc.sock";
    argv.insert(argv.end(), {"--unix", socket_path_});
  }
  if (options.tcp) argv.insert(argv.end(), {"--port", "0"});
  if (!options.tls_cert.empty()) argv.insert(argv.end(), {"--tls-cert", options.tls_cert, "--tls-key", options.tls_key});

  int fds[2], in[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return;
  }
  // Close-on-exec matters here: a child holding a copy of its own stdin's write end would never
  // see end of file.
  if (::pipe2(in, O_CLOEXEC) != 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    error_ = "pipe failed";
    return;
  }
  pid_ = Spawn(argv, fds[1], -1, in[0]);
  ::close(fds[1]);
  ::close(in[0]);
  // Held open for the server's lifetime. The kernel closes it even if the test process crashes,
  // which gives the child end of file on stdin.
  stdin_fd_ = in[1];
  if (pid_ < 0) {
    ::close(fds[0]);
    error_ = "unable to start python3";
    return;
  }
  // The ready line: "ready port=N url=... unix=...".
  std::string line;
  // One deadline covers the whole line, however many reads it takes: after 3 seconds of waiting,
  // the next poll gets at most 17000 ms.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (line.find('\n') == std::string::npos) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
    pollfd p{fds[0], POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, left) <= 0) {
      error_ = "no ready line from the test server";
      break;
    }
    char buf[512];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Zero is end of file, seen once the child's write end is gone; the parent closed its own copy
    // above, or this would wait for the deadline.
    if (n <= 0) {
      error_ = "the test server exited before it was ready";
      break;
    }
    line.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  if (!error_.empty()) return;
  for (const std::string& field : base::Split(std::string(base::TrimSpace(line)), " ")) {
    if (field.rfind("port=", 0) == 0) port_ = std::atoi(field.c_str() + 5);
    if (field.rfind("url=", 0) == 0) url_ = field.substr(4);
  }
}

TestServer::~TestServer() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  // Without a child there must be no kill: pid -1 would signal every process we may signal, and 0
  // our own process group.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  if (!Reap(pid_, std::chrono::seconds(5))) {
    ::kill(pid_, SIGKILL);
    Reap(pid_, std::chrono::seconds(5));
  }
}

void TestServer::SetScenario(const nlohmann::json& scenario) { WriteFile(dir_ + "/scenario.json", scenario.dump()); }

// Rereads the file from its start on each call. A missing file gives an empty list; a line that is
// not valid JSON throws.
std::vector<nlohmann::json> TestServer::Records() const {
  std::vector<nlohmann::json> records;
  std::ifstream in(dir_ + "/record.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) records.push_back(nlohmann::json::parse(line));
  }
  return records;
}

nlohmann::json TestServer::LastRecord() const {
  std::vector<nlohmann::json> records = Records();
  return records.empty() ? nlohmann::json() : records.back();
}

const char* ViaName(Via via) { return via == Via::kUnix ? "Unix" : "TCP"; }

rpc::Client ClientFor(Via via, const TestServer& server, const std::string& cookie) {
  // ClientFromEnv refuses an empty cookie with ErrNoSessionCredentials, so such clients are built
  // directly.
  if (cookie.empty()) {
    if (via == Via::kTCP) return rpc::NewClient(server.url(), "");
    TransportOptions options;
    options.unix_socket_path = server.socket_path();
    return rpc::NewClientWithHTTPClient(rpc::NewTransport(options), "http://localhost", "");
  }
  std::map<std::string, std::string> env = {{"QZ_SESSION_RPC_COOKIE", cookie}};
  if (via == Via::kTCP) {
    env["QZ_SERVER_ADDRESS"] = server.url();
  } else {
    env["QZ_SERVER_RPC_SOCKET_PATH"] = server.socket_path();
  }
  base::Result<rpc::Client> client = rpc::ClientFromEnv([&](const std::string& name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  });
  if (!client.ok()) {
    // The server is up, so this is a fault of the helper: fail the test and
    // hand back a client whose every call fails.
    ADD_FAILURE() << "cannot make a client for the test server: " << client.error().message();
    return rpc::NewClient("http://127.0.0.1:1", cookie);
  }
  return std::move(client).value();
}

ThrowingTransport::ThrowingTransport(const TestServer& server) {
  TransportOptions options;
  options.unix_socket_path = server.socket_path();
  inner_ = NewTransport(options);
}

// Lets the next `answered` calls through, then makes each later one throw `kind` until this is
// called again.
void ThrowingTransport::Throw(Kind kind, int answered) {
  std::lock_guard<std::mutex> l(mu_);
  kind_ = kind;
  answered_ = answered;
}

base::Result<std::unique_ptr<HTTPResponse>> ThrowingTransport::Post(const base::Context& ctx, HTTPRequest request) {
  Kind kind;
  {
    std::lock_guard<std::mutex> l(mu_);
    // With answered_ at 2, two calls pass while it drops to 0, and the third throws. The lock ends
    // before the request is forwarded, so calls do not wait for each other's replies.
    kind = answered_ > 0 ? Kind::kNone : kind_;
    if (answered_ > 0) --answered_;
  }
  if (kind != Kind::kNone) thrown_.fetch_add(1);
  if (kind == Kind::kBadAlloc) throw std::bad_alloc();
  if (kind == Kind::kRuntimeError) throw std::runtime_error("reply reader broke");
  return inner_->Post(ctx, std::move(request));
}

rpc::Client ClientOver(std::shared_ptr<ThrowingTransport> transport) {
  return rpc::NewClientWithHTTPClient(std::move(transport), "http://localhost", "");
}

// Matches names without regard to case and keeps repeated headers in recorded order. The pointers
// point into `record`, so it must outlive them; don't pass a temporary.
std::vector<const nlohmann::json*> RecordedHeaders(const nlohmann::json& record, const std::string& name) {
  std::vector<const nlohmann::json*> values;
  for (const nlohmann::json& h : record.at("headers")) {
    if (base::ToLower(h.at(0).get<std::string>()) == base::ToLower(name)) values.push_back(&h.at(1));
  }
  return values;
}

const nlohmann::json* RecordedHeader(const nlohmann::json& record, const std::string& name) {
  std::vector<const nlohmann::json*> values = RecordedHeaders(record, name);
  return values.empty() ? nullptr : values.front();
}

}  // namespace rpc::testing
