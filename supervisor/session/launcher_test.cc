#include "supervisor/session/launcher.h"

#include <gtest/gtest.h>

namespace supervisor {
namespace {

TEST(LauncherEnvironTest, PathIsReplacedAndStandsLast) {
  struct Case {
    std::vector<std::string> environ;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{"A=1", "PATH=/usr/bin:/bin", "B=2"}, {"A=1", "B=2", "PATH=/opt/l:/usr/bin:/bin"}},
      {{"A=1"}, {"A=1", "PATH=/opt/l"}},
      {{"PATH="}, {"PATH=/opt/l"}},
      // The first PATH is the one the supervisor itself sees; every one is dropped.
      {{"PATH=/first", "X=y", "PATH=/second"}, {"X=y", "PATH=/opt/l:/first"}},
      {{"PATHX=1", "MYPATH=2"}, {"PATHX=1", "MYPATH=2", "PATH=/opt/l"}},
  };
  for (const Case& c : cases) EXPECT_EQ(LauncherEnviron(c.environ, "/opt/l"), c.want);
}

}  // namespace
}  // namespace supervisor
