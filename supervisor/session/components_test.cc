/*
 * Exercises entry-by-entry linking, payload linking and link expansion on real scratch trees, then
 * compares link contents, directory listings and error messages. The fixture's helpers build an
 * install tree and two volume trees, the tests call the functions with explicit paths, and
 * snapshots taken before and after show that a tree stayed the same. Cases that need a permission
 * denial run their call through a helper that forks under root, so the error comes back over a
 * pipe as text. Directories made read-only for such a case get their write permission back
 * afterwards.
 */
#include "supervisor/session/components.h"

#include <fcntl.h>
#include <grp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/matchers.h"
#include "tests/test_util.h"

#include "base/file.h"
#include "base/path.h"
#include "supervisor/build_config.h"

namespace supervisor {
namespace {

using testutil::ReadFile;

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Returns the message of `f`'s error, run without the privilege to ignore
// permissions: when the tests run as root, in a child that takes the
// "nobody" identity first.
std::string MessageUnprivileged(const std::function<base::Error()>& f) {
  // Root passes permission checks, so the expected denials would not occur; any other user can run
  // `f` in this process.
  if (::geteuid() != 0) return f().message();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // Groups go first and the user id last: after setuid the process no longer has the privilege
    // to change its groups. Exit code 2 marks a failed identity change.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    std::string m = f().message();
    // The child leaves through _exit, so neither the fixture's destructors nor the test
    // framework's exit handlers run twice. A short write ends in code 3 rather than a truncated
    // message.
    ssize_t n = ::write(fds[1], m.data(), m.size());
    ::_exit(n == static_cast<ssize_t>(m.size()) ? 0 : 3);
  }
  ::close(fds[1]);
  // The parent has closed its own write end, so the read loop sees end of file once the child
  // exits. Reading before waitpid also keeps a child with a long message from blocking on a full
  // pipe.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The number is the raw wait status, not the exit code: on Linux a child that exits with 2 shows
  // as "child failed: 512".
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed: " + std::to_string(status);
  return out;
}

// A scratch tree: install/ (the installation directory, not created),
// components/ and payload/ (the volumes, created on demand).
class ComponentsTest : public ::testing::Test {
 protected:
  ComponentsTest()
      : root_(dir_.path()),
        install_(root_ + "/install"),
        components_(root_ + "/volumes/components"),
        payload_(root_ + "/volumes/payload") {}

  // Creates missing parent directories, so a volume comes into being with the first file written
  // below it.
  void WriteFile(const std::string& path, const std::string& data) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << data;
  }
  void Symlink(const std::string& content, const std::string& link) {
    fs::create_directories(fs::path(link).parent_path());
    // A failed assertion returns from this helper only; the calling test goes on.
    ASSERT_EQ(::symlink(content.c_str(), link.c_str()), 0) << link;
  }

  // Compares the stored link text and does not resolve it, so a dangling link can match. With the
  // error code overloads a missing path gives false instead of an exception.
  bool IsLinkTo(const std::string& link, const std::string& content) {
    std::error_code ec;
    return fs::is_symlink(fs::symlink_status(link, ec)) && fs::read_symlink(link, ec).string() == content;
  }
  bool IsRealDir(const std::string& path) {
    std::error_code ec;
    // symlink_status does not follow the last component, so a link to a directory counts as false
    // here.
    return fs::is_directory(fs::symlink_status(path, ec));
  }
  // The names in a directory, sorted.
  std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> names;
    // Iteration order is unspecified, hence the sort below. Hidden names are included, "." and
    // ".." are not.
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // A listing of a tree (paths relative to `dir`, links with their content),
  // to show that a tree did not change.
  std::string Snapshot(const std::string& dir) {
    std::vector<std::string> lines;
    // By default the iterator does not descend into linked directories, so what lies behind a link
    // is not listed.
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
      std::string line = fs::relative(it->path(), dir).string();
      // The link test must come first: is_regular_file follows links and would record a link to a
      // file as a plain file.
      if (it->is_symlink()) {
        line += " -> " + fs::read_symlink(it->path()).string();
      } else if (it->is_regular_file()) {
        line += " = " + ReadFile(it->path());
      }
      lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }

  // Must stay declared before the strings: members are initialized in declaration order, and
  // `root_` is built from `dir_`.
  testutil::TempDir dir_;
  std::string root_, install_, components_, payload_;
};

TEST_F(ComponentsTest, MissingComponentsVolumeTouchesNothing) {
  // The stat gives ENOENT, which ends the call before the installation directory would be created.
  ASSERT_TRUE(LinkSessionComponents(install_, components_).ok());
  EXPECT_FALSE(fs::exists(install_));
  EXPECT_FALSE(fs::exists(root_ + "/volumes"));
}

TEST_F(ComponentsTest, LinksEveryEntryReplacingWhatStoodThere) {
  WriteFile(components_ + "/bin/tool", "tool");
  WriteFile(components_ + "/lib/x.so", "x");
  WriteFile(components_ + "/VERSION", "1.0");
  WriteFile(components_ + "/.hidden", "h");
  // Targets: a real directory with contents, a file, a dangling link.
  WriteFile(install_ + "/bin/old/deep", "old");
  WriteFile(install_ + "/lib", "a file");
  Symlink("/nonexistent", install_ + "/VERSION");
  WriteFile(install_ + "/untouched", "u");

  ASSERT_TRUE(LinkSessionComponents(install_, components_).ok());
  for (const char* name : {"bin", "lib", "VERSION", ".hidden"}) {
    EXPECT_TRUE(IsLinkTo(install_ + "/" + name, components_ + "/" + name)) << name;
  }
  // Reads through the new link into the volume; the old bin/old/deep went away with the directory
  // that the link replaced.
  EXPECT_EQ(ReadFile(install_ + "/bin/tool"), "tool");
  EXPECT_EQ(ReadFile(install_ + "/untouched"), "u");
  EXPECT_FALSE(fs::exists(components_ + "/old"));
  EXPECT_THAT(Names(components_), ElementsAre(".hidden", "VERSION", "bin", "lib"));

  // A second run gives the same result.
  const std::string before = Snapshot(install_);
  // Each target is now a link into the volume. Replacing it must remove the link alone, or this
  // run would delete the volume's own files.
  ASSERT_TRUE(LinkSessionComponents(install_, components_).ok());
  EXPECT_EQ(Snapshot(install_), before);
}

TEST_F(ComponentsTest, EmptyVolumeCreatesTheInstallDirOnly) {
  fs::create_directories(components_);
  // mkdir modes are filtered by the process-wide umask. With 022, 0755 stays 0755 whatever the
  // caller's setting was.
  const mode_t old_umask = ::umask(022);
  ASSERT_TRUE(LinkSessionComponents(install_ + "/a/b", components_).ok());
  ::umask(old_umask);
  EXPECT_THAT(Names(install_ + "/a/b"), IsEmpty());
  struct stat st;
  // Looks at the intermediate directory "a", not the leaf, to show that created parents get the
  // same mode.
  ASSERT_EQ(::stat((install_ + "/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(ComponentsTest, LinkContentIsTheCleanJoin) {
  WriteFile(components_ + "/VERSION", "1");
  // The "/./" must vanish in the join: the next check compares link text, so an uncleaned path
  // would fail even though it leads to the same file.
  ASSERT_TRUE(linkEntries(components_ + "/./", install_).ok());
  EXPECT_TRUE(IsLinkTo(install_ + "/VERSION", components_ + "/VERSION"));
}

TEST_F(ComponentsTest, LinkingErrors) {
  // The installation directory path is blocked by a file.
  WriteFile(components_ + "/VERSION", "1");
  WriteFile(install_, "a file");
  base::Error err = LinkSessionComponents(install_, components_);
  EXPECT_EQ(err.message(), "unable to create \"" + install_ + "\": mkdir " + install_ + ": not a directory");
  // The errno stays readable through the added "unable to create" context.
  EXPECT_EQ(base::ErrnoOf(err), ENOTDIR);
  // Frees the path, so that the next call can create the directory and fails only when it lists
  // the source.
  fs::remove(install_);

  // The source is not a directory.
  WriteFile(root_ + "/file", "x");
  err = linkEntries(root_ + "/file", install_);
  EXPECT_EQ(err.message(), "unable to read session components at \"" + root_ + "/file\": open " + root_ +
                               "/file: not a directory");

  // The components path cannot be queried.
  err = LinkSessionComponents(install_, root_ + "/file/below");
  // A path below a regular file gives ENOTDIR, not ENOENT, so it is reported instead of being
  // taken for a missing volume.
  EXPECT_EQ(err.message(), "unable to stat session components at \"" + root_ + "/file/below\": stat " + root_ +
                               "/file/below: not a directory");
}

TEST_F(ComponentsTest, ReplaceAndLinkErrorsStopTheWalk) {
  // The unprivileged child needs search permission on the root to reach anything below it.
  fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  WriteFile(components_ + "/a", "a");
  WriteFile(components_ + "/b", "b");
  WriteFile(install_ + "/b/locked/file", "x");
  // With `install_` and "b" open to everyone, "locked" is the one directory that can cause the
  // denial.
  fs::permissions(install_, fs::perms::all);
  fs::permissions(install_ + "/b", fs::perms::all);
  const fs::perms read_only = fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec;
  // Deleting a file needs write permission on its directory, not on the file, so 0555 here
  // protects locked/file.
  fs::permissions(install_ + "/b/locked", read_only);
  std::string msg = MessageUnprivileged([&] { return linkEntries(components_, install_); });
  EXPECT_EQ(msg, "unable to replace \"" + install_ + "/b\": unlinkat " + install_ +
                     "/b/locked/file: permission denied");
  // Names are handled in byte order: "a" is linked, then "b" fails, and the finished link is not
  // rolled back.
  EXPECT_TRUE(IsLinkTo(install_ + "/a", components_ + "/a"));  // handled before the failure
  EXPECT_TRUE(fs::exists(install_ + "/b/locked/file"));
  fs::permissions(install_ + "/b/locked", fs::perms::owner_all);

  // A link already there cannot be removed from a read-only directory.
  fs::permissions(install_, read_only);
  // The trailing slashes do not reach the message, which shows the joined path. This time the walk
  // already stops at "a", the link left by the first run.
  msg = MessageUnprivileged([&] { return linkEntries(components_ + "/", install_ + "/"); });
  fs::permissions(install_, fs::perms::owner_all);
  EXPECT_EQ(msg, "unable to replace \"" + install_ + "/a\": unlinkat " + install_ + "/a: permission denied");
}

TEST_F(ComponentsTest, LinkErrorNamesTheOperation) {
  fs::permissions(root_, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  WriteFile(components_ + "/new", "n");
  fs::create_directories(install_);
  // "new" does not exist yet, so there is nothing to remove and the read-only directory is first
  // felt by the symlink call.
  fs::permissions(install_, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                                fs::perms::others_exec);
  std::string msg = MessageUnprivileged([&] { return linkEntries(components_, install_); });
  fs::permissions(install_, fs::perms::owner_all);
  EXPECT_EQ(msg, "unable to link \"" + install_ + "/new\": symlink " + components_ + "/new " + install_ +
                     "/new: permission denied");
}

TEST_F(ComponentsTest, ReplacedTreesAreRemovedWithoutFollowingLinks) {
  WriteFile(components_ + "/t", "new");
  WriteFile(install_ + "/t/a/b/c", "x");
  WriteFile(install_ + "/t/.h", "x");
  WriteFile(root_ + "/outside/keep", "k");
  // This link sits inside the tree to be removed and points out of it; a removal that followed it
  // would delete outside/keep.
  Symlink(root_ + "/outside", install_ + "/t/a/link");
  ASSERT_THAT(linkEntries(components_, install_), testutil::IsOk());
  EXPECT_TRUE(IsLinkTo(install_ + "/t", components_ + "/t"));
  EXPECT_EQ(Snapshot(root_ + "/outside"), "keep = k\n");  // links are removed, not followed
}

TEST_F(ComponentsTest, DeepTreeAtAnEntryIsReplacedWithBoundedDescriptors) {
  WriteFile(components_ + "/bin/x", "x");
  fs::create_directories(install_ + "/bin");
  ASSERT_TRUE(testutil::MakeDeepTree(install_ + "/bin", 2000));
  {
    // A removal that kept one descriptor open per level would need about 2000 here. The inner
    // block limits the budget to the call under test.
    testutil::ScopedFdBudget budget(32);
    ASSERT_THAT(linkEntries(components_, install_), testutil::IsOk());
  }
  EXPECT_TRUE(IsLinkTo(install_ + "/bin", components_ + "/bin"));
}

// The code-editor payload.
class MeridaneTest : public ComponentsTest {
 protected:
  // Keeps the order of LinkComponents: the session links must exist before the payload step can
  // expand a linked "bin".
  base::Error LinkAll() {
    RETURN_IF_ERROR(LinkSessionComponents(install_, components_));
    return LinkMeridaneBundled(install_, payload_);
  }
};

TEST_F(MeridaneTest, MissingPayloadVolumeIsNotAnError) {
  ASSERT_TRUE(LinkMeridaneBundled(install_, payload_).ok());
  EXPECT_FALSE(fs::exists(install_));
}

TEST_F(MeridaneTest, ExpandsLinkedBinBeforeLinkingThePayload) {
  WriteFile(components_ + "/bin/tool", "tool");
  WriteFile(components_ + "/bin/meridane-server/server.js", "js");
  // This entry lives in the volume. Replacing "bundled" through a linked "bin" would delete it
  // there, which the later snapshot comparison would reveal.
  WriteFile(components_ + "/bin/meridane-server/bundled/old", "old payload");
  WriteFile(components_ + "/VERSION", "1");
  WriteFile(payload_ + "/index", "new payload");
  const std::string volume_before = Snapshot(components_);

  // "bin" first becomes a link to the volume, then a real directory holding links for "tool" and
  // "meridane-server". The latter is expanded in the same way, and only then is its "bundled" link
  // pointed at the payload.
  ASSERT_TRUE(LinkAll().ok());
  EXPECT_TRUE(IsRealDir(install_ + "/bin"));
  EXPECT_THAT(Names(install_ + "/bin"), ElementsAre("meridane-server", "tool"));
  EXPECT_TRUE(IsLinkTo(install_ + "/bin/tool", components_ + "/bin/tool"));
  EXPECT_TRUE(IsRealDir(install_ + "/bin/meridane-server"));
  EXPECT_THAT(Names(install_ + "/bin/meridane-server"), ElementsAre("bundled", "server.js"));
  EXPECT_TRUE(IsLinkTo(install_ + "/bin/meridane-server/server.js", components_ + "/bin/meridane-server/server.js"));
  EXPECT_TRUE(IsLinkTo(install_ + "/bin/meridane-server/bundled", payload_));
  EXPECT_EQ(ReadFile(install_ + "/bin/meridane-server/bundled/index"), "new payload");
  EXPECT_EQ(Snapshot(components_), volume_before);

  // Again: the session links are made anew and expanded again.
  const std::string install_before = Snapshot(install_);
  // The real "bin" from the first run is removed as a tree and linked again, so the expansion
  // starts from the same state as before.
  ASSERT_TRUE(LinkAll().ok());
  EXPECT_EQ(Snapshot(install_), install_before);
  EXPECT_EQ(Snapshot(components_), volume_before);
}

TEST_F(MeridaneTest, RealDirectoriesOnlyGetBundledReplaced) {
  WriteFile(install_ + "/bin/tool", "tool");
  WriteFile(install_ + "/bin/meridane-server/server.js", "js");
  WriteFile(install_ + "/bin/meridane-server/bundled/old", "old");
  WriteFile(payload_ + "/index", "new");
  // Both levels are real directories, so neither is expanded and their other files stay regular
  // files.
  ASSERT_TRUE(LinkMeridaneBundled(install_, payload_).ok());
  EXPECT_FALSE(fs::is_symlink(install_ + "/bin/tool"));
  EXPECT_FALSE(fs::is_symlink(install_ + "/bin/meridane-server/server.js"));
  EXPECT_TRUE(IsLinkTo(install_ + "/bin/meridane-server/bundled", payload_));
}

TEST_F(MeridaneTest, PayloadWithoutBinFails) {
  fs::create_directories(payload_);
  fs::create_directories(install_);
  // The payload is present but "bin" is not. Expansion requires an existing path and does not
  // create one, so the first level fails.
  base::Error err = LinkMeridaneBundled(install_, payload_);
  EXPECT_EQ(err.message(), "unable to stat \"" + install_ + "/bin\": lstat " + install_ +
                               "/bin: no such file or directory");

  fs::create_directories(install_ + "/bin");
  // Now "bin" passes as a real directory and the error moves on to the second level.
  err = LinkMeridaneBundled(install_, payload_);
  // rfind with position 0 is a prefix test: it matches only at the start of the message.
  EXPECT_EQ(err.message().rfind("unable to stat \"" + install_ + "/bin/meridane-server\": ", 0), 0u) << err.message();
  EXPECT_TRUE(base::IsNotExist(err));
}

TEST_F(MeridaneTest, PayloadThatCannotBeQueried) {
  WriteFile(root_ + "/file", "x");
  base::Error err = LinkMeridaneBundled(install_, root_ + "/file/payload");
  EXPECT_EQ(err.message(), "unable to stat meridane payload at \"" + root_ + "/file/payload\": stat " + root_ +
                               "/file/payload: not a directory");
}

TEST_F(MeridaneTest, ExpandLinkedDir) {
  WriteFile(components_ + "/d/x", "x");
  WriteFile(components_ + "/d/.y", "y");
  Symlink(components_ + "/d", install_ + "/d");
  // The link text is read before the link is removed, because the new directory takes over the
  // same path.
  ASSERT_TRUE(expandLinkedDir(install_ + "/d").ok());
  EXPECT_TRUE(IsRealDir(install_ + "/d"));
  EXPECT_THAT(Names(install_ + "/d"), ElementsAre(".y", "x"));
  EXPECT_TRUE(IsLinkTo(install_ + "/d/x", components_ + "/d/x"));

  // Anything that is not a link stays as it is.
  WriteFile(install_ + "/f", "f");
  ASSERT_TRUE(expandLinkedDir(install_ + "/f").ok());
  EXPECT_EQ(ReadFile(install_ + "/f"), "f");

  // A link to something that cannot be listed: the link is gone by then.
  Symlink(root_ + "/nowhere", install_ + "/dangling");
  // The link is removed and a directory created in its place before the target is listed, so this
  // failure leaves an empty real directory behind.
  base::Error err = expandLinkedDir(install_ + "/dangling");
  EXPECT_EQ(err.message().rfind("unable to read session components at \"" + root_ + "/nowhere\": ", 0), 0u)
      << err.message();
}

TEST(LinkComponentsAndExecTest, RequiresAProgram) {
  testutil::TempDir dir;
  const std::string root = dir.path();
  std::ofstream(root + "/VERSION") << "1";
  // The root serves as a components directory that does exist, so a missing install directory
  // proves that the argument check came before any linking. A call that succeeded would replace
  // the test process.
  base::Error err = LinkComponentsAndExec({}, root + "/install", root, root + "/payload");
  EXPECT_EQ(err.message(), "--link-components requires a program to run");
  EXPECT_FALSE(fs::exists(root + "/install"));  // nothing linked
}

TEST(InstallPathsTest, DerivedFromTheBuildSettings) {
  // Compares each path with the build constants, so changing a constant moves both sides while
  // changing a fixed suffix fails here.
  EXPECT_EQ(serverInstallDir(), build::kServerInstallDir);
  EXPECT_EQ(imageVolumesDir(), build::kImageVolumesDir);
  EXPECT_EQ(launcherBinDir(), build::kLauncherBinDir);
  EXPECT_EQ(sessionComponentsDir(), std::string(build::kImageVolumesDir) + "/session-init/opt/session-components");
  EXPECT_EQ(meridaneBundleDir(),
            std::string(build::kImageVolumesDir) + "/meridane-init/opt/meridane/bin/meridane-server/bundled");
  EXPECT_EQ(nssConfigDir(), base::JoinPath(build::kServerInstallDir, "nss"));
}

}  // namespace
}  // namespace supervisor
