// Client of the session-server RPC interface.
//
// Every call is an HTTP POST of one JSON envelope to baseURL + method path,
// over the server's Unix-domain socket or a TCP address, authenticated by
// the per-session cookie header. The envelope is
//   {"method":PATH,"params":[...],"kwparams":{...}}
// (no version member, no id; "params" and "kwparams" left out when empty),
// written compactly with one trailing newline, map keys in ascending byte
// order and <, > and & inside strings as \u003c, \u003e and \u0026. Record
// bodies keep the member order of their structs below.
//
// Every failure of a call that got as far as building a request is an
// rpcError (see below); ClientFromEnv fails with the sentinels
// ErrNoSessionCredentials and ErrNoRPCSocket. The client keeps no state
// between calls, sets no time limit of its own (callers bound calls through
// their context) and never logs. It retries nothing but a Unix-socket
// connect that found the server's listen queue full (transport.h); the
// program reports those retries through SetConnectRetryReporter. It does bound the size of a
// reply body (kDefaultMaxReplyBytes unless set with WithMaxReplyBytes): a
// server, or a proxy in front of it, must not be able to exhaust our memory.
//
// Thread safety: a Client is read-only after construction and may be used by
// several threads at once; copies share one connection pool.
#ifndef RPC_RPC_H_
#define RPC_RPC_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "base/time_format.h"
#include "rpc/transport.h"

namespace rpc {

// JSON values sent to the server. Objects are written in their own member
// order; a nlohmann::json converts into one with its keys in sorted order.
using Json = nlohmann::ordered_json;

// ---- Sentinel errors (compare with err.Is(...)).

// "no Calderwyn session credentials found": the cookie variable is empty.
const base::Error& ErrNoSessionCredentials();
// "no Calderwyn RPC socket": no address and no socket at the socket path.
const base::Error& ErrNoRPCSocket();
// "non-OK status code": the reply status was not 200.
const base::Error& ErrNonOKStatus();
// "non-JSON response": the reply content type was not "application/json".
const base::Error& ErrNonJSONResponse();

// ---- Errors of calls.

// The server's error object.
struct errorResponse {
  int64_t code = 0;
  std::string message;
};

// The error of every failed call. Its message, in this order of precedence:
//   "RPC request PATH failed with status code N"   (a reply status other than 200)
//   "RPC request PATH failed: CAUSE"              (transport, encoding, decoding,
//                                                  ErrNonJSONResponse)
//   "RPC request PATH failed: MESSAGE"            (the server's error object)
//   "RPC request PATH failed"
// Its underlying failure is its cause, so a caller tests the chain as for
// any error: a status failure matches ErrNonOKStatus, a content-type failure
// ErrNonJSONResponse, a call that ended with its context base::ErrCanceled() or
// base::ErrDeadlineExceeded(), an error reply nothing. It also matches a target
// whose own cause chain holds the underlying failure.
class rpcError : public base::ErrorNode {
 public:
  rpcError(std::string method, int code, base::Error err, std::optional<errorResponse> resp)
      : method_(std::move(method)), code_(code), err_(std::move(err)), resp_(std::move(resp)) {}

  std::string Message() const override;
  bool MatchesTarget(const base::Error& target) const override;
  // The underlying failure; nullptr for an error reply.
  const base::Error* Cause() const override { return err_.ok() ? nullptr : &err_; }

  // Returns the HTTP status of a reply other than 200; 0 otherwise.
  int StatusCode() const { return code_; }

 private:
  std::string method_;
  int code_;
  base::Error err_;
  std::optional<errorResponse> resp_;
};

// Returns the status code of the first rpcError in `err`'s chain, or 0.
int StatusCode(const base::Error& err);

// ---- Request bodies. Each is sent as the single element of "params".
// A text member marked "left out when empty" is not written when empty.

struct UserDefinedAuditDetails {
  std::string file_name;      // relative to the user-defined audit directory
  std::string file_contents;  // standard base64 with padding
};

struct AuditDetailsRequestBody {
  std::string audited_job_id;
  Json environment_summary;  // any JSON value; null when there is none
  // null when absent.
  std::optional<std::vector<UserDefinedAuditDetails>> user_defined_audit_details;
};

struct PackageScanPackage {
  std::string name;
  std::string version;
  std::optional<std::string> modified;  // left out only when absent
};

struct PackageScanLocation {
  std::string location;
  std::string language;
  std::optional<uint32_t> owner_uid;  // null when absent
  std::string language_version;       // left out when empty
  bool shared = false;
  std::string mount_type;    // left out when empty
  std::string mount_source;  // left out when empty
  std::string mount_point;   // left out when empty
  // SendPackageScan turns an absent list into an empty one before sending.
  std::optional<std::vector<PackageScanPackage>> packages;
};

struct PackageScanRequestBody {
  std::string session;
  std::string image;  // left out when empty
  std::string host;   // left out when empty
  std::string phase;
  std::string scan_time;
  std::optional<std::vector<PackageScanLocation>> locations;  // null when absent
};

struct PackageScanClaimLocation {
  std::string location;
  bool shared = false;
  std::string mount_type;    // left out when empty
  std::string mount_source;  // left out when empty
  std::string mount_point;   // left out when empty
};

struct PackageScanClaimRequestBody {
  std::string session;
  std::string image;  // left out when empty
  std::string host;   // left out when empty
  std::string phase;
  std::vector<PackageScanClaimLocation> locations;  // always an array
};

// The JSON text of each body as sent, members in the order above.
std::string EncodeJSON(const UserDefinedAuditDetails& v);
std::string EncodeJSON(const PackageScanPackage& v);
std::string EncodeJSON(const PackageScanLocation& v);
std::string EncodeJSON(const PackageScanRequestBody& v);
std::string EncodeJSON(const PackageScanClaimLocation& v);
std::string EncodeJSON(const PackageScanClaimRequestBody& v);
// Fails only when the environment summary holds a value JSON cannot carry.
base::Result<std::string> EncodeJSON(const AuditDetailsRequestBody& v);

// Returns the envelope as sent: compact JSON and one newline. Fails only for
// values JSON cannot carry (NaN, infinities, binary values).
base::Result<std::string> EncodeEnvelope(const std::string& method, const std::vector<Json>& params,
                                         const std::map<std::string, Json>& kwparams);
// Returns the envelope whose "params" are `params`: JSON values already
// encoded as above and separated by commas; left out when empty.
std::string EnvelopeWithParams(const std::string& method, std::string_view params);
// The same as EnvelopeWithParams(method, EncodeJSON(body)), written in one
// buffer: package lists are large.
std::string ScanEnvelope(const std::string& method, const PackageScanRequestBody& body);

// The result of OAuthToken (not sent anywhere).
struct OAuthToken {
  std::string access_token;
  base::WallTime expiry{};  // the zero time when the reply gave none
};

// ---- The client.

// The cookie header; the value is the session's cookie.
inline constexpr char kCookieHeader[] = "X-QZ-Session-Server-RPC-Cookie";
// Where the server's socket is when QZ_SERVER_RPC_SOCKET_PATH is empty.
inline constexpr char kDefaultSocketPath[] = "/run/tolvane-server/tolvane-vexhost/session-server-rpc.socket";
// The host of the Unix-socket base URL; it reaches the server only as the
// Host header.
inline constexpr char kUnixSocketHost[] = "localhost";

// The most bytes of a reply body a call reads unless told otherwise. The
// largest replies are package-scan claims and session properties, far below.
inline constexpr uint64_t kDefaultMaxReplyBytes = uint64_t{64} << 20;

class Client {
 public:
  Client(std::shared_ptr<HTTPClient> hc, std::string baseURL, std::string cookie)
      : hc_(std::move(hc)), baseURL_(std::move(baseURL)), cookie_(std::move(cookie)) {}

  // Returns a copy (sharing the connection pool) whose calls read at most
  // `max_bytes` of a reply body; a longer reply fails the call with an
  // rpcError around "unable to read reply body: body exceeds the limit of N
  // bytes".
  Client WithMaxReplyBytes(uint64_t max_bytes) const {
    Client c = *this;
    c.max_reply_bytes_ = max_bytes;
    return c;
  }
  uint64_t max_reply_bytes() const { return max_reply_bytes_; }

  // Sends an envelope with ordered parameters only; returns the reply body
  // of a 200 "application/json" reply, undecoded.
  base::Result<std::string> Call(const base::Context& ctx, const std::string& method,
                                 const std::vector<Json>& params = {}) const;
  // Sends an envelope with named parameters only.
  base::Result<std::string> CallKw(const base::Context& ctx, const std::string& method,
                                   const std::map<std::string, Json>& kwparams) const;

  // "/id_token": the identity token; may be empty.
  base::Result<std::string> IDToken(const base::Context& ctx) const;
  // "/storage/session_metadata": the stored properties `fields` (null when
  // absent) of session `id` owned by `userID`; empty when the reply has none.
  base::Result<std::map<std::string, std::string>> SessionProperties(
      const base::Context& ctx, uint32_t userID, const std::string& id,
      const std::optional<std::vector<std::string>>& fields) const;
  // "/audited_jobs_details".
  base::Error SendAuditDetails(const base::Context& ctx, const AuditDetailsRequestBody& body) const;
  // "/package_scan". Replaces every absent package list in `body` by an
  // empty one before sending; the caller sees that change.
  base::Error SendPackageScan(const base::Context& ctx, PackageScanRequestBody& body) const;
  // "/claim_package_scan": the locations the server grants to this scan;
  // empty when the reply has none.
  base::Result<std::vector<std::string>> SendPackageScanClaim(const base::Context& ctx,
                                                              const PackageScanClaimRequestBody& body) const;
  // "/oauth_token": the token, or nullopt (and no error) when the reply's
  // "access_token" is empty or missing.
  base::Result<std::optional<rpc::OAuthToken>> OAuthToken(const base::Context& ctx, const std::string& providerURL,
                                                          const std::string& scope) const;

 private:
  base::Result<std::string> call(const base::Context& ctx, const std::string& path, const std::string& method,
                                 const std::vector<Json>& params, const std::map<std::string, Json>& kwparams) const;
  // Sends an encoded envelope to baseURL + path: the second half of call,
  // also used by the methods whose bodies are written without a JSON tree.
  base::Result<std::string> Send(const base::Context& ctx, const std::string& path, std::string envelope) const;
  // What a method reads of its reply (defined in rpc.cc).
  template <class T>
  struct ReplyRecord;
  // One remote method: sends `envelope` to baseURL + `path` and decodes the
  // reply as `record` says. A failure to encode the envelope or to decode
  // the reply is an rpcError around it, an "error" object in the reply one
  // with that object; what Send returns fails the call unchanged.
  template <class T>
  base::Result<T> Call(const base::Context& ctx, const std::string& path, base::Result<std::string> envelope,
                       const ReplyRecord<T>& record) const;

  std::shared_ptr<HTTPClient> hc_;
  std::string baseURL_;
  std::string cookie_;
  uint64_t max_reply_bytes_ = kDefaultMaxReplyBytes;
};

// Makes the client from the environment through `lookup` (empty text for an
// unset variable): the cookie from QZ_SESSION_RPC_COOKIE (else
// ErrNoSessionCredentials); TCP to QZ_SERVER_ADDRESS when set (the socket
// variable is then not read); else the Unix socket at
// QZ_SERVER_RPC_SOCKET_PATH or kDefaultSocketPath, which must exist (else
// ErrNoRPCSocket; its file type is not checked). `caller` names the client's
// user in its connect-retry reports (ConnectRetries::caller).
base::Result<Client> ClientFromEnv(const base::EnvLookup& lookup, std::string caller = {});
// ClientFromEnv over the process environment.
base::Result<Client> DefaultClient();

// Installs the function that the Unix-socket clients made by ClientFromEnv
// from now on call after a connect that needed retries (the client is below
// the logger, so the program installs one that logs). Empty: no report.
// Thread-safe; a client keeps the reporter current when it was made.
void SetConnectRetryReporter(std::function<void(const ConnectRetries&)> reporter);
// A client over a default TCP transport; `baseURL` carries scheme, host and
// port, and the method path is appended to it unchanged.
Client NewClient(std::string baseURL, std::string cookie);
Client NewClientWithHTTPClient(std::shared_ptr<HTTPClient> httpClient, std::string baseURL, std::string cookie);

// Exposed for the tests and the fuzz targets.
namespace internal {

// An rpcError around `err`.
base::Error newRPCError(std::string method, base::Error err);
// An rpcError for reply status `status`, wrapping ErrNonOKStatus.
base::Error newRPCStatusCodeError(std::string method, int status);
// An rpcError carrying the server's error object.
base::Error newRPCRespnseError(std::string method, errorResponse resp);

}  // namespace internal

}  // namespace rpc

#endif  // RPC_RPC_H_
