/*
 * Builds small trees of files and links in a temporary directory and compares the final path, the
 * recorded chain and the error with what the tree implies. The fixture turns relative names into
 * full paths, and each lookup uses the process's own file rights. Besides plain links, the cases
 * cover the exact depth limit, loops, links in the directory part and missing targets.
 */
#include "inspector/utils/symlink.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/matchers.h"
#include "tests/test_util.h"

namespace inspector::utils {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testutil::HasMessage;
using testutil::IsOk;

class SymlinkTest : public testing::Test {
 protected:
  std::string P(const std::string& rel) const { return dir_.path() + "/" + rel; }
  void Link(const std::string& target, const std::string& rel) {
    // The target is stored as given, so a relative one stays relative to the link's directory. A
    // failed assertion leaves only this helper, not the calling test.
    ASSERT_EQ(::symlink(target.c_str(), P(rel).c_str()), 0) << rel;
  }
  testutil::TempDir dir_;
};

TEST_F(SymlinkTest, FollowsRelativeAndAbsoluteTargets) {
  dir_.Write("opt/R/4.3.1/bin/R", "", 0755);
  Link("4.3.1", "opt/R/current");
  Link(P("opt/R/current"), "abs");
  // Joined to the link's directory and cleaned, this target becomes opt/R/current, the form the
  // chain must show.
  Link("./opt/R/../R/current", "messy");

  ResolvedPath r = ResolveSymlink(base::UserFiles::Own(), P("opt/R/current"), 20);
  EXPECT_THAT(r.err, IsOk());
  EXPECT_EQ(r.path, P("opt/R/4.3.1"));
  EXPECT_THAT(r.chain, ElementsAre(P("opt/R/current"), P("opt/R/4.3.1")));

  r = ResolveSymlink(base::UserFiles::Own(), P("abs"), 20);
  EXPECT_THAT(r.err, IsOk());
  EXPECT_THAT(r.chain, ElementsAre(P("abs"), P("opt/R/current"), P("opt/R/4.3.1")));

  r = ResolveSymlink(base::UserFiles::Own(), P("messy"), 20);
  EXPECT_EQ(r.path, P("opt/R/4.3.1"));
  EXPECT_THAT(r.chain, ElementsAre(P("messy"), P("opt/R/current"), P("opt/R/4.3.1")));

  // Not a link: itself, alone in the chain.
  r = ResolveSymlink(base::UserFiles::Own(), P("opt/R/4.3.1/bin/R"), 0);
  EXPECT_THAT(r.err, IsOk());
  // Depth 0 is enough, because the limit counts links followed and there are none.
  EXPECT_EQ(r.path, P("opt/R/4.3.1/bin/R"));
  EXPECT_THAT(r.chain, ElementsAre(P("opt/R/4.3.1/bin/R")));
}

TEST_F(SymlinkTest, OnlyTheLastElementIsExamined) {
  dir_.Write("real/R", "", 0755);
  Link("real", "dirlink");
  ResolvedPath r = ResolveSymlink(base::UserFiles::Own(), P("dirlink/R"), 20);
  EXPECT_THAT(r.err, IsOk());
  // dirlink stays in the path although it points to real, because R itself is not a link.
  EXPECT_EQ(r.path, P("dirlink/R"));
}

TEST_F(SymlinkTest, DepthLimitAndLoops) {
  // A chain of exactly n links: l0 -> l1 -> ... -> l(n-1) -> target.
  dir_.Write("target", "");
  const int n = 20;
  for (int i = 0; i < n; ++i) {
    Link(i + 1 == n ? "target" : "l" + std::to_string(i + 1), "l" + std::to_string(i));
  }
  struct Case {
    int max_depth;
    bool ok;
  } cases[] = {{20, true}, {19, false}, {0, false}, {100, true}};
  // With 20 links, a limit of 20 just reaches the target, while 19 stops at l19, which is still a
  // link.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_depth);
    ResolvedPath r = ResolveSymlink(base::UserFiles::Own(), P("l0"), c.max_depth);
    if (c.ok) {
      EXPECT_THAT(r.err, IsOk());
      EXPECT_EQ(r.path, P("target"));
      // The 20 links and the target make 21 entries.
      EXPECT_EQ(r.chain.size(), size_t{n + 1});
      EXPECT_EQ(r.chain.back(), P("target"));
    } else {
      EXPECT_THAT(r.err, HasMessage("maximum symlink depth exceeded, possible loop detected"));
      EXPECT_EQ(r.path, "");
      // The start and one entry per link followed: limit 19 gives l0 to l19, 20 entries, and limit
      // 0 gives l0 alone.
      EXPECT_EQ(r.chain.size(), size_t(c.max_depth + 1));
      EXPECT_EQ(r.chain.front(), P("l0"));
    }
  }

  Link("b", "a");
  Link("a", "b");
  ResolvedPath loop = ResolveSymlink(base::UserFiles::Own(), P("a"), 5);
  EXPECT_THAT(loop.err, HasMessage("maximum symlink depth exceeded, possible loop detected"));
  // The start plus five links followed make six entries. The loop is not recognised as such; it
  // simply uses up the limit.
  EXPECT_THAT(loop.chain, ElementsAre(P("a"), P("b"), P("a"), P("b"), P("a"), P("b")));
}

TEST_F(SymlinkTest, MissingPathsFailWithoutAChain) {
  ResolvedPath r = ResolveSymlink(base::UserFiles::Own(), P("nothing"), 20);
  EXPECT_TRUE(base::IsNotExist(r.err)) << r.err.message();
  EXPECT_THAT(r.chain, IsEmpty());
  // A dangling link fails where its target is examined.
  Link("gone", "dangling");
  // The link itself can be examined, but "gone" cannot, and the chain gathered so far is dropped
  // with the failure.
  r = ResolveSymlink(base::UserFiles::Own(), P("dangling"), 20);
  EXPECT_TRUE(base::IsNotExist(r.err)) << r.err.message();
  EXPECT_THAT(r.chain, IsEmpty());
  EXPECT_EQ(r.path, "");
}

}  // namespace
}  // namespace inspector::utils
