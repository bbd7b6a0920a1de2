// The HTTP layer under the session-server RPC client.
//
// HTTPClient is the narrow seam the RPC client talks through: one POST, the
// reply's status and headers, then (when the caller wants it) the reply body.
// NewTransport gives the real implementation, HTTP/1.1 over our own sockets:
// either every connection goes to one Unix-domain stream socket whatever
// host the URL names, or connections go over TCP to the URL's host and port,
// with TLS for https URLs (the server certificate and host name are checked
// against the system trust store; see NewTransport).
//
// A call ends promptly when its context is cancelled or passes its deadline,
// at any stage (name lookup, connecting, TLS handshake, sending, waiting for
// the reply headers, reading the body). The transport sets no time limit of
// its own and retries one thing only: a Unix-socket connect that finds the
// server's listen queue full (the server is there but busy) is tried again
// after a short, growing pause until the call's context ends. Nothing else
// is retried, and no request is ever sent twice. Connections are kept alive
// and reused; an idle connection that the server has closed is noticed and
// dropped before use.
//
// Thread safety: an HTTPClient may be used by any number of threads at once.
// An HTTPResponse belongs to the thread that received it.
#ifndef RPC_TRANSPORT_H_
#define RPC_TRANSPORT_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace rpc {

struct HTTPRequest {
  std::string url;  // absolute http or https URL
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent with its Content-Length
};

class HTTPResponse {
 public:
  virtual ~HTTPResponse() = default;  // closes the body, read or not

  virtual int StatusCode() const = 0;
  // Returns the first value of header `name` (any case), empty when absent.
  virtual std::string Header(std::string_view name) const = 0;
  // Reads the whole body, at most `limit` bytes of it, under the context of
  // the request. A longer body fails with "body exceeds the limit of N
  // bytes", however it is framed (Content-Length, chunks, or until the
  // server closes), and the connection is dropped; a Content-Length over the
  // limit, or larger than the machine could hold, is refused before anything
  // is read or reserved. Each chunk-size line (with its extensions) and the
  // trailer block may each take at most the header limit (1 MiB).
  // REQUIRES: called at most once.
  virtual base::Result<std::string> ReadBody(uint64_t limit) = 0;
};

class HTTPClient {
 public:
  virtual ~HTTPClient() = default;

  // Sends `request` as a POST and returns once the reply's status line and
  // headers are in. The body stays bound to `ctx`.
  virtual base::Result<std::unique_ptr<HTTPResponse>> Post(const base::Context& ctx, HTTPRequest request) = 0;
};

// What a Unix-socket connect that had to wait for a full listen queue went
// through.
struct ConnectRetries {
  std::string socket_path;
  int attempts = 0;  // connects tried, the last one included (at least 2)
  std::chrono::steady_clock::duration waited{};
  bool connected = false;  // false: the call's context ended first
  std::string caller;      // who made the client, as told to ClientFromEnv ("" for none)
};

struct TransportOptions {
  // When not empty, every connection is a stream connection to this Unix
  // socket, whatever host and port the URL names; https is then refused.
  std::string unix_socket_path;
  // Idle connections kept for reuse, and how long each may stay idle.
  size_t max_idle_connections = 4;
  std::chrono::seconds idle_timeout{90};
  // Looks up the addresses (textual IPv4 or IPv6) of a host name in place of
  // the system resolver; addresses written in the URL are never looked up.
  // For tests that need a name without depending on the host's files.
  using Lookup = std::function<base::Result<std::vector<std::string>>(const base::Context&, const std::string& host)>;
  Lookup lookup;
  // Called on the calling thread after a connect that needed retries, the
  // transport being below the logger: its owner logs. May be empty.
  std::function<void(const ConnectRetries&)> on_connect_retries;
  // The pause after the first refused connect; each further pause doubles,
  // up to max_connect_pause.
  std::chrono::milliseconds first_connect_pause{2};
  std::chrono::milliseconds max_connect_pause{100};
};

// Returns the HTTP client over our own sockets. For https the server
// certificate is verified, host name included, against the certificate file
// named by SSL_CERT_FILE (else the first distribution CA bundle found) and
// the directories in SSL_CERT_DIR (colon-separated; else /etc/ssl/certs).
// TLS is set up on the first https request only. No proxy is used.
std::shared_ptr<HTTPClient> NewTransport(TransportOptions options = {});

}  // namespace rpc

#endif  // RPC_TRANSPORT_H_
