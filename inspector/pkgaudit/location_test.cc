/*
 * Checks the JSON text of a Location exactly, then feeds that text back through LocationFromJson
 * and compares records. Parsing the dumped text, and not handing over the JSON object, makes the
 * round trip cover the serialized form too.
 */
#include "inspector/pkgaudit/location.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/matchers.h"

namespace inspector::pkgaudit {
namespace {

using testutil::IsOk;

TEST(LocationJsonTest, AbsentValuesAreNullNotZero) {
  Location l;
  l.location = "/usr/lib/R/library";
  l.language = "r";
  l.language_version = "4.2.2";
  l.packages = {{"MASS", "7.3-58.2", std::nullopt, std::nullopt},
                {"base", "4.2.2", std::nullopt, "2024-03-05T14:07:09Z"}};
  EXPECT_EQ(ToJson(l).dump(),
            R"({"location":"/usr/lib/R/library","owner_uid":null,"language":"r","language_version":"4.2.2",)"
            R"("packages":[{"name":"MASS","version":"7.3-58.2","hash":null,"modified":null},)"
            R"({"name":"base","version":"4.2.2","hash":null,"modified":"2024-03-05T14:07:09Z"}]})");

  // Owner 0 is a real value and must print as 0; only an absent owner prints as null. An empty
  // package list stays [].
  l.owner_uid = 0;
  l.packages.clear();
  EXPECT_EQ(ToJson(l).dump(),
            R"({"location":"/usr/lib/R/library","owner_uid":0,"language":"r","language_version":"4.2.2",)"
            R"("packages":[]})");
}

TEST(LocationJsonTest, RoundTrip) {
  // The cases take in both ends of the owner range, 0 and 4294967295, an absent owner, empty texts
  // and a filled hash.
  const Location cases[] = {
      {"/a", std::nullopt, "python", "3.11.2", {}},
      {"/b", 0u, "r", "", {{"x", "", std::nullopt, std::nullopt}}},
      {"/c", 4294967295u, "r", "4.3.1", {{"y", "1", "sha256:00", "2024-01-01T00:00:00Z"}}},
  };
  for (const Location& l : cases) {
    auto back = LocationFromJson(base::json::Json::parse(ToJson(l).dump()));
    ASSERT_THAT(back, IsOk());
    EXPECT_EQ(*back, l) << ToJson(l).dump();
  }
}

TEST(LocationJsonTest, DecodeErrors) {
  // All of these are valid JSON, so the refusal has to come from LocationFromJson and not from the
  // parser.
  const char* bad[] = {
      R"([])",
      R"({"owner_uid": -1})",
      R"({"owner_uid": "0"})",
      R"({"packages": {}})",
      R"({"packages": [{"modified": 5}]})",
  };
  for (const char* text : bad) {
    EXPECT_FALSE(LocationFromJson(base::json::Json::parse(text)).ok()) << text;
  }
}

}  // namespace
}  // namespace inspector::pkgaudit
