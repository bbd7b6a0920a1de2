/*
 * Pins the JSON forms as exact text, so a change in member order fails here just like a change in
 * value. Interpreters are also read back and compared whole, while environments are only written.
 */
#include "inspector/models/environment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/matchers.h"

namespace inspector::models {
namespace {

using testutil::IsOk;

TEST(InterpreterJsonTest, EmptyChainAndNameAreLeftOut) {
  // Fields are filled by position, so a field added or moved inside Interpreter shifts these
  // values.
  Interpreter r{"r", "/usr/bin/R", "/usr/bin/R", {}, "4.2.2", "linuxglobal", ""};
  EXPECT_EQ(ToJson(r).dump(),
            R"({"type":"r","executable":"/usr/bin/R","root_executable":"/usr/bin/R","version":"4.2.2",)"
            R"("source":"linuxglobal"})");

  Interpreter py{
      "python", "/v/bin/python", "/usr/bin/python3.11", {"/v/bin/python", "/usr/bin/python3.11"}, "3.11.2", "venv",
      "v"};
  EXPECT_EQ(ToJson(py).dump(),
            R"({"type":"python","executable":"/v/bin/python","root_executable":"/usr/bin/python3.11",)"
            R"("resolution_chain":["/v/bin/python","/usr/bin/python3.11"],"version":"3.11.2","source":"venv",)"
            R"("name":"v"})");

  // The printed text is parsed again, which shows that the members left out of the first one come
  // back as an empty chain and name.
  for (const Interpreter& i : {r, py}) {
    auto back = InterpreterFromJson(base::json::Json::parse(ToJson(i).dump()));
    ASSERT_THAT(back, IsOk());
    EXPECT_EQ(*back, i);
  }
}

TEST(EnvironmentsJsonTest, LocationsLeftOutWhenEmpty) {
  auto r = std::make_shared<const Interpreter>(Interpreter{"r", "/usr/bin/R", "/usr/bin/R", {}, "4.2.2", "global", ""});
  Environments e = NewEnvironments({r});
  EXPECT_TRUE(e.locations.empty());
  EXPECT_EQ(ToJson(e).dump(),
            R"({"interpreters":[{"type":"r","executable":"/usr/bin/R","root_executable":"/usr/bin/R",)"
            R"("version":"4.2.2","source":"global"}]})");

  // One location is enough to make the member appear, and its empty package list still prints as
  // [].
  e.locations.push_back(pkgaudit::Location{"/l", 0u, "r", "4.2.2", {}});
  EXPECT_EQ(ToJson(e)["locations"].dump(),
            R"([{"location":"/l","owner_uid":0,"language":"r","language_version":"4.2.2","packages":[]}])");
  EXPECT_EQ(ToJson(Environments{}).dump(), R"({"interpreters":[]})");
}

}  // namespace
}  // namespace inspector::models
