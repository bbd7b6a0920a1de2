#include "base/path.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(PathTest, Clean) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},          {"/", "/"},         {"a/b/", "a/b"},      {"//a//b", "/a/b"},
      {"a/./b", "a/b"},   {"a/../b", "b"},    {"/../a", "/a"},      {"../../a", "../../a"},
      {"a/../..", ".."},  {"./", "."},        {"/a/b/../../..", "/"}, {"abc/def/../../..", ".."},
      // Clean already, or nearly: names that only start with dots are names.
      {"a", "a"},         {"/a/b", "/a/b"},   {".", "."},           {"..", ".."},
      {"/a/", "/a"},      {"/.", "/"},        {".a/..b/...", ".a/..b/..."}, {"/a/b/..", "/a"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(PathTest, JoinSkipsEmptyElements) {
  EXPECT_EQ(JoinPath({"/tmp", "alice", "ostra-calderwyn", "s1"}), "/tmp/alice/ostra-calderwyn/s1");
  EXPECT_EQ(JoinPath({"/tmp", "", "ostra-calderwyn", "s1"}), "/tmp/ostra-calderwyn/s1");
  // The joined text is "/usr/lib/x//../nss": the doubled slash collapses and ".." then removes
  // "x".
  EXPECT_EQ(JoinPath({"/usr/lib/x/", "../nss"}), "/usr/lib/nss");
  EXPECT_EQ(JoinPath({"", ""}), "");
  // An empty first element adds no separator, so the result stays relative instead of becoming
  // "/b".
  EXPECT_EQ(JoinPath("", "b"), "b");
}

TEST(PathTest, DirAndBase) {
  EXPECT_EQ(DirPath("/usr/lib/supervisor"), "/usr/lib");
  EXPECT_EQ(DirPath("supervisor"), ".");
  EXPECT_EQ(DirPath("/supervisor"), "/");
  EXPECT_EQ(BasePath("/usr/lib/tolvane-server/bin/supervisor"), "supervisor");
  EXPECT_EQ(BasePath("/a/b//"), "b");
  EXPECT_EQ(BasePath("///"), "/");
  EXPECT_EQ(BasePath(""), ".");
}

}  // namespace
}  // namespace base
