#include "base/json.h"

#include <gtest/gtest.h>

namespace base::json {
namespace {

TEST(JsonTest, ParseFirstReadsOnlyTheFirstValue) {
  auto r = ParseFirst(" {\"a\":1} {not json at all");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ((*r)["a"], 1);
  EXPECT_TRUE(ParseFirst("[1]]]").ok());
  EXPECT_FALSE(ParseAll("{} {}").ok());
}

TEST(JsonTest, EndOfInputErrors) {
  EXPECT_EQ(ParseFirst("").error().message(), "EOF");
  EXPECT_EQ(ParseFirst(" \n\t").error().message(), "EOF");
  EXPECT_EQ(ParseFirst("{\"a\":").error().message(), "unexpected EOF");
  Error syntax = ParseFirst("{a}").error();
  ASSERT_FALSE(syntax.ok());
  EXPECT_EQ(syntax.message().rfind("invalid JSON: ", 0), 0u) << syntax.message();
}

TEST(JsonTest, DecodersFollowTheMemberRules) {
  Json doc = Json::parse(R"({"s":"x","n":null,"i":3,"list":["a",null],"map":{"k":"v"},"bad":5})");
  std::string s = "keep";
  EXPECT_TRUE(DecodeMember(doc, "missing", "missing", &s, DecodeString).ok());
  EXPECT_EQ(s, "keep");
  EXPECT_TRUE(DecodeMember(doc, "s", "s", &s, DecodeString).ok());
  EXPECT_EQ(s, "x");
  std::string n = "";
  EXPECT_TRUE(DecodeMember(doc, "n", "n", &n, DecodeString).ok());
  EXPECT_EQ(n, "");
  Error e = DecodeMember(doc, "bad", "config.stdInput", &s, DecodeString);
  EXPECT_EQ(e.message(), "json: cannot unmarshal number into field config.stdInput of type string");

  std::vector<std::string> list;
  EXPECT_TRUE(DecodeStringList(doc["list"], "list", &list).ok());
  EXPECT_EQ(list, (std::vector<std::string>{"a", ""}));
  EXPECT_FALSE(DecodeStringList(doc["s"], "s", &list).ok());

  std::optional<std::map<std::string, std::string>> m;
  EXPECT_TRUE(DecodeStringMap(doc["map"], "map", &m).ok());
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->at("k"), "v");
  EXPECT_TRUE(DecodeStringMap(doc["n"], "n", &m).ok());
  EXPECT_FALSE(m.has_value());
  EXPECT_FALSE(DecodeStringMap(Json::parse(R"({"a":1})"), "m", &m).ok());

  uint32_t u = 0;
  EXPECT_TRUE(DecodeUint32(doc["i"], "i", &u).ok());
  EXPECT_EQ(u, 3u);
  EXPECT_FALSE(DecodeUint32(Json(-1), "u", &u).ok());
  EXPECT_FALSE(DecodeUint32(Json(4294967296ull), "u", &u).ok());
  bool null_object = false;
  EXPECT_TRUE(ExpectObject(doc["n"], "n", &null_object).ok());
  EXPECT_TRUE(null_object);
  EXPECT_FALSE(ExpectObject(doc["s"], "s").ok());
}

}  // namespace
}  // namespace base::json
