/*
 * Checks the choice of the audit's identity against made-up account files, a fake name service and
 * real directories with chosen owners and modes. The fixture pins the effective uid at 0 so that
 * the root branch is taken, and records each name that reaches getent, which lets the tests assert
 * which lookups did not happen. A table walks the order of precedence; the tests after it cover a
 * supervisor without root, the log line and the parsing of group lists.
 */
#include "supervisor/packagescan/audit_identity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/log_recorder.h"
#include "tests/matchers.h"
#include "tests/test_util.h"

namespace supervisor {
namespace {

using inspector::pkgaudit::RunAs;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// An account database of alice (in /etc/passwd and two groups), bob (only
// in the name service), carol (owns a home) and root.
class AuditIdentityTest : public ::testing::Test {
 protected:
  // The skip looks at the real effective uid, since Home() calls chown, while the code under test
  // sees the pinned one from sources_.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give homes to other users";
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    sources_.passwd_path = dir_.Write("passwd",
                                      "root:x:0:0:root:/root:/bin/sh\n"
                                      "alice:x:1001:1002:Alice:/home/alice:/bin/sh\n"
                                      "carol:x:1005:1006::/home/carol:/bin/sh\n");
    sources_.group_path = dir_.Write("group",
                                     "staff:x:50:alice,carol\n"
                                     "users:x:100:bob, alice\n"
                                     "carol:x:1006:\n"
                                     "other:x:60:bob\n");
    // Bob is the one user this fake knows. Any other name gets an error, which is how an account
    // unknown to both sources is played.
    sources_.getent = [this](const std::string& user) -> base::Result<base::PasswdEntry> {
      getent_calls_.push_back(user);
      if (user == "bob") return base::PasswdEntry{"bob", 1003, 1004, "/home/bob"};
      return base::Error::New("failed to getent");
    };
    sources_.effective_uid = [] { return 0u; };
  }

  // A HOME directory owned by `uid`:`gid` with `mode`.
  std::string Home(const std::string& name, uid_t uid, gid_t gid, mode_t mode) {
    // The final chmod sets the exact mode, which mkdir alone would not do because the umask is
    // applied to its mode. The mode matters: one group or other write bit changes the outcome.
    std::string home = dir_.path() + "/" + name;
    EXPECT_EQ(::mkdir(home.c_str(), 0700), 0);
    EXPECT_EQ(::chown(home.c_str(), uid, gid), 0);
    EXPECT_EQ(::chmod(home.c_str(), mode), 0);
    return home;
  }

  testutil::TempDir dir_;
  IdentitySources sources_;
  std::vector<std::string> getent_calls_;
};

// Each row sets the inputs so that one step of the order decides. Several rows pass a home that
// would lead to a different result, so a step taken too early or too late shows up in the uid or
// in chosen_by.
TEST_F(AuditIdentityTest, ChosenOnceInOrder) {
  // Group 7 differs from carol's account group 1006 on purpose: the rows that end at this home
  // expect 1006, which proves that the account's group replaces the directory's.
  const std::string private_home = Home("carol", 1005, 7, 0755);
  const std::string orphan_home = Home("orphan", 2000, 2001, 0700);
  const std::string root_home = Home("root", 0, 0, 0700);
  const std::string shared_root_home = Home("shared", 0, 0, 0777);
  const std::string group_writable = Home("group-writable", 1005, 1006, 0775);
  const std::string missing = dir_.path() + "/missing";
  const RunAs container{7, 8, {9}, "/home/c", "c"};
  // The want_ fields are apart from the inputs because a chosen account brings its own home: alice
  // is given shared_root_home but must end with /home/alice. Groups are compared in the order of
  // the group file, so bob's are 100 and then 60.
  struct Case {
    const char* name;
    std::optional<RunAs> container_user;
    std::string user;
    std::string home;
    uint32_t uid, gid;
    std::vector<uint32_t> groups;
    std::string want_home, want_user;
    const char* chosen_by;
  } cases[] = {
      {"container user first", container, "alice", root_home, 7, 8, {9}, "/home/c", "c", kIdentityContainerUser},
      {"profile user from passwd", std::nullopt, "alice", shared_root_home, 1001, 1002, {50, 100}, "/home/alice",
       "alice", kIdentityProfileUser},
      {"profile user from the name service", std::nullopt, "bob", shared_root_home, 1003, 1004, {100, 60}, "/home/bob",
       "bob", kIdentityProfileUser},
      {"root as the profile user: the home decides", std::nullopt, "root", private_home, 1005, 1006, {50}, private_home,
       "carol", kIdentityHomeOwner},
      {"unknown user: the home's owner", std::nullopt, "nobody-here", private_home, 1005, 1006, {50}, private_home,
       "carol", kIdentityHomeOwner},
      {"home owner without an account: the directory's group", std::nullopt, "", orphan_home, 2000, 2001, {},
       orphan_home, "", kIdentityHomeOwner},
      {"root's own home", std::nullopt, "", root_home, 0, 0, {}, root_home, "root", kIdentityRootHome},
      {"a root home others may write", std::nullopt, "", shared_root_home, kNobodyId, kNobodyId, {}, shared_root_home,
       "", kIdentityNobody},
      {"a user's home its group may write", std::nullopt, "", group_writable, kNobodyId, kNobodyId, {}, group_writable,
       "", kIdentityNobody},
      {"no home at all", std::nullopt, "", missing, kNobodyId, kNobodyId, {}, missing, "", kIdentityNobody},
      {"nothing known", std::nullopt, "", "", kNobodyId, kNobodyId, {}, "", "", kIdentityNobody},
  };
  // The rows share one fixture, so getent_calls_ gathers names across the whole loop and is
  // checked once after it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AuditIdentity got = ChooseAuditIdentity(c.container_user, c.user, c.home, sources_);
    ASSERT_TRUE(got.run_as.has_value());
    EXPECT_EQ(got.run_as->uid, c.uid);
    EXPECT_EQ(got.run_as->gid, c.gid);
    EXPECT_THAT(got.run_as->groups, ElementsAreArray(c.groups));
    EXPECT_EQ(got.run_as->home, c.want_home);
    EXPECT_EQ(got.run_as->user, c.want_user);
    EXPECT_STREQ(got.chosen_by, c.chosen_by);
  }
  // The name service is asked only for a user the account file lacks.
  EXPECT_THAT(getent_calls_, ElementsAre("bob", "nobody-here"));
}

// A container user and a known profile user are both on offer, yet the result holds no identity,
// and getent is not called because the uid test returns first.
TEST_F(AuditIdentityTest, ASupervisorThatIsNotRootActsAsItself) {
  sources_.effective_uid = [] { return 1000u; };
  AuditIdentity got = ChooseAuditIdentity(RunAs{7, 8, {}}, "alice", dir_.path(), sources_);
  EXPECT_FALSE(got.run_as.has_value());
  EXPECT_STREQ(got.chosen_by, kIdentityOwnRights);
  EXPECT_TRUE(getent_calls_.empty());
}

TEST_F(AuditIdentityTest, LoggedOnceWithHowItWasChosen) {
  testutil::RecordingLogger log;
  // The empty HOME does not matter here: alice is found in the passwd file, which also supplies
  // her home.
  LogAuditIdentity(log.logger, ChooseAuditIdentity(std::nullopt, "alice", "", sources_));
  ASSERT_EQ(log.recorder->Find(slogger::kInfo, "Package audit identity").size(), 1u);
  EXPECT_EQ(log.recorder->Attr("Package audit identity", "uid"), "1001");
  EXPECT_EQ(log.recorder->Attr("Package audit identity", "gid"), "1002");
  EXPECT_EQ(log.recorder->Attr("Package audit identity", "chosenBy"), "profile user");
}

// The two matches are 50 and 100, the second found despite the blanks around the name. The
// non-numeric gid and the "+compat" line are passed over, the second group with gid 50 adds no
// duplicate, and "alicex" does not count as alice.
TEST(GroupMembershipsTest, ListsTheGroupsThatNameTheUser) {
  const std::string text =
      "# comment\n"
      "staff:x:50:alice,bob\n"
      "bad:x:notanumber:alice\n"
      "+compat:x:70:alice\n"
      "short:x:80\n"
      "users:x:100: alice \n"
      "dup:x:50:alice\n"
      "alicex:x:90:alicex\n";
  EXPECT_THAT(base::ParseGroupMemberships(text, "alice"), ElementsAre(50u, 100u));
  EXPECT_THAT(base::ParseGroupMemberships(text, ""), ElementsAre());
  // A group file that cannot be opened is an error at this level; GroupsOf is what turns it into
  // an empty list.
  EXPECT_THAT(base::LookupGroupMemberships("alice", "/nonexistent/group").error(),
              testutil::HasMessage(::testing::HasSubstr("no such file")));
}

}  // namespace
}  // namespace supervisor
