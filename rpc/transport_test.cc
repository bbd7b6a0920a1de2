// The transport: cancellation at every stage, connection reuse, concurrent
// use, close-on-exec descriptors and https with a CA made at test time.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string_view>
#include <cstdlib>
#include <set>
#include <vector>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rpc/rpc.h"
#include "rpc/testing/test_server.h"

namespace rpc {
namespace {

using testing::ClientFor;
using testing::TempDir;
using testing::TestServer;
using testing::Via;
using ::testing::HasSubstr;
using nlohmann::json;
using std::chrono::milliseconds;

const base::Context kBackground;
// How long a stopped call may take to return; the server holds each reply
// for seconds, so a call that merely waited would blow it.
constexpr auto kPrompt = std::chrono::seconds(1);
constexpr auto kStopAfter = milliseconds(150);

class TransportTest : public ::testing::TestWithParam<Via> {
 protected:
  void SetUp() override {
    server_ = std::make_unique<TestServer>(dir_.path());
    ASSERT_TRUE(server_->started()) << server_->error();
    client_.emplace(ClientFor(GetParam(), *server_));
  }

  TempDir dir_;
  std::unique_ptr<TestServer> server_;
  std::optional<Client> client_;
};

INSTANTIATE_TEST_SUITE_P(Transports, TransportTest, ::testing::Values(Via::kUnix, Via::kTCP),
                         [](const auto& info) { return std::string(testing::ViaName(info.param)); });

// Runs `call` under a context that is cancelled (or passes its deadline)
// kStopAfter from now; returns its error and how long it took.
template <class Call>
std::pair<base::Error, std::chrono::steady_clock::duration> StopDuring(bool cancel, Call call) {
  auto start = std::chrono::steady_clock::now();
  base::Error err;
  if (cancel) {
    base::CancelContext cc = base::WithCancel(kBackground);
    std::thread canceller([stop = cc.Canceler()] {
      std::this_thread::sleep_for(kStopAfter);
      stop();
    });
    err = call(cc.ctx());
    canceller.join();
  } else {
    base::CancelContext cc = base::WithTimeout(kBackground, kStopAfter);
    err = call(cc.ctx());
  }
  return {err, std::chrono::steady_clock::now() - start};
}

TEST_P(TransportTest, StopsPromptlyWhileWaitingForTheServer) {
  struct Case {
    json reply;
    bool cancel;
    std::string stage;
  } cases[] = {
      {{{"delay", 5}}, false, "unable to read reply header"},
      {{{"delay", 5}}, true, "unable to read reply header"},
      {{{"body_delay", 5}}, false, "unable to read reply body"},
      {{{"body_delay", 5}}, true, "unable to read reply body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.dump() + (c.cancel ? " cancelled" : " deadline"));
    server_->SetScenario({{"methods", {{"/id_token", c.reply}}}});
    auto [err, took] = StopDuring(c.cancel, [&](const base::Context& ctx) { return client_->IDToken(ctx).error(); });
    EXPECT_LT(took, kPrompt);
    EXPECT_GE(took, kStopAfter);
    std::string why = c.cancel ? "context canceled" : "context deadline exceeded";
    EXPECT_EQ(err.message(), "RPC request /id_token failed: " + c.stage + ": " + why);
    // The call's error keeps why it stopped.
    EXPECT_EQ(err.Is(base::ErrCanceled()), c.cancel);
    EXPECT_EQ(err.Is(base::ErrDeadlineExceeded()), !c.cancel);
  }
  // A stopped call leaves nothing behind that breaks the next one.
  server_->SetScenario(json::object());
  EXPECT_TRUE(client_->IDToken(kBackground).ok());
}

TEST_P(TransportTest, EndedContextSendsNothing) {
  base::CancelContext cc = base::WithCancel(kBackground);
  cc.Cancel();
  base::Error err = client_->IDToken(cc.ctx()).error();
  EXPECT_EQ(err.message(), "RPC request /id_token failed: unable to connect: context canceled");
  // Again with a kept-alive connection in the pool.
  ASSERT_TRUE(client_->IDToken(kBackground).ok());
  err = client_->IDToken(cc.ctx()).error();
  EXPECT_EQ(err.message(), "RPC request /id_token failed: unable to send request: context canceled");
  EXPECT_EQ(server_->Records().size(), 1u);
}

TEST_P(TransportTest, ReusesConnectionsWhileTheServerKeepsThem) {
  server_->SetScenario({{"methods",
                         {{"/id_token",
                           {json::object(), json::object(), {{"close", true}}, json::object(), {{"close_after", true}},
                            json::object(), {{"status", 500}}, json::object()}}}}});
  std::vector<int> conns;
  for (int i = 0; i < 8; ++i) {
    base::Error err = client_->IDToken(kBackground).error();
    EXPECT_EQ(err.ok(), i != 6) << i << ": " << err.message();
    conns.push_back(server_->LastRecord()["conn"].get<int>());
    // Give the server time to close the connection it said nothing about.
    if (i == 4) std::this_thread::sleep_for(milliseconds(100));
  }
  // Kept: 0-1-2; "Connection: close" at 2; closed silently after 4; not read
  // after the 500 at 6.
  EXPECT_EQ(conns[1], conns[0]);
  EXPECT_EQ(conns[2], conns[0]);
  EXPECT_NE(conns[3], conns[2]);
  EXPECT_EQ(conns[4], conns[3]);
  EXPECT_NE(conns[5], conns[4]);
  EXPECT_EQ(conns[6], conns[5]);
  EXPECT_NE(conns[7], conns[6]);
}

TEST_P(TransportTest, SharedByManyThreads) {
  constexpr int kThreads = 8, kCalls = 20;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        base::Result<std::map<std::string, std::string>> r =
            client_->SessionProperties(kBackground, static_cast<uint32_t>(t), "s" + std::to_string(i), std::nullopt);
        if (!r.ok() && failures++ == 0) ADD_FAILURE() << r.error().message();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(server_->Records().size(), static_cast<size_t>(kThreads * kCalls));
}

std::set<int> FdsWithoutCloexec() {
  std::set<int> fds;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return fds;
  while (dirent* e = ::readdir(d)) {
    int fd = std::atoi(e->d_name);
    if (e->d_name[0] == '.' || fd <= 2 || fd == ::dirfd(d)) continue;
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) fds.insert(fd);
  }
  ::closedir(d);
  return fds;
}

TEST_P(TransportTest, DescriptorsAreCloseOnExec) {
  std::set<int> before = FdsWithoutCloexec();
  // A pooled connection stays open after these.
  ASSERT_TRUE(client_->IDToken(kBackground).ok());
  ASSERT_TRUE(ClientFor(GetParam(), *server_).IDToken(kBackground).ok());
  EXPECT_EQ(FdsWithoutCloexec(), before);
}

// A listener whose one-place accept queue is already taken: further connects
// hang in the handshake.
TEST(TransportStageTest, StopsPromptlyWhileConnecting) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  Client client = NewClient("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), "c");
  for (bool cancel : {false, true}) {
    auto [err, took] = StopDuring(cancel, [&](const base::Context& ctx) { return client.IDToken(ctx).error(); });
    EXPECT_LT(took, kPrompt);
    EXPECT_EQ(err.message(), std::string("RPC request /id_token failed: unable to connect: ") +
                                 (cancel ? "context canceled" : "context deadline exceeded"));
  }
  ::close(filler);
  ::close(listener);
}

// A Unix listener that accepts but never reads: the request fills both socket
// buffers and the client blocks while sending. The stop comes only once the
// server holds request bytes, so the client is surely past connecting however
// long it took to build the 2 MiB request (seconds under a sanitizer on a busy
// machine).
TEST(TransportStageTest, StopsPromptlyWhileSending) {
  TempDir dir;
  std::string path = dir.File("never.sock");
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);

  TransportOptions options;
  options.unix_socket_path = path;
  Client client = NewClientWithHTTPClient(NewTransport(options), "http://localhost", "c");
  std::string big(2 << 20, 'x');  // ten times the socket buffer
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "deadline");
    // The deadline leaves the client ample time to reach the send stage.
    const auto deadline = 2 * kPrompt;
    base::CancelContext cc = cancel ? base::WithCancel(kBackground) : base::WithTimeout(kBackground, deadline);
    std::atomic<bool> sending{false};
    auto start = std::chrono::steady_clock::now();
    std::atomic<std::chrono::steady_clock::time_point> stopped_at{start + deadline};
    std::thread server([&, stop = cc.Canceler()] {
      pollfd pfd{listener, POLLIN, 0};
      if (::poll(&pfd, 1, 10000) != 1) return;
      int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      int queued = 0;
      for (int i = 0; i < 10000 && queued == 0; ++i) {
        if (::ioctl(conn, FIONREAD, &queued) != 0) break;
        if (queued == 0) std::this_thread::sleep_for(milliseconds(1));
      }
      sending = queued > 0;
      if (cancel) {
        stopped_at = std::chrono::steady_clock::now();
        stop();
      }
      // Hold the connection unread until the client has given up.
      pfd = {conn, POLLRDHUP, 0};
      ::poll(&pfd, 1, 10000);
      ::close(conn);
    });
    base::Error err = client.Call(cc.ctx(), "/package_scan", {big}).error();
    auto late = std::chrono::steady_clock::now() - stopped_at.load();
    server.join();
    EXPECT_TRUE(sending);
    EXPECT_LT(late, kPrompt);
    EXPECT_EQ(err.message(), std::string("RPC request /package_scan failed: unable to send request: ") +
                                 (cancel ? "context canceled" : "context deadline exceeded"));
  }
  ::close(listener);
}

// A Unix listener with a full listen queue that nobody accepts from: the
// server is there but busy, which is what many supervisors starting at once
// against one server look like.
class FullListenQueue {
 public:
  explicit FullListenQueue(const std::string& path) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    bound_ = ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(listener_, 1) == 0;
    // Queue connections until the kernel refuses the next one.
    for (int i = 0; bound_ && i < 64; ++i) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        full_ = errno == EAGAIN;
        ::close(fd);
        break;
      }
      fillers_.push_back(fd);
    }
  }
  ~FullListenQueue() {
    for (int fd : fillers_) ::close(fd);
    ::close(listener_);
  }
  bool full() const { return full_; }
  int listener() const { return listener_; }
  size_t queued() const { return fillers_.size(); }

 private:
  int listener_ = -1;
  bool bound_ = false, full_ = false;
  std::vector<int> fillers_;
};

TEST(TransportConnectRetryTest, FullListenQueueIsRetriedUntilTheDeadline) {
  TempDir dir;
  const std::string path = dir.File("busy.sock");
  FullListenQueue queue(path);
  ASSERT_TRUE(queue.full());

  std::vector<ConnectRetries> reports;
  TransportOptions options;
  options.unix_socket_path = path;
  options.on_connect_retries = [&](const ConnectRetries& r) { reports.push_back(r); };
  Client client = NewClientWithHTTPClient(NewTransport(options), "http://localhost", "c");

  auto start = std::chrono::steady_clock::now();
  base::CancelContext cc = base::WithTimeout(kBackground, milliseconds(300));
  base::Error err = client.IDToken(cc.ctx()).error();
  auto took = std::chrono::steady_clock::now() - start;
  // It kept trying for the whole deadline, not one refusal and out.
  EXPECT_GE(took, milliseconds(300));
  EXPECT_LT(took, milliseconds(300) + kPrompt);
  EXPECT_THAT(err.message(), ::testing::MatchesRegex("RPC request /id_token failed: unable to connect \\(listen "
                                                     "queue full, [0-9]+ attempts\\): context deadline exceeded"));
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].socket_path, path);
  EXPECT_FALSE(reports[0].connected);
  // 2, 4, ..., 64 ms, then 100 ms pauses: about eight tries in 300 ms.
  EXPECT_GE(reports[0].attempts, 4);
  EXPECT_LE(reports[0].attempts, 20);
}

// The program's reporter learns which user's client needed the retries, so
// that the line can name it (the package audit's lines all begin with its
// name).
TEST(TransportConnectRetryTest, ReportNamesTheClientsCaller) {
  TempDir dir;
  const std::string path = dir.File("busy.sock");
  FullListenQueue queue(path);
  ASSERT_TRUE(queue.full());
  std::vector<ConnectRetries> reports;
  SetConnectRetryReporter([&](const ConnectRetries& r) { reports.push_back(r); });
  const std::map<std::string, std::string> env = {{"QZ_SESSION_RPC_COOKIE", "c"}, {"QZ_SERVER_RPC_SOCKET_PATH", path}};
  auto lookup = [&env](const std::string& name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
  for (const std::string caller : {"Package audit", ""}) {
    base::Result<Client> client = ClientFromEnv(lookup, caller);
    ASSERT_TRUE(client.ok()) << client.error().message();
    base::CancelContext cc = base::WithTimeout(kBackground, milliseconds(50));
    EXPECT_FALSE(client->IDToken(cc.ctx()).ok());
  }
  SetConnectRetryReporter(nullptr);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].caller, "Package audit");
  EXPECT_EQ(reports[0].socket_path, path);
  EXPECT_EQ(reports[1].caller, "");
}

TEST(TransportConnectRetryTest, ConnectsOnceTheServerCatchesUp) {
  TempDir dir;
  const std::string path = dir.File("busy.sock");
  FullListenQueue queue(path);
  ASSERT_TRUE(queue.full());

  // After a while the server drains its queue and answers what it is asked.
  std::thread server([&] {
    std::this_thread::sleep_for(milliseconds(150));
    for (size_t i = 0; i <= queue.queued(); ++i) {
      pollfd ready{queue.listener(), POLLIN, 0};
      if (::poll(&ready, 1, 2000) != 1) return;  // the client gave up
      int conn = ::accept4(queue.listener(), nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) return;
      pollfd pfd{conn, POLLIN, 0};
      char buf[4096];
      if (::poll(&pfd, 1, 50) == 1 && ::read(conn, buf, sizeof buf) > 0) {
        constexpr std::string_view reply =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 13\r\nConnection: close\r\n\r\n"
            "{\"token\":\"t\"}";
        ssize_t n = ::write(conn, reply.data(), reply.size());
        (void)n;
        ::close(conn);
        return;
      }
      ::close(conn);
    }
  });

  std::vector<ConnectRetries> reports;
  TransportOptions options;
  options.unix_socket_path = path;
  options.on_connect_retries = [&](const ConnectRetries& r) { reports.push_back(r); };
  Client client = NewClientWithHTTPClient(NewTransport(options), "http://localhost", "c");
  base::CancelContext cc = base::WithTimeout(kBackground, std::chrono::seconds(10));
  base::Result<std::string> token = client.IDToken(cc.ctx());
  server.join();
  ASSERT_TRUE(token.ok()) << token.error().message();
  EXPECT_EQ(*token, "t");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].connected);
  EXPECT_GE(reports[0].attempts, 2);
  EXPECT_GE(reports[0].waited, milliseconds(100));
}

TEST(TransportConnectRetryTest, OtherConnectFailuresAreFinal) {
  TempDir dir;
  // A socket file nobody listens on any more, and a path that is no socket.
  const std::string stale = dir.File("stale.sock");
  { FullListenQueue gone(stale); }
  const std::string plain = dir.Write("plain", "");
  struct Case {
    std::string path, why;
  } cases[] = {{stale, "connection refused"}, {plain, "connection refused"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    int reports = 0;
    TransportOptions options;
    options.unix_socket_path = c.path;
    options.on_connect_retries = [&](const ConnectRetries&) { ++reports; };
    Client client = NewClientWithHTTPClient(NewTransport(options), "http://localhost", "c");
    base::CancelContext cc = base::WithTimeout(kBackground, std::chrono::seconds(10));
    auto start = std::chrono::steady_clock::now();
    base::Error err = client.IDToken(cc.ctx()).error();
    EXPECT_LT(std::chrono::steady_clock::now() - start, kPrompt);
    EXPECT_EQ(err.message(), "RPC request /id_token failed: unable to connect: dial unix " + c.path + ": " + c.why);
    EXPECT_EQ(reports, 0);
  }
}

TEST(TransportStageTest, UnixTransportRefusesHTTPS) {
  TransportOptions options;
  options.unix_socket_path = "/nonexistent.sock";
  base::Result<std::string> r =
      NewClientWithHTTPClient(NewTransport(options), "https://localhost", "c").Call(kBackground, "/id_token");
  EXPECT_EQ(r.error().message(), "RPC request /id_token failed: unsupported scheme \"https\"");
}

TEST(TransportStageTest, RefusesHeaderValuesThatWouldSplitTheRequest) {
  base::Result<std::string> r = NewClient("http://127.0.0.1:1", "a\r\nX-Injected: 1").Call(kBackground, "/id_token");
  EXPECT_EQ(r.error().message(),
            "RPC request /id_token failed: invalid value for header \"X-QZ-Session-Server-RPC-Cookie\"");
}

// ---- Reply parts the client must bound.

// Answers each request on a Unix socket, one connection at a time, with
// what `reply` writes to the connection; the request itself is read and
// dropped.
class ScriptedServer {
 public:
  using Reply = std::function<void(int fd)>;

  ScriptedServer(const std::string& path, Reply reply) : reply_(std::move(reply)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 4) != 0) {
      ADD_FAILURE() << "listen " << path << ": " << std::strerror(errno);
      return;
    }
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedServer() {
    ::shutdown(listener_, SHUT_RDWR);  // wakes accept
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }

  // Writes `data`; false once the client has gone.
  static bool Send(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Writes `head`, then `filler` again and again until the client goes
  // (or far past any limit); returns the bytes written.
  static size_t SendEndlessly(int fd, std::string_view head, std::string_view filler) {
    constexpr size_t kGiveUp = 64 << 20;
    if (!Send(fd, head)) return 0;
    std::string block;
    while (block.size() < 65536) block += filler;
    size_t sent = head.size();
    while (sent < kGiveUp && Send(fd, block)) sent += block.size();
    return sent;
  }

 private:
  void Serve() {
    for (;;) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR) continue;
        return;
      }
      ReadRequest(fd);
      reply_(fd);
      ::close(fd);
    }
  }
  static void ReadRequest(int fd) {
    std::string in;
    char buf[4096];
    size_t end = std::string::npos;
    size_t length = 0;
    while (end == std::string::npos || in.size() < end + 4 + length) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
      if (end == std::string::npos && (end = in.find("\r\n\r\n")) != std::string::npos) {
        size_t at = in.find("Content-Length: ");
        if (at != std::string::npos && at < end) length = std::stoul(in.substr(at + 16));
      }
    }
  }

  Reply reply_;
  int listener_ = -1;
  std::thread thread_;
};

constexpr char kChunkedHead[] =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";

// Parts of a reply that the parser must hold whole before it moves on are
// bounded like the header; a server that never ends one is cut off, and the
// client's memory stays small.
TEST(TransportTest, ReplyPartsAreBounded) {
  const std::string head = kChunkedHead;
  struct Case {
    std::string name, head, filler, error;
  } cases[] = {
      {"chunk extension", head + "2;ext=", "e",
       "unable to read reply body: chunk line or trailer larger than 1048576 bytes"},
      {"chunk size", head, "0", "unable to read reply body: chunk line or trailer larger than 1048576 bytes"},
      {"trailer", head + "2\r\n{}\r\n0\r\n", "X-Trailer: some value\r\n",
       "unable to read reply body: chunk line or trailer larger than 1048576 bytes"},
      {"header", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n", "X-Header: some value\r\n",
       "unable to read reply header: read: header limit exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::atomic<size_t> sent{0};
    {
      ScriptedServer server(dir.File("s.sock"),
                            [&](int fd) { sent = ScriptedServer::SendEndlessly(fd, c.head, c.filler); });
      TransportOptions options;
      options.unix_socket_path = dir.File("s.sock");
      Client client = NewClientWithHTTPClient(NewTransport(options), "http://localhost", "c");
      base::Result<std::string> r = client.Call(kBackground, "/id_token");
      EXPECT_EQ(r.error().message(), "RPC request /id_token failed: " + c.error);
    }
    // The limit plus what the socket buffers held when the client let go.
    EXPECT_LT(sent.load(), size_t{8} << 20);
  }
}

TEST(TransportTest, ChunkedRepliesWithinTheBounds) {
  const std::string reply = std::string(kChunkedHead) + "1;name=value;quoted=\"a b\"\r\n{\r\n" +
                            std::string(2000, '0') + "9\r\n\"token\":\"\r\n" + "9\r\nt\"}      \r\n0\r\n" +
                            "X-Trailer: " + std::string(1000, 'v') + "\r\n\r\n";
  TempDir dir;
  ScriptedServer server(dir.File("s.sock"), [&](int fd) { ScriptedServer::Send(fd, reply); });
  TransportOptions options;
  options.unix_socket_path = dir.File("s.sock");
  Client client = NewClientWithHTTPClient(NewTransport(options), "http://localhost", "c");
  base::Result<std::string> token = client.IDToken(kBackground);
  ASSERT_TRUE(token.ok()) << token.error().message();
  EXPECT_EQ(*token, "t");
}

// A length no memory could hold is refused before anything is reserved for
// it (reserving would fail with an allocation error, or a sanitizer abort).
TEST(TransportTest, ContentLengthTooLargeToHold) {
  for (std::string length : {"1000000000000000", "9223372036854775807"}) {
    SCOPED_TRACE(length);
    TempDir dir;
    ScriptedServer server(dir.File("s.sock"), [&](int fd) {
      ScriptedServer::Send(
          fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + length + "\r\n\r\n{}");
    });
    TransportOptions options;
    options.unix_socket_path = dir.File("s.sock");
    Client client = NewClientWithHTTPClient(NewTransport(options), "http://localhost", "c");
    base::Result<std::string> r = client.Call(kBackground, "/id_token");
    EXPECT_EQ(r.error().message(), "RPC request /id_token failed: unable to read reply body: content length " + length +
                                       " is too large to hold");
  }
}

// A reply body longer than the client's cap fails the call, however it is
// framed; the client stops reading at the cap, so a server that never ends
// its body cannot make it grow. A body of exactly the cap is read.
TEST(TransportTest, ReplyBodiesAreCapped) {
  constexpr size_t kCap = 1000;
  const std::string ok_head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
  // {"token":"xxx..."} of exactly `size` bytes.
  auto body_of = [](size_t size) { return "{\"token\":\"" + std::string(size - 12, 'x') + "\"}"; };
  auto chunked = [](const std::string& body) {
    std::string out;
    for (size_t at = 0; at < body.size(); at += 100) {
      std::string part = body.substr(at, 100);
      char size[16];
      std::snprintf(size, sizeof size, "%zx\r\n", part.size());
      out += size + part + "\r\n";
    }
    return out + "0\r\n\r\n";
  };
  struct Framing {
    const char* name;
    std::function<std::string(const std::string& body)> reply;
    std::string endless_head, filler;  // a body that never ends
  };
  const Framing framings[] = {
      {"content length",
       [&](const std::string& body) {
         return ok_head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
       },
       ok_head + "Content-Length: 1000000000\r\n\r\n", "x"},
      {"chunked", [&](const std::string& body) { return std::string(kChunkedHead) + chunked(body); },
       kChunkedHead, "400\r\n" + std::string(1024, 'x') + "\r\n"},
      {"until close", [&](const std::string& body) { return ok_head + "Connection: close\r\n\r\n" + body; },
       ok_head + "Connection: close\r\n\r\n", "x"},
  };
  const std::string too_long =
      "RPC request /id_token failed: unable to read reply body: body exceeds the limit of 1000 bytes";
  for (const Framing& f : framings) {
    SCOPED_TRACE(f.name);
    for (size_t size : {kCap, kCap + 1}) {
      SCOPED_TRACE(size);
      TempDir dir;
      const std::string reply = f.reply(body_of(size));
      ScriptedServer server(dir.File("s.sock"), [&](int fd) { ScriptedServer::Send(fd, reply); });
      TransportOptions options;
      options.unix_socket_path = dir.File("s.sock");
      Client client = NewClientWithHTTPClient(NewTransport(options), "http://localhost", "c").WithMaxReplyBytes(kCap);
      base::Result<std::string> token = client.IDToken(kBackground);
      if (size == kCap) {
        ASSERT_TRUE(token.ok()) << token.error().message();
        EXPECT_EQ(*token, std::string(kCap - 12, 'x'));
      } else {
        EXPECT_EQ(token.error().message(), too_long);
      }
    }
    TempDir dir;
    std::atomic<size_t> sent{0};
    {
      ScriptedServer server(dir.File("s.sock"),
                            [&](int fd) { sent = ScriptedServer::SendEndlessly(fd, f.endless_head, f.filler); });
      TransportOptions options;
      options.unix_socket_path = dir.File("s.sock");
      Client client = NewClientWithHTTPClient(NewTransport(options), "http://localhost", "c").WithMaxReplyBytes(kCap);
      EXPECT_EQ(client.IDToken(kBackground).error().message(), too_long);
    }
    // The cap plus what the socket buffers held when the client let go.
    EXPECT_LT(sent.load(), size_t{8} << 20);
  }
}

// The cap applies to the body only once the status is known to be 200: a
// failed reply announcing a long body still reports its status.
TEST(TransportTest, StatusWinsOverALongBody) {
  TempDir dir;
  ScriptedServer server(dir.File("s.sock"), [](int fd) {
    ScriptedServer::Send(fd, "HTTP/1.1 500 Internal Server Error\r\nContent-Type: application/json\r\n"
                             "Content-Length: 1000000\r\n\r\n{}");
  });
  TransportOptions options;
  options.unix_socket_path = dir.File("s.sock");
  Client client = NewClientWithHTTPClient(NewTransport(options), "http://localhost", "c").WithMaxReplyBytes(10);
  base::Result<std::string> r = client.Call(kBackground, "/id_token");
  EXPECT_EQ(r.error().message(), "RPC request /id_token failed with status code 500");
  EXPECT_TRUE(r.error().Is(ErrNonOKStatus()));
}

// ---- https.

// Named by the server's certificate; never looked up by the system.
constexpr char kTestHost[] = "rpc-test.example";

class TLSTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const std::string d = dir_->path();
    auto run = [](std::vector<std::string> argv) { return testing::RunProgram(argv) == 0; };
    auto ca = [&](const std::string& name) {
      return run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                  "-keyout", d + "/" + name + ".key", "-out", d + "/" + name + ".pem", "-days", "2", "-subj",
                  "/CN=RPC test " + name});
    };
    auto leaf = [&](const std::string& name, const std::string& san) {
      testing::WriteFile(d + "/" + name + ".ext", "subjectAltName=" + san + "\n");
      return run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                  d + "/" + name + ".key", "-out", d + "/" + name + ".csr", "-subj", "/CN=" + name}) &&
             run({"openssl", "x509", "-req", "-in", d + "/" + name + ".csr", "-CA", d + "/ca.pem", "-CAkey",
                  d + "/ca.key", "-CAcreateserial", "-out", d + "/" + name + ".pem", "-days", "2", "-extfile",
                  d + "/" + name + ".ext"});
    };
    ::mkdir((d + "/cadir").c_str(), 0700);
    ready_ = ca("ca") && ca("other") && leaf("server", "DNS:" + std::string(kTestHost) + ",IP:127.0.0.1") &&
             leaf("wrong", "DNS:wrong.example") && run({"cp", d + "/ca.pem", d + "/cadir/ca.pem"}) &&
             run({"openssl", "rehash", d + "/cadir"});
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    if (!ready_) GTEST_SKIP() << "the openssl command could not make the test certificates";
  }
  void TearDown() override {
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_DIR");
  }

  // A server presenting certificate `cert`, with its files in a directory
  // of its own.
  static std::unique_ptr<TestServer> Serve(const std::string& cert) {
    std::string home = dir_->File(cert + "-" + std::to_string(++servers_));
    ::mkdir(home.c_str(), 0700);
    return std::make_unique<TestServer>(
        home, TestServer::Options{.unix_socket = false, .tcp = true, .tls_cert = dir_->File(cert + ".pem"),
                                  .tls_key = dir_->File(cert + ".key")});
  }
  static std::string Path(const std::string& name) { return dir_->File(name); }

  // A client of `url` that finds kTestHost at 127.0.0.1 by itself, so that
  // host-name checks need nothing from the machine's host files.
  static Client ClientAt(const std::string& url) {
    TransportOptions options;
    options.lookup = [](const base::Context&, const std::string& host) -> base::Result<std::vector<std::string>> {
      if (host == kTestHost) return std::vector<std::string>{"127.0.0.1"};
      return base::Error::New("no such host");
    };
    return NewClientWithHTTPClient(NewTransport(options), url, "c");
  }

  static inline TempDir* dir_ = nullptr;
  static inline bool ready_ = false;
  static inline int servers_ = 0;
};

TEST_F(TLSTest, TrustedServer) {
  std::unique_ptr<TestServer> server = Serve("server");
  ASSERT_TRUE(server->started()) << server->error();
  std::string port = std::to_string(server->port());

  ::setenv("SSL_CERT_FILE", Path("ca.pem").c_str(), 1);
  for (std::string host : {"127.0.0.1", kTestHost}) {
    Client client = ClientAt("https://" + host + ":" + port);
    base::Result<std::string> token = client.IDToken(kBackground);
    ASSERT_TRUE(token.ok()) << host << ": " << token.error().message();
    EXPECT_EQ(*token, "test-id-token");
    EXPECT_EQ(server->LastRecord()["listener"], "tls");
    // The kept-alive TLS connection carries the next call.
    ASSERT_TRUE(client.IDToken(kBackground).ok());
    std::vector<json> records = server->Records();
    EXPECT_EQ(records[records.size() - 1]["conn"], records[records.size() - 2]["conn"]);
  }

  // The CA found through a hashed directory instead of a file.
  ::setenv("SSL_CERT_FILE", Path("none.pem").c_str(), 1);
  ::setenv("SSL_CERT_DIR", Path("cadir").c_str(), 1);
  base::Result<std::string> token = NewClient("https://127.0.0.1:" + port, "c").IDToken(kBackground);
  EXPECT_TRUE(token.ok()) << token.error().message();
}

TEST_F(TLSTest, RefusedServers) {
  std::unique_ptr<TestServer> server = Serve("server");
  std::unique_ptr<TestServer> wrong = Serve("wrong");
  ASSERT_TRUE(server->started()) << server->error();
  ASSERT_TRUE(wrong->started()) << wrong->error();
  struct Case {
    std::string ca;
    std::string url;
    std::string why;
  } cases[] = {
      {"other.pem", "https://127.0.0.1:" + std::to_string(server->port()), "unable to get local issuer certificate"},
      {"ca.pem", "https://127.0.0.1:" + std::to_string(wrong->port()), "IP address mismatch"},
      {"ca.pem", "https://" + std::string(kTestHost) + ":" + std::to_string(wrong->port()), "hostname mismatch"},
  };
  for (const Case& c : cases) {
    ::setenv("SSL_CERT_FILE", Path(c.ca).c_str(), 1);
    ::setenv("SSL_CERT_DIR", Path("empty").c_str(), 1);
    base::Result<std::string> token = ClientAt(c.url).IDToken(kBackground);
    ASSERT_FALSE(token.ok()) << c.url;
    EXPECT_THAT(token.error().message(),
                HasSubstr("failed: unable to connect: tls handshake with "));
    EXPECT_THAT(token.error().message(), HasSubstr("certificate verify failed: " + c.why));
  }
  EXPECT_TRUE(server->Records().empty());
  EXPECT_TRUE(wrong->Records().empty());
}

TEST_F(TLSTest, PlainHTTPAgainstTLSFails) {
  std::unique_ptr<TestServer> server = Serve("server");
  ASSERT_TRUE(server->started()) << server->error();
  base::CancelContext cc = base::WithTimeout(kBackground, std::chrono::seconds(5));
  base::Error err = NewClient("http://127.0.0.1:" + std::to_string(server->port()), "c").IDToken(cc.ctx()).error();
  ASSERT_FALSE(err.ok());
  EXPECT_THAT(err.message(), HasSubstr("RPC request /id_token failed: unable to read reply header: "));
}

}  // namespace
}  // namespace rpc
