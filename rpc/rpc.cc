#include "rpc/rpc.h"

#include <cstdlib>
#include <functional>
#include <mutex>

#include "base/file.h"
#include "base/json.h"

namespace rpc {
namespace {

using base::Error;
using base::json::Member;
using JsonIn = base::json::Json;

// Reply records share these members.
struct ReplyHead {
  std::optional<errorResponse> error;
  bool result = false;  // never looked at; decoded for its type only
};

// Decodes the "error" member: absent or null leaves it absent, an object
// (even {}) makes it present.
Error DecodeErrorMember(const JsonIn& obj, const std::string& record, std::optional<errorResponse>* out) {
  const JsonIn* e = Member(obj, "error");
  if (e == nullptr || e->is_null()) return Error();
  RETURN_IF_ERROR(base::json::ExpectObject(*e, record + ".error"));
  errorResponse r;
  RETURN_IF_ERROR(base::json::DecodeMember(*e, "code", "errorResponse.code", &r.code, base::json::DecodeInt64));
  RETURN_IF_ERROR(
      base::json::DecodeMember(*e, "message", "errorResponse.message", &r.message, base::json::DecodeString));
  *out = std::move(r);
  return Error();
}

// Parses a reply body into a JSON object (null stays null: every member is
// then absent) and decodes its "error" member.
base::Result<JsonIn> ParseReply(const std::string& body, const std::string& record, ReplyHead* head,
                                bool result_is_bool) {
  ASSIGN_OR_RETURN(JsonIn doc, base::json::ParseAll(body));
  RETURN_IF_ERROR(base::json::ExpectObject(doc, record));
  RETURN_IF_ERROR(DecodeErrorMember(doc, record, &head->error));
  if (result_is_bool) {
    RETURN_IF_ERROR(
        base::json::DecodeMember(doc, "result", record + ".result", &head->result, base::json::DecodeBool));
  }
  return doc;
}

}  // namespace

// ---- Errors.

BASE_DEFINE_SENTINEL(ErrNoSessionCredentials, "no Calderwyn session credentials found")

BASE_DEFINE_SENTINEL(ErrNoRPCSocket, "no Calderwyn RPC socket")

BASE_DEFINE_SENTINEL(ErrNonOKStatus, "non-OK status code")

BASE_DEFINE_SENTINEL(ErrNonJSONResponse, "non-JSON response")

std::string rpcError::Message() const {
  std::string m = "RPC request " + method_ + " failed";
  if (code_ != 0) return m + " with status code " + std::to_string(code_);
  if (!err_.ok()) return m + ": " + err_.message();
  if (resp_) return m + ": " + resp_->message;
  return m;
}

bool rpcError::MatchesTarget(const Error& target) const {
  // The target matches when it is the underlying failure or wraps it.
  return !err_.ok() && target.Is(err_);
}

Error internal::newRPCError(std::string method, Error err) {
  return Error(std::make_shared<rpcError>(std::move(method), 0, std::move(err), std::nullopt));
}

Error internal::newRPCStatusCodeError(std::string method, int status) {
  return Error(std::make_shared<rpcError>(std::move(method), status, ErrNonOKStatus(), std::nullopt));
}

Error internal::newRPCRespnseError(std::string method, errorResponse resp) {
  return Error(std::make_shared<rpcError>(std::move(method), 0, Error(), std::move(resp)));
}

int StatusCode(const Error& err) {
  const rpcError* e = err.As<rpcError>();
  return e ? e->StatusCode() : 0;
}

// ---- Construction.

namespace {

std::mutex& ReporterMutex() {
  static std::mutex mu;
  return mu;
}

std::function<void(const ConnectRetries&)>& Reporter() {
  static std::function<void(const ConnectRetries&)> reporter;
  return reporter;
}

}  // namespace

void SetConnectRetryReporter(std::function<void(const ConnectRetries&)> reporter) {
  std::lock_guard<std::mutex> l(ReporterMutex());
  Reporter() = std::move(reporter);
}

base::Result<Client> ClientFromEnv(const base::EnvLookup& lookup) {
  std::string cookie = lookup("QZ_SESSION_RPC_COOKIE");
  if (cookie.empty()) return ErrNoSessionCredentials();
  std::string address = lookup("QZ_SERVER_ADDRESS");
  if (!address.empty()) return NewClient(std::move(address), std::move(cookie));
  std::string socket_path = lookup("QZ_SERVER_RPC_SOCKET_PATH");
  if (socket_path.empty()) socket_path = kDefaultSocketPath;
  if (!base::Stat(socket_path).ok()) return ErrNoRPCSocket();
  TransportOptions options;
  options.unix_socket_path = std::move(socket_path);
  {
    std::lock_guard<std::mutex> l(ReporterMutex());
    options.on_connect_retries = Reporter();
  }
  return NewClientWithHTTPClient(NewTransport(std::move(options)), std::string("http://") + kUnixSocketHost,
                                 std::move(cookie));
}

base::Result<Client> DefaultClient() {
  return ClientFromEnv(base::ProcessEnvLookup());
}

Client NewClient(std::string baseURL, std::string cookie) {
  return Client(NewTransport(), std::move(baseURL), std::move(cookie));
}

Client NewClientWithHTTPClient(std::shared_ptr<HTTPClient> httpClient, std::string baseURL, std::string cookie) {
  return Client(std::move(httpClient), std::move(baseURL), std::move(cookie));
}

// ---- Calls.

base::Result<std::string> Client::Call(const base::Context& ctx, const std::string& method,
                                       const std::vector<Json>& params) const {
  return call(ctx, method, method, params, {});
}

base::Result<std::string> Client::CallKw(const base::Context& ctx, const std::string& method,
                                         const std::map<std::string, Json>& kwparams) const {
  return call(ctx, method, method, {}, kwparams);
}

base::Result<std::string> Client::call(const base::Context& ctx, const std::string& path, const std::string& method,
                                       const std::vector<Json>& params,
                                       const std::map<std::string, Json>& kwparams) const {
  base::Result<std::string> body = EncodeEnvelope(method, params, kwparams);
  if (!body.ok()) return internal::newRPCError(path, body.error());
  return Send(ctx, path, std::move(body).value());
}

base::Result<std::string> Client::Send(const base::Context& ctx, const std::string& path, std::string envelope) const {
  if (hc_ == nullptr) return internal::newRPCError(path, Error::New("no HTTP client"));
  HTTPRequest request;
  request.url = baseURL_ + path;
  request.body = std::move(envelope);
  if (!cookie_.empty()) request.headers.emplace_back(kCookieHeader, cookie_);

  base::Result<std::unique_ptr<HTTPResponse>> sent = hc_->Post(ctx, std::move(request));
  if (!sent.ok()) return internal::newRPCError(path, sent.error());
  // The response owns the connection: it is released on every path out.
  std::unique_ptr<HTTPResponse> response = std::move(sent).value();
  if (response->StatusCode() != 200) return internal::newRPCStatusCodeError(path, response->StatusCode());
  if (response->Header("Content-Type") != "application/json") return internal::newRPCError(path, ErrNonJSONResponse());
  base::Result<std::string> data = response->ReadBody(max_reply_bytes_);
  if (!data.ok()) return internal::newRPCError(path, data.error());
  return std::move(data).value();
}

base::Result<std::string> Client::IDToken(const base::Context& ctx) const {
  static constexpr char kPath[] = "/id_token";
  ASSIGN_OR_RETURN(std::string body, Call(ctx, kPath));
  ReplyHead head;
  base::Result<JsonIn> doc = ParseReply(body, "idTokenResponse", &head, true);
  std::string token;
  Error err = doc.error();
  if (err.ok()) err = base::json::DecodeMember(*doc, "token", "idTokenResponse.token", &token, base::json::DecodeString);
  if (!err.ok()) return internal::newRPCError(kPath, err);
  if (head.error) return internal::newRPCRespnseError(kPath, *head.error);
  return token;
}

base::Result<std::map<std::string, std::string>> Client::SessionProperties(
    const base::Context& ctx, uint32_t userID, const std::string& id,
    const std::optional<std::vector<std::string>>& fields) const {
  static constexpr char kPath[] = "/storage/session_metadata";
  std::map<std::string, Json> kw;
  kw["operation"] = "read";
  kw["userId"] = userID;
  kw["id"] = id;
  kw["fields"] = fields ? Json(*fields) : Json(nullptr);
  ASSIGN_OR_RETURN(std::string body, CallKw(ctx, kPath, kw));
  ReplyHead head;
  base::Result<JsonIn> doc = ParseReply(body, "sessionPropertiesResponse", &head, false);
  std::optional<std::map<std::string, std::string>> result;
  Error err = doc.error();
  if (err.ok()) {
    err = base::json::DecodeMember(*doc, "result", "sessionPropertiesResponse.result", &result,
                                   base::json::DecodeStringMap);
  }
  if (!err.ok()) return internal::newRPCError(kPath, err);
  if (head.error) return internal::newRPCRespnseError(kPath, *head.error);
  return result ? std::move(*result) : std::map<std::string, std::string>();
}

Error Client::SendAuditDetails(const base::Context& ctx, const AuditDetailsRequestBody& body) const {
  static constexpr char kPath[] = "/audited_jobs_details";
  base::Result<std::string> encoded = EncodeJSON(body);
  if (!encoded.ok()) return internal::newRPCError(kPath, encoded.error());
  ASSIGN_OR_RETURN(std::string reply, Send(ctx, kPath, EnvelopeWithParams(kPath, *encoded)));
  ReplyHead head;
  base::Result<JsonIn> doc = ParseReply(reply, "sendAuditDetailsResponse", &head, true);
  if (!doc.ok()) return internal::newRPCError(kPath, doc.error());
  if (head.error) return internal::newRPCRespnseError(kPath, *head.error);
  return Error();
}

Error Client::SendPackageScan(const base::Context& ctx, PackageScanRequestBody& body) const {
  static constexpr char kPath[] = "/package_scan";
  if (body.locations) {
    for (PackageScanLocation& l : *body.locations) {
      if (!l.packages) l.packages.emplace();
    }
  }
  ASSIGN_OR_RETURN(std::string reply, Send(ctx, kPath, ScanEnvelope(kPath, body)));
  ReplyHead head;
  base::Result<JsonIn> doc = ParseReply(reply, "sendPackageScanResponse", &head, true);
  if (!doc.ok()) return internal::newRPCError(kPath, doc.error());
  if (head.error) return internal::newRPCRespnseError(kPath, *head.error);
  return Error();
}

base::Result<std::vector<std::string>> Client::SendPackageScanClaim(const base::Context& ctx,
                                                                    const PackageScanClaimRequestBody& body) const {
  static constexpr char kPath[] = "/claim_package_scan";
  ASSIGN_OR_RETURN(std::string reply, Send(ctx, kPath, EnvelopeWithParams(kPath, EncodeJSON(body))));
  ReplyHead head;
  base::Result<JsonIn> doc = ParseReply(reply, "sendPackageScanClaimResponse", &head, false);
  std::vector<std::string> result;
  Error err = doc.error();
  if (err.ok()) {
    err = base::json::DecodeMember(*doc, "result", "sendPackageScanClaimResponse.result", &result,
                                   base::json::DecodeStringList);
  }
  if (!err.ok()) return internal::newRPCError(kPath, err);
  if (head.error) return internal::newRPCRespnseError(kPath, *head.error);
  return result;
}

base::Result<std::optional<rpc::OAuthToken>> Client::OAuthToken(const base::Context& ctx,
                                                                const std::string& providerURL,
                                                                const std::string& scope) const {
  static constexpr char kPath[] = "/oauth_token";
  ASSIGN_OR_RETURN(std::string reply, Call(ctx, kPath, {providerURL, scope}));
  ReplyHead head;
  base::Result<JsonIn> doc = ParseReply(reply, "oauthTokenResponse", &head, true);
  rpc::OAuthToken token;
  Error err = doc.error();
  if (err.ok()) {
    err = base::json::DecodeMember(*doc, "access_token", "oauthTokenResponse.access_token", &token.access_token,
                                   base::json::DecodeString);
  }
  if (err.ok()) {
    // The expiry is RFC 3339 text; null or absent leaves the zero time.
    const JsonIn* expiry = Member(*doc, "expiry");
    if (expiry != nullptr && !expiry->is_null()) {
      std::string text;
      err = base::json::DecodeString(*expiry, "oauthTokenResponse.expiry", &text);
      if (err.ok()) {
        base::Result<base::WallTime> t = base::ParseRFC3339(text);
        if (t.ok()) {
          token.expiry = *t;
        } else {
          err = t.error();
        }
      }
    }
  }
  if (!err.ok()) return internal::newRPCError(kPath, err);
  if (head.error) return internal::newRPCRespnseError(kPath, *head.error);
  if (token.access_token.empty()) return std::optional<rpc::OAuthToken>();
  return std::optional<rpc::OAuthToken>(std::move(token));
}

}  // namespace rpc
