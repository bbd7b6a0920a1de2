// The transport's HTTP response reader: the input is the whole reply (status
// line, headers, body, chunks, trailers) that a server on a Unix socket
// sends to one POST. The transport has no in-memory seam, so a small server
// thread in this process answers each request with the input and then ends
// its side of the stream.
//
// Promises checked:
// - the same reply read twice gives the same status, headers, body or error;
// - interim replies (1xx but 101) are skipped;
// - header values hold no line break or NUL;
// - a body is never larger than the reply; with a Content-Length and no
//   transfer coding it is exactly that long (none for 204 and 304) and a
//   run of the reply;
// - errors name their stage and never repeat a run of the reply.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/strings.h"
#include "fuzz/fuzz_checks.h"
#include "rpc/transport.h"

namespace {

// Answers each connection with the reply in hand, then reads until the
// client closes.
class ReplyServer {
 public:
  ReplyServer() {
    char dir[] = "/tmp/http-response-fuzz-XXXXXX";
    if (::mkdtemp(dir) == nullptr) __builtin_trap();
    dir_ = dir;
    path_ = dir_ + "/s";
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path_.copy(addr.sun_path, sizeof addr.sun_path - 1);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 16) != 0) {
      __builtin_trap();
    }
    std::thread([this] { Serve(); }).detach();
  }

  const std::string& path() const { return path_; }

  void SetReply(std::string_view reply) {
    std::lock_guard<std::mutex> l(mu_);
    reply_.assign(reply);
  }

 private:
  void Serve() {
    for (;;) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string reply;
      {
        std::lock_guard<std::mutex> l(mu_);
        reply = reply_;
      }
      for (size_t sent = 0; sent < reply.size();) {
        ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      ::shutdown(fd, SHUT_WR);
      char buf[4096];
      while (::recv(fd, buf, sizeof buf, 0) > 0) {
      }
      ::close(fd);
    }
  }

  std::string dir_;
  std::string path_;
  int listener_ = -1;
  std::mutex mu_;
  std::string reply_;
};

ReplyServer& Server() {
  static ReplyServer* server = new ReplyServer();
  return *server;
}

struct Read {
  bool posted = false;
  int status = 0;
  std::string content_type, content_length, transfer_encoding, connection;
  bool body_ok = false;
  std::string text;  // the body, or the error's message

  bool operator==(const Read&) const = default;
};

Read ReadReply(std::string_view reply) {
  Server().SetReply(reply);
  rpc::TransportOptions options;
  options.unix_socket_path = Server().path();
  options.max_idle_connections = 0;  // every request on a connection of its own
  auto transport = rpc::NewTransport(options);
  Read r;
  auto response = transport->Post(base::Context::Background(), {"http://localhost/m", {{"X-A", "b"}}, "{}"});
  if (!response.ok()) {
    r.text = response.error().message();
    return r;
  }
  r.posted = true;
  rpc::HTTPResponse& resp = **response;
  r.status = resp.StatusCode();
  r.content_type = resp.Header("Content-Type");
  r.content_length = resp.Header("content-length");
  r.transfer_encoding = resp.Header("Transfer-Encoding");
  r.connection = resp.Header("Connection");
  // Small enough that the fuzzer reaches it, so the cap is exercised too.
  constexpr uint64_t kLimit = 4096;
  auto body = resp.ReadBody(kLimit);
  FUZZ_CHECK(!body.ok() || body->size() <= kLimit);
  r.body_ok = body.ok();
  r.text = body.ok() ? *body : body.error().message();
  return r;
}

bool PlainNumber(std::string_view s) {
  if (s.empty() || s.size() > 18) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const Read r = ReadReply(in);
  FUZZ_CHECK(r == ReadReply(in));

  static const fuzz::Vocabulary vocabulary = [] {
    // The HTTP parser's reasons, after each stage's prefix.
    std::vector<std::string> texts;
    for (const char* stage : {"unable to read reply header: read: ", "unable to read reply body: read: ",
                              "unable to send request: write: "}) {
      for (const char* reason : {"unexpected EOF",
                                 "partial message",
                                 "need more",
                                 "unexpected body",
                                 "need buffer",
                                 "end of chunk",
                                 "buffer overflow",
                                 "header limit exceeded",
                                 "body limit exceeded",
                                 "bad alloc",
                                 "bad line ending",
                                 "bad method",
                                 "bad target",
                                 "bad version",
                                 "bad status",
                                 "bad reason",
                                 "bad field",
                                 "bad value",
                                 "bad Content-Length",
                                 "bad Transfer-Encoding",
                                 "bad chunk",
                                 "bad chunk extension",
                                 "bad obs-fold",
                                 "stale parser",
                                 "unexpected eof in body",
                                 "connection reset by peer",
                                 "broken pipe"}) {
        texts.push_back(std::string(stage) + reason);
      }
    }
    return fuzz::Vocabulary(texts);
  }();
  if (!r.posted) {
    FUZZ_CHECK(r.text.starts_with("unable to read reply header") || r.text.starts_with("unable to send request"));
    FUZZ_CHECK(!fuzz::EchoesInput(r.text, in, vocabulary));
    return 0;
  }
  // Three digits; "000" to "099" pass as final replies too.
  FUZZ_CHECK(r.status >= 0 && r.status <= 999 && (r.status < 100 || r.status == 101 || r.status >= 200));
  for (const std::string* h : {&r.content_type, &r.content_length, &r.transfer_encoding, &r.connection}) {
    FUZZ_CHECK(h->find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);
  }
  if (!r.body_ok) {
    FUZZ_CHECK(r.text.starts_with("unable to read reply body"));
    FUZZ_CHECK(!fuzz::EchoesInput(r.text, in, vocabulary));
    return 0;
  }
  FUZZ_CHECK(r.text.size() <= size);
  // Replies to which no body belongs (204, 304) ignore their length.
  if (r.transfer_encoding.empty() && PlainNumber(r.content_length) && r.status != 204 && r.status != 304) {
    FUZZ_CHECK(r.text.size() == std::stoull(r.content_length));
    FUZZ_CHECK(in.find(r.text) != std::string_view::npos);
  }
  return 0;
}
