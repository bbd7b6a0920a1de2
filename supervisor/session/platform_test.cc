/*
 * Checks the platform names and the launcher search on scratch directories, so the results do not
 * hang on the distribution running the tests. Release files are written as text, read through
 * base::ReadOSFacts and mapped by PlatformOf, which covers parsing and mapping together. The
 * launcher tests add files step by step and watch the answer move from one candidate to the other.
 * Only the selfPath test looks at the real process.
 */
#include "supervisor/session/platform.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/test_util.h"

namespace supervisor {
namespace {

using testutil::TempDir;

// The facts of a scratch system whose release files are in `dir`.
base::OSFacts FactsIn(const TempDir& dir, const std::string& os_release) {
  // The other directories point into the scratch system too, so the host's own release files
  // cannot leak into the facts.
  base::SystemPaths paths;
  paths.os_release = os_release;
  paths.etc_dir = dir.path();
  paths.root_dir = dir.path();
  return base::ReadOSFacts(paths);
}

TEST(PlatformTest, PlatformFromOSRelease) {
  struct Case {
    std::string os_release;
    std::string want;
  };
  // The quoting variants must give the same name as the bare value. "18.04" has no table entry and
  // its vendor no family, so it stays "ubuntu18"; a file without ID and VERSION_ID gives an empty
  // name.
  const Case cases[] = {
      {"ID=ubuntu\nVERSION_ID=\"22.04\"\n", "jammy"},
      {"ID=ubuntu\nVERSION_ID=22.04\n", "jammy"},
      {"ID='ubuntu'\nVERSION_ID='22.04'\n", "jammy"},
      {"ID='rocky'\nVERSION_ID=\"9.3\"\n", "rhel9"},
      {"ID=debian\nVERSION_ID=\"12\"\n", "jammy"},
      {"ID=debian\nVERSION_ID=\"11\"\n", "focal"},
      {"ID=ubuntu\nVERSION_ID=\"20.04\"\n", "focal"},
      {"ID=ubuntu\nVERSION_ID=\"24.04\"\n", "noble"},
      {"ID=debian\nVERSION_ID=\"13\"\n", "noble"},
      {"ID=ubuntu\nVERSION_ID=\"26.04\"\n", "resolute"},
      {"ID=rocky\nVERSION_ID=\"9.3\"\n", "rhel9"},
      {"ID=\"rhel\"\nVERSION_ID=\"8.10\"\n", "rhel8"},
      {"ID=\"almalinux\"\nVERSION_ID=\"8.9\"\n", "rhel8"},
      {"ID=centos\nVERSION_ID=\"7\"\n", "rhel7"},
      {"ID=\"opensuse-leap\"\nVERSION_ID=\"15.5\"\n", "opensuse15"},
      {"ID=\"sles\"\nVERSION_ID=\"15.4\"\n", "sles15"},
      {"ID=ubuntu\nVERSION_ID=\"18.04\"\n", "ubuntu18"},
      {"ID=amzn\nVERSION_ID=\"2023\"\n", "amzn2023"},
      {"# comment\nPRETTY_NAME=\"X\"\n", ""},
  };
  TempDir dir;
  for (const Case& c : cases) {
    // Each case overwrites the same file, so nothing of the previous one remains.
    std::string path = dir.Write("os-release", c.os_release);
    EXPECT_EQ(PlatformOf(FactsIn(dir, path)), c.want) << c.os_release;
  }
}

TEST(PlatformTest, DescriptionFields) {
  TempDir dir;
  std::string path = dir.Write("os-release",
                               "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
                               "VERSION_ID=\"12\"\nVERSION=\"12 (bookworm)\"\nID=debian\n");
  // Supplies the finer release 12.8, while version_id must stay at the "12" of the os-release
  // file.
  dir.Write("debian_version", "12.8\n");
  base::OSFacts os = FactsIn(dir, path);
  EXPECT_EQ(os.name, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(os.vendor, "debian");
  EXPECT_EQ(os.version_id, "12");
  EXPECT_EQ(os.release, "12.8");

  base::OSFacts missing = FactsIn(dir, dir.path() + "/none");
  // Joining the fields lets one comparison show that none is filled, although debian_version still
  // lies in the directory.
  EXPECT_EQ(missing.name + missing.vendor + missing.version_id + missing.release, "");
  EXPECT_EQ(PlatformOf(missing), "");

  // The platform follows VERSION_ID as written, not the release-derived
  // version the audit reports: a rocky system without its release file is
  // still rhel9.
  std::string rocky = dir.Write("rocky-os-release", "ID=rocky\nVERSION_ID=\"9.3\"\n");
  base::OSFacts r = FactsIn(dir, rocky);
  EXPECT_EQ(r.version, "");
  EXPECT_EQ(PlatformOf(r), "rhel9");
}

// Files are added and not removed between the steps, so the launcher beside the executable is
// still there when the platform directory has to win.
TEST(PlatformTest, ResolveLauncherCandidates) {
  TempDir dir;
  std::string root = dir.path() + "/bin";
  // This file is never created: the search uses only the directory part of the path.
  std::string self = dir.path() + "/self/supervisor";

  auto none = ResolveVexhostLauncher(root, "jammy", self);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "no vexhost-launcher at \"" + root + "/jammy/vexhost-launcher\" or \"" +
                                        dir.path() + "/self/vexhost-launcher\"");

  // An empty file is enough, because the search asks only whether the path exists.
  dir.Write("self/vexhost-launcher", "");
  auto beside = ResolveVexhostLauncher(root, "jammy", self);
  ASSERT_TRUE(beside.ok());
  EXPECT_EQ(beside->path, dir.path() + "/self/vexhost-launcher");
  EXPECT_EQ(beside->dir, dir.path() + "/self");

  dir.Write("bin/jammy/vexhost-launcher", "");
  auto platform = ResolveVexhostLauncher(root, "jammy", self);
  ASSERT_TRUE(platform.ok());
  EXPECT_EQ(platform->path, root + "/jammy/vexhost-launcher");
  EXPECT_EQ(platform->dir, root + "/jammy");

  // Without a platform name the launcher sits directly in the root.
  dir.Write("bin/vexhost-launcher", "");
  // An empty platform adds no directory level, so the first candidate is the root itself and the
  // empty self path is not needed.
  auto bare = ResolveVexhostLauncher(root, "", "");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->path, root + "/vexhost-launcher");
}

TEST(PlatformTest, ResolveFollowsLinksAndUsesCurrentDirWithoutSelf) {
  TempDir dir;
  std::string target = dir.Write("real-launcher", "");
  std::filesystem::create_directories(dir.path() + "/root/focal");
  std::filesystem::create_symlink(target, dir.path() + "/root/focal/vexhost-launcher");
  auto linked = ResolveVexhostLauncher(dir.path() + "/root", "focal", "");
  ASSERT_TRUE(linked.ok());
  // The link's own path is returned, not its target, so `dir` stays the platform directory.
  EXPECT_EQ(linked->path, dir.path() + "/root/focal/vexhost-launcher");

  std::filesystem::remove(target);  // a dangling link does not count
  auto dangling = ResolveVexhostLauncher(dir.path() + "/root", "focal", "");
  ASSERT_FALSE(dangling.ok());
  // With no self path the second candidate lies in ".", which the join leaves out of the printed
  // name. The test relies on its working directory holding no such file.
  EXPECT_NE(dangling.error().message().find("or \"vexhost-launcher\""), std::string::npos);
}

TEST(PlatformTest, SelfPathIsAbsolute) {
  auto self = selfPath();
  ASSERT_TRUE(self.ok());
  EXPECT_EQ(self->front(), '/');
  // A "/proc/" here would mean that the link's own name came back instead of what it points to.
  EXPECT_EQ(self->find("/proc/"), std::string::npos);
}

TEST(PlatformTest, PrependToPath) {
  EXPECT_EQ(PrependToPath("/opt/l", "/usr/bin:/bin"), "/opt/l:/usr/bin:/bin");
  // An empty PATH must not leave a trailing colon.
  EXPECT_EQ(PrependToPath("/opt/l", ""), "/opt/l");
}

}  // namespace
}  // namespace supervisor
