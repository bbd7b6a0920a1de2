// Test helpers: the bundled protocol test server
// (tools/rpc_test_server.py) run as a child process.
//
// Not thread-safe; each test owns its helpers.
#ifndef RPC_TESTING_TEST_SERVER_H_
#define RPC_TESTING_TEST_SERVER_H_

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "rpc/rpc.h"
#include "tests/test_util.h"

namespace rpc::testing {

using TempDir = testutil::TempDir;

// Writes `data` to `path`, replacing it atomically.
void WriteFile(const std::string& path, const std::string& data);

// Runs argv[0] (searched in PATH) and returns its exit status, or -1.
int RunProgram(const std::vector<std::string>& argv);

class TestServer {
 public:
  struct Options {
    bool unix_socket = true;
    bool tcp = true;
    std::string tls_cert;  // with tls_key: the TCP listener speaks https
    std::string tls_key;
  };

  // Starts the server with its files in `dir` and waits for its ready line;
  // check started() (error() says why not).
  TestServer(const std::string& dir, const Options& options);
  explicit TestServer(const std::string& dir) : TestServer(dir, Options{}) {}
  // Stops it with SIGTERM (SIGKILL if it lingers) and reaps it.
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  bool started() const { return pid_ > 0 && error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& socket_path() const { return socket_path_; }
  const std::string& url() const { return url_; }  // http(s)://127.0.0.1:PORT
  int port() const { return port_; }

  // Replaces the scenario; the server reads it on its next request.
  void SetScenario(const nlohmann::json& scenario);
  // Every request recorded so far, oldest first.
  std::vector<nlohmann::json> Records() const;
  // The latest request recorded, or null when there is none.
  nlohmann::json LastRecord() const;

 private:
  std::string dir_;
  std::string socket_path_;
  std::string url_;
  int port_ = 0;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;  // the server stops when this closes, even if we crash
  std::string error_;
};

// The two ways the client reaches the server.
enum class Via { kUnix, kTCP };
const char* ViaName(Via via);

// A client of `server` made through ClientFromEnv (a non-empty cookie) or
// directly (an empty cookie, which ClientFromEnv refuses).
rpc::Client ClientFor(Via via, const TestServer& server, const std::string& cookie = "test-cookie");

// A client of `server` whose transport can be told to throw, for the
// failures no server causes in this process: a reply too wide for the memory
// left (std::bad_alloc), a fault in the code that reads it. Calls pass to the
// server until Throw; afterwards each throws until Pass. Thread-safe.
class ThrowingTransport : public HTTPClient {
 public:
  enum class Kind { kNone, kBadAlloc, kRuntimeError };
  explicit ThrowingTransport(const TestServer& server);

  // Throws `kind` from the next call on, after `answered` more calls have
  // passed.
  void Throw(Kind kind, int answered = 0);
  void Pass() { Throw(Kind::kNone); }
  // The calls that threw so far.
  int thrown() const { return thrown_.load(); }

  base::Result<std::unique_ptr<HTTPResponse>> Post(const base::Context& ctx, HTTPRequest request) override;

 private:
  std::shared_ptr<HTTPClient> inner_;
  std::mutex mu_;
  Kind kind_ = Kind::kNone;
  int answered_ = 0;
  std::atomic<int> thrown_{0};
};
// A client of the server over `transport`, as ClientFor(Via::kUnix, server, "").
rpc::Client ClientOver(std::shared_ptr<ThrowingTransport> transport);

// The values of header `name` (any case) in a recorded request, in order.
std::vector<const nlohmann::json*> RecordedHeaders(const nlohmann::json& record, const std::string& name);
// The first of them, or nullptr.
const nlohmann::json* RecordedHeader(const nlohmann::json& record, const std::string& name);

// Returns the value of `r`, or records a test failure and returns T{}.
template <class T>
T Must(base::Result<T> r) {
  if (!r.ok()) {
    ADD_FAILURE() << r.error().message();
    return T{};
  }
  return std::move(r).value();
}

}  // namespace rpc::testing

#endif  // RPC_TESTING_TEST_SERVER_H_
