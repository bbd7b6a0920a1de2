#include "base/passwd.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/file.h"
#include "tests/test_util.h"

namespace base {
namespace {

using testutil::TempDir;

constexpr char kAccounts[] =
    "# comment:x:1:1::/comment:/bin/sh\n"
    "\n"
    "+nis:x:5:5::/nis:/bin/sh\n"
    "bobby:x:1001:1001::/home/bobby:/bin/sh\n"
    "badid:x:abc:1::/home/badid:/bin/sh\n"
    "short:x:1:1:/home/short\n"
    "  spaced:x:7:7::/home/spaced:/bin/sh  \n"
    "nohome:x:8:8:::/bin/sh\n"
    "bob:x:1002:1002:Bob B:/home/bob:/bin/sh\n"
    "bob:x:1003:1003::/second/bob:/bin/sh\n"
    "big:x:4294967296:1::/home/big:/bin/sh\n";

TEST(PasswdTest, LooksUpByName) {
  TempDir dir;
  std::string passwd = dir.Write("passwd", kAccounts);
  struct Case {
    std::string user;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"bob", "/home/bob"},  // the first match; "bobby" is another user
      {"bobby", "/home/bobby"},
      {"spaced", "/home/spaced"},
      {"nohome", ""},
      {"# comment", std::nullopt},
      {"+nis", std::nullopt},
      {"nis", std::nullopt},
      {"badid", std::nullopt},
      {"short", std::nullopt},
      {"big", std::nullopt},  // a uid beyond 32 bits is no account
      {"nobody", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = LookupPasswdUser(c.user, passwd);
    EXPECT_EQ(got.ok(), c.want.has_value()) << c.user;
    if (got.ok() && c.want) {
      EXPECT_EQ(got->home, *c.want) << c.user;
    }
  }
  EXPECT_EQ(LookupPasswdUser("nobody", passwd).error().message(), "unknown user \"nobody\" in " + passwd);
  EXPECT_TRUE(IsNotExist(LookupPasswdUser("bob", dir.path() + "/missing").error()));
}

TEST(PasswdTest, LooksUpByUid) {
  TempDir dir;
  std::string passwd = dir.Write("passwd", kAccounts);
  struct Case {
    uint32_t uid;
    std::optional<std::string> want;  // the name
  } cases[] = {
      {1002, "bob"},  // the first of two
      {1003, "bob"},
      {7, "spaced"},
      {5, std::nullopt},  // "+nis" is a compatibility entry
      {1, std::nullopt},  // only the comment and the short line carry it
      {65534, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = LookupPasswdUid(c.uid, passwd);
    EXPECT_EQ(got.ok(), c.want.has_value()) << c.uid;
    if (got.ok() && c.want) {
      EXPECT_EQ(got->name, *c.want) << c.uid;
    }
  }
  EXPECT_EQ(LookupPasswdUid(1002, passwd)->gid, 1002u);
  EXPECT_EQ(LookupPasswdUid(65534, passwd).error().message(), "unknown uid 65534 in " + passwd);
}

TEST(PasswdTest, RefusesWhatIsNoFile) {
  TempDir dir;
  // A FIFO at the path must fail at once instead of waiting for a writer.
  std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(LookupPasswdUser("bob", fifo).ok());
  EXPECT_FALSE(LookupPasswdUser("bob", dir.path()).ok());
}

}  // namespace
}  // namespace base
