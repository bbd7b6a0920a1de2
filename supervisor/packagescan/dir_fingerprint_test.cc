/*
 * Compares directory fingerprints with digest text that the tests build themselves. Line() writes
 * the expected record of one entry from its lstat result and Hash() hashes the joined records, so
 * a test states exactly which entries count and in what order. Because the records hold change
 * times, the expected text has to be built after the last chmod or write to the entries it covers.
 * Further tests cover missing and unlistable paths, large libraries shared among threads, and
 * which edits must or must not alter the result.
 */
#include "supervisor/packagescan/dir_fingerprint.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/task.h"
#include "base/user_files.h"
#include "tests/test_util.h"

namespace supervisor {
namespace {

namespace fs = std::filesystem;

// Rebuilds one digest line without the code under test: name, size, mtime and ctime, parted by NUL
// bytes and ended by a newline. lstat describes a link itself, not its target. Times are joined as
// seconds times 1000000000 plus nanoseconds, so 1 s and 5 ns give 1000000005.
std::string Line(const std::string& dir, const std::string& name) {
  struct stat st;
  EXPECT_EQ(::lstat((dir + "/" + name).c_str(), &st), 0) << name;
  int64_t mtime = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  int64_t ctime = int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec;
  return name + '\0' + std::to_string(st.st_size) + '\0' + std::to_string(mtime) + '\0' + std::to_string(ctime) + '\n';
}

// The cast matches dirFingerprint, which returns the unsigned sum as a signed value; a sum with
// its top bit set compares as a negative number.
int64_t Hash(const std::string& text) {
  Fnv1a64 h;
  h.Write(text);
  return static_cast<int64_t>(h.Sum());
}

// Sets a file's modification time without touching its size.
void SetMtime(const std::string& path, int64_t sec) {
  // The first element is the access time, the second the modification time. With
  // AT_SYMLINK_NOFOLLOW a link gets the new time itself, and a dangling one does not fail.
  struct timespec ts[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(DirFingerprintTest, KnownHashValues) {
  // The published FNV-1a 64 test vectors.
  EXPECT_EQ(Hash(""), static_cast<int64_t>(0xcbf29ce484222325ULL));
  // One round: the basis ends in 0x25, xor with 'a' (0x61) makes that 0x44, and the product with
  // the prime, cut to 64 bits, ends in 0x8c.
  EXPECT_EQ(Hash("a"), static_cast<int64_t>(0xaf63dc4c8601ec8cULL));
  EXPECT_EQ(Hash("foobar"), static_cast<int64_t>(0x85944171f73967e8ULL));
}

// The digest text, line by line: names in byte order, each subdirectory's
// lines (linked ones too) right after its own line, two levels and no more,
// scratch entries left out.
TEST(DirFingerprintTest, DigestText) {
  testutil::TempDir tmp;
  const std::string lib = tmp.path() + "/lib";
  testutil::WriteFile(lib + "/B/inner/deep", "not listed");
  testutil::WriteFile(lib + "/B/g", "gg");
  testutil::WriteFile(lib + "/a", "abc");
  testutil::WriteFile(lib + "/.tolvane-3fa9/x", "");
  testutil::WriteFile(lib + "/B/.tolvane-00", "");
  testutil::WriteFile(tmp.path() + "/target/t", "t");
  fs::create_directory_symlink(tmp.path() + "/target", lib + "/link");
  fs::create_symlink("a", lib + "/filelink");

  // "B" precedes "a" because bytes are compared, not letters. "inner" has a line but "deep" below
  // it has none, as the depth is used up there. "filelink" has only its own line, since opening it
  // as a directory fails, whereas "link" is followed by its target's entry.
  std::string want = Line(lib, "B") + Line(lib + "/B", "g") + Line(lib + "/B", "inner") + Line(lib, "a") +
                     Line(lib, "filelink") + Line(lib, "link") + Line(tmp.path() + "/target", "t");
  EXPECT_EQ(dirFingerprint(lib), Hash(want));
  // The directory's own path is not part of the digest, so spelling it with a trailing slash gives
  // the same value.
  EXPECT_EQ(dirFingerprint(lib + "/"), Hash(want));
}

TEST(DirFingerprintTest, MissingAndUnreadable) {
  testutil::TempDir tmp;
  EXPECT_EQ(dirFingerprint(tmp.path() + "/missing"), 0);
  EXPECT_EQ(dirFingerprint(tmp.path() + "/other-missing"), 0);
  EXPECT_EQ(dirFingerprint(tmp.Write("file", "x")), std::nullopt);
  EXPECT_EQ(dirFingerprint(tmp.path() + "/file/below"), std::nullopt) << "ENOTDIR is not a missing path";
  fs::create_symlink(tmp.path() + "/missing", tmp.path() + "/dangling");
  // The link itself exists, so lstat succeeds and the result is not 0; opening it then follows the
  // link and fails.
  EXPECT_EQ(dirFingerprint(tmp.path() + "/dangling"), std::nullopt);

  fs::create_directories(tmp.path() + "/empty");
  // An empty directory hashes no bytes and gives the non-zero start value, which keeps it apart
  // from the 0 of a missing path.
  EXPECT_EQ(dirFingerprint(tmp.path() + "/empty"), Hash(""));
}

// Runs as an unprivileged user (root lists any directory): in a child that
// drops to "nobody" when the tests run as root.
TEST(DirFingerprintTest, UnlistableSubdirectoryAddsNothing) {
  testutil::TempDir tmp;
  const std::string lib = tmp.path() + "/lib";
  testutil::WriteFile(lib + "/locked/x", "");
  testutil::WriteFile(lib + "/open/y", "");
  // These modes let uid 65534 reach and list the tree, so that "locked" is the one directory
  // closed to it.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(lib.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((lib + "/open").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((lib + "/locked").c_str(), 0), 0);
  // Computed after the chmod calls, which change the ctimes in these lines. "locked" still has its
  // own line, taken from its status; only what lies inside is absent.
  const int64_t want = Hash(Line(lib, "locked") + Line(lib, "open") + Line(lib + "/open", "y"));
  // The child is a plain fork, so it sees this directory; the parent
  // removes it.
  GTEST_FLAG_SET(death_test_style, "fast");
  // The exit code names the step that failed: 2 for dropping rights, 3 for a wrong fingerprint of
  // the library, 4 for a locked directory that could be listed. The group is dropped before the
  // user, because after setuid the child may no longer change it.
  EXPECT_EXIT(
      {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(2);
        if (dirFingerprint(lib) != want) std::_Exit(3);
        if (dirFingerprint(lib + "/locked").has_value()) std::_Exit(4);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  ::chmod((lib + "/locked").c_str(), 0700);
}

// A library large enough to be shared out among threads, in more than one
// chunk: the same digest text, line for line and in order, also when no
// helper thread can be started; and every thread acts with the caller's
// identity. As root the calls run with "nobody"'s rights through
// base::UserFiles, so a helper that kept root's rights would list the locked
// packages; otherwise the caller cannot list them either.
TEST(DirFingerprintTest, LargeLibrary) {
  testutil::TempDir tmp;
  const std::string lib = tmp.path() + "/lib";
  const std::string target = tmp.path() + "/target";
  // With "link" and 1100 packages the digest covers 1101 entries: one full chunk of 1024 and a
  // second of 77. That is also far above 16 entries per thread, so up to four threads are used, as
  // the usable CPUs allow.
  std::vector<std::string> names = {"link"};
  for (int p = 0; p < 1100; ++p) {
    names.push_back("pkg" + std::to_string(p));
    testutil::WriteFile(lib + "/" + names.back() + "/DESCRIPTION", "Package: " + names.back());
  }
  testutil::WriteFile(lib + "/.tolvane-3fa9/x", "");
  testutil::WriteFile(target + "/t", "t");
  fs::create_directory_symlink(target, lib + "/link");
  // The expected text has to follow byte order, in which pkg10 comes before pkg2.
  std::sort(names.begin(), names.end());
  for (const std::string& dir : {tmp.path(), lib, target}) ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);

  std::string want;
  std::vector<std::string> locked;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    if (name == "link") {
      want += Line(lib, name) + Line(target, "t");
      continue;
    }
    const std::string pkg = lib + "/" + name;
    // The mode is set before Line() reads the entry, because chmod changes its ctime. Index 0 is
    // "link", so the first locked package is index 3, pkg10, and 366 of the 1100 are locked.
    ASSERT_EQ(::chmod(pkg.c_str(), i % 3 == 0 ? 0 : 0755), 0);
    if (i % 3 == 0) {
      locked.push_back(pkg);
      want += Line(lib, name);
    } else {
      want += Line(lib, name) + Line(pkg, "DESCRIPTION");
    }
  }

  const base::UserFiles nobody(base::Credentials{65534, 65534, {}});
  std::optional<int64_t> shared, alone;
  ASSERT_TRUE(nobody.Run([&](const base::UserFiles&) { shared = dirFingerprint(lib); }).ok());
  ASSERT_TRUE(nobody
                  .Run([&](const base::UserFiles&) {
                    // The count is well above the few helpers that two chunks can ask for, so the
                    // calling thread has to do the work alone. It goes back to 0 right after, so
                    // that later thread starts are not affected.
                    base::internal::FailThreadStartsForTesting(1000);
                    alone = dirFingerprint(lib);
                    base::internal::FailThreadStartsForTesting(0);
                  })
                  .ok());
  // Access is restored before the checks, so the packages can be entered again at cleanup whatever
  // the checks say. The ctimes this alters no longer matter, as both fingerprints and the expected
  // text are already taken.
  for (const std::string& pkg : locked) ::chmod(pkg.c_str(), 0700);
  EXPECT_EQ(shared, Hash(want));
  EXPECT_EQ(alone, Hash(want));
}

// Two rules explain the less obvious rows. A directory's own line holds its mtime, so adding
// pkg/R/extra.R shows through the line of R, while rewriting code.R in place touches no covered
// line. The library's own status is not in the digest, so a scratch entry added at the top goes
// unseen although it changes the library's mtime.
TEST(DirFingerprintTest, Sensitivity) {
  struct Case {
    std::string name;
    std::function<void(const std::string& lib)> change;
    bool changes;
  };
  auto write = [](const std::string& path, const std::string& data) { testutil::WriteFile(path, data); };
  const Case cases[] = {
      {"add top entry", [&](auto lib) { write(lib + "/new", ""); }, true},
      {"remove top entry", [](auto lib) { fs::remove(lib + "/top"); }, true},
      {"rename top entry", [](auto lib) { fs::rename(lib + "/top", lib + "/top2"); }, true},
      {"grow top file", [&](auto lib) { write(lib + "/top", "longer content"); }, true},
      {"only mtime of top file", [](auto lib) { SetMtime(lib + "/top", 1000); }, true},
      {"add in package", [&](auto lib) { write(lib + "/pkg/NEWS", ""); }, true},
      {"remove in package", [](auto lib) { fs::remove(lib + "/pkg/DESCRIPTION"); }, true},
      {"rewrite in package", [&](auto lib) { write(lib + "/pkg/DESCRIPTION", "Version: 2.0.0"); }, true},
      {"add two levels down", [&](auto lib) { write(lib + "/pkg/R/extra.R", ""); }, true},
      {"remove two levels down", [](auto lib) { fs::remove(lib + "/pkg/R/code.R"); }, true},
      {"rewrite two levels down", [&](auto lib) { write(lib + "/pkg/R/code.R", "other text of another size"); }, false},
      {"add in deep dir", [&](auto lib) { write(lib + "/pkg/R/sub/more", ""); }, false},
      {"add scratch entry at top", [&](auto lib) { write(lib + "/.tolvane-3fa9", ""); }, false},
      {"change inside package's scratch dir", [&](auto lib) { write(lib + "/pkg/.tolvane-0a1b/y", ""); }, false},
      {"touch package's scratch dir", [](auto lib) { SetMtime(lib + "/pkg/.tolvane-0a1b", 5); }, false},
      {"change inside scratch dir", [&](auto lib) { write(lib + "/.tolvane-77/more", ""); }, false},
      {"upper-case hex is not scratch", [&](auto lib) { write(lib + "/.tolvane-3FA9", ""); }, true},
      {"bare prefix is not scratch", [&](auto lib) { write(lib + "/.tolvane-", ""); }, true},
      {"suffix is not scratch", [&](auto lib) { write(lib + "/.tolvane-3fa9.bak", ""); }, true},
      {"add in linked dir", [&](auto lib) { write(lib + "/../linked/new", ""); }, true},
      {"rewrite below linked dir's subdir", [&](auto lib) { write(lib + "/../linked/sub/x", "new text"); }, false},
      {"retarget link",
       [](auto lib) {
         // Removes the link alone, not the directory it leads to; the new link then brings in the
         // entries of pkg instead.
         fs::remove(lib + "/link");
         fs::create_directory_symlink(lib + "/pkg", lib + "/link");
       },
       true},
  };
  // Each case gets a new tree, since the changes delete and rename entries the other cases rely
  // on.
  for (const Case& c : cases) {
    testutil::TempDir tmp;
    const std::string lib = tmp.path() + "/lib";
    write(lib + "/top", "x");
    write(lib + "/pkg/DESCRIPTION", "Version: 1.0.0");
    write(lib + "/pkg/R/code.R", "f <- 1");
    write(lib + "/pkg/R/sub/keep", "");
    write(lib + "/.tolvane-77/x", "");
    write(lib + "/pkg/.tolvane-0a1b/x", "");
    write(tmp.path() + "/linked/sub/x", "");
    fs::create_directory_symlink(tmp.path() + "/linked", lib + "/link");
    // Every entry gets an old time, so a change within the same clock tick
    // still shows where times are part of the digest.
    for (const auto& e : fs::recursive_directory_iterator(tmp.path())) SetMtime(e.path(), 1);
    std::optional<int64_t> before = dirFingerprint(lib);
    ASSERT_TRUE(before.has_value());
    // 0 is kept for a missing path, so an existing library must not yield it.
    ASSERT_NE(*before, 0);
    c.change(lib);
    std::optional<int64_t> after = dirFingerprint(lib);
    ASSERT_TRUE(after.has_value()) << c.name;
    EXPECT_EQ(*before != *after, c.changes) << c.name;
  }
}

}  // namespace
}  // namespace supervisor
