#include "rpc/rpc.h"

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <string_view>
#include <variant>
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
  // Callers fail on presence alone, not on the contents: a reply of {"error":{}} fails the call
  // with code 0 and an empty message.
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

// What a reply record has in "result": a bool (never looked at), a list of
// text or an object of text.
enum class ResultKind { kBool, kList, kMap };

// Parses a reply body into the part of its document that the record reads,
// with no tree of the whole body: the "error" object's "code" and
// "message", "result" (with the elements of the list or object the record
// expects) and the text members `texts`. Everything else is skipped as it is
// parsed, and a container where the record reads a scalar is kept as an
// empty one of its type, for the error. The document so kept is charged to
// the handler's budget, so that no reply within the size limit makes it
// grow past a small multiple of the body.
class ReplyReader : public base::json::RecordHandler {
 public:
  ReplyReader(ResultKind result, std::initializer_list<std::string_view> texts) : result_(result), texts_(texts) {}

  JsonIn Take() && { return std::move(doc_); }

 private:
  bool OnScalar(JsonIn v) override { return Put(std::move(v)); }
  bool OnStart(bool object) override {
    if (!Put(object ? JsonIn::object() : JsonIn::array())) return false;
    // The document's object, and below it "error" and the expected "result".
    const bool read_inside = open_.empty() ? object
                             : open_.size() > 1    ? false
                             : top_key_ == "error" ? object
                             : top_key_ == "result" && (object ? result_ == ResultKind::kMap : result_ == ResultKind::kList);
    if (read_inside) {
      open_.push_back(slot_);
    } else {
      SkipContents();
    }
    return true;
  }
  bool OnKey(std::string& key) override {
    const bool read = open_.size() == 1 ? IsRead(key) : top_key_ != "error" || key == "code" || key == "message";
    if (!read) {
      SkipValue();
      return true;
    }
    if (!Charge(kMemberBytes + HeapBytes(key))) return false;
    // An object keeps a repeated member's last value.
    slot_ = &(*open_.back())[key];
    if (open_.size() == 1) top_key_ = std::move(key);
    return true;
  }
  bool OnEnd() override {
    open_.pop_back();
    return true;
  }

  // An object's node for one member, beyond the member's key and value.
  static constexpr size_t kMemberBytes = sizeof(JsonIn::object_t::value_type) + 4 * sizeof(void*);

  bool IsRead(std::string_view key) const {
    if (key == "error" || key == "result") return true;
    return std::find(texts_.begin(), texts_.end(), key) != texts_.end();
  }
  // Stores a value at its place: the document, the member whose key came
  // last, or the end of the open list.
  bool Put(JsonIn v) {
    size_t bytes = v.is_string()     ? sizeof(std::string) + HeapBytes(v.get_ref<const std::string&>())
                   : v.is_structured() ? sizeof(JsonIn::object_t)
                                       : 0;
    if (open_.empty()) {
      doc_ = std::move(v);
      slot_ = &doc_;
      return Charge(bytes);
    }
    JsonIn& container = *open_.back();
    if (container.is_array()) {
      // Twice the element: the list's spare capacity as it grows.
      if (!Charge(bytes + 2 * sizeof(JsonIn))) return false;
      container.push_back(std::move(v));
      slot_ = &container.back();
      return true;
    }
    if (!Charge(bytes)) return false;
    *slot_ = std::move(v);
    return true;
  }

  const ResultKind result_;
  const std::initializer_list<std::string_view> texts_;
  JsonIn doc_;
  std::vector<JsonIn*> open_;  // the containers being read, the document first
  JsonIn* slot_ = nullptr;     // where the value that comes next goes
  std::string top_key_;        // the top-level member being read
};

// Parses a reply body into a JSON object and decodes its "error" member.
// With ResultKind::kBool the "result" member must be a bool; it is never
// looked at.
base::Result<Reply> ParseReply(const std::string& body, const std::string& record, ResultKind result,
                               std::initializer_list<std::string_view> texts = {}) {
  Reply reply;
  ReplyReader reader(result, texts);
  RETURN_IF_ERROR(reader.Decode(body, /*whole=*/true));
  reply.doc = std::move(reader).Take();
  RETURN_IF_ERROR(base::json::ExpectObject(reply.doc, record));
  ASSIGN_OR_RETURN(reply.error, DecodeErrorMember(reply.doc, record));
  if (result == ResultKind::kBool) {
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
  // Text that does not parse as a time fails the whole token reply; it does not fall back to the
  // zero time, which is kept for a missing or null expiry.
  if (expiry != nullptr && !expiry->is_null()) {
    ASSIGN_OR_RETURN(std::string text, DecodeString(*expiry, "oauthTokenResponse.expiry"));
    ASSIGN_OR_RETURN(token.expiry, base::ParseRFC3339(text));
  }
  return token;
}

// The results of the six methods from their replies' documents.
base::Result<std::string> DecodeIDToken(const JsonIn& doc) {
  return DecodeMember(doc, "token", "idTokenResponse.token", DecodeString);
}

base::Result<std::map<std::string, std::string>> DecodeSessionProperties(const JsonIn& doc) {
  ASSIGN_OR_RETURN(auto result,
                   DecodeMember(doc, "result", "sessionPropertiesResponse.result", base::json::DecodeStringMap));
  return result.value_or(std::map<std::string, std::string>());
}

base::Result<std::vector<std::string>> DecodeGrantedLocations(const JsonIn& doc) {
  return DecodeMember(doc, "result", "sendPackageScanClaimResponse.result", base::json::DecodeStringList);
}

// No token, and no error, when "access_token" is empty or missing.
base::Result<std::optional<OAuthToken>> DecodeOptionalOAuthToken(const JsonIn& doc) {
  ASSIGN_OR_RETURN(OAuthToken token, DecodeOAuthToken(doc));
  if (token.access_token.empty()) return std::optional<OAuthToken>();
  return std::optional<OAuthToken>(std::move(token));
}

// The result of a method whose reply says only whether it failed.
using Nothing = std::monostate;
base::Result<Nothing> DecodeNothing(const JsonIn&) { return Nothing(); }

}  // namespace

// ---- Errors.

BASE_DEFINE_SENTINEL(ErrNoSessionCredentials, "no Calderwyn session credentials found")

BASE_DEFINE_SENTINEL(ErrNoRPCSocket, "no Calderwyn RPC socket")

BASE_DEFINE_SENTINEL(ErrNonOKStatus, "non-OK status code")

BASE_DEFINE_SENTINEL(ErrNonJSONResponse, "non-JSON response")

std::string rpcError::Message() const {
  std::string m = "RPC request " + method_ + " failed";
  // The status goes first because a status failure also carries ErrNonOKStatus as its cause. A 503
  // from /id_token thus reads "RPC request /id_token failed with status code 503" and not the
  // sentinel's general text.
  if (code_ != 0) return m + " with status code " + std::to_string(code_);
  if (!err_.ok()) return m + ": " + err_.message();
  if (resp_) return m + ": " + resp_->message;
  return m;
}

// Looks in the opposite direction from Cause: there the chain below this error is searched for the
// target, here the target's own chain is searched for err_. An error reply has no underlying
// failure, so the ok test keeps it from matching through this path.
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

// The server's code stays inside resp and is not used as the HTTP status: an error object with
// code 404 in a 200 reply gives StatusCode() 0, and the message text comes from resp alone.
Error internal::newRPCRespnseError(std::string method, errorResponse resp) {
  return Error(std::make_shared<rpcError>(std::move(method), 0, Error(), std::move(resp)));
}

// A result of 0 has two meanings: no rpcError in the chain, or an rpcError whose failure was not a
// status, such as a transport or decoding failure.
int StatusCode(const Error& err) {
  const rpcError* e = err.As<rpcError>();
  return e ? e->StatusCode() : 0;
}

// ---- Construction.

namespace {

// A function-local static is built on first use, so the reporter can be installed even from
// another file's static initializer, whatever the initialization order.
std::mutex& ReporterMutex() {
  static std::mutex mu;
  return mu;
}

// Hold ReporterMutex for as long as the returned reference is used; the function itself takes no
// lock.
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

// Here path selects the URL and labels errors, while method goes into the envelope; Call and
// CallKw pass the same text for both. An encoding failure returns before anything is sent.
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
  // With an empty cookie the header is left out altogether; it is not sent with an empty value.
  if (!cookie_.empty()) request.headers.emplace_back(kCookieHeader, cookie_);

  base::Result<std::unique_ptr<HTTPResponse>> sent = hc_->Post(ctx, std::move(request));
  if (!sent.ok()) return internal::newRPCError(path, sent.error());
  // The response owns the connection: it is released on every path out.
  std::unique_ptr<HTTPResponse> response = std::move(sent).value();
  // Status is tested before content type, so a proxy's HTML page with status 502 is reported as
  // status 502 and not as ErrNonJSONResponse. Neither failure reads the body.
  if (response->StatusCode() != 200) return internal::newRPCStatusCodeError(path, response->StatusCode());
  // The comparison is exact: a header value with a parameter, such as "application/json;
  // charset=utf-8", is refused.
  if (response->Header("Content-Type") != "application/json") return internal::newRPCError(path, ErrNonJSONResponse());
  // The default limit is 64 << 20, or 67108864 bytes.
  base::Result<std::string> data = response->ReadBody(max_reply_bytes_);
  if (!data.ok()) return internal::newRPCError(path, data.error());
  return std::move(data).value();
}

template <class T>
struct Client::ReplyRecord {
  // The record's name in decoding errors, for example "idTokenResponse".
  const char* name;
  // What its "result" member holds, and the text members it reads besides.
  ResultKind result;
  std::initializer_list<std::string_view> texts;
  // The method's result from the reply's document.
  base::Result<T> (*decode)(const JsonIn& doc);
};

template <class T>
base::Result<T> Client::Call(const base::Context& ctx, const std::string& path, base::Result<std::string> envelope,
                             const ReplyRecord<T>& record) const {
  if (!envelope.ok()) return internal::newRPCError(path, envelope.error());
  ASSIGN_OR_RETURN(std::string body, Send(ctx, path, std::move(envelope).value()));
  base::Result<Reply> reply = ParseReply(body, record.name, record.result, record.texts);
  base::Result<T> value = reply.ok() ? record.decode(reply->doc) : reply.error();
  if (!value.ok()) return internal::newRPCError(path, value.error());
  if (reply->error) return internal::newRPCRespnseError(path, *reply->error);
  return value;
}

base::Result<std::string> Client::IDToken(const base::Context& ctx) const {
  static constexpr char kPath[] = "/id_token";
  return Call<std::string>(ctx, kPath, EncodeEnvelope(kPath, {}, {}),
                           {"idTokenResponse", ResultKind::kBool, {"token"}, DecodeIDToken});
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
  return Call<std::map<std::string, std::string>>(
      ctx, kPath, EncodeEnvelope(kPath, {}, kw),
      {"sessionPropertiesResponse", ResultKind::kMap, {}, DecodeSessionProperties});
}

Error Client::SendAuditDetails(const base::Context& ctx, const AuditDetailsRequestBody& body) const {
  static constexpr char kPath[] = "/audited_jobs_details";
  base::Result<std::string> encoded = EncodeJSON(body);
  base::Result<std::string> envelope = encoded.error();
  if (encoded.ok()) envelope = EnvelopeWithParams(kPath, *encoded);
  return Call<Nothing>(ctx, kPath, std::move(envelope),
                       {"sendAuditDetailsResponse", ResultKind::kBool, {}, DecodeNothing})
      .error();
}

Error Client::SendPackageScan(const base::Context& ctx, PackageScanRequestBody& body) const {
  static constexpr char kPath[] = "/package_scan";
  if (body.locations) {
    for (PackageScanLocation& l : *body.locations) {
      if (!l.packages) l.packages.emplace();
    }
  }
  return Call<Nothing>(ctx, kPath, ScanEnvelope(kPath, body),
                       {"sendPackageScanResponse", ResultKind::kBool, {}, DecodeNothing})
      .error();
}

base::Result<std::vector<std::string>> Client::SendPackageScanClaim(const base::Context& ctx,
                                                                    const PackageScanClaimRequestBody& body) const {
  static constexpr char kPath[] = "/claim_package_scan";
  return Call<std::vector<std::string>>(
      ctx, kPath, EnvelopeWithParams(kPath, EncodeJSON(body)),
      {"sendPackageScanClaimResponse", ResultKind::kList, {}, DecodeGrantedLocations});
}

base::Result<std::optional<rpc::OAuthToken>> Client::OAuthToken(const base::Context& ctx,
                                                                const std::string& providerURL,
                                                                const std::string& scope) const {
  static constexpr char kPath[] = "/oauth_token";
  return Call<std::optional<rpc::OAuthToken>>(
      ctx, kPath, EncodeEnvelope(kPath, {providerURL, scope}, {}),
      {"oauthTokenResponse", ResultKind::kBool, {"access_token", "expiry"}, DecodeOptionalOAuthToken});
}

}  // namespace rpc
