/*
 * Checks, against real files and the kernel's own thread status, that calls made through a
 * UserFiles act with that user's rights while the calling thread keeps root's. The fixture, as
 * root, builds a tree of files, links and a closed directory, and the tests reach it through a
 * user who owns none of it. Identity is read back from /proc, before, during and after a batch.
 * The remaining cases cover refusal, a root user and exceptions.
 */
#include "base/user_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/strings.h"
#include "tests/matchers.h"
#include "tests/test_util.h"

namespace base {
namespace {

using ::testing::ElementsAre;
using testutil::ErrorIs;
using testutil::IsOk;
using testutil::TempDir;

constexpr uint32_t kNobody = 65534;

// The fields of one line ("Uid:", "Groups:") of a /proc status file.
std::vector<std::string> StatusLine(const std::string& status_path, const std::string& key) {
  // A failed read gives a word of its own, because an empty result already means a line without
  // values, which the check for no supplementary groups expects.
  auto text = base::ReadFile(status_path);
  if (!text.ok()) return {"unreadable"};
  for (const std::string& line : Split(*text, "\n")) {
    if (!line.starts_with(key)) continue;
    std::vector<std::string> out;
    // Uid and Gid separate their values with tabs, Groups with spaces after one tab, so both
    // splits are needed: "Groups:\t4243 4244 " gives the field "4243 4244 ", then the two words.
    for (const std::string& f : Split(line.substr(key.size()), "\t")) {
      std::string_view t = TrimSpace(f);
      if (t.empty()) continue;
      for (const std::string& w : Split(t, " ")) {
        if (!w.empty()) out.push_back(w);
      }
    }
    return out;
  }
  return {};
}

class UserFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without root, Run calls its function directly on the caller's thread, so there would be no
    // switch to observe.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    // The other user needs search permission here; without it even the open file would fail with
    // EACCES.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    root_only_ = dir_.Write("root-only", "secret\n", 0600);
    open_ = dir_.Write("open", "hello\n", 0644);
    // Mode 0700 closes what lies inside, but a Stat of the directory itself needs only search
    // permission on its parent.
    ASSERT_EQ(::mkdir(dir_.File("private").c_str(), 0700), 0);
    dir_.Write("private/inside", "x");
    ASSERT_EQ(::symlink(root_only_.c_str(), dir_.File("link-to-root-only").c_str()), 0);
    ASSERT_EQ(::symlink(open_.c_str(), dir_.File("link-to-open").c_str()), 0);
  }

  TempDir dir_;
  std::string root_only_, open_;
  UserFiles nobody_{Credentials{kNobody, kNobody, {}}};
};

TEST_F(UserFilesTest, CallsHaveTheUsersRights) {
  struct Case {
    std::string path;
    bool readable;
  };
  const std::vector<Case> cases = {
      {root_only_, false},
      {dir_.File("link-to-root-only"), false},
      {open_, true},
      {dir_.File("link-to-open"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_THAT(base::ReadFile(c.path), IsOk());  // root itself can
    auto data = nobody_.ReadFile(c.path);
    EXPECT_EQ(data.ok(), c.readable);
    if (!c.readable) {
      EXPECT_EQ(ErrnoOf(data.error()), EACCES) << data.error().message();
      // EACCES has to come from the kernel after a completed switch; a refusal would mean that the
      // file was never tried.
      EXPECT_FALSE(data.error().Is(ErrNoUserRights()));
    }
  }
  EXPECT_EQ(ErrnoOf(nobody_.ListDirEntries(dir_.File("private")).error()), EACCES);
  EXPECT_EQ(ErrnoOf(nobody_.ListDir(dir_.File("private")).error()), EACCES);
  EXPECT_EQ(ErrnoOf(nobody_.Stat(dir_.File("private/inside")).error()), EACCES);
  EXPECT_EQ(ErrnoOf(nobody_.Lstat(dir_.File("private/inside")).error()), EACCES);
  ASSERT_EQ(::symlink("target", dir_.File("private/link").c_str()), 0);
  EXPECT_EQ(ErrnoOf(nobody_.ReadLink(dir_.File("private/link")).error()), EACCES);
  // Reading a link needs search permission on the directories leading to it, not on the link's
  // target.
  EXPECT_THAT(nobody_.ReadLink(dir_.File("link-to-open")), IsOk());
  EXPECT_THAT(nobody_.ListDirEntries(dir_.path()), IsOk());
  EXPECT_THAT(nobody_.Stat(dir_.File("private")), IsOk());
}

// A batch's calls are made on the batch's own thread, which has the user's
// rights; the UserFiles it was handed keeps them anywhere else too.
TEST_F(UserFilesTest, BatchCallsHaveTheUsersRights) {
  pid_t batch_thread = 0;
  std::vector<pid_t> call_threads;
  std::optional<UserFiles> escaped;
  Result<std::string> inside = Error::New("not read");
  ASSERT_THAT(nobody_.Run([&](const UserFiles& files) {
    batch_thread = ::gettid();
    for (int i = 0; i < 3; ++i) {
      // The nested Run finds its own thread id in `files` and calls the function directly, so all
      // three recorded ids equal the batch's.
      EXPECT_THAT(files.Run([&](const UserFiles&) { call_threads.push_back(::gettid()); }), IsOk());
    }
    inside = files.ReadFile(root_only_);
    // The copy keeps the id of a thread that ends with this batch. The caller's id differs from
    // it, so later calls through the copy start a thread and switch again.
    escaped = files;
  }),
              IsOk());
  EXPECT_NE(batch_thread, ::gettid());
  EXPECT_THAT(call_threads, ::testing::Each(batch_thread));
  EXPECT_EQ(ErrnoOf(inside.error()), EACCES);
  // Used on the caller's thread, which keeps root's rights, it switches.
  ASSERT_TRUE(escaped.has_value());
  EXPECT_EQ(ErrnoOf(escaped->ReadFile(root_only_).error()), EACCES);
  EXPECT_THAT(escaped->ReadFile(open_), IsOk());
}

TEST_F(UserFilesTest, OnlyTheCallsThreadChangesIdentity) {
  // Names the caller by its thread id, so the batch thread can read the caller's status too;
  // /proc/thread-self is whichever thread does the reading.
  const std::string caller = "/proc/self/task/" + std::to_string(::gettid()) + "/status";
  std::vector<std::string> caller_before = StatusLine(caller, "Uid:");
  std::vector<std::string> caller_groups = StatusLine(caller, "Groups:");
  std::vector<std::string> inside_uid, inside_gid, inside_groups, caller_during;
  UserFiles user(Credentials{kNobody, 4242, {4243, 4244}});
  ASSERT_THAT(user.Run([&](const UserFiles&) {
    inside_uid = StatusLine("/proc/thread-self/status", "Uid:");
    inside_gid = StatusLine("/proc/thread-self/status", "Gid:");
    inside_groups = StatusLine("/proc/thread-self/status", "Groups:");
    // Read while the batch thread holds the other identity: a switch that reached the whole
    // process would show here.
    caller_during = StatusLine(caller, "Uid:");
  }),
              IsOk());
  // Real, effective, saved stay root's; only the file-system ids change.
  EXPECT_THAT(inside_uid, ElementsAre("0", "0", "0", "65534"));
  EXPECT_THAT(inside_gid, ElementsAre("0", "0", "0", "4242"));
  EXPECT_THAT(inside_groups, ElementsAre("4243", "4244"));
  EXPECT_EQ(caller_during, caller_before);
  EXPECT_EQ(StatusLine(caller, "Uid:"), caller_before);
  EXPECT_EQ(StatusLine(caller, "Groups:"), caller_groups);

  // No supplementary groups means none, never root's.
  ASSERT_THAT(nobody_.Run([&](const UserFiles&) { inside_groups = StatusLine("/proc/thread-self/status", "Groups:"); }), IsOk());
  // The list still held 4243 and 4244 from the first batch, so being empty proves it was read
  // anew. The element is evaluated only when the check fails, when there is one.
  EXPECT_TRUE(inside_groups.empty()) << inside_groups[0];
}

// The groups come in the order an option gave them; the kernel sorts them.
TEST_F(UserFilesTest, GroupsInAnyOrder) {
  // The third order repeats a group. SwitchThreadTo compares sets, so {4244, 4243, 4244} matches
  // whether or not the kernel keeps the repeat, and the superset check below allows for both.
  const std::vector<std::vector<gid_t>> orders = {{4244, 4243}, {4243, 4244}, {4244, 4243, 4244}};
  for (const std::vector<gid_t>& groups : orders) {
    std::vector<std::string> inside;
    UserFiles user(Credentials{kNobody, 4242, groups});
    ASSERT_THAT(user.Run([&](const UserFiles&) { inside = StatusLine("/proc/thread-self/status", "Groups:"); }), IsOk())
        << ::testing::PrintToString(groups);
    EXPECT_THAT(inside, ::testing::IsSupersetOf({"4243", "4244"}));
  }
}

TEST_F(UserFilesTest, UnknownUserReadsNothing) {
  UserFiles unknown(std::nullopt);
  bool ran = false;
  EXPECT_THAT(unknown.Run([&](const UserFiles&) { ran = true; }), ErrorIs(ErrNoUserRights()));
  EXPECT_FALSE(ran);
  // The file is readable by anyone, so the refusal comes from the missing identity, not from file
  // permissions.
  EXPECT_THAT(unknown.ReadFile(open_), ErrorIs(ErrNoUserRights()));
  EXPECT_THAT(unknown.ListDirEntries(dir_.path()), ErrorIs(ErrNoUserRights()));
}

TEST_F(UserFilesTest, RootUserKeepsRootsRights) {
  UserFiles root(Credentials{0, 0, {}});
  EXPECT_THAT(root.ReadFile(root_only_), IsOk());
}

// The exception is thrown on the switched thread, carried over in an exception_ptr and rethrown
// after the join. Left to StartThread's own guard, it would end as a line on standard error and
// the caller would see success.
TEST_F(UserFilesTest, ExceptionReachesTheCaller) {
  EXPECT_THROW((void)nobody_.Run([](const UserFiles&) { throw std::runtime_error("boom"); }), std::runtime_error);
}

}  // namespace
}  // namespace base
