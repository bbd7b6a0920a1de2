// The RPC client's reply records: the input is a reply body that every
// remote method decodes, through a stand-in HTTP client (the transport's
// seam). Bodies whose length leaves 0 or 1 modulo 7 come back with status
// 500 or a content type with a charset instead, so that the status and
// content-type paths are taken too.
//
// Promises checked:
// - a reply decoded twice gives the same record or the same error;
// - every error reads "RPC request PATH failed..." and matches the sentinels
//   it should (status, content type) and no other;
// - a decoding error names a position and a reason, never a run of the body
//   (only an expiry that is not RFC 3339 is quoted back);
// - an error reply carries the server's message; a result equals what the
//   body holds;
// - every envelope and request body the client writes is valid JSON with no
//   raw <, >, &, U+2028 or U+2029, and reads back to the values written
//   (bad UTF-8 as U+FFFD, one per byte).
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "fuzz/fuzz_checks.h"
#include "rpc/rpc.h"

namespace {

using base::json::Json;

struct Reply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
};

class StandInResponse : public rpc::HTTPResponse {
 public:
  explicit StandInResponse(const Reply& r) : reply_(r) {}
  int StatusCode() const override { return reply_.status; }
  std::string Header(std::string_view name) const override {
    return base::ToLower(name) == "content-type" ? reply_.content_type : std::string();
  }
  base::Result<std::string> ReadBody(uint64_t limit) override {
    FUZZ_CHECK(!read_);
    read_ = true;
    if (reply_.body.size() > limit) return base::Error::New("body exceeds the limit");
    return reply_.body;
  }

 private:
  const Reply& reply_;
  bool read_ = false;
};

// Answers every request with the current reply and keeps the request.
class StandInClient : public rpc::HTTPClient {
 public:
  Reply reply;
  rpc::HTTPRequest last;

  base::Result<std::unique_ptr<rpc::HTTPResponse>> Post(const base::Context&, rpc::HTTPRequest request) override {
    last = std::move(request);
    return std::unique_ptr<rpc::HTTPResponse>(std::make_unique<StandInResponse>(reply));
  }
};

// `s` with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string Sanitised(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    base::utf8::Rune r = base::utf8::Decode(s, i);
    if (r.value < 0) {
      base::utf8::Append(out, base::utf8::kReplacement);
      i += 1;
    } else {
      out.append(s.substr(i, r.width));
      i += r.width;
    }
  }
  return out;
}

// What the client writes: one JSON value (and, for an envelope, one line).
Json CheckWritten(std::string_view text, bool envelope) {
  if (envelope) {
    FUZZ_CHECK(!text.empty() && text.back() == '\n');
    text.remove_suffix(1);
  }
  for (char c : text) {
    FUZZ_CHECK(c != '<' && c != '>' && c != '&');
    FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20);
  }
  FUZZ_CHECK(text.find("\xE2\x80\xA8") == std::string_view::npos);
  FUZZ_CHECK(text.find("\xE2\x80\xA9") == std::string_view::npos);
  auto doc = base::json::ParseAll(text);
  FUZZ_CHECK(doc.ok());
  return std::move(doc).value();
}

const fuzz::Vocabulary& Messages() {
  static const fuzz::Vocabulary v = [] {
    std::vector<std::pair<std::string, std::string>> fields = {
        {"errorResponse.code", "int64"},
        {"errorResponse.message", "string"},
        {"idTokenResponse.token", "string"},
        {"oauthTokenResponse.access_token", "string"},
        {"oauthTokenResponse.expiry", "string"},
        {"sessionPropertiesResponse.result", "map[string]string"},
        {"sessionPropertiesResponse.result", "string"},
        {"sendPackageScanClaimResponse.result", "[]string"},
        {"sendPackageScanClaimResponse.result", "string"},
    };
    for (const char* record :
         {"idTokenResponse", "oauthTokenResponse", "sendAuditDetailsResponse", "sendPackageScanResponse",
          "sendPackageScanClaimResponse", "sessionPropertiesResponse"}) {
      fields.emplace_back(record, "object");
      fields.emplace_back(std::string(record) + ".error", "object");
      fields.emplace_back(std::string(record) + ".result", "bool");
    }
    std::vector<std::string> texts;
    for (const char* path : {"/id_token", "/oauth_token", "/audited_jobs_details", "/package_scan",
                             "/claim_package_scan", "/storage/session_metadata"}) {
      for (const std::string& m : fuzz::JsonMessages(fields))
        texts.push_back(std::string("RPC request ") + path + " failed: " + m);
    }
    return fuzz::Vocabulary(texts);
  }();
  return v;
}

// One method's outcome, for comparing two calls.
struct Outcome {
  bool ok = false;
  std::string text;  // the error's message, or the result written out
};

bool operator==(const Outcome& a, const Outcome& b) { return a.ok == b.ok && a.text == b.text; }

class Replies {
 public:
  Replies(std::string_view body, const Reply& reply) : body_(body), reply_(reply) {
    auto doc = base::json::ParseAll(body);
    if (doc.ok()) doc_ = std::move(doc).value();
  }

  // Checks an error of `path`'s method.
  void CheckError(const base::Error& err, const std::string& path) {
    const std::string m = err.message();
    const std::string head = "RPC request " + path + " failed";
    FUZZ_CHECK(m.starts_with(head));
    FUZZ_CHECK(err.Is(rpc::ErrNonOKStatus()) == (reply_.status != 200));
    FUZZ_CHECK(err.Is(rpc::ErrNonJSONResponse()) ==
               (reply_.status == 200 && reply_.content_type != "application/json"));
    if (reply_.status != 200) {
      FUZZ_CHECK(m == head + " with status code " + std::to_string(reply_.status));
      FUZZ_CHECK(rpc::StatusCode(err) == reply_.status);
      return;
    }
    FUZZ_CHECK(rpc::StatusCode(err) == 0);
    if (reply_.content_type != "application/json") {
      FUZZ_CHECK(m == head + ": non-JSON response");
      return;
    }
    // The server's own error object: its message, as sent.
    if (const Json* e = doc_ ? base::json::Member(*doc_, "error") : nullptr; e && e->is_object()) {
      const Json* message = base::json::Member(*e, "message");
      std::string text = message && message->is_string() ? message->get<std::string>() : std::string();
      if (m == head + ": " + text) return;
    }
    fuzz::Vocabulary allowed = Messages();
    if (path == "/oauth_token" && doc_) {
      // The expiry is quoted back when it is not a time, as time parsing
      // reports it.
      if (const Json* ex = base::json::Member(*doc_, "expiry"); ex && ex->is_string()) {
        allowed.Add("parsing time " + base::Quote(ex->get<std::string>()));
      }
    }
    FUZZ_CHECK(!fuzz::EchoesInput(m, body_, allowed));
  }

  // The member `key` of the body as text, empty when absent or null.
  std::string Text(const char* key) const {
    const Json* v = doc_ ? base::json::Member(*doc_, key) : nullptr;
    FUZZ_CHECK(v == nullptr || v->is_null() || v->is_string());
    return v && v->is_string() ? v->get<std::string>() : std::string();
  }
  const Json* Result() const { return doc_ ? base::json::Member(*doc_, "result") : nullptr; }

  // A successful call: the body parsed, and its error member says none.
  void CheckSuccess() const {
    FUZZ_CHECK(reply_.status == 200 && reply_.content_type == "application/json");
    FUZZ_CHECK(doc_.has_value());
    const Json* e = base::json::Member(*doc_, "error");
    FUZZ_CHECK(e == nullptr || e->is_null());
  }

 private:
  std::string_view body_;
  const Reply& reply_;
  std::optional<Json> doc_;
};

Outcome Call(StandInClient& hc, const rpc::Client& client, Replies& replies, const std::string& method) {
  const base::Context ctx = base::Context::Background();
  Outcome o;
  base::Error err;
  if (method == "/id_token") {
    auto r = client.IDToken(ctx);
    if (r.ok()) {
      replies.CheckSuccess();
      FUZZ_CHECK(*r == replies.Text("token"));
      o.text = *r;
    }
    err = r.error();
  } else if (method == "/storage/session_metadata") {
    auto r = client.SessionProperties(ctx, 1000, "s1", std::vector<std::string>{"project", "working_directory"});
    if (r.ok()) {
      replies.CheckSuccess();
      std::map<std::string, std::string> want;
      if (const Json* res = replies.Result(); res && res->is_object()) {
        for (auto it = res->begin(); it != res->end(); ++it) {
          want[it.key()] = it.value().is_string() ? it.value().get<std::string>() : std::string();
        }
      }
      FUZZ_CHECK(*r == want);
      for (const auto& [k, v] : *r) o.text += k + "\x01" + v + "\x02";
    }
    err = r.error();
  } else if (method == "/claim_package_scan") {
    rpc::PackageScanClaimRequestBody body;
    body.session = "s1";
    body.phase = "session-start";
    auto r = client.SendPackageScanClaim(ctx, body);
    if (r.ok()) {
      replies.CheckSuccess();
      std::vector<std::string> want;
      if (const Json* res = replies.Result(); res && res->is_array()) {
        for (const Json& e : *res) want.push_back(e.is_string() ? e.get<std::string>() : std::string());
      }
      FUZZ_CHECK(*r == want);
      for (const std::string& v : *r) o.text += v + "\x01";
    }
    err = r.error();
  } else if (method == "/oauth_token") {
    auto r = client.OAuthToken(ctx, "https://provider.example", "scope");
    if (r.ok()) {
      replies.CheckSuccess();
      const std::string token = replies.Text("access_token");
      FUZZ_CHECK(r->has_value() == !token.empty());
      if (r->has_value()) {
        FUZZ_CHECK((*r)->access_token == token);
        const base::WallTime t = (*r)->expiry;
        o.text = token + "\x01" + std::to_string(t.unix_seconds()) + "." + std::to_string(t.nanosecond());
        // Whole seconds read back from their written form, for every year
        // that form holds.
        const std::string written = base::FormatRFC3339Seconds(t);
        if (written.size() == 20) {
          auto back = base::ParseRFC3339(written);
          FUZZ_CHECK(back.ok() && back->unix_seconds() == t.unix_seconds() && back->nanosecond() == 0);
        }
      }
    }
    err = r.error();
  } else if (method == "/audited_jobs_details") {
    rpc::AuditDetailsRequestBody body;
    body.audited_job_id = "job";
    err = client.SendAuditDetails(ctx, body);
    if (err.ok()) replies.CheckSuccess();
  } else {
    rpc::PackageScanRequestBody body;
    body.session = "s1";
    err = client.SendPackageScan(ctx, body);
    if (err.ok()) replies.CheckSuccess();
  }
  if (!err.ok()) {
    replies.CheckError(err, method);
    o.text = err.message();
  }
  o.ok = err.ok();
  // The envelope as sent: the method, once, as the URL path too.
  Json envelope = CheckWritten(hc.last.body, true);
  FUZZ_CHECK(envelope.is_object() && envelope["method"] == method);
  FUZZ_CHECK(hc.last.url == "http://localhost" + method);
  return o;
}

// Request bodies built from the input's text read back to that text.
void CheckBodies(std::string_view in) {
  const std::string text(in);
  const std::string half(in.substr(0, in.size() / 2));
  const std::string want = Sanitised(text);

  rpc::PackageScanRequestBody scan;
  scan.session = text;
  scan.host = half;
  scan.phase = "session-end";
  scan.scan_time = "2024-03-05T07:08:09Z";
  rpc::PackageScanLocation loc;
  loc.location = text;
  loc.language = "r";
  loc.owner_uid = static_cast<uint32_t>(in.size());
  loc.mount_source = half;
  loc.packages.emplace();
  loc.packages->push_back({text, half, std::string()});
  scan.locations.emplace();
  scan.locations->push_back(loc);
  Json doc = CheckWritten(rpc::EncodeJSON(scan), false);
  FUZZ_CHECK(doc["session"] == want);
  FUZZ_CHECK(doc.contains("host") == !half.empty());
  FUZZ_CHECK(!doc.contains("image"));
  FUZZ_CHECK(doc["locations"][0]["location"] == want);
  FUZZ_CHECK(doc["locations"][0]["owner_uid"] == in.size());
  FUZZ_CHECK(doc["locations"][0]["packages"][0]["name"] == want);
  FUZZ_CHECK(doc["locations"][0]["packages"][0]["modified"] == "");
  Json envelope = CheckWritten(rpc::ScanEnvelope("/package_scan", scan), true);
  FUZZ_CHECK(envelope["params"][0] == doc);

  rpc::PackageScanClaimRequestBody claim;
  claim.session = half;
  claim.phase = text;
  claim.locations.push_back({text, true, half, "", text});
  doc = CheckWritten(rpc::EncodeJSON(claim), false);
  FUZZ_CHECK(doc["phase"] == want);
  FUZZ_CHECK(text.empty() ? !doc["locations"][0].contains("mount_point") : doc["locations"][0]["mount_point"] == want);
  FUZZ_CHECK(!doc["locations"][0].contains("mount_source"));

  rpc::AuditDetailsRequestBody audit;
  audit.audited_job_id = text;
  audit.environment_summary = rpc::Json::object({{text, half}});
  audit.user_defined_audit_details.emplace();
  audit.user_defined_audit_details->push_back({half, text});
  auto encoded = rpc::EncodeJSON(audit);
  FUZZ_CHECK(encoded.ok());
  doc = CheckWritten(*encoded, false);
  FUZZ_CHECK(doc["audited_job_id"] == want);
  FUZZ_CHECK(doc["user_defined_audit_details"][0]["file_contents"] == want);
  FUZZ_CHECK(doc["environment_summary"].size() == 1);

  std::map<std::string, rpc::Json> named;
  named[text] = half;
  named["b"] = text;
  auto kw = rpc::EncodeEnvelope("/m", {}, named);
  FUZZ_CHECK(kw.ok());
  doc = CheckWritten(*kw, true);
  FUZZ_CHECK(!doc.contains("params"));
  FUZZ_CHECK(doc["kwparams"]["b"] == want);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto hc = std::make_shared<StandInClient>();
  hc->reply.body = std::string(in);
  if (size % 7 == 0) hc->reply.status = 500;
  if (size % 7 == 1) hc->reply.content_type = "application/json; charset=utf-8";
  const rpc::Client client = rpc::NewClientWithHTTPClient(hc, "http://localhost", "cookie");
  Replies replies(in, hc->reply);

  for (const char* method : {"/id_token", "/storage/session_metadata", "/claim_package_scan", "/oauth_token",
                             "/audited_jobs_details", "/package_scan"}) {
    Outcome first = Call(*hc, client, replies, method);
    FUZZ_CHECK(first == Call(*hc, client, replies, method));
    bool cookie = false;
    for (const auto& [name, value] : hc->last.headers) cookie |= name == rpc::kCookieHeader && value == "cookie";
    FUZZ_CHECK(cookie);
  }
  CheckBodies(in);
  return 0;
}
