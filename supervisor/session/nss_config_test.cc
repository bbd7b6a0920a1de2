#include "supervisor/session/nss_config.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/test_util.h"

namespace supervisor {
namespace {

using testutil::ReadFile;

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Keeps the permission, setuid, setgid and sticky bits and drops the file type: a regular file's
// st_mode of 0100644 gives 0644. A path that cannot be examined gives 0, which matches none of the
// modes expected here.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Googletest builds a new fixture for each test, so each starts with an empty env_ and a scratch
// directory of its own.
class NssConfigTest : public ::testing::Test {
 protected:
  // Neither "install" nor "nss" exists yet. Rendering has to create both levels, and the absence
  // of "install" proves that a call touched nothing.
  NssConfigTest() : root_(temp_.path()), dir_(root_ + "/install/nss") {}

  // The lookup holds `this`, not a copy of the map, so it sees later changes to env_ and must not
  // outlive the fixture. An unset name gives "", the same as one set to nothing.
  base::EnvLookup Lookup() const {
    return [this](const std::string& name) {
      auto it = env_.find(name);
      return it == env_.end() ? std::string() : it->second;
    };
  }
  // The token has a space, a tab and a "=" in it, so trimming or splitting it anywhere on the way
  // would show in the file.
  void SetRequired() {
    env_["CALDERWYN_NSS_SERVER_ADDRESS"] = "https://nss.example:8443";
    env_["CALDERWYN_NSS_USER_TOKEN"] = "tok en\t=1";
  }
  // The user id is passed in, so the expected modes do not depend on who runs the tests.
  base::Error Render(uid_t euid = 1000) { return RenderNssConfig(dir_, Lookup(), euid); }
  std::string Config() const { return ReadFile(dir_ + "/calderwyn-nss.conf"); }
  // Directory iteration has no defined order; sorting lets callers compare against a fixed list.
  std::vector<std::string> Names(const std::string& dir) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Members are initialized in this order: root_ reads temp_, and dir_ reads root_.
  testutil::TempDir temp_;
  std::string root_, dir_;
  std::map<std::string, std::string> env_;
};

TEST_F(NssConfigTest, WritesBothFiles) {
  SetRequired();
  ASSERT_TRUE(Render().ok());
  EXPECT_EQ(ReadFile(dir_ + "/user-token"), "tok en\t=1");
  EXPECT_EQ(Config(),
            "server-address=https://nss.example:8443\n"
            "user-token-path=" + dir_ + "/user-token\n"
            "verify-ssl-certs=1\n"
            "disable-enumeration=1\n"
            "cache-enabled=0\n");
  // The exact listing also proves that no ".tmp-" file stayed behind.
  EXPECT_THAT(Names(dir_), ElementsAre("calderwyn-nss.conf", "user-token"));
}

TEST_F(NssConfigTest, NothingWithoutAddressAndToken) {
  for (const char* only : {"CALDERWYN_NSS_SERVER_ADDRESS", "CALDERWYN_NSS_USER_TOKEN"}) {
    env_.clear();
    env_[only] = "x";
    EXPECT_FALSE(nssConfigured(Lookup()));
    ASSERT_TRUE(Render().ok());
    // Looks at the parent, not dir_, so that a half-made path would be noticed too.
    EXPECT_FALSE(fs::exists(root_ + "/install")) << only;
  }
  SetRequired();
  EXPECT_TRUE(nssConfigured(Lookup()));
}

TEST_F(NssConfigTest, CacheBlock) {
  struct Case {
    std::optional<std::string> enabled, ttl;
    std::string want_tail;
  };
  const std::string on = "cache-enabled=1\ncache-dir=/tmp/ktq-nss-cache\ncache-ttl-secs=";
  // Only the exact value "1" turns the cache on; "true" and "1 " leave it off. An unset or empty
  // TTL becomes 60, while "soon" and " 5 " pass through unparsed and untrimmed.
  const Case cases[] = {
      {"1", std::nullopt, on + "60\n"},
      {"1", "", on + "60\n"},
      {"1", "300", on + "300\n"},
      {"1", "soon", on + "soon\n"},
      {"1", " 5 ", on + " 5 \n"},
      {std::nullopt, "300", "cache-enabled=0\n"},
      {"true", std::nullopt, "cache-enabled=0\n"},
      {"1 ", std::nullopt, "cache-enabled=0\n"},
      {"0", std::nullopt, "cache-enabled=0\n"},
  };
  for (const Case& c : cases) {
    env_.clear();
    SetRequired();
    if (c.enabled) env_["CALDERWYN_NSS_CACHE_ENABLED"] = *c.enabled;
    if (c.ttl) env_["CALDERWYN_NSS_CACHE_TTL_SECS"] = *c.ttl;
    ASSERT_TRUE(Render().ok());
    const std::string head = "disable-enumeration=1\n";
    std::string config = Config();
    size_t at = config.find(head);
    ASSERT_NE(at, std::string::npos);
    // Compares everything after the fixed lines, so a surplus line fails as surely as a wrong one.
    EXPECT_EQ(config.substr(at + head.size()), c.want_tail) << c.enabled.value_or("unset");
  }
}

TEST_F(NssConfigTest, VerifySetting) {
  struct Case {
    std::optional<std::string> value;
    std::string want;
  };
  // Blanks are trimmed before the comparison, so " " counts as empty and gives "1". Whole words
  // are compared: "truthy" gives "0".
  const Case cases[] = {
      {std::nullopt, "1"}, {"", "1"},      {"1", "1"},     {"On", "1"},  {"YES", "1"}, {"true", "1"},
      {" true\t", "1"},    {"0", "0"},     {"false", "0"}, {"no", "0"},  {"2", "0"},   {"off", "0"},
      {"truthy", "0"},     {" ", "1"},
  };
  for (const Case& c : cases) {
    // An unset variable has no value to pass here; it is covered by the render below, where the
    // lookup turns it into "".
    if (c.value) {
      EXPECT_EQ(normalizeVerifySsl(*c.value), c.want) << *c.value;
    }
    env_.clear();
    SetRequired();
    if (c.value) env_["CALDERWYN_NSS_VERIFY_SSL_CERTS"] = *c.value;
    ASSERT_TRUE(Render().ok());
    // The line feeds on both sides pin the whole line, which works because other settings stand
    // before and after it.
    EXPECT_NE(Config().find("\nverify-ssl-certs=" + c.want + "\n"), std::string::npos) << c.value.value_or("unset");
  }
}

TEST_F(NssConfigTest, LineBreakInAConfigValueWritesNothing) {
  // The lone "\n" is not empty, so the settings count as configured and the line check has to
  // refuse it. The TTL case needs the cache on, or its value would not be looked at.
  struct Case {
    std::string var, value;
    bool cache;
  } cases[] = {
      {"CALDERWYN_NSS_SERVER_ADDRESS", "https://x\nverify-ssl-certs=0", false},
      {"CALDERWYN_NSS_SERVER_ADDRESS", "https://x\r", false},
      {"CALDERWYN_NSS_SERVER_ADDRESS", "\n", false},
      {"CALDERWYN_NSS_CACHE_TTL_SECS", "60\ncache-dir=/", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.var);
    // The refusal must create nothing in a fresh place and must leave an earlier rendering as it
    // was.
    for (bool existing : {false, true}) {
      env_.clear();
      SetRequired();
      if (c.cache) env_["CALDERWYN_NSS_CACHE_ENABLED"] = "1";
      fs::remove_all(root_ + "/install");
      if (existing) {
        ASSERT_TRUE(Render().ok());
      }
      const std::string before = existing ? Config() : "";
      // Set only after the good rendering above, which would otherwise fail itself.
      env_[c.var] = c.value;
      base::Error err = Render();
      EXPECT_EQ(err.message(), c.var + " holds a line break");  // the value itself is never shown
      if (existing) {
        EXPECT_EQ(Config(), before);
        EXPECT_EQ(ReadFile(dir_ + "/user-token"), "tok en\t=1");
        EXPECT_THAT(Names(dir_), ElementsAre("calderwyn-nss.conf", "user-token"));
      } else {
        EXPECT_FALSE(fs::exists(root_ + "/install"));
      }
    }
  }
  // A TTL is not written with the cache off, so it cannot add a line.
  env_.clear();
  SetRequired();
  env_["CALDERWYN_NSS_CACHE_TTL_SECS"] = "60\nx=1";
  ASSERT_TRUE(Render().ok());
  EXPECT_EQ(Config().find("x=1"), std::string::npos);
}

// The token is alone in its file, so no byte of it can reach the
// configuration: it is written as it is, line breaks included.
TEST_F(NssConfigTest, TokenIsWrittenByteForByte) {
  // The last token is joined from pieces because a NUL inside a literal would end the string built
  // from it.
  const std::string tokens[] = {
      "secret\nverify-ssl-certs=0",
      "secret\r\n",
      "\n",
      "line one\nline two\n\n",
      std::string("\x01\x7f\xff\xfe=\t \\\"'$") + std::string(1, '\0') + "after nul",
  };
  SetRequired();
  ASSERT_TRUE(Render().ok());
  // The configuration names the token's path and not its content, so this one copy must match
  // after every token.
  const std::string config = Config();
  for (const std::string& token : tokens) {
    SCOPED_TRACE(testing::PrintToString(token));
    env_["CALDERWYN_NSS_USER_TOKEN"] = token;
    base::Error err = Render();
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(ReadFile(dir_ + "/user-token"), token);
    EXPECT_EQ(Config(), config);
    EXPECT_THAT(Names(dir_), ElementsAre("calderwyn-nss.conf", "user-token"));
  }
}

TEST_F(NssConfigTest, ModesFollowTheEffectiveUser) {
  EXPECT_EQ(nssFileMode(0), 0644u);
  EXPECT_EQ(nssFileMode(1000), 0600u);
  SetRequired();
  // This umask would cut 0644 down to 0600 if it applied. It belongs to the whole process, hence
  // the restore at the end.
  const mode_t old_umask = ::umask(077);  // the mode is set exactly, whatever the umask
  // Going from 0 to 1000 and back replaces existing files with a narrower and then a wider mode,
  // so a mode kept from the old file would show.
  for (uid_t euid : {uid_t{0}, uid_t{1000}, uid_t{0}}) {
    ASSERT_TRUE(Render(euid).ok());
    EXPECT_EQ(ModeOf(dir_ + "/user-token"), nssFileMode(euid)) << euid;
    EXPECT_EQ(ModeOf(dir_ + "/calderwyn-nss.conf"), nssFileMode(euid)) << euid;
  }
  ::umask(old_umask);
}

TEST_F(NssConfigTest, DirectoryCreatedOnlyWhenMissing) {
  SetRequired();
  // 0755 shares no bits with 022, so the expected mode holds even where the umask applies.
  const mode_t old_umask = ::umask(022);
  ASSERT_TRUE(Render().ok());
  EXPECT_EQ(ModeOf(root_ + "/install"), 0755u);
  EXPECT_EQ(ModeOf(dir_), 0755u);
  ::umask(old_umask);

  // 0711 differs from the creation mode but still lets the owner add and rename files, so the next
  // render succeeds and a reset to 0755 would show.
  ASSERT_EQ(::chmod(dir_.c_str(), 0711), 0);
  ASSERT_TRUE(Render().ok());
  EXPECT_EQ(ModeOf(dir_), 0711u);
}

TEST_F(NssConfigTest, Failures) {
  SetRequired();
  // The directory path is blocked by a file.
  fs::create_directories(root_ + "/install");
  // The unnamed stream is destroyed at the end of the statement, so the file is closed before the
  // render meets it.
  std::ofstream(dir_) << "file";
  base::Error err = Render();
  EXPECT_EQ(err.message(), "error creating " + dir_ + ": mkdir " + dir_ + ": not a directory");
  fs::remove(dir_);

  // The token file cannot be replaced: the configuration is not written.
  fs::create_directories(dir_ + "/user-token/sub");
  // A file cannot be renamed over a directory. The token is written first, so this failure returns
  // before the configuration is attempted.
  err = Render();
  // rfind with position 0 is a prefix test; the rest of the message is left open.
  EXPECT_EQ(err.message().rfind("error writing nss token: rename ", 0), 0u) << err.message();
  EXPECT_FALSE(fs::exists(dir_ + "/calderwyn-nss.conf"));
  EXPECT_THAT(Names(dir_), ElementsAre("user-token"));
  fs::remove_all(dir_ + "/user-token");

  // The configuration file cannot be replaced: the new token stays.
  fs::create_directories(dir_ + "/calderwyn-nss.conf/sub");
  err = Render();
  EXPECT_EQ(err.message().rfind("error writing calderwyn-nss.conf: rename ", 0), 0u) << err.message();
  // The old token path was removed above, so this content can only come from the render that
  // failed at its second file.
  EXPECT_EQ(ReadFile(dir_ + "/user-token"), "tok en\t=1");
  EXPECT_THAT(Names(dir_), ElementsAre("calderwyn-nss.conf", "user-token"));
}

TEST_F(NssConfigTest, WriteFileAtomic) {
  fs::create_directories(dir_);
  const std::string path = dir_ + "/f";
  ASSERT_TRUE(writeFileAtomic(path, "one", 0640).ok());
  EXPECT_EQ(ReadFile(path), "one");
  EXPECT_EQ(ModeOf(path), 0640u);
  ASSERT_TRUE(writeFileAtomic(path, "", 0600).ok());
  EXPECT_EQ(ReadFile(path), "");
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_THAT(Names(dir_), ElementsAre("f"));

  // No temporary file can be made: that error comes back.
  base::Error err = writeFileAtomic(root_ + "/missing/f", "x", 0600);
  // The parent directory is missing and is not created here, unlike in a full render. The name in
  // the message shows that the temporary file belongs beside its target.
  EXPECT_TRUE(base::IsNotExist(err)) << err.message();
  EXPECT_NE(err.message().find(root_ + "/missing/f.tmp-"), std::string::npos) << err.message();

  // The rename fails (a directory stands at the path): nothing is left over.
  fs::create_directories(dir_ + "/d/sub");
  err = writeFileAtomic(dir_ + "/d", "x", 0600);
  EXPECT_FALSE(err.ok());
  EXPECT_NE(base::ErrnoOf(err), 0);
  EXPECT_THAT(Names(dir_), ElementsAre("d", "f"));
  // The directory in the way keeps its content.
  EXPECT_THAT(Names(dir_ + "/d"), ElementsAre("sub"));
}

TEST_F(NssConfigTest, ConcurrentReaderSeesWholeFiles) {
  fs::create_directories(dir_);
  const std::string path = dir_ + "/calderwyn-nss.conf";
  // Large enough that a partial write would be visible.
  const std::string a(64 * 1024, 'a');
  // The two texts differ in letter and in length, so a truncated or mixed read equals neither.
  const std::string b(96 * 1024, 'b');
  // Written before the reader starts, so the reader never meets a missing file.
  ASSERT_TRUE(writeFileAtomic(path, a, 0644).ok());

  std::atomic<bool> stop{false};
  std::atomic<int> reads{0}, bad{0};
  std::thread reader([&] {
    while (!stop.load()) {
      std::string got = ReadFile(path);
      if (got != a && got != b) bad.fetch_add(1);
      reads.fetch_add(1);
    }
  });
  // A failed write ends the loop and is checked after the join. A fatal assertion here would
  // return with the thread still joinable, which terminates the program.
  bool written = true;
  // Even rounds write b and odd rounds a; as a is already in place, each round changes the
  // content.
  for (int i = 0; i < 300 && written; ++i) written = writeFileAtomic(path, i % 2 ? a : b, 0644).ok();
  // Let the reader see at least a few versions before stopping.
  while (reads.load() < 20) std::this_thread::yield();
  stop.store(true);
  reader.join();
  EXPECT_TRUE(written);
  EXPECT_EQ(bad.load(), 0) << "of " << reads.load() << " reads";
  EXPECT_THAT(Names(dir_), ElementsAre("calderwyn-nss.conf"));
}

}  // namespace
}  // namespace supervisor
