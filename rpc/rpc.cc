#include "rpc/rpc.h"

#include <cstdlib>
#include <functional>
#include <mutex>

#include "base/file.h"
#include "base/json.h"

namespace rpc {
namespace {

using base::Error;
using base::json::DecodeMember;
using base::json::DecodeString;
using base::json::Member;
using JsonIn = base::json::Json;

// A reply body: the document (null stays null: every member is then absent)
// and the "error" member that every reply record has.
struct Reply {
  JsonIn doc;
  std::optional<errorResponse> error;
};

// Decodes the "error" member: absent or null leaves it absent, an object
// (even {}) makes it present.
base::Result<std::optional<errorResponse>> DecodeErrorMember(const JsonIn& obj, const std::string& record) {
  const JsonIn* e = Member(obj, "error");
  if (e == nullptr || e->is_null()) return std::optional<errorResponse>();
  RETURN_IF_ERROR(base::json::ExpectObject(*e, record + ".error"));
  errorResponse r;
  ASSIGN_OR_RETURN(r.code, DecodeMember(*e, "code", "errorResponse.code", base::json::DecodeInt64));
  ASSIGN_OR_RETURN(r.message, DecodeMember(*e, "message", "errorResponse.message", DecodeString));
  return std::optional<errorResponse>(std::move(r));
}

// Parses a reply body into a JSON object and decodes its "error" member.
// With `result_is_bool` the "result" member must be a bool; it is never
// looked at.
base::Result<Reply> ParseReply(const std::string& body, const std::string& record, bool result_is_bool) {
  Reply reply;
  ASSIGN_OR_RETURN(reply.doc, base::json::ParseAll(body));
  RETURN_IF_ERROR(base::json::ExpectObject(reply.doc, record));
  ASSIGN_OR_RETURN(reply.error, DecodeErrorMember(reply.doc, record));
  if (result_is_bool) {
    RETURN_IF_ERROR(DecodeMember(reply.doc, "result", record + ".result", base::json::DecodeBool).error());
  }
  return reply;
}

// The members of an OAuth token reply. The expiry is RFC 3339 text; null or
// absent leaves the zero time.
base::Result<OAuthToken> DecodeOAuthToken(const JsonIn& doc) {
  OAuthToken token;
  ASSIGN_OR_RETURN(token.access_token,
                   DecodeMember(doc, "access_token", "oauthTokenResponse.access_token", DecodeString));
  const JsonIn* expiry = Member(doc, "expiry");
  if (expiry != nullptr && !expiry->is_null()) {
    ASSIGN_OR_RETURN(std::string text, DecodeString(*expiry, "oauthTokenResponse.expiry"));
    ASSIGN_OR_RETURN(token.expiry, base::ParseRFC3339(text));
  }
  return token;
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

base::Result<Client> ClientFromEnv(const base::EnvLookup& lookup, std::string caller) {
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
    if (Reporter()) {
      options.on_connect_retries = [reporter = Reporter(), caller = std::move(caller)](ConnectRetries r) {
        r.caller = caller;
        reporter(r);
      };
    }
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
  base::Result<Reply> reply = ParseReply(body, "idTokenResponse", true);
  base::Result<std::string> token =
      reply.ok() ? DecodeMember(reply->doc, "token", "idTokenResponse.token", DecodeString) : reply.error();
  if (!token.ok()) return internal::newRPCError(kPath, token.error());
  if (reply->error) return internal::newRPCRespnseError(kPath, *reply->error);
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
  base::Result<Reply> reply = ParseReply(body, "sessionPropertiesResponse", false);
  base::Result<std::optional<std::map<std::string, std::string>>> result =
      reply.ok() ? DecodeMember(reply->doc, "result", "sessionPropertiesResponse.result", base::json::DecodeStringMap)
                 : reply.error();
  if (!result.ok()) return internal::newRPCError(kPath, result.error());
  if (reply->error) return internal::newRPCRespnseError(kPath, *reply->error);
  return result->value_or(std::map<std::string, std::string>());
}

Error Client::SendAuditDetails(const base::Context& ctx, const AuditDetailsRequestBody& body) const {
  static constexpr char kPath[] = "/audited_jobs_details";
  base::Result<std::string> encoded = EncodeJSON(body);
  if (!encoded.ok()) return internal::newRPCError(kPath, encoded.error());
  ASSIGN_OR_RETURN(std::string reply, Send(ctx, kPath, EnvelopeWithParams(kPath, *encoded)));
  base::Result<Reply> parsed = ParseReply(reply, "sendAuditDetailsResponse", true);
  if (!parsed.ok()) return internal::newRPCError(kPath, parsed.error());
  if (parsed->error) return internal::newRPCRespnseError(kPath, *parsed->error);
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
  base::Result<Reply> parsed = ParseReply(reply, "sendPackageScanResponse", true);
  if (!parsed.ok()) return internal::newRPCError(kPath, parsed.error());
  if (parsed->error) return internal::newRPCRespnseError(kPath, *parsed->error);
  return Error();
}

base::Result<std::vector<std::string>> Client::SendPackageScanClaim(const base::Context& ctx,
                                                                    const PackageScanClaimRequestBody& body) const {
  static constexpr char kPath[] = "/claim_package_scan";
  ASSIGN_OR_RETURN(std::string reply, Send(ctx, kPath, EnvelopeWithParams(kPath, EncodeJSON(body))));
  base::Result<Reply> parsed = ParseReply(reply, "sendPackageScanClaimResponse", false);
  base::Result<std::vector<std::string>> result =
      parsed.ok()
          ? DecodeMember(parsed->doc, "result", "sendPackageScanClaimResponse.result", base::json::DecodeStringList)
          : parsed.error();
  if (!result.ok()) return internal::newRPCError(kPath, result.error());
  if (parsed->error) return internal::newRPCRespnseError(kPath, *parsed->error);
  return result;
}

base::Result<std::optional<rpc::OAuthToken>> Client::OAuthToken(const base::Context& ctx,
                                                                const std::string& providerURL,
                                                                const std::string& scope) const {
  static constexpr char kPath[] = "/oauth_token";
  ASSIGN_OR_RETURN(std::string reply, Call(ctx, kPath, {providerURL, scope}));
  base::Result<Reply> parsed = ParseReply(reply, "oauthTokenResponse", true);
  base::Result<rpc::OAuthToken> token = parsed.ok() ? DecodeOAuthToken(parsed->doc) : parsed.error();
  if (!token.ok()) return internal::newRPCError(kPath, token.error());
  if (parsed->error) return internal::newRPCRespnseError(kPath, *parsed->error);
  if (token->access_token.empty()) return std::optional<rpc::OAuthToken>();
  return std::optional<rpc::OAuthToken>(std::move(token).value());
}

}  // namespace rpc
