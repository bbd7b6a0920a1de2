/*
 * Checks the launch profile code from its smallest pieces up: the user id coding, the session
 * context that carries it, the decoding of a whole profile, and the environment and container
 * identity derived from it. ReadLaunchProfile is fed JSON text held in memory, while a ProfileHost
 * of lambdas takes the place of the machine's environment, uid, account file and name service, so
 * most results do not depend on where the tests run. The getent tests do start child processes,
 * usually a shell script written to a temporary directory that comes first in the search path.
 * Expected user id digits are computed through EncodeUserID and DecodeUserID, because the
 * scrambling factor comes from the build settings.
 */
#include "supervisor/launch_profile.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>

#include "base/context.h"
#include "base/process.h"
#include "tests/matchers.h"
#include "tests/test_util.h"

namespace supervisor {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testutil::HasMessage;
using testutil::IsOk;
using testutil::TempDir;

// ---------------------------------------------------------------------------
// User-id encoding and the session context.

TEST(UserIdTest, RoundTripsEveryValueBelow2To20) {
  // The whole range is walked because the round trip rests on two build settings: the multiplier
  // and its inverse must have a product of 1 modulo 2^20. A pair that does not match would still
  // agree on 0, so a few samples could miss it. The ASSERTs stop at the first bad value instead of
  // printing up to a million failures.
  for (uint32_t uid = 0; uid < (1u << 20); ++uid) {
    std::string enc = EncodeUserID(uid);
    ASSERT_EQ(enc.size(), 5u) << uid;
    std::optional<uint32_t> dec = DecodeUserID(enc);
    ASSERT_TRUE(dec.has_value()) << enc;
    ASSERT_EQ(*dec, uid) << enc;
  }
}

TEST(UserIdTest, KeepsOnlyTheLow20Bits) {
  // Masking to 20 bits turns these into 0, 1000, 0x45678 and 0xFFFFF. The higher bits are lost for
  // good, so decoding gives back the masked id and not the one passed in.
  for (uint32_t uid : {1u << 20, (1u << 20) + 1000, 0x12345678u, 0xFFFFFFFFu}) {
    EXPECT_EQ(EncodeUserID(uid), EncodeUserID(uid & 0xFFFFF)) << uid;
    EXPECT_EQ(DecodeUserID(EncodeUserID(uid)), uid & 0xFFFFF) << uid;
  }
  // Zero times any multiplier stays zero, and the "%05x" format pads it to full width, so this
  // literal holds for every build.
  EXPECT_EQ(EncodeUserID(0), "00000");
}

TEST(UserIdTest, EncodingIsLowercaseHexAndDecodingTakesEitherCase) {
  std::string enc = EncodeUserID(1000);
  for (char c : enc) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << enc;
  EXPECT_EQ(DecodeUserID("ABCDE"), DecodeUserID("abcde"));
  EXPECT_TRUE(DecodeUserID("abcde").has_value());
  // Five of these are exactly five characters long or look like numbers, so the length check alone
  // is not enough: "+abcd", " abcd" and "0x123" must fail on the check of each character. "abcd",
  // "abcdef" and the empty string fail on length.
  for (const char* bad : {"zzzzz", "abcd", "abcdef", "+abcd", " abcd", "0x123", ""}) {
    EXPECT_EQ(DecodeUserID(bad), std::nullopt) << bad;
  }
}

TEST(SessionContextTest, DecodesTheProjectField) {
  // The id behind these digits depends on the build's inverse multiplier, so the expected value is
  // computed here and not written as a number.
  const uint32_t abcde = DecodeUserID("abcde").value();
  struct Case {
    std::string project;
    std::string want_project;
    uint32_t want_uid;
  };
  // The length decides, not the look of the prefix. "abcde1234abcd" has 5 + 8 = 13 bytes and is
  // split. "zzzzzf468a750" also has 13, so its first five bytes are dropped even though they
  // decode to nothing and the id falls back to 0.
  const Case cases[] = {
      {"abcde1234abcd", "1234abcd", abcde},
      {"ABCDE1234abcd", "1234abcd", abcde},
      {"1234abcd", "1234abcd", 0},
      {"abcde1234abc", "abcde1234abc", 0},      // 12 bytes: taken whole
      {"abcde1234abcde", "abcde1234abcde", 0},  // 14 bytes: taken whole
      {"zzzzzf468a750", "f468a750", 0},         // not hex: no user id
      {"", "", 0},
  };
  for (const Case& c : cases) {
    // The nested braces build a JSON object, since each inner pair starts with a string.
    base::Result<SessionContext> got =
        internal::DecodeSessionContext({{"id", "s1"}, {"username", "u"}, {"project", c.project}});
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(got->id, "s1");
    EXPECT_EQ(got->username, "u");
    EXPECT_EQ(got->project_id, c.want_project) << c.project;
    EXPECT_EQ(got->user_id, c.want_uid) << c.project;
  }
}

TEST(SessionContextTest, NullClearsAndBadShapesFail) {
  // The nullptr becomes a JSON null, which counts as an object without members and not as a wrong
  // type.
  base::Result<SessionContext> got = internal::DecodeSessionContext(nullptr);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->id, "");
  EXPECT_EQ(got->username, "");
  EXPECT_EQ(got->project_id, "");
  EXPECT_EQ(got->user_id, 0u);

  // A member missing from the object is empty; unknown members are ignored.
  got = internal::DecodeSessionContext({{"project", "abc"}, {"extra", 1}});
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->id, "");
  EXPECT_EQ(got->username, "");
  EXPECT_EQ(got->project_id, "abc");

  // The first two are not objects at all; the last two are objects in which a known member has the
  // wrong type. Both kinds must come back as errors instead of being read as empty.
  for (const base::json::Json& bad :
       {base::json::Json("text"), base::json::Json::array(), base::json::Json{{"id", 5}}, base::json::Json{{"project", true}}}) {
    EXPECT_FALSE(internal::DecodeSessionContext(bad).ok()) << bad.dump();
  }
}

TEST(SessionContextTest, WriterRoundTrips) {
  // The project id must be eight bytes long here. A non-zero uid is written as a five-digit
  // prefix, giving the 13 bytes at which the reader splits; uid 0 is written without a prefix, so
  // the reader sees 8 bytes and takes them whole. Another length would not survive the round trip
  // with a non-zero uid.
  for (uint32_t uid : {0u, 1u, 1000u, (1u << 20) - 1}) {
    SessionContext c{"s1", "bob", "1234abcd", uid};
    base::Result<SessionContext> back = internal::DecodeSessionContext(EncodeSessionContext(c));
    ASSERT_THAT(back, IsOk());
    EXPECT_EQ(back->id, c.id);
    EXPECT_EQ(back->username, c.username);
    EXPECT_EQ(back->project_id, c.project_id);
    EXPECT_EQ(back->user_id, uid);
  }
  // The text is compared exactly because member order is part of the form. An ordinary nlohmann
  // object sorts its keys and would put "project" before "username"; the ordered one keeps the
  // order of insertion.
  EXPECT_EQ(internal::SessionContextJSON({"s1", "bob", "p", 0}), R"({"id":"s1","username":"bob","project":"p"})");
  EXPECT_EQ(EncodeSessionContext({"s1", "bob", "p", 0}).dump(), R"({"id":"s1","username":"bob","project":"p"})");
  EXPECT_EQ(internal::SessionContextJSON({"s1", "bob", "1234abcd", 42}),
            R"({"id":"s1","username":"bob","project":")" + EncodeUserID(42) + R"(1234abcd"})");
}

TEST(SessionContextTest, SessionID) {
  // Unlike the "project" member, the session id carries the five digits even for uid 0: "s1" +
  // "00000" + "p".
  EXPECT_EQ((SessionContext{"s1", "", "p", 0}).SessionID(), "s100000p");
  EXPECT_EQ((SessionContext{"s1", "", "p", 42}).SessionID(), "s1" + EncodeUserID(42) + "p");
}

// ---------------------------------------------------------------------------
// Decoding the profile.

// A host that knows nothing: no environment, not root, no accounts.
ProfileHost EmptyHost() {
  // Every hook is filled in on purpose. With real_uid or getent_home unset, looking up the session
  // home would fall back to the real uid of the test process or run the real getent.
  ProfileHost host;
  host.lookup = [](const std::string&) { return std::string(); };
  host.real_uid = [] { return uid_t{1000}; };
  host.passwd_path = "/nonexistent/passwd";
  host.getent_home = [](const std::string&) -> base::Result<std::string> { return base::Error::New("no getent"); };
  return host;
}

base::Result<LaunchProfile> Read(std::string_view json, const ProfileHost& host = EmptyHost()) {
  // A descriptor of -1 skips the pipe check, and leaving out the third argument means that
  // "stdInput" is decoded and kept.
  return ReadLaunchProfile(ProfileSource{json, -1}, host);
}

// What a profile decodes to; every member not named in a row is empty.
struct Decoded {
  SessionContext context = {};
  std::string encryption_key = "";
  std::string password = "";
  std::string executable_path = "";
  std::vector<std::string> args = {};
  std::optional<EnvMap> env = {};
  std::string stdin_text = "";
};

TEST(ReadLaunchProfileTest, DecodesValidProfiles) {
  // The UTF-8 form of U+FFFD, the replacement character.
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string json;
    Decoded want;
  };
  // A row with a user name also expects USER and LOGNAME, which are added after decoding;
  // EmptyHost offers no PATH, LANG or HOME, so nothing else appears. In the repeated-member row
  // the second "context" starts afresh, so neither the id "s1" nor the user id of the first one
  // remains, and the second "environment" drops A. In the last row the JSON escapes are decoded
  // before the backslashes are deleted, so an argument that is a lone backslash becomes an empty
  // argument and keeps its place in the list.
  const Case cases[] = {
      {"every field; unknown members are skipped",
       R"({"context":{"id":"s1","username":"","project":"1234abcd"},
           "encryptionKey":"k","password":"pw","executablePath":"/bin/job",
           "config":{"args":["a","b"],"environment":{"X":"1"},"stdInput":"in"},
           "unknown":{"nested":[1,2]}})",
       {.context = {"s1", "", "1234abcd", 0},
        .encryption_key = "k",
        .password = "pw",
        .executable_path = "/bin/job",
        .args = {"a", "b"},
        .env = EnvMap{{"X", "1"}},
        .stdin_text = "in"}},
      {"null members", R"({"context":null,"password":null,"config":{"args":null,"environment":null}})", {}},
      {"null config", R"({"config":null})", {}},
      {"empty object", "{}", {}},
      {"null", "null", {}},
      {"only the first value is read", R"(  {"password":"x"} {"password":"y"} not json at all)", {.password = "x"}},
      // Each bad byte of a string becomes U+FFFD: a Latin-1 user name must
      // not stop the session.
      {"invalid UTF-8 decodes as replacement characters",
       "{\"context\":{\"id\":\"s\xff\",\"username\":\"j\xfcrgen\",\"project\":\"p\"},"
       "\"config\":{\"args\":[\"\xc3\"],\"environment\":{\"N\xe9\":\"v\xe9\"}}}",
       {.context = {"s" + fffd, "j" + fffd + "rgen", "p", 0},
        .args = {fffd},
        .env = EnvMap{{"USER", "j" + fffd + "rgen"}, {"LOGNAME", "j" + fffd + "rgen"}, {"N" + fffd, "v" + fffd}}}},
      {"repeated members take the last value",
       R"({"password":"a","password":"b",
           "context":{"id":"s1","project":"abcde1234abcd"},"context":{"username":"u","project":"p"},
           "config":{"args":["x"],"args":["y","z"],"environment":{"A":"1"},"environment":{"B":"2","B":null}}})",
       {.context = {"", "u", "p", 0},
        .password = "b",
        .args = {"y", "z"},
        .env = EnvMap{{"USER", "u"}, {"LOGNAME", "u"}, {"B", ""}}}},
      {"backslashes are deleted from arguments",
       R"({"config":{"args":["x\\y\\z","\\","a\\\\b","plain","\\\"q\\\""]}})",
       {.args = {"xyz", "", "ab", "plain", "\"q\""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Read(c.json);
    ASSERT_THAT(p, IsOk());
    EXPECT_EQ(p->context.id, c.want.context.id);
    EXPECT_EQ(p->context.username, c.want.context.username);
    EXPECT_EQ(p->context.project_id, c.want.context.project_id);
    EXPECT_EQ(p->context.user_id, c.want.context.user_id);
    EXPECT_EQ(p->encryption_key, c.want.encryption_key);
    EXPECT_EQ(p->password, c.want.password);
    EXPECT_EQ(p->executable_path, c.want.executable_path);
    EXPECT_EQ(p->config.args, c.want.args);
    // Comparing the optionals keeps an absent environment distinct from an empty one.
    EXPECT_EQ(p->config.env, c.want.env);
    EXPECT_EQ(p->config.stdin_text, c.want.stdin_text);
    // The fields from here on are not part of the JSON form, so reading a profile must leave them
    // unset.
    EXPECT_EQ(p->config.dir, "");
    EXPECT_FALSE(p->session_run_as.has_value());
    EXPECT_EQ(p->container_home_dir, "");
  }
}

// "stdInput" is kept only for a context the caller wants it for (a job),
// decoded byte for byte; for any other (a session) nothing of it is kept,
// yet it is checked as before. The context is known whichever member
// comes first.
TEST(ReadLaunchProfileTest, StdinKeptOnlyWhenWanted) {
  // This is JSON source text, so each escape is still undecoded here: a quote, a backslash, a
  // newline, U+00E9, a surrogate pair, a NUL and one raw byte that is not valid UTF-8. The 100000
  // letters make the text far larger than any buffer inside a string object.
  const std::string escaped = "a\\\"b\\\\c\\n\\u00e9\\ud83d\\ude00\\u0000\xff" + std::string(100000, 'x');
  // The surrogate pair becomes one four-byte character. The NUL is added as a separate string
  // because a literal converted from a char pointer would end at it.
  const std::string decoded = "a\"b\\c\n\xc3\xa9\xf0\x9f\x98\x80" + std::string(1, '\0') + "\xEF\xBF\xBD" +
                              std::string(100000, 'x');
  const StdinWanted jobs_only = [](const SessionContext& c) { return c.project_id == "f468a750"; };
  for (const char* project : {"f468a750", "1234abcd"}) {
    const std::string context = std::string("\"context\": {\"id\": \"s\", \"project\": \"") + project + "\"}";
    const std::string config = "\"config\": {\"args\": [\"x\"], \"stdInput\": \"" + escaped + "\"}";
    // Both orders matter because the decision needs the context. When "config" comes first, the
    // decoder has to remember where the text stands and can decide only after the whole profile
    // has been parsed.
    for (const std::string& doc : {"{" + context + ", " + config + "}", "{" + config + ", " + context + "}"}) {
      const bool job = std::string_view(project) == "f468a750";
      auto p = ReadLaunchProfile(ProfileSource{doc, -1}, EmptyHost(), jobs_only);
      ASSERT_THAT(p, IsOk()) << doc.substr(0, 80);
      EXPECT_EQ(p->context.project_id, project);
      EXPECT_THAT(p->config.args, ElementsAre("x"));
      // The comparison is wrapped in EXPECT_TRUE so that a failure prints the size and not 100 kB
      // of text.
      EXPECT_TRUE(p->config.stdin_text == (job ? decoded : std::string())) << project << ": " << p->config.stdin_text.size();
      // An empty string can still own a large buffer, so the capacity is checked as well. The
      // limit of 1000 lies well between the small inline buffer of an empty string and the 100000
      // bytes of the decoded text.
      EXPECT_EQ(p->config.stdin_text.capacity() >= 1000, job) << "a session keeps no copy";
    }
  }
  // Unwanted, it is still checked: the same errors as when it is kept.
  for (const std::string doc : {"{\"config\": {\"stdInput\": 1}}", "{\"config\": {\"stdInput\": \"a\x01\"}}",
                                "{\"config\": {\"stdInput\": \"a\\q\"}}", "{\"config\": {\"stdInput\": \"abc"}) {
    // The four documents have a wrong type, a raw control byte, an unknown escape and a missing
    // closing quote. Skipping the decoding must not skip these checks, so both ways of reading
    // have to give the same message.
    auto wanted = Read(doc);
    auto unwanted = ReadLaunchProfile(ProfileSource{doc, -1}, EmptyHost(), jobs_only);
    ASSERT_FALSE(wanted.ok()) << doc;
    EXPECT_THAT(unwanted, HasMessage(wanted.error().message())) << doc;
  }
}

TEST(ReadLaunchProfileTest, DecodingErrors) {
  struct Case {
    std::string json;
    std::string want;  // whole message, or empty when only failure matters
  };
  // Input with no value at all gives "EOF", while input that stops inside a value gives
  // "unexpected EOF". Syntax errors give a position: in the "hunter2\x" row column 22 is the
  // character after the backslash. None of the expected messages repeats a value from the profile,
  // so a password does not end up in an error text.
  const Case cases[] = {
      {"", "EOF"},
      {"  \n", "EOF"},
      {R"({"password":)", "unexpected EOF"},
      {R"({"password":"hunter2)", "unexpected EOF"},
      {R"({"config":{"args":[12)", "unexpected EOF"},
      {R"({"context":nul)", "unexpected EOF"},
      {"{bad}", "invalid JSON at line 1, column 2: expected a string as object key"},
      {R"({"password":hunter2})", "invalid JSON at line 1, column 13: expected a value"},
      {R"({"password":"hunter2\x"})", "invalid JSON at line 1, column 22: invalid escape in string"},
      {"[]", "json: cannot unmarshal array into field LaunchProfile of type object"},
      {R"({"password":1})", "json: cannot unmarshal number into field password of type string"},
      {R"({"context":"s1"})", "json: cannot unmarshal string into field context of type object"},
      {R"({"context":{"username":["u"]}})", "json: cannot unmarshal array into field context.username of type string"},
      {R"({"config":{"args":"a"}})", "json: cannot unmarshal string into field config.args of type []string"},
      {R"({"config":{"args":[1]}})", "json: cannot unmarshal number into field config.args of type string"},
      {R"({"config":{"args":[{"a":"b"}]}})", "json: cannot unmarshal object into field config.args of type string"},
      {R"({"config":{"environment":{"A":1}}})",
       "json: cannot unmarshal number into field config.environment of type string"},
      {R"({"config":{"environment":["A"]}})",
       "json: cannot unmarshal array into field config.environment of type map[string]string"},
      {R"({"config":[]})", "json: cannot unmarshal array into field config of type object"},
      {R"({"config":{"stdInput":true}})", "json: cannot unmarshal bool into field config.stdInput of type string"},
      // The first wrong type is the one reported...
      {R"({"password":1,"encryptionKey":{}})", "json: cannot unmarshal number into field password of type string"},
      // ... but only once the whole value is known to be valid JSON.
      {R"({"password":1,"x":[}})", "invalid JSON at line 1, column 20: expected a value"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(Read(c.json), HasMessage(c.want)) << c.json;
  }
}

TEST(ReadLaunchProfileTest, StdinMustBeAPipe) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // Nothing is written to the pipe: the descriptor is only queried for its type, and the bytes to
  // decode come from the string. Reading from it would block here, since the write end is still
  // open.
  auto piped = ReadLaunchProfile(ProfileSource{"{}", fds[0]}, EmptyHost());
  EXPECT_TRUE(piped.ok()) << piped.error().message();
  ::close(fds[0]);
  ::close(fds[1]);

  TempDir dir;
  int file_fd = ::open(dir.Write("f", "{}").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file_fd, 0);
  // The same bytes as before, so the type of the descriptor is the sole reason for the failure.
  auto file = ReadLaunchProfile(ProfileSource{"{}", file_fd}, EmptyHost());
  ::close(file_fd);
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().message(), "stdin is not a pipe");

  // A descriptor that cannot be queried: that error comes back.
  auto closed = ReadLaunchProfile(ProfileSource{"{}", file_fd}, EmptyHost());
  // The number in file_fd was closed above, so fstat fails with EBADF. This relies on nothing
  // opening a descriptor in between, because the system would hand out the same number again.
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(base::ErrnoOf(closed.error()), EBADF) << closed.error().message();

  // An in-memory source is not checked, whatever the descriptor would be.
  EXPECT_TRUE(ReadLaunchProfile(ProfileSource{"{}", -1}, EmptyHost()).ok());
}

// ---------------------------------------------------------------------------
// Environment defaults for the session user.

class ProfileEnvTest : public ::testing::Test {
 protected:
  ProfileEnvTest() {
    passwd_ = dir_.Write("passwd",
                         "root:x:0:0:root:/root:/bin/bash\n"
                         "alice:x:1000:1000:Alice:/home/alice:/bin/bash\n");
  }

  // The lambdas read env_, uid_ and getent_ when they are called, but passwd_ is copied here. A
  // test must set passwd_ before it asks for the host; EnvFor does so by building a new host for
  // each read. The host must not outlive the fixture.
  ProfileHost Host() {
    ProfileHost host;
    host.lookup = [this](const std::string& name) {
      auto it = env_.find(name);
      // An unset name gives an empty string, which the reader treats just like a variable that is
      // set but empty.
      return it == env_.end() ? std::string() : it->second;
    };
    host.real_uid = [this] { return uid_; };
    host.passwd_path = passwd_;
    host.getent_home = [this](const std::string& user) -> base::Result<std::string> {
      // The call is recorded before the answer is looked up, so failed lookups are counted too.
      getent_calls_.push_back(user);
      auto it = getent_.find(user);
      if (it == getent_.end()) return base::Error::New("failed to getent");
      return it->second;
    };
    return host;
  }

  // The profile's environment after reading a profile for `user` that sent
  // `sent` (nullopt: no "environment" member).
  std::optional<EnvMap> EnvFor(const std::string& user, const std::optional<EnvMap>& sent) {
    base::json::Json doc = {{"context", {{"id", "s"}, {"username", user}, {"project", "p"}}}};
    // Assigning through the two keys creates "config" on demand. Without `sent` the document has
    // no "config" at all, which leaves the decoded environment absent.
    if (sent) doc["config"]["environment"] = *sent;
    auto p = ReadLaunchProfile(ProfileSource{doc.dump(), -1}, Host());
    EXPECT_TRUE(p.ok()) << p.error().message();
    return p.ok() ? p->config.env : std::nullopt;
  }

  TempDir dir_;
  std::string passwd_;
  std::map<std::string, std::string> env_;
  uid_t uid_ = 1000;
  std::map<std::string, std::string> getent_;
  std::vector<std::string> getent_calls_;
};

// The environment read from the profile, completed for the session user
// from the supervisor's own environment, passwd and getent.
TEST_F(ProfileEnvTest, DefaultsForTheSessionUser) {
  struct Case {
    const char* name = "";
    uid_t uid = 0;                                   // the supervisor's real uid
    std::map<std::string, std::string> env = {};     // the supervisor's environment
    std::string user = "";                           // the profile's user name
    bool passwd_readable = true;                     // passwd has root and alice (/home/alice)
    std::map<std::string, std::string> getent = {};  // user -> home
    // Absent and empty differ in both of these fields: nullopt means no environment member, and an
    // empty map would be one without entries.
    std::optional<EnvMap> sent = {};                 // the profile's "environment"
    std::optional<EnvMap> want = {};
    std::vector<std::string> want_getent_calls = {};
  };
  const std::map<std::string, std::string> mine = {{"PATH", "/usr/bin"}, {"LANG", "C.UTF-8"}, {"HOME", "/home/me"}};
  // The rows follow the order in which a home is sought: the supervisor's HOME unless it runs as
  // root, then the passwd file, then getent. If all three give nothing, the HOME that was sent
  // stays. PATH and LANG from the supervisor replace the sent ones when they are not empty, and
  // USER and LOGNAME are replaced whenever the profile names a user.
  const Case cases[] = {
      {.name = "without a user name the environment is kept as sent",
       .uid = 0,
       .env = mine,
       .user = "",
       .passwd_readable = true,
       .sent = EnvMap{{"HOME", "/x"}, {"OTHER", "1"}},
       .want = EnvMap{{"HOME", "/x"}, {"OTHER", "1"}}},
      {.name = "without a user name an absent environment stays absent",
       .uid = 0,
       .env = mine,
       .user = "",
       .passwd_readable = true,
       .sent = std::nullopt,
       .want = std::nullopt},
      {.name = "non-root with HOME uses the supervisor's values",
       .uid = 1000,
       .env = mine,
       .user = "alice",
       .passwd_readable = true,
       .sent = EnvMap{{"USER", "x"}, {"LOGNAME", "x"}, {"PATH", "/p"}, {"LANG", "l"}, {"HOME", "/h"}, {"KEEP", "1"}},
       .want = EnvMap{{"USER", "alice"},
                      {"LOGNAME", "alice"},
                      {"PATH", "/usr/bin"},
                      {"LANG", "C.UTF-8"},
                      {"HOME", "/home/me"},
                      {"KEEP", "1"}}},
      // HOME unset: the account lookup runs and finds nothing, so HOME stays.
      {.name = "empty supervisor values keep the profile's",
       .uid = 1000,
       .env = {},
       .user = "nobody-here",
       .passwd_readable = true,
       .sent = EnvMap{{"PATH", "/p"}, {"LANG", "l"}, {"HOME", "/h"}},
       .want =
           EnvMap{{"USER", "nobody-here"}, {"LOGNAME", "nobody-here"}, {"PATH", "/p"}, {"LANG", "l"}, {"HOME", "/h"}},
       .want_getent_calls = {"nobody-here"}},
      {.name = "no environment sent: one is created",
       .uid = 1000,
       .env = {},
       .user = "nobody-here",
       .passwd_readable = true,
       .sent = std::nullopt,
       .want = EnvMap{{"USER", "nobody-here"}, {"LOGNAME", "nobody-here"}},
       .want_getent_calls = {"nobody-here"}},
      {.name = "root ignores its own HOME, passwd wins",
       .uid = 0,
       .env = {{"HOME", "/root"}},
       .user = "alice",
       .passwd_readable = true,
       .getent = {{"alice", "/getent/alice"}},
       .sent = EnvMap{{"HOME", "/sent"}},
       .want = EnvMap{{"USER", "alice"}, {"LOGNAME", "alice"}, {"HOME", "/home/alice"}}},
      {.name = "non-root without HOME looks up too",
       .uid = 1000,
       .env = {{"HOME", ""}},
       .user = "alice",
       .passwd_readable = true,
       .sent = EnvMap{{"HOME", "/sent"}},
       .want = EnvMap{{"USER", "alice"}, {"LOGNAME", "alice"}, {"HOME", "/home/alice"}}},
      {.name = "not in passwd: getent",
       .uid = 0,
       .env = {{"HOME", "/root"}},
       .user = "bob",
       .passwd_readable = true,
       .getent = {{"bob", "/getent/bob"}},
       .sent = EnvMap{{"HOME", "/sent"}},
       .want = EnvMap{{"USER", "bob"}, {"LOGNAME", "bob"}, {"HOME", "/getent/bob"}},
       .want_getent_calls = {"bob"}},
      {.name = "passwd unreadable: getent",
       .uid = 0,
       .env = {{"HOME", "/root"}},
       .user = "alice",
       .passwd_readable = false,
       .getent = {{"alice", "/getent/alice"}},
       .sent = EnvMap{{"HOME", "/sent"}},
       .want = EnvMap{{"USER", "alice"}, {"LOGNAME", "alice"}, {"HOME", "/getent/alice"}},
       .want_getent_calls = {"alice"}},
      {.name = "getent fails: HOME as sent",
       .uid = 0,
       .env = {{"HOME", "/root"}},
       .user = "bob",
       .passwd_readable = true,
       .sent = EnvMap{{"HOME", "/sent"}},
       .want = EnvMap{{"USER", "bob"}, {"LOGNAME", "bob"}, {"HOME", "/sent"}},
       .want_getent_calls = {"bob"}},
      {.name = "getent gives empty home: HOME as sent",
       .uid = 0,
       .env = {{"HOME", "/root"}},
       .user = "bob",
       .passwd_readable = true,
       .getent = {{"bob", ""}},
       .sent = EnvMap{{"HOME", "/sent"}},
       .want = EnvMap{{"USER", "bob"}, {"LOGNAME", "bob"}, {"HOME", "/sent"}},
       .want_getent_calls = {"bob"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture is shared by all rows, so each row sets every input again and clears the record
    // of calls. A value left from the row before would change the result.
    uid_ = c.uid;
    env_ = c.env;
    // No file called "missing" is ever written, so the lookup fails to open it and moves on to
    // getent.
    passwd_ = c.passwd_readable ? dir_.path() + "/passwd" : dir_.path() + "/missing";
    getent_ = c.getent;
    getent_calls_.clear();
    EXPECT_EQ(EnvFor(c.user, c.sent), c.want);
    // An empty list shows that getent was not asked because an earlier source had answered, which
    // matters as a real call starts a process and can take seconds.
    EXPECT_EQ(getent_calls_, c.want_getent_calls);
  }
}

// A stand-in "getent" first in the PATH given to getentHomeDir.
class GetentTest : public ::testing::Test {
 protected:
  // Each call replaces the previous script. The mode must include the execute bits, or the script
  // could not be found and run as a program.
  void Fake(const std::string& script) { dir_.Write("getent", "#!/bin/sh\n" + script, 0755); }
  // The script's directory comes first so that it is found before the system's getent.
  base::Result<std::string> Home(const std::string& user) { return getentHomeDir(user, dir_.path() + ":/usr/bin:/bin"); }
  TempDir dir_;
};

TEST_F(GetentTest, ReturnsTheSixthField) {
  // The home reflects every argument, so the call's shape is checked too.
  Fake(R"(IFS='|'; printf '  %s:x:1:1:gecos:/home/%s:/bin/sh:x:y:z:w\n' "$3" "$*")");
  auto home = Home("bob");
  ASSERT_TRUE(home.ok()) << home.error().message();
  // The script joins its arguments with "|", so this home proves that the call was "passwd", "--",
  // "bob". The output starts with spaces, which are trimmed, and has more fields than a passwd
  // line; splitting stops at ten pieces, which leaves the sixth intact.
  EXPECT_EQ(*home, "/home/passwd|--|bob");
}

// The whole entry, for the identity the package audit acts with: ids and
// home of the line that names the user.
TEST_F(GetentTest, WholeEntry) {
  Fake("echo 'bob:x:1003:1004:Bob:/home/bob:/bin/sh'\n");
  auto entry = getentPasswd("bob", dir_.path() + ":/usr/bin:/bin");
  ASSERT_TRUE(entry.ok()) << entry.error().message();
  EXPECT_EQ(entry->name, "bob");
  EXPECT_EQ(entry->uid, 1003u);
  EXPECT_EQ(entry->gid, 1004u);
  EXPECT_EQ(entry->home, "/home/bob");
  Fake("echo 'bob:x:notanid:1004:Bob:/home/bob:/bin/sh'\n");
  // A uid that is not a number makes the line unusable, so no entry names the user. The message
  // quotes the output as it was read, which is why the final newline shows as an escape.
  EXPECT_THAT(getentPasswd("bob", dir_.path()).error(),
              HasMessage("malformed getent output: \"bob:x:notanid:1004:Bob:/home/bob:/bin/sh\\n\""));
  Fake("exit 2\n");
  EXPECT_THAT(getentPasswd("bob", dir_.path()).error(), HasMessage("failed to getent for user \"bob\": exit status 2"));
}

// A user name that looks like one of getent's options is looked up as a name:
// the real getent would otherwise list the whole database and the first
// entry's home would be taken.
TEST_F(GetentTest, NameThatLooksLikeAnOptionIsAName) {
  // This runs the system's own getent, which must be present. Its exit status 2 means that the key
  // was not found, so the name was searched for and not taken as an option.
  auto home = getentHomeDir("--service=files", "/usr/bin:/bin");
  EXPECT_THAT(home, HasMessage("failed to getent for user \"--service=files\": exit status 2"));
}

TEST_F(GetentTest, Failures) {
  struct Case {
    std::string script;
    std::string want;
  };
  // A line needs at least six fields; the first row has five. In the last row the line is
  // complete, yet the exit status wins and the output is discarded.
  const Case cases[] = {
      {"echo 'bob:x:1:1:gecos'\n", "malformed getent output: \"bob:x:1:1:gecos\\n\""},
      {"exit 0\n", "malformed getent output: \"\""},
      {"exit 2\n", "failed to getent for user \"bob\": exit status 2"},
      {"echo 'bob:x:1:1::/home/bob:/bin/sh'; exit 1\n", "failed to getent for user \"bob\": exit status 1"},
  };
  for (const Case& c : cases) {
    Fake(c.script);
    auto home = Home("bob");
    ASSERT_FALSE(home.ok()) << c.script;
    EXPECT_EQ(home.error().message(), c.want);
  }
}

TEST_F(GetentTest, MissingProgram) {
  // No script was written and the search path holds just this empty directory, so the failure
  // comes from the program lookup, before any process starts.
  auto home = getentHomeDir("bob", dir_.path());
  ASSERT_FALSE(home.ok());
  // Searching backwards from position 0 tests for a prefix. The rest of the message belongs to the
  // lookup and is left open.
  EXPECT_EQ(home.error().message().rfind("failed to getent for user \"bob\": ", 0), 0u) << home.error().message();
  EXPECT_FALSE(home.error().cause().ok());
}

// A getent that does not end, or whose output does not end, is cut off:
// the call returns within the limits, the child is reaped, and a descendant
// holding the pipe does not hold up the caller.
TEST_F(GetentTest, Limits) {
  // Much shorter than the production limits, so that four runs that are cut off still finish
  // quickly.
  const base::CaptureLimits limits{.mode = base::CaptureMode::kSplit,
                                   .time_limit = std::chrono::milliseconds(300),
                                   .output_limit = 4096,
                                   .io_wait_after_exit = std::chrono::milliseconds(100)};
  // Each script writes its own pid to "pid", and a descendant's to "kid".
  struct Case {
    const char* name;
    std::string script;
    std::string want;
    const base::Error& cause;
    bool kid_ends;  // the descendant ends with getent (it stayed in its group)
  };
  const std::string killed = "failed to getent for user \"bob\": killed at its time limit of 300ms";
  // The exec keeps the shell's pid, so the number in "pid" is that of the process that hangs or
  // prints. In the third row setsid puts the descendant in a group of its own, out of reach of a
  // kill sent to getent's group, and the loop waits for "kid" to be filled so that getent cannot
  // end before the pid is known.
  const Case cases[] = {
      {"hangs", "echo $$ > pid\nexec sleep 30\n", killed, base::ErrDeadlineExceeded(), true},
      {"hangs, a descendant holds stdout", "sleep 30 & echo $! > kid\necho $$ > pid\nexec sleep 30\n", killed,
       base::ErrDeadlineExceeded(), true},
      {"ends, a descendant that left its group holds stdout",
       "setsid sh -c 'echo $$ > kid; exec sleep 30' &\nuntil [ -s kid ]; do sleep 0.01; done\necho $$ > pid\n"
       "echo 'bob:x:1:1::/home/bob:/bin/sh'\n",
       "failed to getent for user \"bob\": process exited but its standard streams were left open",
       base::ErrIOLeftOpen(), false},
      {"prints without end", "echo $$ > pid\nexec yes bob:x:1:1::/home/bob:/bin/sh\n",
       "failed to getent for user \"bob\": captured output exceeded its size limit", base::ErrOutputLimitExceeded(),
       true},
  };
  for (const Case& c : cases) {
    // The pid files of the row before are removed first; a stale number would make the checks
    // below look at the wrong process.
    SCOPED_TRACE(c.name);
    ::unlink(dir_.File("pid").c_str());
    ::unlink(dir_.File("kid").c_str());
    // The scripts write "pid" and "kid" as relative names, so they must start in the directory
    // where the test reads them.
    Fake("cd " + dir_.path() + "\n" + c.script);
    const auto start = std::chrono::steady_clock::now();
    auto home = getentHomeDir("bob", dir_.path() + ":/usr/bin:/bin", limits);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_THAT(home, HasMessage(c.want));
    EXPECT_THAT(home, testutil::ErrorIs(c.cause));
    // Far below the 30 s the script would take.
    EXPECT_LT(took, std::chrono::seconds(5));
    // The child is gone, not left as a zombie.
    const pid_t pid = std::atoi(testutil::ReadFile(dir_.File("pid")).c_str());
    // This must hold before the probe below: kill with pid 0 addresses the test's own process
    // group and would succeed.
    ASSERT_GT(pid, 0);
    // Signal 0 sends nothing and just tests whether the pid exists. A zombie still exists, so
    // ESRCH proves that the child was waited for as well as killed.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    // Rows without a descendant leave no pid here and are skipped. The test on the number also
    // protects the SIGKILL below, which with pid 0 would hit the test itself.
    if (const pid_t kid = std::atoi(testutil::ReadFile(dir_.File("kid")).c_str()); kid > 0) {
      if (c.kid_ends) {
        EXPECT_TRUE(testutil::ProcessEnded(kid)) << kid;
      }
      ::kill(kid, SIGKILL);
    }
  }

  // A getent that ends by itself takes its background process with it, and
  // the answer is not held up by the pipe that process had.
  ::unlink(dir_.File("kid").c_str());
  // Here the background process stays in getent's group, unlike the one started with setsid above,
  // so ending the group closes the pipe and the line that was printed counts as a complete answer.
  Fake("cd " + dir_.path() + "\nsleep 30 & echo $! > kid\necho 'bob:x:1:1::/home/bob:/bin/sh'\n");
  auto home = getentHomeDir("bob", dir_.path() + ":/usr/bin:/bin", limits);
  ASSERT_THAT(home, testutil::IsOk());
  EXPECT_EQ(*home, "/home/bob");
  const pid_t kid = std::atoi(testutil::ReadFile(dir_.File("kid")).c_str());
  ASSERT_GT(kid, 0);
  EXPECT_TRUE(testutil::ProcessEnded(kid)) << kid;
  ::kill(kid, SIGKILL);
}

// A getent that fails within its limits leaves HOME as the profile sent it.
TEST_F(GetentTest, HungGetentLeavesHomeAsSent) {
  Fake("exec sleep 30\n");
  ProfileHost host;
  host.lookup = [](const std::string&) { return std::string(); };
  // Root never uses its own HOME, and the passwd file below lacks bob, so the lookup is forced on
  // to the hanging getent.
  host.real_uid = [] { return uid_t{0}; };
  host.passwd_path = dir_.Write("passwd", "root:x:0:0:root:/root:/bin/bash\n");
  host.getent_home = [this](const std::string& user) {
    // Limits that are not named here keep the defaults of the CaptureLimits type.
    return getentHomeDir(user, dir_.path(), {.time_limit = std::chrono::milliseconds(100)});
  };
  base::json::Json doc = {{"context", {{"id", "s"}, {"username", "bob"}, {"project", "p"}}},
                          {"config", {{"environment", {{"HOME", "/sent"}}}}}};
  const auto start = std::chrono::steady_clock::now();
  auto profile = ReadLaunchProfile(ProfileSource{doc.dump(), -1}, host);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_THAT(profile, IsOk());
  ASSERT_TRUE(profile->config.env.has_value());
  EXPECT_EQ(profile->config.env->at("HOME"), "/sent");
}

// ---------------------------------------------------------------------------
// Operations on the profile.

TEST(ContainerUserTest, ParseGroups) {
  struct Case {
    std::string text;
    std::vector<uint32_t> want;
  };
  // In the first row the space around 999 is trimmed, "bad" has no "=", gid 0 is dropped and "abc"
  // is no number. Duplicates stay. Pieces are split at the first "=", so "a=b=3" leaves "b=3",
  // which is not a number. 4294967296 does not fit in 32 bits, signs are refused, and "0x10" fails
  // because parsing stops at the "x".
  const Case cases[] = {
      {"wheel=10, docker = 999 ,bad,zero=0,x=abc", {10, 999}},
      {"", {}},
      {"a=1,b=1,a=1", {1, 1, 1}},
      {"=5", {5}},
      {"a=b=3", {}},
      {"a= 7 \t", {7}},
      {"a=4294967295", {4294967295u}},
      {"a=4294967296,b=-1,c=+2,d=0x10,e=", {}},
      {"x=3,,y=4,", {3, 4}},
  };
  for (const Case& c : cases) EXPECT_EQ(parseContainerUserGroups(c.text), c.want) << c.text;
}

TEST(ContainerUserTest, ApplyContainerUser) {
  struct Case {
    int64_t uid, gid;
    bool want_set;
  };
  // 4294967295 is the largest id that fits. Cut down to 32 bits, 4294967296 would become 0, which
  // is root, and 4294967296 + 1000 would become 1000, so both must be refused before the
  // conversion.
  const Case cases[] = {
      {1000, 1000, true}, {1, 1, true},   {4294967295, 1, true}, {0, 1000, false}, {1000, 0, false},
      {-1, 1000, false},  {1000, -5, false}, {4294967296, 1000, false}, {1000, 4294967296 + 1000, false},
  };
  for (const Case& c : cases) {
    LaunchProfile p;
    p.ApplyContainerUser(c.uid, c.gid, "g=5,h=6");
    ASSERT_EQ(p.session_run_as.has_value(), c.want_set) << c.uid << " " << c.gid;
    if (c.want_set) {
      EXPECT_EQ(p.session_run_as->uid, static_cast<uint32_t>(c.uid));
      EXPECT_EQ(p.session_run_as->gid, static_cast<uint32_t>(c.gid));
      EXPECT_THAT(p.session_run_as->groups, ElementsAre(5u, 6u));
      // There is neither an environment nor a container home in this profile, so the identity has
      // no home to take over.
      EXPECT_EQ(p.session_run_as->home, "");
    }
  }
}

TEST(ContainerUserTest, TheIdentityCarriesTheProfilesAccount) {
  LaunchProfile p;
  p.config.env = EnvMap{{"HOME", "/home/from-profile"}, {"USER", "alice"}};
  // The home has to be recorded first, since ApplyContainerUser copies it into the identity at
  // that moment. It then replaces the HOME of the environment, while USER is still taken from
  // there.
  p.ApplyContainerUserHomeDir("/home/alice");
  p.ApplyContainerUser(1000, 1000, "");
  ASSERT_TRUE(p.session_run_as.has_value());
  EXPECT_EQ(p.session_run_as->home, "/home/alice");
  EXPECT_EQ(p.session_run_as->user, "alice");
}

// The home is recorded beside the environment, which stays as it was read.
TEST(ContainerUserTest, ApplyContainerUserHomeDir) {
  LaunchProfile p;
  p.ApplyContainerUserHomeDir("");
  EXPECT_EQ(p.container_home_dir, "");
  p.ApplyContainerUserHomeDir("/home/u");
  EXPECT_EQ(p.container_home_dir, "/home/u");
  EXPECT_FALSE(p.config.env.has_value());
  p.config.env = EnvMap{{"HOME", "/sent"}};
  p.ApplyContainerUserHomeDir("/home/v");
  EXPECT_EQ(p.container_home_dir, "/home/v");
  EXPECT_EQ(p.config.env, (EnvMap{{"HOME", "/sent"}}));
  // An empty home is ignored and does not clear the one already recorded.
  p.ApplyContainerUserHomeDir("");
  EXPECT_EQ(p.container_home_dir, "/home/v");
}

TEST(ForwardEnvTest, AddsOnlyMissingNames) {
  // "A=1" loses to the value already held, and "Z=later" loses to the earlier entry for Z, as the
  // first value inserted stays. "Z=x=y" is split at the first "=", and "=v" is kept under the
  // empty name.
  EXPECT_EQ(ForwardEnv(EnvMap{{"A", "profile"}}, {"A=1", "B", "Z=x=y", "=v", "Z=later"}),
            (EnvMap{{"A", "profile"}, {"B", ""}, {"Z", "x=y"}, {"", "v"}}));
  EXPECT_EQ(ForwardEnv(EnvMap{}, {}), EnvMap{});
}

TEST(EnvironTest, SortsTheWholeText) {
  // "A=1" comes before "AA=0" because "=" (0x3D) is a lower byte than "A" (0x41).
  EXPECT_THAT(environ(EnvMap{{"B", "2"}, {"A", "1"}, {"AA", "0"}}), ElementsAre("A=1", "AA=0", "B=2"));
  // "-" sorts below "=", so the longer name comes first.
  EXPECT_THAT(environ(EnvMap{{"A", "2"}, {"A-", "1"}}), ElementsAre("A-=1", "A=2"));
  // Bytes compare unsigned.
  EXPECT_THAT(environ(EnvMap{{"\xc3\xa9", "1"}, {"Z", "2"}}), ElementsAre("Z=2", "\xc3\xa9=1"));
  // A nullopt selects the overload for an optional environment; an absent map and an empty one
  // both give an empty list.
  EXPECT_THAT(environ(std::nullopt), IsEmpty());
  EXPECT_THAT(environ(EnvMap{}), IsEmpty());
}

}  // namespace
}  // namespace supervisor
