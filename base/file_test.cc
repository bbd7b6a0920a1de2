/*
 * Checks the file and descriptor functions against the real file system and pins their exact error
 * texts, since callers wrap and show them. Each test builds its own temporary directory or pipe,
 * so none depends on another. Names, ModeOf and Pattern supply the views and data that the tests
 * compare. In the pipe tests the write end has to be closed before a read to the end can return,
 * and a helper thread has to be joined before its result is used. The umask is the one
 * process-wide setting changed here, and ScopedUmask puts it back.
 */
#include "base/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/matchers.h"
#include "tests/test_util.h"

namespace base {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testutil::ErrorIs;
using testutil::HasMessage;
using testutil::IsOk;
using testutil::TempDir;

// Sets the umask for one scope.
class ScopedUmask {
 public:
  // umask(2) sets the new mask and returns the previous one, so this single call both applies and
  // saves. The mask belongs to the whole process, so other threads see the change too.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// A failed listing is recorded as a test failure and gives an empty list. A caller that expects an
// empty directory therefore still fails when the listing itself did.
std::vector<std::string> Names(const std::string& dir) {
  auto names = ListDir(dir);
  EXPECT_THAT(names, IsOk());
  return names.ok() ? *names : std::vector<std::string>{};
}

// Uses Lstat, so for a link this is the mode of the link and not of its target. A failed Lstat is
// recorded and gives 0.
uint32_t ModeOf(const std::string& path) {
  auto info = Lstat(path);
  EXPECT_THAT(info, IsOk());
  return info.ok() ? info->mode : 0;
}

// Bytes that show a lost, repeated or misplaced piece. The step of 7 runs through all 26 letters
// (a, h, o, v, c, ...), and i / 251 shifts the sequence by one letter every 251 bytes, so the
// whole repeats only after 26 * 251 = 6526 bytes. Dropping 4096 bytes moves the letters by 10 or
// 11 places, so the comparison fails.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// The limit is inclusive: 5 bytes pass a limit of 5 and 6 do not, and an empty file passes a limit
// of 0. SIZE_MAX is in the table because limit + 1 would wrap to 0 there.
TEST(ReadFileTest, ByteLimit) {
  TempDir dir;
  struct Case {
    size_t size;
    size_t max_bytes;
    bool too_large;
  } cases[] = {
      {0, 0, false},          {5, 5, false},           {6, 5, true}, {1, 0, true}, {200000, SIZE_MAX, false},
      {200000, 199999, true}, {200000, 200000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size) + " limit " + std::to_string(c.max_bytes));
    const std::string data = Pattern(c.size);
    // The same name is written each round, so a shorter case after a longer one (1 byte after 6)
    // needs Write to replace the old content.
    const std::string path = dir.Write("f", data);
    auto got = ReadFile(path, {.max_bytes = c.max_bytes});
    if (c.too_large) {
      EXPECT_THAT(got, ErrorIs(ErrFileTooLarge()));
      EXPECT_THAT(got, HasMessage("read " + path + ": file too large"));
    } else {
      ASSERT_THAT(got, IsOk());
      EXPECT_EQ(*got, data);
    }
  }
}

TEST(ReadFileTest, Errors) {
  TempDir dir;
  const std::string missing = dir.path() + "/missing";
  auto got = ReadFile(missing);
  EXPECT_THAT(got, HasMessage("open " + missing + ": no such file or directory"));
  EXPECT_TRUE(IsNotExist(got.error()));

  // A directory opens for reading without error and fails only at the first read, hence "read" and
  // not "open" in the message. With require_regular the kind is checked first and the error
  // changes.
  EXPECT_THAT(ReadFile(dir.path()), HasMessage("read " + dir.path() + ": is a directory"));
  EXPECT_THAT(ReadFile(dir.path(), {.require_regular = true}), ErrorIs(ErrNotRegularFile()));
  // Without the check /dev/null would read as an empty file and succeed.
  EXPECT_THAT(ReadFile("/dev/null", {.require_regular = true}), HasMessage("open /dev/null: not a regular file"));
  // A link to a regular file is followed.
  const std::string target = dir.Write("target", "content");
  ASSERT_THAT(Symlink(target, dir.path() + "/link"), IsOk());
  auto linked = ReadFile(dir.path() + "/link", {.require_regular = true});
  ASSERT_THAT(linked, IsOk());
  EXPECT_EQ(*linked, "content");
}

// Both options matter. nonblocking gets past the open, and require_regular then rejects the FIFO;
// with nonblocking alone, a read from a FIFO that has no writer reports the end at once, and the
// result would pass for an empty file.
TEST(ReadFileTest, FifoWithoutWriterFailsAtOnce) {
  TempDir dir;
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Without O_NONBLOCK the open would wait for a writer forever.
  auto got = ReadFile(fifo, {.require_regular = true, .nonblocking = true});
  EXPECT_THAT(got, ErrorIs(ErrNotRegularFile()));
  EXPECT_THAT(got, HasMessage("open " + fifo + ": not a regular file"));
}

TEST(ReadAllTest, NonBlockingPipeWaitsForData) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  Fd read_end(fds[0]);
  Fd write_end(fds[1]);
  // More than a pipe holds and more than one read piece, written in bursts
  // so that the reader meets EAGAIN between them.
  const std::string data = Pattern(3 * 1024 * 1024 + 17);
  std::thread writer([&] {
    // EXPECT and not ASSERT: an ASSERT would leave the lambda before the Reset below, and the
    // reader would wait forever for the end of the pipe.
    Error err = WriteAll(write_end.get(), data, "pipe");
    EXPECT_THAT(err, IsOk());
    write_end.Reset();
  });
  auto got = ReadAll(read_end.get(), "pipe");
  // Joined before the ASSERT that follows, because a failed ASSERT returns from the test, and
  // destroying a thread that is still joinable ends the process.
  writer.join();
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->size(), data.size());
  // Compared as a bool so that a mismatch does not print megabytes of text; the size check above
  // already gives a readable number.
  EXPECT_TRUE(*got == data);
}

TEST(ReadAllTest, StopsOneByteAfterTheLimit) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  Fd read_end(fds[0]);
  Fd write_end(fds[1]);
  // 100 bytes fit into an empty pipe, so this write needs no reader thread. The write end stays
  // open during the limited read, which must therefore return without seeing the end.
  ASSERT_THAT(WriteAll(write_end.get(), std::string(100, 'x'), "pipe"), IsOk());
  EXPECT_THAT(ReadAll(read_end.get(), "pipe", 10), ErrorIs(ErrFileTooLarge()));
  // The rest is still in the pipe: an endless source is never drained.
  write_end.Reset();
  auto rest = ReadAll(read_end.get(), "pipe");
  ASSERT_THAT(rest, IsOk());
  // A limit of 10 consumes 11 bytes, the last one proving that there is more: 100 - 11 = 89.
  EXPECT_EQ(rest->size(), 89u);
}

// One mapping holds the bytes: a known size takes exactly its pages (and
// the byte that shows the end), an unknown one grows by doubling, so the
// mapping is never more than twice what was read.
TEST(ReadAllToBufferTest, HoldsTheBytesInOneMappingOfTheirSize) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  // Rounds up to whole pages. With 4096-byte pages, 4096 stays 4096 and 4097 becomes 8192.
  auto pages = [page](size_t n) { return (n + page - 1) / page * page; };
  TempDir dir;
  // The sizes sit on both sides of a page boundary. With the extra byte that shows the end, page -
  // 1 still fits one page while page needs two.
  for (size_t size : {size_t{0}, size_t{1}, page - 1, page, size_t{3 * 1024 * 1024 + 17}}) {
    const std::string data = Pattern(size);
    Fd file(::open(dir.Write("f", data).c_str(), O_RDONLY | O_CLOEXEC));
    auto got = ReadAllToBuffer(file.get(), "f", SIZE_MAX, size);
    ASSERT_THAT(got, IsOk()) << size;
    EXPECT_TRUE(got->view() == data) << size;
    // Size 0 passes a hint of 0, which is also the default for an unknown size, so no exact
    // capacity is expected for it.
    if (size > 0) {
      EXPECT_EQ(got->capacity(), pages(size + 1)) << size;
    }

    int fds[2];
    // The parity of the size picks the pipe mode: 1, page - 1 and the 3 MiB size are odd and run
    // non-blocking, while 0 and page run blocking.
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | (size % 2 ? O_NONBLOCK : 0)), 0);
    Fd read_end(fds[0]);
    Fd write_end(fds[1]);
    std::thread writer([&] {
      EXPECT_THAT(WriteAll(write_end.get(), data, "pipe"), IsOk());
      write_end.Reset();
    });
    auto piped = ReadAllToBuffer(read_end.get(), "pipe");
    writer.join();
    ASSERT_THAT(piped, IsOk()) << size;
    EXPECT_TRUE(piped->view() == data) << size;
    // The 64 KiB floor covers small inputs: one byte with 4096-byte pages would otherwise allow
    // only 8192. For 3 MiB + 17 the bound is 2 * 3149824 = 6299648, which leaves room for a buffer
    // doubled up to 4 MiB.
    EXPECT_LE(piped->capacity(), std::max<size_t>(64 * 1024, 2 * pages(size + 1))) << size;
    // The bytes must follow the move and the source must give up the mapping, as the destructors
    // of both objects run at the end of the round.
    ReadBuffer moved = std::move(piped).value();
    EXPECT_TRUE(moved.view() == data) << size;
  }
}

TEST(ReadAllToBufferTest, StopsOneByteAfterTheLimit) {
  // A hint of 100 lies above the limit of 10. It may size the buffer but must not raise the number
  // of bytes taken, so both rounds leave the same 89.
  for (size_t hint : {size_t{0}, size_t{100}}) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    Fd read_end(fds[0]);
    Fd write_end(fds[1]);
    ASSERT_THAT(WriteAll(write_end.get(), std::string(100, 'x'), "pipe"), IsOk());
    EXPECT_THAT(ReadAllToBuffer(read_end.get(), "pipe", 10, hint), HasMessage("read pipe: file too large"));
    write_end.Reset();
    auto rest = ReadAllToBuffer(read_end.get(), "pipe");
    ASSERT_THAT(rest, IsOk());
    EXPECT_EQ(rest->size(), 89u) << "the rest stays in the pipe";
  }
  Fd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_THAT(ReadAllToBuffer(dir.get(), "/"), HasMessage("read /: is a directory"));
}

// The new file must not get its mode from the creating call alone: under umask 077 a requested
// 0644 would come out as 0600, and under 0777 any mode would come out as 0.
TEST(WriteFileAtomicTest, ModeIsExactWhateverTheUmask) {
  TempDir dir;
  const std::string path = dir.path() + "/out";
  struct Case {
    mode_t umask;
    uint32_t mode;
  } cases[] = {{022, 0644}, {077, 0644}, {0, 0600}, {0777, 0640}, {022, 0755}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ScopedUmask umask(c.umask);
    // The mode goes into the content in decimal (0644 gives "v420"), which ties the content to the
    // mode it was written with.
    ASSERT_THAT(WriteFileAtomic(path, "v" + std::to_string(c.mode), c.mode), IsOk());
    EXPECT_EQ(ModeOf(path), c.mode);
    EXPECT_EQ(testutil::ReadFile(path), "v" + std::to_string(c.mode));
  }
  EXPECT_THAT(Names(dir.path()), ElementsAre("out"));
}

TEST(WriteFileAtomicTest, KeepModeKeepsTheOldFilesMode) {
  TempDir dir;
  const std::string path = dir.path() + "/out";
  ASSERT_THAT(WriteFileAtomicKeepMode(path, "first", 0640), IsOk());
  EXPECT_EQ(ModeOf(path), 0640u);
  // 0604 differs from the mode given at creation (0640) and from the one passed next (0600), so
  // the check below can tell which of the three was used.
  ASSERT_EQ(::chmod(path.c_str(), 0604), 0);
  ASSERT_THAT(WriteFileAtomicKeepMode(path, "second", 0600), IsOk());
  EXPECT_EQ(ModeOf(path), 0604u);
  EXPECT_EQ(testutil::ReadFile(path), "second");
  // Without keep_existing_mode the given mode wins.
  ASSERT_THAT(WriteFileAtomic(path, "third", 0600, {.sync = false}), IsOk());
  EXPECT_EQ(ModeOf(path), 0600u);
}

TEST(WriteFileAtomicTest, FailureLeavesNoTemporary) {
  TempDir dir;
  // A directory in the way makes the rename fail after the temporary exists.
  const std::string blocked = dir.path() + "/blocked";
  ASSERT_THAT(MakeDirs(blocked + "/inner", 0755), IsOk());
  // Only the start of the message is fixed, because the temporary name ends in random text.
  Error err = WriteFileAtomic(blocked, "data", 0644);
  EXPECT_THAT(err, HasMessage(StartsWith("rename " + blocked + ".tmp-")));
  EXPECT_THAT(Names(dir.path()), ElementsAre("blocked"));
  EXPECT_THAT(Names(blocked), ElementsAre("inner"));

  // Here no temporary was ever created, so the message shows the pattern with its "*" instead of a
  // random name.
  const std::string no_dir = dir.path() + "/missing/out";
  EXPECT_THAT(WriteFileAtomic(no_dir, "data", 0644),
              HasMessage("createtemp " + dir.path() + "/missing/out.tmp-*: no such file or directory"));
}

// rename(2) replaces the link itself. A link is not a regular file, so there is no mode to keep
// and the given 0600 applies.
TEST(WriteFileAtomicTest, ReplacesALinkNotItsTarget) {
  TempDir dir;
  const std::string target = dir.Write("target", "old");
  const std::string link = dir.path() + "/link";
  ASSERT_THAT(Symlink(target, link), IsOk());
  ASSERT_THAT(WriteFileAtomicKeepMode(link, "new", 0600), IsOk());
  EXPECT_EQ(testutil::ReadFile(target), "old");
  // Lstat matters here: Stat would also report a regular file if the link were still in place.
  EXPECT_TRUE(Lstat(link)->IsRegular());
  EXPECT_EQ(ModeOf(link), 0600u);
}

TEST(WriteAllTest, NonBlockingPipeWaitsForRoom) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  Fd read_end(fds[0]);
  Fd write_end(fds[1]);
  const std::string data = Pattern(1024 * 1024);
  std::string got;
  std::thread reader([&] {
    auto r = ReadAll(read_end.get(), "pipe");
    EXPECT_THAT(r, IsOk());
    if (r.ok()) got = std::move(*r);
  });
  // EXPECT lets the test go on after a failure to the Reset and the join. Without the Reset the
  // reader never sees the end, and the join would not return.
  EXPECT_THAT(WriteAll(write_end.get(), data, "pipe"), IsOk());
  write_end.Reset();
  reader.join();
  // got is filled by the reader thread; reading it is sound only after the join.
  EXPECT_TRUE(got == data);
}

TEST(MakeDirsTest, CreatesParentsAndFollowsLinks) {
  TempDir dir;
  // With a umask of 0 the 0750 below arrives unchanged, on the parent as well as on the last
  // directory.
  ScopedUmask umask(0);
  const std::string deep = dir.path() + "/a/b/c";
  ASSERT_THAT(MakeDirs(deep, 0750), IsOk());
  EXPECT_EQ(ModeOf(dir.path() + "/a"), 0750u);
  EXPECT_EQ(ModeOf(deep), 0750u);
  // Existing directories, a trailing slash and a relative-looking tail.
  EXPECT_THAT(MakeDirs(deep, 0700), IsOk());
  EXPECT_THAT(MakeDirs(deep + "/", 0700), IsOk());
  EXPECT_THAT(MakeDirs(deep + "/d/.", 0700), IsOk());
  EXPECT_TRUE(Stat(deep + "/d")->IsDir());

  // Through a link to a directory: the new directory lands in the target.
  ASSERT_THAT(Symlink(dir.path() + "/a", dir.path() + "/link"), IsOk());
  ASSERT_THAT(MakeDirs(dir.path() + "/link/x/y", 0755), IsOk());
  EXPECT_TRUE(Lstat(dir.path() + "/a/x/y")->IsDir());
  // mkdir(2) reports an existing name for a link even when it leads to a directory, so success
  // here depends on looking through the link.
  EXPECT_THAT(MakeDirs(dir.path() + "/link", 0755), IsOk());
}

TEST(MakeDirsTest, NotADirectory) {
  TempDir dir;
  const std::string file = dir.Write("file", "");
  ASSERT_THAT(Symlink(file, dir.path() + "/filelink"), IsOk());
  // The message names the first component that is in the way, not the path asked for:
  // file/sub/deeper still reports file. A link is named by its own path, not by its target.
  struct Case {
    std::string path;
    std::string message;
  } cases[] = {
      {file, "mkdir " + file + ": not a directory"},
      {file + "/sub", "mkdir " + file + ": not a directory"},
      {file + "/sub/deeper", "mkdir " + file + ": not a directory"},
      {dir.path() + "/filelink/sub", "mkdir " + dir.path() + "/filelink: not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_THAT(MakeDirs(c.path, 0755), HasMessage(c.message));
  }
  EXPECT_THAT(Names(dir.path()), ElementsAre("file", "filelink"));
}

TEST(RemoveTreeTest, DoesNotFollowLinks) {
  TempDir dir;
  // Stands beside the tree and is the target of links inside it. If a removal went through one of
  // them, keep would be gone.
  const std::string outside = dir.path() + "/outside";
  dir.Write("outside/keep", "keep");
  const std::string tree = dir.path() + "/tree";
  dir.Write("tree/a/b/file", "x");
  dir.Write("tree/top", "x");
  // Opening a FIFO for reading waits for a writer, so the walk has to remove it without such an
  // open.
  ASSERT_EQ(::mkfifo((tree + "/a/fifo").c_str(), 0600), 0);
  ASSERT_THAT(MakeDirs(tree + "/empty", 0755), IsOk());
  ASSERT_THAT(Symlink(outside, tree + "/a/dirlink"), IsOk());
  ASSERT_THAT(Symlink(outside + "/keep", tree + "/a/b/filelink"), IsOk());
  ASSERT_THAT(Symlink("/nonexistent", tree + "/dangling"), IsOk());

  ASSERT_THAT(RemoveTree(tree), IsOk());
  EXPECT_THAT(Names(dir.path()), ElementsAre("outside"));
  EXPECT_THAT(Names(outside), ElementsAre("keep"));
  EXPECT_EQ(testutil::ReadFile(outside + "/keep"), "keep");

  // A link at the top is removed itself.
  ASSERT_THAT(Symlink(outside, dir.path() + "/toplink"), IsOk());
  ASSERT_THAT(RemoveTree(dir.path() + "/toplink"), IsOk());
  EXPECT_THAT(Names(dir.path()), ElementsAre("outside"));
  EXPECT_THAT(Names(outside), ElementsAre("keep"));

  // A single file, and a missing path.
  ASSERT_THAT(RemoveTree(outside + "/keep"), IsOk());
  EXPECT_THAT(RemoveTree(dir.path() + "/missing"), IsOk());
  EXPECT_THAT(RemoveTree(dir.path() + "/missing/deeper"), IsOk());
  EXPECT_THAT(Names(outside), ElementsAre());
}

TEST(RemoveTreeTest, DeepTreeWithBoundedDescriptors) {
  TempDir dir;
  const std::string root = dir.path() + "/deep";
  ASSERT_THAT(MakeDirs(root, 0755), IsOk());
  // Some levels hold a file and a side tree, so the walk comes back up
  // through closed levels and goes down again.
  ASSERT_TRUE(testutil::MakeDeepTree(root, 3000));
  {
    // Holding one descriptor for each of 3000 levels would exceed this budget. The path to the
    // bottom also takes at least 6000 bytes, a slash and a character per level, which is more than
    // Linux accepts in one call. The scope ends the budget before the listing below.
    testutil::ScopedFdBudget budget(32);
    ASSERT_THAT(RemoveTree(root), IsOk());
  }
  EXPECT_THAT(Names(dir.path()), ElementsAre());
}

TEST(ListDirTest, SortedByteWiseWithTypes) {
  TempDir dir;
  for (const char* name : {"b", "a", "C", "aa", "_", "dir"}) {
    // The name dir is left out here because it is made as a directory after the loop.
    if (std::string(name) != "dir") dir.Write(name, "");
  }
  ASSERT_THAT(MakeDirs(dir.path() + "/dir", 0755), IsOk());
  ASSERT_THAT(Symlink(dir.path() + "/dir", dir.path() + "/link"), IsOk());
  ASSERT_EQ(::mkfifo((dir.path() + "/fifo").c_str(), 0600), 0);

  // Byte order puts upper case before "_" and "_" before lower case, unlike many locale orders,
  // and "a" before the longer "aa".
  EXPECT_THAT(Names(dir.path()), ElementsAre("C", "_", "a", "aa", "b", "dir", "fifo", "link"));
  auto entries = ListDirEntries(dir.path());
  ASSERT_THAT(entries, IsOk());
  std::vector<std::pair<std::string, FileType>> got;
  for (const DirEntry& e : *entries) got.emplace_back(e.name, e.type);
  EXPECT_THAT(got, ElementsAre(std::pair{"C", FileType::kRegular}, std::pair{"_", FileType::kRegular},
                               std::pair{"a", FileType::kRegular}, std::pair{"aa", FileType::kRegular},
                               std::pair{"b", FileType::kRegular}, std::pair{"dir", FileType::kDirectory},
                               std::pair{"fifo", FileType::kFifo}, std::pair{"link", FileType::kSymlink}));
  // A final link is followed.
  EXPECT_THAT(Names(dir.path() + "/link"), ElementsAre());

  EXPECT_THAT(ListDir(dir.path() + "/missing"),
              HasMessage("open " + dir.path() + "/missing: no such file or directory"));
  EXPECT_THAT(ListDir(dir.path() + "/a"), HasMessage("open " + dir.path() + "/a: not a directory"));
}

// The records are read from the descriptor a buffer at a time: a directory
// that takes many reads comes back whole and sorted, an open descriptor is
// listed from its start every time, and one that is no directory fails on
// reading.
TEST(ListDirTest, ManyEntriesAndOpenDescriptors) {
  TempDir dir;
  std::vector<std::string> want;
  for (int i = 0; i < 2000; ++i) {
    // 7919 shares no factor with 2000, so i * 7919 % 2000 gives each number from 0 to 1999 once,
    // in scattered order (0, 1919, 1838, 1757, ...). The names are thus distinct and not created
    // in sorted order.
    want.push_back(std::string(60, 'n') + std::to_string(i * 7919 % 2000));
    dir.Write(want.back(), "");
  }
  // Strings compare byte by byte, so the numbers sort as text: "10" comes before "2".
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Names(dir.path()), want);

  Fd fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  // The first round leaves the descriptor at the end of the directory. The second returns the full
  // list only if the listing goes back to the start.
  for (int round = 0; round < 2; ++round) {
    auto entries = ListDirEntriesAt(fd.get(), dir.path());
    ASSERT_THAT(entries, IsOk());
    std::vector<std::string> got;
    for (const DirEntry& e : *entries) {
      got.push_back(e.name);
      EXPECT_EQ(e.type, FileType::kRegular) << e.name;
    }
    EXPECT_EQ(got, want) << "round " << round;
  }

  // Seeking works on a regular file, so the failure comes from reading the entries and carries
  // that name.
  Fd file(::open(dir.File(want[0]).c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(file.valid());
  EXPECT_THAT(ListDirEntriesAt(file.get(), "shown"), HasMessage("readdirent shown: not a directory"));
}

TEST(StatTest, LstatDescribesTheLinkStatItsTarget) {
  TempDir dir;
  const std::string file = dir.Write("file", "12345", 0640);
  // utimensat takes the access time first and the modification time second. The two differ, so a
  // mix-up would show in mtime_ns. The exact comparison needs a file system that keeps
  // nanoseconds.
  const struct timespec times[2] = {{1000, 123456789}, {1700000000, 987654321}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  const std::string link = dir.path() + "/link";
  ASSERT_THAT(Symlink(file, link), IsOk());

  auto target = Stat(link);
  ASSERT_THAT(target, IsOk());
  EXPECT_EQ(target->type, FileType::kRegular);
  EXPECT_EQ(target->mode, 0640u);
  EXPECT_EQ(target->size, 5);
  // The 64-bit type on the first factor keeps the product from overflowing int; the expected value
  // is 1700000000987654321.
  EXPECT_EQ(target->mtime_ns, int64_t{1700000000} * 1000000000 + 987654321);
  EXPECT_EQ(target->uid, ::getuid());
  EXPECT_EQ(target->nlink, 1u);

  auto self = Lstat(link);
  ASSERT_THAT(self, IsOk());
  EXPECT_TRUE(self->IsSymlink());
  // The size of a link is the length of the path it holds, not the 5 bytes of its target.
  EXPECT_EQ(self->size, static_cast<int64_t>(file.size()));
  EXPECT_NE(self->ino, target->ino);
  EXPECT_EQ(self->dev, target->dev);

  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  auto by_fd = FStat(fd.get(), file);
  ASSERT_THAT(by_fd, IsOk());
  EXPECT_EQ(by_fd->ino, target->ino);

  // A dangling link: only Lstat sees it.
  const std::string dangling = dir.path() + "/dangling";
  ASSERT_THAT(Symlink(dir.path() + "/nowhere", dangling), IsOk());
  EXPECT_THAT(Stat(dangling), HasMessage("stat " + dangling + ": no such file or directory"));
  EXPECT_THAT(Lstat(dangling), IsOk());
  EXPECT_THAT(Lstat(dir.path() + "/nowhere"),
              HasMessage("lstat " + dir.path() + "/nowhere: no such file or directory"));
}

TEST(LinkTest, ReadLinkSymlinkRenameRemove) {
  TempDir dir;
  // readlink(2) cuts a long result to the buffer without an error, so only a comparison with the
  // full 1500 characters shows that nothing was lost. The target need not exist.
  const std::string long_target(1500, 't');
  const std::string link = dir.path() + "/link";
  ASSERT_THAT(Symlink(long_target, link), IsOk());
  auto got = ReadLink(link);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(*got, long_target);
  EXPECT_THAT(Symlink("x", link), HasMessage("symlink x " + link + ": file exists"));
  const std::string file = dir.Write("file", "");
  EXPECT_THAT(ReadLink(file), HasMessage("readlink " + file + ": invalid argument"));

  ASSERT_THAT(Rename(link, dir.path() + "/moved"), IsOk());
  EXPECT_THAT(Rename(link, dir.path() + "/again"),
              HasMessage("rename " + link + " " + dir.path() + "/again: no such file or directory"));

  ASSERT_THAT(MakeDirs(dir.path() + "/full/sub", 0755), IsOk());
  EXPECT_THAT(Remove(dir.path() + "/full"), HasMessage("rmdir " + dir.path() + "/full: directory not empty"));
  EXPECT_THAT(Remove(dir.path() + "/full/sub"), IsOk());
  EXPECT_THAT(Remove(dir.path() + "/full"), IsOk());
  EXPECT_THAT(Remove(dir.path() + "/moved"), IsOk());
  EXPECT_THAT(Remove(file), IsOk());
  // For a missing name the error is the one from unlink, not from rmdir.
  EXPECT_THAT(Remove(file), HasMessage("unlink " + file + ": no such file or directory"));
  EXPECT_THAT(Names(dir.path()), ElementsAre());
}

TEST(TempTest, ExclusiveWithPrivateModes) {
  TempDir dir;
  // With a umask of 0 the modes 0600 and 0700 checked below must come from the calls themselves.
  ScopedUmask umask(0);
  auto a = CreateTempFile(dir.path(), "cred-*.json");
  auto b = CreateTempFile(dir.path(), "cred-*.json");
  ASSERT_THAT(a, IsOk());
  ASSERT_THAT(b, IsOk());
  EXPECT_NE(a->second, b->second);
  const std::string name = a->second.substr(dir.path().size() + 1);
  EXPECT_THAT(name, StartsWith("cred-"));
  EXPECT_THAT(name, ::testing::EndsWith(".json"));
  // Longer than prefix and suffix together, so the random part is not empty.
  EXPECT_GT(name.size(), std::string("cred-.json").size());
  EXPECT_EQ(ModeOf(a->second), 0600u);
  EXPECT_NE(::fcntl(a->first.get(), F_GETFD) & FD_CLOEXEC, 0);
  ASSERT_EQ(::write(a->first.get(), "x", 1), 1);  // opened for writing
  EXPECT_EQ(testutil::ReadFile(a->second), "x");

  auto plain = CreateTempFile(dir.path(), "plain");
  ASSERT_THAT(plain, IsOk());
  EXPECT_THAT(plain->second, StartsWith(dir.path() + "/plain"));
  EXPECT_GT(plain->second.size(), (dir.path() + "/plain").size());

  auto d = MakeTempDir(dir.path(), "work-*");
  ASSERT_THAT(d, IsOk());
  EXPECT_THAT(*d, StartsWith(dir.path() + "/work-"));
  EXPECT_TRUE(Lstat(*d)->IsDir());
  EXPECT_EQ(ModeOf(*d), 0700u);

  // Digits only, for names that must hold nothing else.
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto digits = MakeTempDir(dir.path(), "audit*", TempSuffix::kDigits);
    ASSERT_THAT(digits, IsOk());
    const std::string name = digits->substr(dir.path().size() + 1);
    // rfind with position 0 tries only the start of the name, which makes it a prefix test.
    ASSERT_EQ(name.rfind("audit", 0), 0u) << name;
    EXPECT_EQ(name.size(), std::string("audit").size() + 10) << name;
    // The search starts at index 5, just after "audit", so the ten remaining characters must all
    // be digits.
    EXPECT_EQ(name.find_first_not_of("0123456789", 5), std::string::npos) << name;
    EXPECT_EQ(ModeOf(*digits), 0700u);
    // insert reports false for a name seen before. The directories all stay in place during the
    // loop, so a repeated name would also collide on disk.
    EXPECT_TRUE(seen.insert(name).second) << name;
  }

  // A slash in the pattern is refused as such; it is not taken as a path into a subdirectory a,
  // which would fail with a missing directory instead.
  EXPECT_THAT(CreateTempFile(dir.path(), "a/b-*"), HasMessage(HasSubstr("invalid argument")));
  EXPECT_THAT(MakeTempDir(dir.path() + "/missing", "x-*"),
              HasMessage("mkdirtemp " + dir.path() + "/missing/x-*: no such file or directory"));
}

}  // namespace
}  // namespace base
