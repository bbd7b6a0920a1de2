/*
 * Builds a small tree as root, with one directory given to another uid and several links, then
 * compares the walk's verdict or message for paths through it.
 */
#include "inspector/pkgaudit/exec_safety.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/matchers.h"
#include "tests/test_util.h"

namespace inspector::pkgaudit {
namespace {

using testing::HasSubstr;
using testutil::HasMessage;
using testutil::IsOk;

// The walk itself; the runner's tests cover who may change what.
TEST(CheckOnlyRootCanChangeTest, WalksEveryElement) {
  ASSERT_EQ(::geteuid(), 0u) << "needs root to own the fixture";
  testutil::TempDir dir;
  // The walk also tests this directory's mode, and 0755 leaves group and others no write bit.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  std::string p = dir.path();
  dir.Write("bin/tool", "", 0755);
  dir.Write("user/tool", "", 0755);
  ASSERT_EQ(::chown((p + "/user").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::symlink("loop-b", (p + "/bin/loop-a").c_str()), 0);
  ASSERT_EQ(::symlink("loop-a", (p + "/bin/loop-b").c_str()), 0);
  ASSERT_EQ(::symlink("../user", (p + "/bin/up").c_str()), 0);

  EXPECT_THAT(CheckOnlyRootCanChange(p + "/bin/tool"), IsOk());
  EXPECT_THAT(CheckOnlyRootCanChange(p + "/./bin//tool"), IsOk());
  // Shortening the text first would give bin/tool, which passes; the walk meets "user" before the
  // ".." and refuses.
  EXPECT_THAT(CheckOnlyRootCanChange(p + "/user/../bin/tool"), HasMessage(HasSubstr("owned by uid 65534")));
  // The message names the directory behind the link, not the link "up".
  EXPECT_THAT(CheckOnlyRootCanChange(p + "/bin/up/tool"), HasMessage(p + "/user is owned by uid 65534"));
  EXPECT_THAT(CheckOnlyRootCanChange(p + "/bin/loop-a"), HasMessage(HasSubstr("too many symbolic links")));
  EXPECT_THAT(CheckOnlyRootCanChange(p + "/bin/missing"), HasMessage(HasSubstr("no such file or directory")));
  // A regular file with elements still queued after it ends the walk.
  EXPECT_THAT(CheckOnlyRootCanChange(p + "/bin/tool/x"), HasMessage(p + "/bin/tool is not a directory"));
  EXPECT_THAT(CheckOnlyRootCanChange("bin/tool"), HasMessage("bin/tool is not an absolute path"));
  EXPECT_THAT(CheckOnlyRootCanChange("/usr/bin/python3"), IsOk());  // a link to a root-owned file
}

}  // namespace
}  // namespace inspector::pkgaudit
