#include "base/json.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/matchers.h"

namespace base::json {
namespace {

// The deepest nesting the parser accepts. One more '[' has to fail exactly at that bracket, column
// 10001: a lower limit would move the column and a higher one would end in "unexpected EOF".
// Changing the parser's limit means changing this and the column in the message below.
constexpr size_t kMaxDepthForTest = 10000;

using ::testing::HasSubstr;
using ::testing::Not;
using testutil::HasMessage;
using testutil::IsOk;

// A decoded value equal to `want`; an error is shown with its message.
MATCHER_P(IsOkAndHolds, want, "holds the wanted value") {
  // Tested before the comparison, because an error holds no value to compare.
  if (!arg.ok()) {
    *result_listener << "is the error \"" << arg.error().message() << "\"";
    return false;
  }
  return *arg == want;
}

TEST(JsonTest, ParseFirstReadsOnlyTheFirstValue) {
  auto r = ParseFirst(" {\"a\":1} {not json at all");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ((*r)["a"], 1);
  // The two surplus brackets would be a syntax error if the parser looked past the first "]".
  EXPECT_TRUE(ParseFirst("[1]]]").ok());
  // Both halves are valid JSON, so it is the presence of a second value that ParseAll refuses.
  EXPECT_FALSE(ParseAll("{} {}").ok());
}

TEST(JsonTest, EndOfInputErrors) {
  EXPECT_EQ(ParseFirst("").error().message(), "EOF");
  EXPECT_EQ(ParseFirst(" \n\t").error().message(), "EOF");
  EXPECT_EQ(ParseFirst("{\"a\":").error().message(), "unexpected EOF");
  // Columns count from 1: the brace is column 1 and the bare a is column 2.
  EXPECT_THAT(ParseFirst("{a}"), HasMessage("invalid JSON at line 1, column 2: expected a string as object key"));
}

// A document cut anywhere inside a value, string, number or literal ends
// with the same error as one cut between tokens.
TEST(JsonTest, EveryTruncationIsUnexpectedEof) {
  const std::string doc = R"( {"a" : [1, -2.5e+3, "x\u00e9\ud83d\ude00\né", true, false, null], "b":{}, "c":0})";
  // Shows that the whole text is valid, so the errors below come from the cut alone.
  ASSERT_THAT(ParseAll(doc), IsOk());
  // Starts at 2 because the document begins with a space: the prefixes of length 0 and 1 hold no
  // value and would give "EOF". The longest prefix lacks only the final brace.
  for (size_t n = 2; n < doc.size(); ++n) {
    EXPECT_THAT(ParseFirst(doc.substr(0, n)), HasMessage("unexpected EOF")) << doc.substr(0, n);
  }
}

// Errors give the place and the reason, never the text around it: a
// document can hold a password, and a bad token can be megabytes long.
TEST(JsonTest, SyntaxErrorsNameThePositionOnly) {
  struct Case {
    std::string doc;
    std::string message;
  };
  // The column is that of the first byte that cannot continue the input, not of the token's start.
  // In the trUE case the t is column 14 and the U that breaks the literal is column 16. In [01]
  // the 0 is already a complete number, so the 1 is reported as a missing comma. A number out of
  // range has no position in its message.
  const Case cases[] = {
      {"{\"password\": hunter2}", "invalid JSON at line 1, column 14: expected a value"},
      {"{\"password\": trUE}", "invalid JSON at line 1, column 16: invalid literal"},
      {"{\"password\": \"hunter2\\u12g4\"}", "invalid JSON at line 1, column 26: invalid \\u escape in string"},
      {"{\"password\": \"hunter2\\q\"}", "invalid JSON at line 1, column 23: invalid escape in string"},
      {"{\"password\":\n  \"hunter2\x01\"}", "invalid JSON at line 2, column 11: control character in string"},
      {"[\"hunter2\" \"x\"]", "invalid JSON at line 1, column 12: expected ',' or ']' after array element"},
      {"{\"hunter2\" 1}", "invalid JSON at line 1, column 12: expected ':' after object key"},
      {"{\"a\":1 \"hunter2\"}", "invalid JSON at line 1, column 8: expected ',' or '}' after object member"},
      {"[1,]", "invalid JSON at line 1, column 4: expected a value"},
      {"-hunter2", "invalid JSON at line 1, column 2: invalid number"},
      {"[01]", "invalid JSON at line 1, column 3: expected ',' or ']' after array element"},
      {"[1.e5]", "invalid JSON at line 1, column 4: invalid number"},
      {"\xff", "invalid JSON at line 1, column 1: expected a value"},
      {"[1e999]", "invalid JSON: number out of range"},
      {std::string(kMaxDepthForTest + 1, '['), "invalid JSON at line 1, column 10001: nesting too deep"},
  };
  for (const Case& c : cases) {
    // The label is cut to 40 bytes because the nesting case is 10001 bytes long.
    EXPECT_THAT(ParseFirst(c.doc), HasMessage(c.message)) << c.doc.substr(0, 40);
  }
  EXPECT_THAT(ParseAll("{} hunter2"),
              HasMessage("invalid JSON at line 1, column 4: unexpected data after top-level value"));

  // The token is 5 MiB of x and ends in a control character, so the error arises only after all of
  // it has been scanned.
  std::string huge = "{\"token\": \"" + std::string(5 << 20, 'x') + "\x02\"}";
  Result<Json> r = ParseFirst(huge);
  ASSERT_FALSE(r.ok());
  EXPECT_LT(r.error().message().size(), 100u) << r.error().message().substr(0, 200);
  EXPECT_THAT(r, HasMessage(Not(HasSubstr("xxx"))));
}

TEST(JsonTest, InvalidUtf8BecomesReplacementCharacters) {
  struct Case {
    std::string json;  // the inside of a string literal
    std::string text;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80"},  // valid stays as it is
      {"M\xfcller", "M" + fffd + "ller"},                                // Latin-1
      {"\xe2\x82", fffd + fffd},                                         // cut sequence
      {"\xc0\xaf", fffd + fffd},                                         // overlong
      {"\xed\xa0\x80", fffd + fffd + fffd},                              // encoded surrogate
      {"\xf4\x90\x80\x80x", fffd + fffd + fffd + fffd + "x"},            // above U+10FFFF
      {"\\ud83d\\ude00", "\xf0\x9f\x98\x80"},                            // escaped pair
      {"\\ud800", fffd},                                                 // lone high surrogate
      {"\\udc00\\u0041", fffd + "A"},                                    // lone low surrogate
      {"\\ud800\\u0041", fffd + "A"},                                    // high without low
      {"a\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9", "a\"\\/\b\f\n\r\t\xc3\xa9"},
  };
  for (const Case& c : cases) {
    // The key carries a bad byte too, which checks that member names get the same replacement as
    // values.
    Result<Json> r = ParseFirst("{\"k\xff\":\"" + c.json + "\"}");
    ASSERT_THAT(r, IsOk()) << c.json;
    ASSERT_TRUE(r->contains("k" + fffd)) << r->dump();
    EXPECT_EQ((*r)["k" + fffd].get<std::string>(), c.text) << c.json;
  }
}

// Takes every string value raw, as a decoder of a large member does.
class RawStrings : public SaxHandler {
 public:
  std::vector<RawString> got;
  bool TakesRawString() override { return true; }
  bool raw_string(const RawString& r) override {
    got.push_back(r);
    return true;
  }
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return false; }  // never called
  bool start_object(std::size_t) override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_object() override { return true; }
  bool end_array() override { return true; }
  bool key(string_t&) override { return true; }
};

// A raw string is the text between the quotes as it stands in the input,
// and decodes to what a string event carries, escapes and bad bytes
// included. Every special byte stands at each offset of the words the
// reader steps over, and in a tail shorter than a word.
TEST(JsonTest, RawStringsDecodeAsStringsDo) {
  const std::vector<std::string> specials = {
      "\\\"", "\\\\", "\\n", "\\u00e9", "\\ud83d\\ude00", "\\ud800x", "\xc3\xa9", "\xff", "\xf0\x9f\x98\x80", ""};
  std::vector<std::string> bodies = {"", std::string(1000, 'a')};
  for (const std::string& special : specials) {
    for (size_t at = 0; at < 18; ++at) bodies.push_back(std::string(at, 'x') + special + std::string(17 - at, 'y'));
  }
  for (const std::string& body : bodies) {
    const std::string doc = "[\"" + body + "\", 1]";
    Result<Json> tree = ParseFirst(doc);
    ASSERT_THAT(tree, IsOk()) << body;
    RawStrings raw;
    ASSERT_THAT(Parse(doc, true, &raw), IsOk()) << body;
    ASSERT_EQ(raw.got.size(), 1u) << body;
    const RawString& r = raw.got[0];
    EXPECT_EQ(r.text, body);
    EXPECT_EQ(r.text.data(), doc.data() + 2) << "a view into the input";
    const std::string want = (*tree)[0].get<std::string>();
    EXPECT_EQ(r.Decode(), want) << body;
    EXPECT_EQ(r.decoded_size, want.size()) << body;
    EXPECT_EQ(r.verbatim, want == body) << body;
  }
}

// The word-at-a-time reader still stops at a control byte or a bad escape
// wherever it stands, with the same message and position.
TEST(JsonTest, StringErrorsAtEveryOffset) {
  for (size_t at = 0; at < 18; ++at) {
    const std::string pad(at, 'x');
    const std::string column = std::to_string(at + 3);
    EXPECT_THAT(ParseFirst("[\"" + pad + "\x01" + std::string(20, 'y') + "\"]"),
                HasMessage("invalid JSON at line 1, column " + column + ": control character in string"));
    EXPECT_THAT(ParseFirst("[\"" + pad + "\\q" + std::string(20, 'y') + "\"]"),
                HasMessage("invalid JSON at line 1, column " + std::to_string(at + 4) + ": invalid escape in string"));
    EXPECT_THAT(ParseFirst("[\"" + pad + std::string(20, 'y')), HasMessage("unexpected EOF"));
  }
}

// The tree matches nlohmann's own parser on valid documents.
TEST(JsonTest, TreeMatchesTheLibraryParser) {
  // The long integers sit on both sides of the 64-bit limits: 18446744073709551615 still fits an
  // unsigned integer, one more becomes a double. With the repeated key "a" the last value wins,
  // and the byte order mark in the last entry is skipped.
  for (const char* doc : {
           "0",
           "-0",
           "-1",
           "18446744073709551615",
           "18446744073709551616",
           "-9223372036854775808",
           "-9223372036854775809",
           "1.5e-3",
           "1E2",
           "1e-400",
           "\"\"",
           "[]",
           "{}",
           "[[],{},[{}]]",
           R"({"a":{"b":[1,2,{"c":null}]},"d":true,"e":false,"f":"g"})",
           R"({"a":1,"a":2})",
           " \t\r\n[ 1 , 2 ]\n",
           "\xEF\xBB\xBF{}",
       }) {
    Result<Json> got = ParseAll(doc);
    ASSERT_THAT(got, IsOk()) << doc;
    Json want = Json::parse(doc);
    EXPECT_EQ(*got, want) << doc;
    // Needed besides the comparison above, since nlohmann's == treats 1 and 1.0 as equal. It looks
    // at the outermost value only, and the numeric limits are listed as bare numbers where it
    // reaches them.
    EXPECT_EQ(got->type(), want.type()) << doc;
  }
}

TEST(JsonTest, DecodersFollowTheMemberRules) {
  Json doc = Json::parse(R"({"s":"x","n":null,"i":3,"t":true,"list":["a",null],"map":{"k":"v"},"bad":5})");
  // Absent and null members both give the empty value.
  EXPECT_THAT(DecodeMember(doc, "missing", "missing", DecodeString), IsOkAndHolds(std::string()));
  EXPECT_THAT(DecodeMember(doc, "s", "s", DecodeString), IsOkAndHolds(std::string("x")));
  EXPECT_THAT(DecodeMember(doc, "n", "n", DecodeString), IsOkAndHolds(std::string()));
  // The key finds the member and the field name only labels the error, so the message says
  // config.stdInput and not bad.
  Result<std::string> bad = DecodeMember(doc, "bad", "config.stdInput", DecodeString);
  EXPECT_EQ(bad.error().message(), "json: cannot unmarshal number into field config.stdInput of type string");

  EXPECT_THAT(DecodeBool(doc["t"], "t"), IsOkAndHolds(true));
  EXPECT_THAT(DecodeBool(doc["n"], "n"), IsOkAndHolds(false));
  EXPECT_FALSE(DecodeBool(doc["i"], "i").ok());
  EXPECT_THAT(DecodeInt64(doc["i"], "i"), IsOkAndHolds(int64_t{3}));
  EXPECT_THAT(DecodeInt64(doc["n"], "n"), IsOkAndHolds(int64_t{0}));
  EXPECT_THAT(DecodeInt64(Json(-5), "i"), IsOkAndHolds(int64_t{-5}));
  EXPECT_FALSE(DecodeInt64(Json(uint64_t{1} << 63), "i").ok());  // would wrap to the lowest int64
  EXPECT_FALSE(DecodeInt64(Json(1.5), "i").ok());

  // A null element stays in the list as an empty string, so positions and length are kept.
  EXPECT_THAT(DecodeStringList(doc["list"], "list"), IsOkAndHolds(std::vector<std::string>{"a", ""}));
  EXPECT_THAT(DecodeStringList(doc["n"], "n"), IsOkAndHolds(std::vector<std::string>()));
  EXPECT_FALSE(DecodeStringList(doc["s"], "s").ok());

  Result<std::optional<std::map<std::string, std::string>>> m = DecodeStringMap(doc["map"], "map");
  ASSERT_THAT(m, IsOk());
  ASSERT_TRUE(m->has_value());
  EXPECT_EQ((*m)->at("k"), "v");
  m = DecodeStringMap(doc["n"], "n");
  ASSERT_THAT(m, IsOk());
  // Two layers are checked: the Result is a success, and the optional inside it is empty.
  EXPECT_FALSE(m->has_value());
  EXPECT_THAT(DecodeMember(doc, "missing", "missing", DecodeStringMap),
              IsOkAndHolds(std::optional<std::map<std::string, std::string>>()));
  // One value that is not a string fails the whole map.
  EXPECT_FALSE(DecodeStringMap(Json::parse(R"({"a":1})"), "m").ok());

  EXPECT_THAT(DecodeUint32(doc["i"], "i"), IsOkAndHolds(3u));
  // The two values just outside the range: -1, and 2^32, which a plain cast would turn into
  // 4294967295 and 0.
  EXPECT_FALSE(DecodeUint32(Json(-1), "u").ok());
  EXPECT_FALSE(DecodeUint32(Json(4294967296ull), "u").ok());
  EXPECT_TRUE(ExpectObject(doc["n"], "n").ok());
  EXPECT_TRUE(ExpectObject(doc, "doc").ok());
  EXPECT_EQ(ExpectObject(doc["s"], "s").message(), "json: cannot unmarshal string into field s of type object");
}

// The texts of a list of texts, one "key=text" for each member of the
// objects in it; anything else is the first error.
class TextsDecoder : public RecordHandler {
 public:
  std::vector<std::string> texts;
  size_t charge_each = 0;  // charged to the budget for every text kept

 private:
  bool OnScalar(Json v) override {
    if (!v.is_string()) return Fail(Error::New("not a text: " + TypeName(v)));
    texts.push_back(key_ + "=" + v.get<std::string>());
    return Charge(charge_each);
  }
  bool OnStart(bool object) override {
    if (object == (depth_ == 0)) return Fail(Error::New("misplaced container"));
    ++depth_;
    return true;
  }
  bool OnKey(std::string& key) override {
    if (key.starts_with("skip")) SkipValue();
    key_ = key;
    return true;
  }
  bool OnEnd() override {
    --depth_;
    return true;
  }
  int depth_ = 0;
  std::string key_;
};

TEST(RecordHandlerTest, SkipsWhatIsNotReadAndKeepsTheFirstError) {
  struct Case {
    std::string doc;
    std::vector<std::string> texts;
    std::string error;  // empty: decodes
  } cases[] = {
      {R"([{"a":"1","skip":[{"x":[1,{}]}],"b":"2"},{"skip2":3,"c":"3"}])", {"a=1", "b=2", "c=3"}, ""},
      // The first wrong value is the error, and nothing after it is read.
      {R"([{"a":"1"},{"b":2},{"c":true}])", {"a=1"}, "not a text: number"},
      // A syntax error after it still wins, as it does for a tree.
      {R"([{"b":2},{"c":"3"})", {}, "unexpected EOF"},
      // So does a number beyond the double range, even in a skipped member.
      {R"([{"skip":[1e999]}])", {}, "invalid JSON: number out of range"},
      {R"([{"b":2,"skip":1e999}])", {}, "invalid JSON: number out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    TextsDecoder d;
    Error err = d.Decode(c.doc, /*whole=*/true);
    EXPECT_EQ(err.message(), c.error);
    EXPECT_EQ(d.texts, c.texts);
  }
}

// What a decoder keeps is charged to a budget of a small multiple of the
// document: past it the parse stops with an error that says so.
TEST(RecordHandlerTest, BudgetOfASmallMultipleOfTheDocument) {
  const std::string doc = R"([{"a":"x"},{"b":"y"}])";
  const size_t budget = doc.size() * RecordHandler::kBudgetFactor + RecordHandler::kBudgetAllowance;
  TextsDecoder within;
  within.charge_each = budget / 2;
  EXPECT_THAT(within.Decode(doc, true), IsOk());
  TextsDecoder beyond;
  beyond.charge_each = budget / 2 + 1;
  EXPECT_EQ(beyond.Decode(doc, true).message(),
            "json: document too large to decode: its records would take more than " + std::to_string(budget) +
                " bytes of memory");
  EXPECT_EQ(beyond.texts.size(), 2u);  // the second text passed the budget
}

// An allocation failure in a handler, or in the parser, is an error value.
TEST(JsonTest, AllocationFailureIsAnError) {
  struct Throwing : SaxHandler {
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { throw std::bad_alloc(); }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { throw std::length_error("vector"); }
  } handler;
  EXPECT_EQ(Parse(R"(["a"])", true, &handler).message(), "out of memory");
  EXPECT_EQ(Parse(R"([1])", true, &handler).message(), "out of memory");
}

}  // namespace
}  // namespace base::json
