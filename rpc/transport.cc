// HTTP/1.1 over Boost.Beast and Boost.Asio, on our own sockets.
//
// Each connection owns a single-threaded io_context; the calling thread runs
// it for one step at a time (connect, handshake, write, read headers, read
// body). The step's context stops the io_context through OnDone, after which
// the step closes the socket, lets the aborted operations finish and drops
// the connection. Idle connections wait in a small pool.
#include <utility>  // before any asio header (Boost 1.74 with C++20)

#include "rpc/transport.h"

#include <fcntl.h>
#include <netdb.h>
#include <nss.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/sysinfo.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <optional>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "base/env.h"
#include "base/signal_wait.h"
#include "base/strings.h"
#include "base/task.h"
#include "base/url.h"

namespace rpc {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using base::Error;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using unix_stream = asio::local::stream_protocol;
using Parser = http::response_parser<http::string_body>;
using Handler = std::function<void(error_code)>;

constexpr uint32_t kHeaderLimit = 1 << 20;
// What a connection's read buffer may hold. The parser needs a whole header
// block, chunk-size line (extensions included) or trailer block in the buffer
// before it moves on; body bytes are taken out as they come. So this bounds
// chunk lines and trailers like the header, with room for one more read so
// that an oversized header still fails as such.
constexpr size_t kReadBufferLimit = kHeaderLimit + 65536;

// Error text for an asio or beast failure, lower-cased like errno texts.
std::string ErrorText(const error_code& ec) {
  if (ec.category() == boost::system::system_category()) return base::ErrnoText(ec.value());
  if (ec == asio::error::eof || ec == http::error::end_of_stream) return "unexpected EOF";
  std::string text = ec.message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

Error IOError(const std::string& op, const std::string& where, const error_code& ec) {
  if (ec.category() == boost::system::system_category()) return base::SysError(op, where, ec.value());
  return Error::New(op + (where.empty() ? "" : " " + where) + ": " + ErrorText(ec));
}

// ---- Connections.

class Conn {
 public:
  virtual ~Conn() = default;
  asio::io_context& ioc() { return ioc_; }

  // The socket under any TLS layer.
  virtual int fd() = 0;
  // Closes the socket, which aborts every pending operation.
  virtual void Abort() = 0;
  virtual void AsyncWrite(http::request<http::string_body>& req, Handler h) = 0;
  virtual void AsyncReadHeader(Parser& p, Handler h) = 0;
  virtual void AsyncRead(Parser& p, Handler h) = 0;

  std::string key;  // the pool key: which peer this connection reaches
  base::SteadyClock::time_point idle_since;
  boost::beast::flat_buffer buffer{kReadBufferLimit};

 protected:
  asio::io_context ioc_{1};
};

template <class Stream>
class StreamConn : public Conn {
 public:
  template <class... Args>
  explicit StreamConn(Args&&... args) : stream_(ioc_, std::forward<Args>(args)...) {}

  Stream& stream() { return stream_; }
  auto& socket() { return boost::beast::get_lowest_layer(stream_); }

  int fd() override { return socket().native_handle(); }
  void Abort() override {
    error_code ignored;
    socket().close(ignored);
  }
  void AsyncWrite(http::request<http::string_body>& req, Handler h) override {
    http::async_write(stream_, req, [h = std::move(h)](error_code ec, size_t) { h(ec); });
  }
  void AsyncReadHeader(Parser& p, Handler h) override {
    http::async_read_header(stream_, buffer, p, [h = std::move(h)](error_code ec, size_t) { h(ec); });
  }
  void AsyncRead(Parser& p, Handler h) override {
    http::async_read(stream_, buffer, p, [h = std::move(h)](error_code ec, size_t) { h(ec); });
  }

 private:
  Stream stream_;
};

using UnixConn = StreamConn<unix_stream::socket>;
using TCPConn = StreamConn<tcp::socket>;
using TLSConn = StreamConn<asio::ssl::stream<tcp::socket>>;

struct Step {
  bool finished = false;  // the operation completed (with or without error)
  error_code ec;
};

// Runs one asynchronous operation, started by `start`, on this thread until
// it completes or ctx ends. When ctx ends first the connection is aborted
// and must not be used again; the aborted operation has finished by the time
// this returns, so nothing refers to this frame afterwards.
//
// While a termination watch is open, the step also takes its signals (see
// base/signal_wait.h): the loop waits for the signal pipe too, so that a
// signal that ends ctx stops the step like any other end of ctx.
template <class Start>
Step RunStep(Conn& conn, const base::Context& ctx, Start&& start) {
  Step step;
  asio::io_context& ioc = conn.ioc();
  ioc.restart();
  std::optional<asio::posix::stream_descriptor> signal_pipe;  // a copy of the pipe, for this loop
  {
    base::OnDoneHandle stop = ctx.OnDone([&ioc] { ioc.stop(); });
    if (!ctx.Done()) {
      base::internal::SignalsTakenHere signals;
      std::function<void(error_code)> on_signal = [&](error_code ec) {
        if (ec || step.finished) return;
        signals.Take();
        signal_pipe->async_wait(asio::posix::descriptor_base::wait_read, on_signal);
      };
      if (signals.fd() >= 0) {
        if (int fd = ::fcntl(signals.fd(), F_DUPFD_CLOEXEC, 3); fd >= 0) {
          signal_pipe.emplace(ioc, fd);
          signal_pipe->async_wait(asio::posix::descriptor_base::wait_read, on_signal);
        }
      }
      start([&step, &signal_pipe](error_code ec) {
        step.finished = true;
        step.ec = ec;
        error_code ignored;
        if (signal_pipe) signal_pipe->cancel(ignored);
      });
      ioc.run();
      if (signal_pipe) {
        // The wait for the pipe ends here, while what it uses is alive.
        error_code ignored;
        signal_pipe->close(ignored);
        ioc.restart();
        ioc.poll();
      }
    }
    stop.Stop();
  }
  if (!step.finished) {
    conn.Abort();
    ioc.restart();
    ioc.run();
    step.finished = false;
  }
  return step;
}

// The failure of a step that ctx ended.
Error Stopped(const std::string& stage, const base::Context& ctx) {
  Error why = ctx.Err();
  if (why.ok()) why = Error::New("operation stopped");
  return Error::Wrap(stage, why);
}

// ---- Name lookup: getaddrinfo on a helper thread, abandoned when ctx ends.

base::Result<std::vector<tcp::endpoint>> Resolve(const base::Context& ctx, const std::string& host, uint16_t port,
                                                 const TransportOptions::Lookup& lookup_seam) {
  error_code ec;
  asio::ip::address literal = asio::ip::make_address(host, ec);
  if (!ec) return std::vector<tcp::endpoint>{tcp::endpoint(literal, port)};
  if (lookup_seam) {
    ASSIGN_OR_RETURN(std::vector<std::string> addresses, lookup_seam(ctx, host), "lookup " + host);
    std::vector<tcp::endpoint> endpoints;
    for (const std::string& a : addresses) {
      asio::ip::address address = asio::ip::make_address(a, ec);
      if (ec) return Error::New("lookup " + host + ": invalid address " + base::Quote(a));
      endpoints.emplace_back(address, port);
    }
    if (endpoints.empty()) return Error::New("lookup " + host + ": no addresses");
    return endpoints;
  }

  // The program is linked statically: name lookups must stay inside the
  // built-in "files" and "dns" services and never load the host system's
  // NSS modules, which belong to another C library build.
  static std::once_flag only_builtin_services;
  std::call_once(only_builtin_services, [] { ::__nss_configure_lookup("hosts", "files dns"); });

  struct Lookup {
    int rc = 0;
    int err = 0;
    std::vector<tcp::endpoint> endpoints;
  };
  // getaddrinfo cannot be interrupted: when ctx ends first the lookup is
  // abandoned and its late answer dropped.
  auto task = base::Task<Lookup>::Start([host, port] {
    Lookup lookup;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    lookup.rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    lookup.err = errno;
    for (addrinfo* ai = res; lookup.rc == 0 && ai != nullptr; ai = ai->ai_next) {
      tcp::endpoint ep;
      if (ai->ai_addrlen > ep.capacity()) continue;
      std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
      ep.port(port);
      lookup.endpoints.push_back(ep);
    }
    if (res != nullptr) ::freeaddrinfo(res);
    return lookup;
  });
  if (!task.Wait(ctx)) return Stopped("lookup " + host, ctx);
  ASSIGN_OR_RETURN(Lookup lookup, task.Take(), "lookup " + host);
  if (lookup.rc == EAI_SYSTEM) return base::SysError("lookup", host, lookup.err);
  if (lookup.rc != 0) return Error::New("lookup " + host + ": " + base::ToLower(::gai_strerror(lookup.rc)));
  if (lookup.endpoints.empty()) return Error::New("lookup " + host + ": no addresses");
  return std::move(lookup.endpoints);
}

// Opens a close-on-exec socket for `protocol` into `socket`.
template <class Socket, class Protocol>
error_code OpenSocket(Socket& socket, const Protocol& protocol) {
  int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return error_code(errno, boost::system::system_category());
  error_code ec;
  socket.assign(protocol, fd, ec);
  if (ec) ::close(fd);
  return ec;
}

// True when an idle connection can carry another request: the server has
// neither closed it nor sent anything unasked.
bool StillOpen(Conn& conn) {
  pollfd p{conn.fd(), POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n == 0;
}

bool ValidHeaderValue(std::string_view v) {
  for (char c : v) {
    unsigned char u = static_cast<unsigned char>(c);
    if ((u < 0x20 && u != '\t') || u == 0x7F) return false;
  }
  return true;
}

// ---- The pool.

class Pool {
 public:
  Pool(size_t max_idle, std::chrono::seconds idle_timeout) : max_idle_(max_idle), idle_timeout_(idle_timeout) {}

  std::unique_ptr<Conn> Take(const std::string& key) {
    std::vector<std::unique_ptr<Conn>> dropped;  // closed outside the lock
    std::unique_ptr<Conn> found;
    {
      std::lock_guard<std::mutex> l(mu_);
      auto now = base::SteadyClock::now();
      for (size_t i = idle_.size(); i-- > 0 && !found;) {
        if (now - idle_[i]->idle_since > idle_timeout_) {
          dropped.push_back(std::move(idle_[i]));
          idle_.erase(idle_.begin() + static_cast<ptrdiff_t>(i));
          continue;
        }
        if (idle_[i]->key != key) continue;
        std::unique_ptr<Conn> c = std::move(idle_[i]);
        idle_.erase(idle_.begin() + static_cast<ptrdiff_t>(i));
        if (StillOpen(*c)) {
          found = std::move(c);
        } else {
          dropped.push_back(std::move(c));
        }
      }
    }
    return found;
  }

  void Put(std::unique_ptr<Conn> conn) {
    if (max_idle_ == 0) return;
    std::unique_ptr<Conn> oldest;
    conn->idle_since = base::SteadyClock::now();
    std::lock_guard<std::mutex> l(mu_);
    if (idle_.size() >= max_idle_) {
      oldest = std::move(idle_.front());
      idle_.erase(idle_.begin());
    }
    idle_.push_back(std::move(conn));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<Conn>> idle_;  // oldest first
  size_t max_idle_;
  std::chrono::seconds idle_timeout_;
};

// ---- Responses.

// The largest body that could be held in memory at all: the machine's memory
// and swap, and what a string can address.
uint64_t HoldableBytes() {
  uint64_t limit = std::string().max_size();
  struct sysinfo info {};
  if (::sysinfo(&info) == 0) {
    uint64_t total = (static_cast<uint64_t>(info.totalram) + info.totalswap) * std::max<uint64_t>(info.mem_unit, 1);
    limit = std::min(limit, total);
  }
  return limit;
}

class BeastResponse : public HTTPResponse {
 public:
  BeastResponse(std::unique_ptr<Conn> conn, std::unique_ptr<Parser> parser, base::Context ctx,
                std::shared_ptr<Pool> pool)
      : conn_(std::move(conn)), parser_(std::move(parser)), ctx_(std::move(ctx)), pool_(std::move(pool)) {}

  ~BeastResponse() override {
    // Only a fully read reply on a connection the server keeps open leaves
    // the connection ready for the next request.
    // A connection the pool has no room for (memory exhausted) is closed.
    if (conn_ && body_read_ && parser_->is_done() && parser_->get().keep_alive() && conn_->buffer.size() == 0) {
      (void)base::CatchPanic([this] { pool_->Put(std::move(conn_)); });
    }
  }

  int StatusCode() const override { return static_cast<int>(parser_->get().result_int()); }

  std::string Header(std::string_view name) const override {
    const auto& fields = parser_->get();
    auto it = fields.find(boost::beast::string_view(name.data(), name.size()));
    return it == fields.end() ? std::string() : std::string(it->value());
  }

  base::Result<std::string> ReadBody(uint64_t limit) override {
    const std::string stage = "unable to read reply body";
    if (!conn_) return Error::New(stage + ": connection closed");
    const std::string over_limit = stage + ": body exceeds the limit of " + std::to_string(limit) + " bytes";
    // Checked before the body's storage is reserved for it.
    if (auto length = parser_->content_length(); length && *length > HoldableBytes()) {
      conn_.reset();
      return Error::New(stage + ": content length " + std::to_string(*length) + " is too large to hold");
    } else if (length && *length > limit) {
      conn_.reset();
      return Error::New(over_limit);
    }
    // The parser counts chunked bodies and bodies that end when the server
    // closes against this as they arrive. (Set only now: a limit known
    // while the header is parsed would turn a long Content-Length into a
    // header failure, hiding the reply's status.)
    parser_->body_limit(limit);
    try {
      if (!parser_->is_done()) {
        Step step = RunStep(*conn_, ctx_, [this](Handler h) { conn_->AsyncRead(*parser_, std::move(h)); });
        if (!step.finished) {
          conn_.reset();
          return Stopped(stage, ctx_);
        }
        if (step.ec == http::error::body_limit) {
          conn_.reset();
          return Error::New(over_limit);
        }
        if (step.ec == http::error::buffer_overflow) {
          conn_.reset();
          return Error::New(stage + ": chunk line or trailer larger than " + std::to_string(kHeaderLimit) + " bytes");
        }
        if (step.ec) {
          conn_.reset();
          return Error::Wrap(stage, IOError("read", "", step.ec));
        }
      }
    } catch (const std::bad_alloc&) {
      conn_.reset();
      return Error::New(stage + ": out of memory");
    } catch (const std::exception& e) {
      conn_.reset();
      return Error::New(stage + ": " + e.what());
    }
    body_read_ = true;
    return std::move(parser_->get().body());
  }

 private:
  std::unique_ptr<Conn> conn_;
  std::unique_ptr<Parser> parser_;
  base::Context ctx_;
  std::shared_ptr<Pool> pool_;
  bool body_read_ = false;
};

// ---- The transport.

// The CA bundle paths the distributions use, in order of preference.
constexpr const char* kCABundles[] = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu
    "/etc/pki/tls/certs/ca-bundle.crt",                   // RHEL family
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // RHEL family
    "/etc/ssl/ca-bundle.pem",                             // SUSE family
};

class Transport final : public HTTPClient {
 public:
  explicit Transport(TransportOptions options)
      : options_(std::move(options)),
        pool_(std::make_shared<Pool>(options_.max_idle_connections, options_.idle_timeout)) {}

  base::Result<std::unique_ptr<HTTPResponse>> Post(const base::Context& ctx, HTTPRequest request) override {
    ASSIGN_OR_RETURN(base::URL url, base::ParseURL(request.url));
    for (const auto& [name, value] : request.headers) {
      if (!ValidHeaderValue(value)) return Error::New("invalid value for header " + base::Quote(name));
    }
    bool unix_socket = !options_.unix_socket_path.empty();
    if (unix_socket && url.scheme != "http") return Error::New("unsupported scheme " + base::Quote(url.scheme));
    std::string key =
        unix_socket ? "unix:" + options_.unix_socket_path : url.scheme + "://" + url.host + ":" + std::to_string(url.port);
    try {
      std::unique_ptr<Conn> conn = pool_->Take(key);
      if (!conn) {
        ASSIGN_OR_RETURN(conn, Dial(ctx, url));
        conn->key = key;
      }
      return Exchange(ctx, std::move(conn), url, std::move(request));
    } catch (const std::exception& e) {
      return Error::New(std::string("unable to send request: ") + e.what());
    }
  }

 private:
  base::Result<std::unique_ptr<HTTPResponse>> Exchange(const base::Context& ctx, std::unique_ptr<Conn> conn,
                                                       const base::URL& url, HTTPRequest request) {
    http::request<http::string_body> req{http::verb::post, url.target, 11};
    req.set(http::field::host, url.host_header);
    for (const auto& [name, value] : request.headers) req.insert(name, value);
    req.body() = std::move(request.body);
    req.prepare_payload();

    Step sent = RunStep(*conn, ctx, [&](Handler h) { conn->AsyncWrite(req, std::move(h)); });
    if (!sent.finished) return Stopped("unable to send request", ctx);
    if (sent.ec) return Error::Wrap("unable to send request", IOError("write", "", sent.ec));

    for (;;) {
      auto parser = std::make_unique<Parser>();
      parser->header_limit(kHeaderLimit);
      // No limit while the header is read; ReadBody sets the caller's.
      // (Beast 1.74 treats an empty limit as exceeded, so the largest value
      // stands for none.)
      parser->body_limit(std::numeric_limits<std::uint64_t>::max());
      Step got = RunStep(*conn, ctx, [&](Handler h) { conn->AsyncReadHeader(*parser, std::move(h)); });
      if (!got.finished) return Stopped("unable to read reply header", ctx);
      if (got.ec) return Error::Wrap("unable to read reply header", IOError("read", "", got.ec));
      unsigned status = parser->get().result_int();
      // Interim replies (100 Continue and the like) precede the real one.
      if (status >= 100 && status < 200 && status != 101) continue;
      return std::unique_ptr<HTTPResponse>(
          std::make_unique<BeastResponse>(std::move(conn), std::move(parser), ctx, pool_));
    }
  }

  base::Result<std::unique_ptr<Conn>> Dial(const base::Context& ctx, const base::URL& url) {
    if (!options_.unix_socket_path.empty()) return DialUnix(ctx);
    ASSIGN_OR_RETURN(std::vector<tcp::endpoint> endpoints, Resolve(ctx, url.host, url.port, options_.lookup));
    if (url.scheme == "http") {
      auto conn = std::make_unique<TCPConn>();
      RETURN_IF_ERROR(ConnectTCP(ctx, *conn, conn->socket(), endpoints));
      return std::unique_ptr<Conn>(std::move(conn));
    }
    ASSIGN_OR_RETURN(asio::ssl::context * tls, TLSContext());
    auto conn = std::make_unique<TLSConn>(*tls);
    RETURN_IF_ERROR(ConnectTCP(ctx, *conn, conn->socket(), endpoints));
    RETURN_IF_ERROR(Handshake(ctx, *conn, url.host));
    return std::unique_ptr<Conn>(std::move(conn));
  }

  base::Result<std::unique_ptr<Conn>> DialUnix(const base::Context& ctx) {
    const std::string& path = options_.unix_socket_path;
    const std::string stage = "unable to connect";
    if (path.size() >= sizeof(sockaddr_un::sun_path)) {
      return Error::Wrap(stage, base::SysError("dial unix", path, ENAMETOOLONG));
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    const socklen_t addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);

    // A connect to a Unix socket completes at once or fails at once: with
    // EAGAIN when the listen queue is full. That server is alive but busy
    // (many sessions starting together), so the connect is tried again with
    // a growing pause until ctx ends. Every other failure is final.
    const auto started = base::SteadyClock::now();
    std::chrono::milliseconds pause = options_.first_connect_pause;
    int attempts = 0;
    auto report = [&](bool connected) {
      if (attempts > 1 && options_.on_connect_retries) {
        options_.on_connect_retries(ConnectRetries{path, attempts, base::SteadyClock::now() - started, connected, {}});
      }
    };
    for (;;) {
      if (ctx.Done()) {
        report(false);
        if (attempts == 0) return Stopped(stage, ctx);
        return Stopped(stage + " (listen queue full, " + std::to_string(attempts) + " attempts)", ctx);
      }
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) return Error::Wrap(stage, base::SysError("socket", "", errno));
      ++attempts;
      int rc;
      do {
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), addr_len);
      } while (rc != 0 && errno == EINTR);
      if (rc == 0) {
        auto conn = std::make_unique<UnixConn>();
        error_code ec;
        conn->socket().assign(unix_stream(), fd, ec);
        if (ec) {
          ::close(fd);
          return Error::Wrap(stage, IOError("socket", "", ec));
        }
        report(true);
        return std::unique_ptr<Conn>(std::move(conn));
      }
      const int err = errno;
      ::close(fd);
      if (err != EAGAIN) return Error::Wrap(stage, base::SysError("dial unix", path, err));
      ctx.WaitFor(pause);
      pause = std::min(pause * 2, options_.max_connect_pause);
    }
  }

  // Tries each address in turn; the error names the last one tried.
  Error ConnectTCP(const base::Context& ctx, Conn& conn, tcp::socket& socket,
                   const std::vector<tcp::endpoint>& endpoints) {
    const std::string stage = "unable to connect";
    Error last;
    for (const tcp::endpoint& ep : endpoints) {
      error_code ignored;
      socket.close(ignored);
      error_code ec = OpenSocket(socket, ep.protocol());
      if (ec) {
        last = IOError("socket", "", ec);
        continue;
      }
      Step step = RunStep(conn, ctx, [&](Handler h) { socket.async_connect(ep, std::move(h)); });
      if (!step.finished) return Stopped(stage, ctx);
      if (!step.ec) {
        socket.set_option(tcp::no_delay(true), ignored);
        return Error();
      }
      std::string where = ep.address().is_v6() ? "[" + ep.address().to_string() + "]" : ep.address().to_string();
      last = IOError("dial tcp", where + ":" + std::to_string(ep.port()), step.ec);
    }
    return Error::Wrap(stage, last.ok() ? Error::New("no addresses") : last);
  }

  Error Handshake(const base::Context& ctx, TLSConn& conn, const std::string& host) {
    const std::string stage = "unable to connect";
    SSL* ssl = conn.stream().native_handle();
    error_code ec;
    bool is_ip = (asio::ip::make_address(host, ec), !ec);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    int ok = is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                   : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    if (ok != 1 || (!is_ip && SSL_set_tlsext_host_name(ssl, host.c_str()) != 1)) {
      ERR_clear_error();
      return Error::Wrap(stage, Error::New("tls: unable to set the server name " + base::Quote(host)));
    }
    Step step = RunStep(conn, ctx, [&](Handler h) {
      conn.stream().async_handshake(asio::ssl::stream_base::client, std::move(h));
    });
    if (!step.finished) return Stopped(stage, ctx);
    if (!step.ec) return Error();
    long verify = SSL_get_verify_result(ssl);
    std::string text = verify != X509_V_OK
                           ? std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify)
                           : ErrorText(step.ec);
    ERR_clear_error();
    return Error::Wrap(stage, Error::New("tls handshake with " + host + ": " + text));
  }

  // The TLS settings, made on first use: OpenSSL is set up only by programs
  // that actually talk https.
  base::Result<asio::ssl::context*> TLSContext() {
    std::lock_guard<std::mutex> l(tls_mu_);
    if (tls_) return tls_.get();
    auto tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    SSL_CTX* native = tls->native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
    std::string file = base::Getenv("SSL_CERT_FILE");
    if (file.empty()) {
      for (const char* candidate : kCABundles) {
        if (::access(candidate, R_OK) == 0) {
          file = candidate;
          break;
        }
      }
    }
    // A location that cannot be loaded only leaves fewer trusted roots; the
    // handshake then says which certificate it could not verify.
    if (!file.empty()) SSL_CTX_load_verify_locations(native, file.c_str(), nullptr);
    std::string dirs = base::Getenv("SSL_CERT_DIR");
    if (dirs.empty()) dirs = "/etc/ssl/certs";
    for (const std::string& dir : base::Split(dirs, ":")) {
      if (!dir.empty()) SSL_CTX_load_verify_locations(native, nullptr, dir.c_str());
    }
    ERR_clear_error();
    tls_ = std::move(tls);
    return tls_.get();
  }

  TransportOptions options_;
  std::shared_ptr<Pool> pool_;
  std::mutex tls_mu_;
  std::unique_ptr<asio::ssl::context> tls_;
};

}  // namespace

std::shared_ptr<HTTPClient> NewTransport(TransportOptions options) {
  return std::make_shared<Transport>(std::move(options));
}

}  // namespace rpc
