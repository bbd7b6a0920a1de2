/*
 * Compares the writer's output with exact expected text, and its errors with exact messages. The
 * Encode helpers start each case from an empty string and return what was appended. The failure
 * cases call AppendValue directly, because Encode expects success.
 */
#include "base/json_writer.h"

#include <cmath>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/matchers.h"

namespace base::json {
namespace {

using testutil::HasMessage;
using testutil::IsOk;

template <class J>
std::string Encode(const J& v) {
  std::string out;
  // A failure is recorded but does not stop the helper, so the caller still compares the partial
  // text.
  EXPECT_THAT(AppendValue(out, v), IsOk());
  return out;
}

// Preferred over the template for a std::string argument; it tests AppendString without building a
// tree.
std::string Encode(const std::string& s) {
  std::string out;
  AppendString(out, s);
  return out;
}

TEST(JSONWriterTest, ObjectsKeepTheirOwnOrder) {
  nlohmann::ordered_json ordered = nlohmann::ordered_json::object();
  // Inserted against alphabetical order, so that sorting would be noticed.
  ordered["z"] = 1;
  ordered["a"] = 2;
  EXPECT_EQ(Encode(ordered), "{\"z\":1,\"a\":2}");
  // A sorted document converts with its keys sorted.
  nlohmann::json sorted = {{"z", 1}, {"a", {{"y", nullptr}, {"b", false}}}};
  EXPECT_EQ(Encode(nlohmann::ordered_json(sorted)), "{\"a\":{\"b\":false,\"y\":null},\"z\":1}");
  EXPECT_EQ(Encode(sorted), "{\"a\":{\"b\":false,\"y\":null},\"z\":1}");
}

TEST(JSONWriterTest, StringEscapes) {
  struct Case {
    // A std::string and not a C string, since one case contains a NUL byte.
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"<a href=\"x\">&amp;</a>", "\"\\u003ca href=\\\"x\\\"\\u003e\\u0026amp;\\u003c/a\\u003e\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
      {std::string("\x01\x1f\x00", 3), "\"\\u0001\\u001f\\u0000\""},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", "\"\\u2028\\u2029\""},
      // Invalid UTF-8: one replacement per byte that starts no valid sequence.
      {"a\xff" "b", "\"a\\ufffdb\""},
      {"\xe2\x82", "\"\\ufffd\\ufffd\""},
      {"\xc0\x80", "\"\\ufffd\\ufffd\""},
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
      {"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
  };
  for (const Case& c : cases) EXPECT_EQ(Encode(c.in), c.want) << c.want;
}

TEST(JSONWriterTest, Numbers) {
  struct Case {
    // The C++ type of each literal picks the number kind: 0 is stored as an integer, -0.0 as a
    // double that keeps its sign. The pairs 1e20 and 1e21, 1e-6 and 1e-7 lie on either side of the
    // switch to an exponent.
    nlohmann::json in;
    std::string want;
  } cases[] = {
      {0, "0"},
      {-42, "-42"},
      {std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {-0.0, "-0"},
      {123456789.0, "123456789"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {2.5e-10, "2.5e-10"},
  };
  for (const Case& c : cases) EXPECT_EQ(Encode(c.in), c.want) << c.want;
}

TEST(JSONWriterTest, ValuesJSONCannotCarryFail) {
  struct Case {
    // The last two cases hide the bad value inside an array and an object, so its message must
    // come up through the recursion unchanged.
    nlohmann::json in;
    std::string message;
  } cases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {{1, -std::numeric_limits<double>::infinity()}, "json: unsupported value: -Inf"},
      {{{"bin", nlohmann::json::binary({1, 2})}}, "json: unsupported type: binary"},
  };
  for (const Case& c : cases) {
    // Fresh for each case, because a failed call can leave text behind: the array case stops after
    // "[1,".
    std::string out;
    EXPECT_THAT(AppendValue(out, c.in), HasMessage(c.message));
  }
}

}  // namespace
}  // namespace base::json
