// Envelope encoding, body omission rules and the error type;
// nothing here talks to a server.
#include <cmath>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "rpc/rpc.h"

namespace rpc {
namespace {

using ::testing::HasSubstr;

// Compares the encoders' output with exact JSON text, so member order, escapes, nulls and the
// trailing newline are all pinned. The envelope tests build a request around a path, the body
// tests encode the records that go into its params, and ScanEnvelope is held to the same result as
// doing both steps by hand. The error tests then build failures through the internal constructors
// and check their text, their cause and what they match. The last test joins both halves: a value
// that cannot be encoded has to surface as a call error before the HTTP client is used.
template <class T>
T Must(base::Result<T> r) {
  // The failure is recorded without stopping the test, and the error text is read only when the
  // check fails.
  EXPECT_TRUE(r.ok()) << r.error().message();
  // A failed result becomes an empty T, so the comparison around the call fails too instead of
  // reading a value that is not there.
  return r.ok() ? std::move(r).value() : T{};
}

// Empty params or kwparams leave their member out altogether, and each envelope ends in one
// newline.
TEST(EnvelopeTest, MembersInOrderAndLeftOutWhenEmpty) {
  EXPECT_EQ(*EncodeEnvelope("/id_token", {}, {}), "{\"method\":\"/id_token\"}\n");
  EXPECT_EQ(*EncodeEnvelope("/oauth_token", {"first", "second"}, {}),
            "{\"method\":\"/oauth_token\",\"params\":[\"first\",\"second\"]}\n");
  // The keys are listed out of order on purpose of the check: std::map sorts them, so they come
  // out as fields, id, operation, userId.
  std::map<std::string, Json> kw = {{"userId", 1000}, {"operation", "read"}, {"id", "s1"}, {"fields", {"a"}}};
  EXPECT_EQ(*EncodeEnvelope("/storage/session_metadata", {}, kw),
            "{\"method\":\"/storage/session_metadata\",\"kwparams\":{\"fields\":[\"a\"],\"id\":\"s1\","
            "\"operation\":\"read\",\"userId\":1000}}\n");
  EXPECT_EQ(*EncodeEnvelope("/x", {1}, {{"k", true}}), "{\"method\":\"/x\",\"params\":[1],\"kwparams\":{\"k\":true}}\n");
  EXPECT_EQ(EnvelopeWithParams("/x", ""), "{\"method\":\"/x\"}\n");
  EXPECT_EQ(EnvelopeWithParams("/x<", "{},2"), "{\"method\":\"/x\\u003c\",\"params\":[{},2]}\n");
}

TEST(EnvelopeTest, MapKeysInByteOrder) {
  // std::string compares bytes as unsigned values: B is 0x42, _ is 0x5f, a is 0x61, b is 0x62 and
  // the two-byte letter starts with 0xc3, so it sorts last. The letter itself is written as raw
  // UTF-8, not as an escape.
  std::map<std::string, Json> kw = {{"b", 1}, {"B", 2}, {"\xc3\xa9", 3}, {"a", 4}, {"_", 5}};
  EXPECT_EQ(*EncodeEnvelope("/x", {}, kw),
            "{\"method\":\"/x\",\"kwparams\":{\"B\":2,\"_\":5,\"a\":4,\"b\":1,\"\xc3\xa9\":3}}\n");
}

TEST(EnvelopeTest, ValuesJSONCannotCarryFail) {
  // The bad number sits inside a nested array, so the check has to reach below the top-level
  // params.
  for (double v : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    base::Result<std::string> out = EncodeEnvelope("/m", {Json::array({1, v})}, {});
    ASSERT_FALSE(out.ok());
    EXPECT_THAT(out.error().message(), HasSubstr("json: unsupported value"));
  }
  // Binary values have no JSON form either, and the failure comes from kwparams this time.
  EXPECT_FALSE(EncodeEnvelope("/m", {}, {{"bin", Json::binary({1, 2})}}).ok());
}

TEST(BodiesTest, OmissionRules) {
  // An optional member is left out only when it is nullopt; an empty string that was set is still
  // written.
  PackageScanPackage with_empty_modified{"a", "1", ""};
  PackageScanPackage without_modified{"b", "2", std::nullopt};
  EXPECT_EQ(EncodeJSON(with_empty_modified), "{\"name\":\"a\",\"version\":\"1\",\"modified\":\"\"}");
  EXPECT_EQ(EncodeJSON(without_modified), "{\"name\":\"b\",\"version\":\"2\"}");

  // Two kinds of absence meet here: language_version and the mount members vanish when empty,
  // while owner_uid and packages stay and are written as null.
  PackageScanLocation bare;
  bare.location = "/l";
  bare.language = "r";
  EXPECT_EQ(EncodeJSON(bare),
            "{\"location\":\"/l\",\"language\":\"r\",\"owner_uid\":null,\"shared\":false,\"packages\":null}");
  // Owner 0 is a real value and must come out as 0, not as the null used for an unknown owner.
  PackageScanLocation full{"/l", "python", 0u, "3.11", true, "nfs", "srv:/x", "/mnt",
                           std::vector<PackageScanPackage>{without_modified}};
  EXPECT_EQ(EncodeJSON(full),
            "{\"location\":\"/l\",\"language\":\"python\",\"owner_uid\":0,\"language_version\":\"3.11\","
            "\"shared\":true,\"mount_type\":\"nfs\",\"mount_source\":\"srv:/x\",\"mount_point\":\"/mnt\","
            "\"packages\":[{\"name\":\"b\",\"version\":\"2\"}]}");

  // Unset locations encode as null, while an emplaced empty list encodes as []. Image and host are
  // dropped when empty.
  PackageScanRequestBody scan{"s", "", "", "session-start", "t", std::nullopt};
  EXPECT_EQ(EncodeJSON(scan), "{\"session\":\"s\",\"phase\":\"session-start\",\"scan_time\":\"t\",\"locations\":null}");
  scan.image = "img";
  scan.host = "h";
  scan.locations.emplace();
  EXPECT_EQ(EncodeJSON(scan),
            "{\"session\":\"s\",\"image\":\"img\",\"host\":\"h\",\"phase\":\"session-start\",\"scan_time\":\"t\","
            "\"locations\":[]}");
  scan.locations->push_back(full);
  // The direct scan encoder must give the same bytes as encoding the body and wrapping it, so a
  // change to one path has to be made in the other.
  EXPECT_EQ(ScanEnvelope("/package_scan", scan), EnvelopeWithParams("/package_scan", EncodeJSON(scan)));

  // Claim locations are a plain list with no unset state, so an empty one is [] and never null.
  PackageScanClaimRequestBody claim{"s", "", "", "p", {}};
  EXPECT_EQ(EncodeJSON(claim), "{\"session\":\"s\",\"phase\":\"p\",\"locations\":[]}");
  claim.locations = {{"/a", true, "nfs", "srv:/x", "/m"}, {"/b", false, "", "", ""}};
  EXPECT_EQ(EncodeJSON(claim),
            "{\"session\":\"s\",\"phase\":\"p\",\"locations\":[{\"location\":\"/a\",\"shared\":true,"
            "\"mount_type\":\"nfs\",\"mount_source\":\"srv:/x\",\"mount_point\":\"/m\"},"
            "{\"location\":\"/b\",\"shared\":false}]}");

  AuditDetailsRequestBody audit;
  audit.audited_job_id = "j";
  // The summary is any JSON value, written in its own member order.
  Json summary = Json::object();
  // "z" is added before "a" and must stay first, unlike kwparams, whose keys are sorted. Strings
  // inside the summary get the same escapes as the rest.
  summary["z"] = "<";
  summary["a"] = Json::array({1.5, nullptr});
  EXPECT_EQ(Must(EncodeJSON(AuditDetailsRequestBody{"j", summary, std::nullopt})),
            "{\"audited_job_id\":\"j\",\"environment_summary\":{\"z\":\"\\u003c\",\"a\":[1.5,null]},"
            "\"user_defined_audit_details\":null}");
  // The summary can hold a value JSON has no form for, which is why this encoder returns a Result
  // while the scan encoders return text.
  EXPECT_FALSE(EncodeJSON(AuditDetailsRequestBody{"j", std::nan(""), std::nullopt}).ok());
  EXPECT_EQ(Must(EncodeJSON(audit)),
            "{\"audited_job_id\":\"j\",\"environment_summary\":null,\"user_defined_audit_details\":null}");
  // The file contents are written just as given; the encoder does no base64 work of its own.
  audit.user_defined_audit_details = std::vector<UserDefinedAuditDetails>{{"d/f.txt", "aGk="}};
  EXPECT_EQ(Must(EncodeJSON(audit)),
            "{\"audited_job_id\":\"j\",\"environment_summary\":null,\"user_defined_audit_details\":"
            "[{\"file_name\":\"d/f.txt\",\"file_contents\":\"aGk=\"}]}");
}

TEST(RPCErrorTest, MessageForms) {
  // A status failure has no colon part. A cause or a server message follows "failed: ", and an
  // empty server message still leaves the colon and space, whereas an error that is ok() adds
  // nothing.
  EXPECT_EQ(internal::newRPCStatusCodeError("/id_token", 503).message(), "RPC request /id_token failed with status code 503");
  EXPECT_EQ(internal::newRPCError("/oauth_token", base::Error::New("boom")).message(), "RPC request /oauth_token failed: boom");
  EXPECT_EQ(internal::newRPCRespnseError("/package_scan", {7, "denied"}).message(), "RPC request /package_scan failed: denied");
  EXPECT_EQ(internal::newRPCRespnseError("/package_scan", {}).message(), "RPC request /package_scan failed: ");
  EXPECT_EQ(internal::newRPCError("/x", base::Error()).message(), "RPC request /x failed");
}

TEST(RPCErrorTest, Matching) {
  base::Error status = internal::newRPCStatusCodeError("/id_token", 500);
  EXPECT_TRUE(status.Is(ErrNonOKStatus()));
  EXPECT_FALSE(status.Is(ErrNonJSONResponse()));
  EXPECT_TRUE(status.Is(status));
  EXPECT_EQ(StatusCode(status), 500);
  // The underlying failure is its cause.
  EXPECT_TRUE(status.cause().SameAs(ErrNonOKStatus()));
  // A target whose own chain holds the underlying failure matches too.
  EXPECT_TRUE(status.Is(base::Error::Wrap("outer", ErrNonOKStatus())));
  // Wrapped by a caller, it still answers through the chain.
  base::Error wrapped = base::Error::Wrap("unable to fetch token", status);
  EXPECT_TRUE(wrapped.Is(ErrNonOKStatus()));
  // The status is found through the outer wrapper, so callers may add context without losing the
  // 500.
  EXPECT_EQ(StatusCode(wrapped), 500);

  base::Error json = internal::newRPCError("/id_token", ErrNonJSONResponse());
  EXPECT_TRUE(json.Is(ErrNonJSONResponse()));
  EXPECT_FALSE(json.Is(ErrNonOKStatus()));
  // Zero means the failure carries no HTTP status.
  EXPECT_EQ(StatusCode(json), 0);

  base::Error reply = internal::newRPCRespnseError("/id_token", {1, "no"});
  // A message from the server is not one of the client's own failure kinds, so it matches none of
  // the sentinels, and its code 1 is not an HTTP status.
  for (const base::Error* e : {&ErrNonOKStatus(), &ErrNonJSONResponse(), &ErrNoRPCSocket(), &ErrNoSessionCredentials()}) {
    EXPECT_FALSE(reply.Is(*e));
  }

  EXPECT_TRUE(reply.cause().ok());

  // A transport failure matches the value the transport returned and what
  // that value wraps, never an error that only has the same text.
  base::Error transport = base::Error::Wrap("unable to read reply header", base::ErrCanceled());
  base::Error call = internal::newRPCError("/id_token", transport);
  // Is walks the whole chain: call holds transport, which in turn holds the canceled error.
  EXPECT_TRUE(call.Is(transport));
  EXPECT_TRUE(call.Is(base::ErrCanceled()));
  EXPECT_FALSE(call.Is(base::ErrDeadlineExceeded()));
  EXPECT_FALSE(call.Is(base::Error::New("unable to read reply header: context canceled")));
  EXPECT_EQ(call.message(), "RPC request /id_token failed: unable to read reply header: context canceled");
}

TEST(RPCErrorTest, Sentinels) {
  EXPECT_EQ(ErrNoSessionCredentials().message(), "no Calderwyn session credentials found");
  EXPECT_EQ(ErrNoRPCSocket().message(), "no Calderwyn RPC socket");
  EXPECT_EQ(ErrNonOKStatus().message(), "non-OK status code");
  EXPECT_EQ(ErrNonJSONResponse().message(), "non-JSON response");
  const base::Error* all[] = {&ErrNoSessionCredentials(), &ErrNoRPCSocket(), &ErrNonOKStatus(), &ErrNonJSONResponse()};
  for (const base::Error* a : all) {
    // Each sentinel matches itself and none of the other three, which comparing addresses
    // expresses for all sixteen pairs.
    for (const base::Error* b : all) EXPECT_EQ(a->Is(*b), a == b);
  }
  EXPECT_TRUE(ErrNonOKStatus().SameAs(ErrNonOKStatus()));
}

// An HTTP client that must never be reached.
class UnreachableHTTPClient : public HTTPClient {
 public:
  base::Result<std::unique_ptr<HTTPResponse>> Post(const base::Context&, HTTPRequest) override {
    // Counting posts separates a request that was attempted and failed from one that was never
    // made.
    ++posts;
    return base::Error::New("unexpected request");
  }
  int posts = 0;
};

TEST(ClientTest, EncodingFailureSendsNothing) {
  auto hc = std::make_shared<UnreachableHTTPClient>();
  Client client = NewClientWithHTTPClient(hc, "http://h", "c");
  // The NaN is the single positional parameter. Encoding happens before Post, so its error is
  // wrapped with the path like any other call failure.
  base::Result<std::string> r = client.Call(base::Context(), "/x", {std::nan("")});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "RPC request /x failed: json: unsupported value: NaN");
  EXPECT_EQ(hc->posts, 0);
}

}  // namespace
}  // namespace rpc
