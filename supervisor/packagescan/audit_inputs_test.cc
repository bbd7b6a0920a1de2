/*
 * Checks which source wins when the audit looks up a variable: the container user's home, the
 * profile's environment or the process's own.
 */
#include "supervisor/packagescan/audit_inputs.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace supervisor {
namespace {

TEST(ProfileEnvLookupTest, ProfileFirstUnlessEmpty) {
  ::setenv("PKGSCAN_TEST_A", "own-a", 1);
  ::setenv("PKGSCAN_TEST_B", "own-b", 1);
  ::unsetenv("PKGSCAN_TEST_C");
  LaunchProfile profile;
  // The three names cover the three outcomes: A is set in the profile, B is empty there and falls
  // back to "own-b", and C is set nowhere and gives an empty string.
  profile.config.env = EnvMap{{"PKGSCAN_TEST_A", "profile-a"}, {"PKGSCAN_TEST_B", ""}, {"HOME", "/sent"}};
  base::EnvLookup lookup = profileEnvLookup(&profile);
  profile.config.env->clear();  // the lookup keeps its own copy
  EXPECT_EQ(lookup("PKGSCAN_TEST_A"), "profile-a");
  EXPECT_EQ(lookup("PKGSCAN_TEST_B"), "own-b");
  EXPECT_EQ(lookup("PKGSCAN_TEST_C"), "");
  EXPECT_EQ(lookup("HOME"), "/sent");
  EXPECT_EQ(profileEnvLookup(nullptr)("PKGSCAN_TEST_A"), "own-a");

  // The container user's home wins over the environment's, as for the job.
  profile.config.env = EnvMap{{"HOME", "/sent"}};
  profile.ApplyContainerUserHomeDir("/home/container");
  EXPECT_EQ(profileEnvLookup(&profile)("HOME"), "/home/container");
  EXPECT_EQ(PackageAuditInputsOf(profile).lookup("HOME"), "/home/container");
  // Even with no environment in the profile, HOME must still come from the container user's home.
  profile.config.env.reset();
  EXPECT_EQ(profileEnvLookup(&profile)("HOME"), "/home/container");
}

}  // namespace
}  // namespace supervisor
