// The client against the bundled protocol test server, over the Unix socket
// and over TCP: envelopes as received, the cookie header, every reply case
// and the choice of transport from the environment.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rpc/rpc.h"
#include "rpc/testing/test_server.h"

namespace rpc {
namespace {

using testing::ClientFor;
using testing::Must;
using testing::RecordedHeader;
using testing::RecordedHeaders;
using testing::TempDir;
using testing::TestServer;
using testing::Via;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::Matcher;
using ::testing::StartsWith;
using nlohmann::json;

// Default-constructed and shared by the tests below. The client takes its context by const
// reference, so one constant serves for call after call.
const base::Context kBackground;

// Runs a test body once per transport, with a new directory, server and client each time, so a
// scenario set in one test cannot reach another.
class ServerTest : public ::testing::TestWithParam<Via> {
 protected:
  // The order matters: ClientFor needs a running server to point the client at. A failed ASSERT
  // here makes GoogleTest skip the test body, so client() is not used while client_ is still
  // empty.
  void SetUp() override {
    server_ = std::make_unique<TestServer>(dir_.path());
    ASSERT_TRUE(server_->started()) << server_->error();
    client_.emplace(ClientFor(GetParam(), *server_));
  }

  // Makes every call of `path` get `reply`.
  void Reply(const std::string& path, const json& reply) { server_->SetScenario({{"methods", {{path, reply}}}}); }
  // Valid once SetUp has filled client_; before that it would dereference an empty optional.
  const Client& client() const { return *client_; }

  // Members are destroyed in reverse order: the client goes first, then the server, and the
  // directory that holds the socket last. Keep this order when adding members.
  TempDir dir_;
  std::unique_ptr<TestServer> server_;
  std::optional<Client> client_;
};

// The generator appends the transport's name to the test's name, so a failure shows which of the
// two it came from.
INSTANTIATE_TEST_SUITE_P(Transports, ServerTest, ::testing::Values(Via::kUnix, Via::kTCP),
                         [](const auto& info) { return std::string(testing::ViaName(info.param)); });

// Calls the method at `path` with sample arguments and returns its error.
base::Error Invoke(const Client& c, const std::string& path, const base::Context& ctx = kBackground) {
  // The paths compared here must match the kPath constants in the client's methods, because
  // FailedReplies scripts the reply by the same string.
  if (path == "/id_token") return c.IDToken(ctx).error();
  if (path == "/oauth_token") return c.OAuthToken(ctx, "https://provider.example", "scope").error();
  if (path == "/storage/session_metadata") return c.SessionProperties(ctx, 1000, "s1", std::vector<std::string>{"a"}).error();
  if (path == "/audited_jobs_details") return c.SendAuditDetails(ctx, {"job", nullptr, std::nullopt});
  if (path == "/package_scan") {
    // Needs a named object: SendPackageScan takes its body by non-const reference and may fill in
    // package lists.
    PackageScanRequestBody body{"s", "", "", "session-start", "t", std::nullopt};
    return c.SendPackageScan(ctx, body);
  }
  if (path == "/claim_package_scan") return c.SendPackageScanClaim(ctx, {"s", "", "", "session-start", {}}).error();
  // This error is not an rpcError and has no "RPC request" prefix, so a mistyped path in a table
  // fails the message check instead of passing unnoticed.
  return base::Error::New("no such method in the test");
}

// Compares whole bodies byte for byte, so member order, escaping and the choice between null, []
// and a left-out member are all pinned. Keyword parameters travel in a std::map, which is why
// "fields" comes first in the expected text although the client sets "operation" first.
TEST_P(ServerTest, EnvelopesAsReceived) {
  struct Case {
    const char* path;
    std::function<base::Error(const Client&)> call;
    std::string body;
  };
  // Captured by reference in the table below and changed by the call: the client gives locations
  // without a package list an empty one before encoding.
  PackageScanRequestBody scan{"sess", "", "", "session-end", "2024-03-05T07:08:09Z", std::nullopt};
  scan.locations.emplace();
  // Has neither owner nor packages. The absent owner is sent as null, while the absent list
  // arrives as [] because SendPackageScan filled it in.
  scan.locations->push_back({"/r/lib", "r", std::nullopt, "", false, "", "", "", std::nullopt});
  scan.locations->push_back({"/py<&>", "python", 0u, "3.11", true, "nfs", "srv:/e", "/mnt",
                             std::vector<PackageScanPackage>{{"a&b", "1.0", ""}, {"c", "2", std::nullopt}}});
  // The keys are added out of alphabetical order on purpose: the expected body has "zeta" before
  // "alpha", so a type that sorts its keys would fail the row.
  Json summary = Json::object();
  summary["zeta"] = 1;
  summary["alpha"] = Json::array({true, nullptr});

  const Case cases[] = {
      {"/id_token", [](const Client& c) { return c.IDToken(kBackground).error(); }, R"({"method":"/id_token"})"},
      {"/oauth_token", [](const Client& c) { return c.OAuthToken(kBackground, "first", "second").error(); },
       R"({"method":"/oauth_token","params":["first","second"]})"},
      {"/storage/session_metadata",
       [](const Client& c) { return c.SessionProperties(kBackground, 1000, "s1", std::vector<std::string>{"a"}).error(); },
       R"({"method":"/storage/session_metadata","kwparams":{"fields":["a"],"id":"s1","operation":"read","userId":1000}})"},
      {"/storage/session_metadata",
       [](const Client& c) { return c.SessionProperties(kBackground, 4294967295u, "s2", std::nullopt).error(); },
       R"({"method":"/storage/session_metadata","kwparams":{"fields":null,"id":"s2","operation":"read","userId":4294967295}})"},
      {"/claim_package_scan",
       [](const Client& c) { return c.SendPackageScanClaim(kBackground, {"s", "", "", "session-start", {}}).error(); },
       R"({"method":"/claim_package_scan","params":[{"session":"s","phase":"session-start","locations":[]}]})"},
      {"/claim_package_scan",
       [](const Client& c) {
         // Image, host and the mount details are filled in here, so the expected body shows where
         // each of them stands among the other members.
         return c.SendPackageScanClaim(kBackground, {"s", "img", "h", "p", {{"/a", true, "nfs", "srv:/x", "/m"}}})
             .error();
       },
       R"({"method":"/claim_package_scan","params":[{"session":"s","image":"img","host":"h","phase":"p",)"
       R"("locations":[{"location":"/a","shared":true,"mount_type":"nfs","mount_source":"srv:/x","mount_point":"/m"}]}]})"},
      {"/package_scan",
       [](const Client& c) {
         // With no location list at all there is nothing for the client to fill, so "locations"
         // stays null instead of turning into [].
         PackageScanRequestBody none{"s", "", "", "session-start", "t", std::nullopt};
         return c.SendPackageScan(kBackground, none);
       },
       R"({"method":"/package_scan","params":[{"session":"s","phase":"session-start","scan_time":"t","locations":null}]})"},
      {"/package_scan", [&](const Client& c) { return c.SendPackageScan(kBackground, scan); },
       R"({"method":"/package_scan","params":[{"session":"sess","phase":"session-end","scan_time":"2024-03-05T07:08:09Z",)"
       R"("locations":[{"location":"/r/lib","language":"r","owner_uid":null,"shared":false,"packages":[]},)"
       R"({"location":"/py\u003c\u0026\u003e","language":"python","owner_uid":0,"language_version":"3.11",)"
       R"("shared":true,"mount_type":"nfs","mount_source":"srv:/e","mount_point":"/mnt",)"
       R"("packages":[{"name":"a\u0026b","version":"1.0","modified":""},{"name":"c","version":"2"}]}]}]})"},
      {"/audited_jobs_details",
       [&](const Client& c) { return c.SendAuditDetails(kBackground, {"job-1", summary, std::nullopt}); },
       R"({"method":"/audited_jobs_details","params":[{"audited_job_id":"job-1",)"
       R"("environment_summary":{"zeta":1,"alpha":[true,null]},"user_defined_audit_details":null}]})"},
      {"/audited_jobs_details",
       [](const Client& c) {
         // An empty list is sent as [], whereas the nullopt in the row before is sent as null; the
         // two must stay distinct.
         return c.SendAuditDetails(kBackground, {"job-2", nullptr, std::vector<UserDefinedAuditDetails>{}});
       },
       R"({"method":"/audited_jobs_details","params":[{"audited_job_id":"job-2",)"
       R"("environment_summary":null,"user_defined_audit_details":[]}]})"},
  };
  for (const Case& c : cases) {
    // Counting before and after shows that one call makes exactly one request, without a silent
    // retry or an extra round trip.
    size_t before = server_->Records().size();
    base::Error err = c.call(client());
    ASSERT_TRUE(err.ok()) << c.body << ": " << err.message();
    // Held in a local because r below refers into it; binding r to an element of a temporary would
    // leave it dangling.
    std::vector<json> records = server_->Records();
    ASSERT_EQ(records.size(), before + 1) << c.body;
    const json& r = records.back();
    EXPECT_EQ(r["verb"], "POST");
    EXPECT_EQ(r["path"], c.path);
    // The envelope ends with a newline that the table leaves out.
    EXPECT_EQ(r["body"], c.body + "\n");
    const json* length = RecordedHeader(r, "Content-Length");
    // Fatal, because the next check dereferences the pointer; a missing header gives null.
    ASSERT_NE(length, nullptr);
    // The length counts the newline too: {"method":"/id_token"} is 22 characters, so the header
    // must read "23". It is compared as text, the form in which it was recorded.
    EXPECT_EQ(*length, std::to_string(c.body.size() + 1));
    EXPECT_EQ(RecordedHeader(r, "Content-Type"), nullptr) << "no content type is sent";
  }
}

// The filling happens in the caller's own object, not in a copy, so callers can see it after the
// call. This pins that side effect.
TEST_P(ServerTest, SendPackageScanFillsTheCallersPackageLists) {
  // Two default locations: the first keeps an absent package list, the second is given one below,
  // so both branches of the client's loop are run.
  PackageScanRequestBody body{"s", "", "", "session-start", "t", std::vector<PackageScanLocation>(2)};
  (*body.locations)[1].packages = std::vector<PackageScanPackage>{{"p", "1", std::nullopt}};
  ASSERT_TRUE(client().SendPackageScan(kBackground, body).ok());
  ASSERT_TRUE((*body.locations)[0].packages.has_value());
  EXPECT_TRUE((*body.locations)[0].packages->empty());
  // A list that is already there must be left alone; replacing it would drop the caller's package.
  EXPECT_EQ((*body.locations)[1].packages->size(), 1u);
}

TEST_P(ServerTest, CookieHeader) {
  ASSERT_TRUE(client().IDToken(kBackground).ok());
  json last = server_->LastRecord();
  // Fetches every value of the header, so a cookie sent twice would show as a size of 2. The
  // pointers lead into `last` and must be used before it is assigned again below.
  std::vector<const json*> cookies = RecordedHeaders(last, kCookieHeader);
  ASSERT_EQ(cookies.size(), 1u);
  EXPECT_EQ(*cookies[0], "test-cookie");

  // Send adds the header only when the client's cookie is not empty, so the request must arrive
  // without the header rather than with a blank one.
  Client anonymous = ClientFor(GetParam(), *server_, "");
  ASSERT_TRUE(anonymous.IDToken(kBackground).ok());
  last = server_->LastRecord();
  EXPECT_EQ(RecordedHeader(last, kCookieHeader), nullptr);
}

TEST_P(ServerTest, ServerChecksTheCookie) {
  // Makes the server compare the cookie; the tests that leave this key out accept any client.
  server_->SetScenario({{"cookie", "test-cookie"}});
  EXPECT_TRUE(client().IDToken(kBackground).ok());
  // The client is a temporary that lives until the end of this statement; the error is copied out
  // of the result, so it can be examined afterwards.
  base::Error err = ClientFor(GetParam(), *server_, "other").IDToken(kBackground).error();
  EXPECT_EQ(StatusCode(err), 403);
}

// Checks the text and the classification of each failure. rpcError builds its message from "RPC
// request <path> failed" plus the status code if there is one, otherwise the underlying error,
// otherwise the server's own message.
TEST_P(ServerTest, FailedReplies) {
  struct Case {
    const char* path;
    json reply;
    // A whole-text match where the wording is pinned, a prefix or a fragment where the rest may
    // vary.
    Matcher<std::string> message;
    // The defaults describe a failure that is neither a bad status nor a bad content type, so rows
    // for decoding, server errors and broken connections can leave these three out.
    bool non_ok = false;
    bool non_json = false;
    int status = 0;
  };
  // The rows follow the order of the client's checks: status, content type, reading the body,
  // decoding, and last the "error" object. That is why a 201 with a good token still fails, and
  // why a wrongly typed "token" hides an error object beside it. Column 10 in the hunter2 row is
  // where the bare word starts: the brace is column 1, "token" with its quotes takes 2 to 8 and
  // the colon is 9.
  const Case cases[] = {
      // Status other than 200, whatever the body says.
      {"/id_token",
       {{"status", 201}, {"body", {{"result", true}, {"token", "t"}}}},
       Eq("RPC request /id_token failed with status code 201"),
       true,
       false,
       201},
      {"/package_scan",
       {{"status", 204}, {"body", ""}},
       Eq("RPC request /package_scan failed with status code 204"),
       true,
       false,
       204},
      {"/oauth_token",
       {{"status", 500}, {"body", {{"error", {{"code", 13}, {"message", "internal"}}}}}},
       Eq("RPC request /oauth_token failed with status code 500"),
       true,
       false,
       500},
      // Content type other than exactly "application/json".
      {"/id_token",
       {{"content_type", "application/json; charset=utf-8"}},
       Eq("RPC request /id_token failed: non-JSON response"),
       false,
       true},
      {"/claim_package_scan",
       {{"content_type", "text/plain"}},
       Eq("RPC request /claim_package_scan failed: non-JSON response"),
       false,
       true},
      {"/id_token",
       {{"content_type", "Application/JSON"}},
       Eq("RPC request /id_token failed: non-JSON response"),
       false,
       true},
      {"/id_token", {{"content_type", nullptr}}, Eq("RPC request /id_token failed: non-JSON response"), false, true},
      // Bodies that do not decode into the method's record.
      {"/id_token", {{"body", "not json"}}, StartsWith("RPC request /id_token failed: invalid JSON")},
      {"/id_token", {{"body", ""}}, Eq("RPC request /id_token failed: EOF")},
      // Parse errors never quote the reply: it holds tokens.
      {"/id_token", {{"body", "{\"token\":\"hunter2"}}, Eq("RPC request /id_token failed: unexpected EOF")},
      {"/id_token",
       {{"body", "{\"token\":hunter2}"}},
       Eq("RPC request /id_token failed: invalid JSON at line 1, column 10: expected a value")},
      {"/id_token", {{"body", "{\"token\":\"a\"} {}"}}, StartsWith("RPC request /id_token failed: invalid JSON")},
      {"/id_token",
       {{"body", json::array()}},
       StartsWith("RPC request /id_token failed: json: cannot unmarshal array")},
      {"/id_token",
       {{"body", {{"result", "yes"}}}},
       HasSubstr("cannot unmarshal string into field idTokenResponse.result")},
      {"/id_token", {{"body", {{"token", 5}}}}, HasSubstr("cannot unmarshal number into field idTokenResponse.token")},
      {"/id_token",
       {{"body", {{"error", "boom"}}}},
       StartsWith("RPC request /id_token failed: json: cannot unmarshal")},
      {"/id_token",
       {{"body", {{"error", {{"code", "x"}}}}}},
       HasSubstr("cannot unmarshal string into field errorResponse.code")},
      {"/storage/session_metadata",
       {{"body", {{"result", {{"a", 1}}}}}},
       StartsWith("RPC request /storage/session_metadata failed: json: cannot unmarshal number")},
      {"/oauth_token",
       {{"body", {{"access_token", "t"}, {"expiry", "tomorrow"}}}},
       Eq("RPC request /oauth_token failed: parsing time \"tomorrow\" as RFC 3339: invalid format")},
      {"/oauth_token", {{"body", {{"access_token", "t"}, {"expiry", 12}}}}, HasSubstr("cannot unmarshal number")},
      {"/claim_package_scan", {{"body", {{"result", json::array({"a", 1})}}}}, HasSubstr("cannot unmarshal number")},
      {"/package_scan", {{"body", {{"result", {{"ok", true}}}}}}, HasSubstr("cannot unmarshal object")},
      // A decoding failure wins over the error object.
      {"/id_token", {{"body", {{"error", {{"message", "m"}}}, {"token", 1}}}}, HasSubstr("cannot unmarshal number")},
      // The server's error object, even an empty one.
      {"/id_token", {{"body", {{"error", json::object()}}}}, Eq("RPC request /id_token failed: ")},
      {"/claim_package_scan",
       {{"error", {{"code", 7}, {"message", "denied"}}}},
       Eq("RPC request /claim_package_scan failed: denied")},
      {"/audited_jobs_details",
       {{"body", {{"result", true}, {"error", {{"code", -1}, {"message", "no job"}}}}}},
       Eq("RPC request /audited_jobs_details failed: no job")},
      {"/storage/session_metadata",
       {{"error", {{"message", "gone"}}}},
       Eq("RPC request /storage/session_metadata failed: gone")},
      {"/oauth_token",
       {{"body", {{"access_token", "t"}, {"error", {{"message", "expired"}}}}}},
       Eq("RPC request /oauth_token failed: expired")},
      // Broken connections.
      {"/id_token", {{"drop", true}}, StartsWith("RPC request /id_token failed: unable to read reply header: ")},
      {"/id_token", {{"truncate", 5}}, StartsWith("RPC request /id_token failed: unable to read reply body: ")},
  };
  for (const Case& c : cases) {
    // The path alone does not identify a row, since many share /id_token; the reply is added so
    // that a failure names its case.
    SCOPED_TRACE(std::string(c.path) + " " + c.reply.dump());
    Reply(c.path, c.reply);
    base::Error err = Invoke(client(), c.path);
    ASSERT_FALSE(err.ok());
    EXPECT_THAT(err.message(), c.message);
    // Goes through rpcError::MatchesTarget, which compares with the wrapped error. A server's
    // error object wraps nothing, so both checks are false for it.
    EXPECT_EQ(err.Is(ErrNonOKStatus()), c.non_ok);
    EXPECT_EQ(err.Is(ErrNonJSONResponse()), c.non_json);
    // StatusCode gives 0 for an error that carries no status, which covers the rows that came with
    // a 200 or broke off.
    EXPECT_EQ(StatusCode(err), c.status);
    // Callers rely on this type to read the status, so failures from decoding and from the
    // connection must be wrapped in it as well.
    EXPECT_NE(err.As<rpcError>(), nullptr);
  }
  // The client is still usable after all of that.
  server_->SetScenario(json::object());
  // The last row cut off an /id_token reply midway, so this success also shows that the broken
  // connection does not spoil the next call.
  EXPECT_TRUE(client().IDToken(kBackground).ok());
}

// A reply without a usable token is not an error: the caller gets an empty string and has to check
// for it.
TEST_P(ServerTest, IDToken) {
  EXPECT_EQ(Must(client().IDToken(kBackground)), "test-id-token");
  server_->SetScenario({{"id_token", "tok-1"}});
  EXPECT_EQ(Must(client().IDToken(kBackground)), "tok-1");
  // Each body passes for a different reason: "result" is checked for its type but its value is
  // ignored, a null "error" counts as absent, a null document acts as one without members, and
  // unknown members are skipped.
  for (const json& body : {json{{"result", false}}, json{{"error", nullptr}, {"token", ""}}, json(nullptr),
                           json{{"token", nullptr}, {"extra", {1, 2}}}}) {
    Reply("/id_token", {{"body", body}});
    base::Result<std::string> token = client().IDToken(kBackground);
    // Fatal, since the next line dereferences the result.
    ASSERT_TRUE(token.ok()) << body.dump() << ": " << token.error().message();
    EXPECT_EQ(*token, "") << body.dump();
  }
}

TEST_P(ServerTest, OAuthToken) {
  struct Case {
    json body;
    // nullopt means the call must succeed and yet hand back no token, which is what an empty or
    // missing "access_token" leads to, even beside a valid expiry.
    std::optional<std::string> token;
    std::optional<std::string> expiry;  // RFC 3339, or the zero time
  };
  // The second row checks the zone conversion: 05:04:05.5 at +02:00 is 03:04:05.5 UTC, and
  // formatting to whole seconds gives 03:04:05Z.
  const Case cases[] = {
      {{{"access_token", "at"}, {"expiry", "2030-01-02T03:04:05Z"}, {"result", true}}, "at", "2030-01-02T03:04:05Z"},
      {{{"access_token", "at"}, {"expiry", "2030-01-02T05:04:05.5+02:00"}}, "at", "2030-01-02T03:04:05Z"},
      {{{"access_token", "at"}}, "at", std::nullopt},
      {{{"access_token", "at"}, {"expiry", nullptr}}, "at", std::nullopt},
      {{{"error", nullptr}, {"access_token", ""}}, std::nullopt, std::nullopt},
      {{{"result", true}}, std::nullopt, std::nullopt},
      {{{"access_token", ""}, {"expiry", "2030-01-02T03:04:05Z"}}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.dump());
    Reply("/oauth_token", {{"body", c.body}});
    base::Result<std::optional<OAuthToken>> r = client().OAuthToken(kBackground, "p", "s");
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_EQ(r->has_value(), c.token.has_value());
    // Without a token there is no record to look into, and (*r)-> below would dereference an empty
    // optional.
    if (!c.token) continue;
    EXPECT_EQ((*r)->access_token, *c.token);
    if (c.expiry) {
      EXPECT_EQ(base::FormatRFC3339Seconds((*r)->expiry), *c.expiry);
    } else {
      // An absent or null expiry must leave the zero time, so callers can tell "no expiry given"
      // from a real date.
      EXPECT_EQ((*r)->expiry, base::WallTime{});
    }
  }
  // The server's own default: a token an hour ahead.
  server_->SetScenario({{"oauth_tokens", {{"https://dbx.example/oidc", {{"access_token", "dbx"}}}}}});
  base::Result<std::optional<OAuthToken>> r = client().OAuthToken(kBackground, "https://dbx.example/oidc", "");
  ASSERT_TRUE(r.ok() && r->has_value()) << r.error().message();
  EXPECT_EQ((*r)->access_token, "dbx");
  // The scripted token has no expiry, so the value compared here is the one the server supplied.
  EXPECT_GT((*r)->expiry, base::WallNow());
}

TEST_P(ServerTest, SessionProperties) {
  using Map = std::map<std::string, std::string>;
  server_->SetScenario({{"session_properties", {{"s1", {{"a", "x"}, {"b", "y"}}}}}});
  // "c" is asked for but not stored: it is simply missing from the answer and does not fail the
  // call.
  EXPECT_EQ(Must(client().SessionProperties(kBackground, 1000, "s1", std::vector<std::string>{"a", "c"})), (Map{{"a", "x"}}));
  // nullopt is sent as a null "fields" and brings back all the properties, unlike a list, which
  // narrows them.
  EXPECT_EQ(Must(client().SessionProperties(kBackground, 1000, "s1", std::nullopt)), (Map{{"a", "x"}, {"b", "y"}}));
  // An unknown session looks the same as one without the wanted properties: an empty map and no
  // error.
  EXPECT_EQ(Must(client().SessionProperties(kBackground, 1000, "other", std::vector<std::string>{"a"})), Map{});
  // Replies the scenario above cannot produce: a null or missing "result" becomes an empty map,
  // and a null value inside it becomes an empty string with its key kept.
  struct Case {
    json body;
    Map want;
  } cases[] = {
      {{{"result", nullptr}}, {}},
      {json::object(), {}},
      {{{"result", {{"a", "x"}, {"b", nullptr}}}}, {{"a", "x"}, {"b", ""}}},
  };
  for (const Case& c : cases) {
    Reply("/storage/session_metadata", {{"body", c.body}});
    // The reply is fixed for the path, so the user, session and fields passed here have no effect
    // on the outcome.
    base::Result<Map> r = client().SessionProperties(kBackground, 1, "s", std::nullopt);
    ASSERT_TRUE(r.ok()) << c.body.dump() << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.body.dump();
  }
}

TEST_P(ServerTest, PackageScanClaim) {
  using List = std::vector<std::string>;
  PackageScanClaimRequestBody body{"s", "", "", "session-start", {{"/a", false, "", "", ""}, {"/b", true, "", "", ""}}};
  // With nothing scripted the server grants every location asked for, in the order of the request.
  EXPECT_EQ(Must(client().SendPackageScanClaim(kBackground, body)), (List{"/a", "/b"}));
  // Limits the grant to /b, so the result must come from the reply and not from the list that was
  // sent.
  server_->SetScenario({{"leased_locations", {"/b"}}});
  EXPECT_EQ(Must(client().SendPackageScanClaim(kBackground, body)), (List{"/b"}));
  // Null, missing and empty all mean that nothing was granted; a caller must not take an empty
  // list for a failure.
  for (const json& reply : {json{{"result", nullptr}}, json::object(), json{{"result", json::array()}}}) {
    Reply("/claim_package_scan", {{"body", reply}});
    base::Result<List> r = client().SendPackageScanClaim(kBackground, body);
    ASSERT_TRUE(r.ok()) << reply.dump() << ": " << r.error().message();
    EXPECT_TRUE(r->empty()) << reply.dump();
  }
}

// These two methods report nothing but failure. Since "result" is ignored beyond its type, false
// is still a success, and only an "error" object would make the call fail.
TEST_P(ServerTest, ScanAndAuditReplies) {
  for (const json& reply : {json{{"result", false}}, json::object(), json{{"error", nullptr}}}) {
    Reply("/package_scan", {{"body", reply}});
    PackageScanRequestBody body{"s", "", "", "session-end", "t", std::nullopt};
    EXPECT_TRUE(client().SendPackageScan(kBackground, body).ok()) << reply.dump();
    Reply("/audited_jobs_details", {{"body", reply}});
    EXPECT_TRUE(client().SendAuditDetails(kBackground, {"j", nullptr, std::nullopt}).ok()) << reply.dump();
  }
}

// ---- ClientFromEnv.

// A lookup over a fixed map that remembers which names were asked for.
struct Env {
  std::map<std::string, std::string> vars;
  // The order of the names shows which variable takes precedence, and a name that is missing here
  // shows where the lookup stopped.
  std::vector<std::string> asked;
  std::function<std::string(const std::string&)> Lookup() {
    // Captures this, so the Env must outlive the function and stay where it is; the tests keep it
    // in a local.
    return [this](const std::string& name) {
      // Recorded before the search, so that names without a value are listed too.
      asked.push_back(name);
      auto it = vars.find(name);
      // An unset variable reads as an empty string, and ClientFromEnv treats the two alike.
      return it == vars.end() ? std::string() : it->second;
    };
  }
};

// A reply over the client's cap fails the call like any failed read; the
// connection it came on is not reused, so the next call gets its own reply.
TEST_P(ServerTest, ReplyOverTheCapFails) {
  const std::string token(200, 't');
  // A string body is sent as it is, so its size is known here.
  const std::string body = R"({"result":true,"token":")" + token + R"("})";
  // 24 characters before the token, 200 in it and 2 after make 226, so the caps tried below are
  // 226 and 225.
  const size_t size = body.size();
  Reply("/id_token", {{"body", body}});
  // A body of exactly the cap must still be accepted: the limit is inclusive.
  base::Result<std::string> got = client().WithMaxReplyBytes(size).IDToken(kBackground);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, token);

  const Client capped = client().WithMaxReplyBytes(size - 1);
  // For /claim_package_scan this body would not even decode, since true is not a list. The
  // expected message is still about the limit, because the body is read in full before it is
  // parsed.
  for (const char* path : {"/id_token", "/claim_package_scan"}) {
    SCOPED_TRACE(path);
    Reply(path, {{"body", body}});
    base::Error err = Invoke(capped, path);
    EXPECT_EQ(err.message(), std::string("RPC request ") + path + " failed: unable to read reply body: body exceeds the limit of " +
                                 std::to_string(size - 1) + " bytes");
    // The reply came with status 200; the failure is in reading it, so no status is reported.
    EXPECT_EQ(StatusCode(err), 0);
    EXPECT_FALSE(err.Is(ErrNonOKStatus()));
  }
  server_->SetScenario(json::object());
  got = capped.IDToken(kBackground);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "test-id-token");
}

// A reply body is decoded into its record without a tree of the whole
// document, which would cost hundreds of times the body for some shapes:
// under an address-space limit far below that, a wide reply within the size
// cap decodes, or fails the call with the reason, and never ends the
// process.
TEST(WideReplyTest, StaysWithinMemory) {
  if (testutil::kSanitized) GTEST_SKIP() << "sanitizers reserve more address space than the limit";
  constexpr size_t kSize = size_t{32} << 20;
  // Rebuilds the budget that the decoder names in its message: four times the body plus 1 MiB. A
  // body of exactly 32 MiB would give 135266304 bytes.
  auto too_large = [](const std::string& path, const std::string& body) {
    return "RPC request " + path + " failed: json: document too large to decode: its records would take more than " +
           std::to_string(body.size() * 4 + (1 << 20)) + " bytes of memory";
  };
  // An element takes three bytes of text with its comma, but is charged for a string object and
  // two list slots. That is far more than four times its text, so the budget runs out long before
  // the list ends.
  const std::string strings = R"({"result":)" + testutil::RepeatedList(R"("")", kSize) + "}";
  const std::string members = R"({"result":)" + testutil::WideObject(R"("")", kSize) + "}";
  // 16 MiB of token fits the budget, and the wide "x" beside it is skipped while parsing and costs
  // nothing, so that row must succeed.
  const std::string token(kSize / 2, 't');
  struct Case {
    std::string path;
    std::string body;
    std::string message;  // empty: the call succeeds
  } cases[] = {
      {"/claim_package_scan", strings, too_large("/claim_package_scan", strings)},
      {"/storage/session_metadata", members, too_large("/storage/session_metadata", members)},
      {"/id_token", R"({"token":")" + token + R"(","x":)" + testutil::RepeatedList("{}", kSize) + "}", ""},
      {"/oauth_token",
       R"({"access_token":"a","error":{"code":1,"message":"m","data":)" + testutil::WideObject("[]", kSize) + "}}",
       "RPC request /oauth_token failed: m"},
      {"/audited_jobs_details", testutil::RepeatedList("{}", kSize),
       "RPC request /audited_jobs_details failed: json: cannot unmarshal array into field sendAuditDetailsResponse "
       "of type object"},
      {"/package_scan", R"({"result":)" + testutil::RepeatedList("0", kSize) + "}",
       "RPC request /package_scan failed: json: cannot unmarshal array into field sendPackageScanResponse.result of "
       "type bool"},
  };
  TempDir dir;
  // The server stays in this process, outside the address-space limit, which is set in the child
  // alone.
  TestServer server(dir.path());
  ASSERT_TRUE(server.started()) << server.error();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    server.SetScenario({{"methods", {{c.path, {{"body", c.body}}}}}});
    // The statement runs in a child process, so neither the limit nor the exit touches the other
    // tests. Exit code 0 means the message matched, 1 that it differed and 2 that the limit could
    // not be set; running out of memory would end the child in another way and fail the check too.
    EXPECT_EXIT(
        {
          const Client client = ClientFor(Via::kUnix, server);
          if (!testutil::LimitAddressSpace(size_t{512} << 20)) std::_Exit(2);
          base::Error err = Invoke(client, c.path);
          if (err.message() != c.message) std::fprintf(stderr, "got \"%s\"\n", err.message().c_str());
          std::_Exit(err.message() == c.message ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

TEST(ClientFromEnvTest, CookieIsRequiredFirst) {
  // An address and an existing path are both given, so the missing cookie is the one thing that
  // can stop the construction.
  Env env{{{"QZ_SERVER_ADDRESS", "http://127.0.0.1:1"}, {"QZ_SERVER_RPC_SOCKET_PATH", "/"}}, {}};
  base::Result<Client> c = ClientFromEnv(env.Lookup());
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().SameAs(ErrNoSessionCredentials()));
  // The cookie is asked for first, and without it the other two variables are not looked at.
  EXPECT_EQ(env.asked, std::vector<std::string>{"QZ_SESSION_RPC_COOKIE"});
}

TEST(ClientFromEnvTest, AddressWinsOverSocket) {
  TempDir dir;
  TestServer::Options tcp_only;
  tcp_only.unix_socket = false;
  TestServer server(dir.path(), tcp_only);
  ASSERT_TRUE(server.started()) << server.error();
  // The socket path leads nowhere: if it were consulted, construction would fail with
  // ErrNoRPCSocket instead of succeeding.
  Env env{{{"QZ_SESSION_RPC_COOKIE", "c"},
           {"QZ_SERVER_ADDRESS", server.url()},
           {"QZ_SERVER_RPC_SOCKET_PATH", dir.File("missing.sock")}},
          {}};
  base::Result<Client> c = ClientFromEnv(env.Lookup());
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(env.asked, (std::vector<std::string>{"QZ_SESSION_RPC_COOKIE", "QZ_SERVER_ADDRESS"}));
  ASSERT_TRUE(c->IDToken(kBackground).ok());
  // The server's own record confirms the route that the request took.
  EXPECT_EQ(server.LastRecord()["listener"], "tcp");
}

TEST(ClientFromEnvTest, MissingSocket) {
  TempDir dir;
  // The path is checked with Stat while the client is built, so a missing socket is reported here
  // and not at the first call.
  Env env{{{"QZ_SESSION_RPC_COOKIE", "c"}, {"QZ_SERVER_RPC_SOCKET_PATH", dir.File("missing.sock")}}, {}};
  base::Result<Client> c = ClientFromEnv(env.Lookup());
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().SameAs(ErrNoRPCSocket()));
  // The sentinel is returned bare, without the "RPC request" prefix, because no request was made.
  EXPECT_EQ(c.error().message(), "no Calderwyn RPC socket");
}

TEST(ClientFromEnvTest, DefaultSocketPathAbsent) {
  // With a real socket at the default path the lookup would succeed, so the case cannot be tested
  // on such a machine.
  if (::access(kDefaultSocketPath, F_OK) == 0) GTEST_SKIP() << kDefaultSocketPath << " exists here";
  Env env{{{"QZ_SESSION_RPC_COOKIE", "c"}}, {}};
  base::Result<Client> c = ClientFromEnv(env.Lookup());
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().Is(ErrNoRPCSocket()));
}

TEST(ClientFromEnvTest, SocketThatDoesNotAnswer) {
  TempDir dir;
  // A plain file, and a socket left behind by a server that is gone.
  std::string plain = dir.File("plain");
  testing::WriteFile(plain, "x");
  std::string stale = dir.File("stale.sock");
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", stale.c_str());
    // bind creates the socket file, and close does not remove it. As nothing ever listens on it, a
    // connect to the path is refused.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  for (const std::string& path : {plain, stale}) {
    Env env{{{"QZ_SESSION_RPC_COOKIE", "c"}, {"QZ_SERVER_RPC_SOCKET_PATH", path}}, {}};
    base::Result<Client> c = ClientFromEnv(env.Lookup());
    // Construction only checks that the path exists, not what it is, so both files get this far
    // and the failure surfaces at the first call.
    ASSERT_TRUE(c.ok()) << c.error().message();
    base::Error err = c->IDToken(kBackground).error();
    EXPECT_EQ(err.message(),
              "RPC request /id_token failed: unable to connect: dial unix " + path + ": connection refused");
    // A failed connect brings no reply, so it must not be taken for a bad status or a bad content
    // type.
    EXPECT_FALSE(err.Is(ErrNonOKStatus()));
    EXPECT_FALSE(err.Is(ErrNonJSONResponse()));
  }
}

TEST(ClientFromEnvTest, DefaultClientReadsTheProcessEnvironment) {
  TempDir dir;
  TestServer::Options unix_only;
  // With no TCP listener, the socket is the one way to reach this server.
  unix_only.tcp = false;
  TestServer server(dir.path(), unix_only);
  ASSERT_TRUE(server.started()) << server.error();
  ::setenv("QZ_SESSION_RPC_COOKIE", "from-env", 1);
  ::unsetenv("QZ_SERVER_ADDRESS");
  ::setenv("QZ_SERVER_RPC_SOCKET_PATH", server.socket_path().c_str(), 1);
  // The variables are read during this call and their values kept in the client, so they can be
  // unset before the first request.
  base::Result<Client> c = DefaultClient();
  ::unsetenv("QZ_SESSION_RPC_COOKIE");
  ::unsetenv("QZ_SERVER_RPC_SOCKET_PATH");
  // Checked after the variables are unset, because a fatal failure returns at once and would
  // otherwise leave them set for later tests.
  ASSERT_TRUE(c.ok()) << c.error().message();
  ASSERT_TRUE(c->IDToken(kBackground).ok());
  json r = server.LastRecord();
  EXPECT_EQ(r["listener"], "unix");
  EXPECT_EQ(*RecordedHeader(r, kCookieHeader), "from-env");
  // A socket path has no host name, so the client puts a fixed one in its base URL and that is
  // what arrives as Host.
  EXPECT_EQ(*RecordedHeader(r, "Host"), kUnixSocketHost);
}

}  // namespace
}  // namespace rpc
