/*
 * Runs LookupEntry over a list with a repeated name, a name that extends another, an entry without
 * '=' and a value that itself holds '='.
 */
#include "base/env.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(LookupEntryTest, FirstWholeNameWins) {
  const std::vector<std::string> entries = {"PATHX=no", "PATH=/bin", "EMPTY=", "PATH=/later", "BARE", "A=b=c"};
  struct Case {
    std::string name, want;
  } cases[] = {
      {"PATH", "/bin"}, {"PATHX", "no"}, {"PAT", ""}, {"EMPTY", ""}, {"BARE", ""}, {"A", "b=c"}, {"MISSING", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(LookupEntry(entries, c.name), c.want) << c.name;
  EXPECT_EQ(LookupEntry({}, "PATH"), "");
}

}  // namespace
}  // namespace base
