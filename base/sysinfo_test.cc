/*
 * Checks the os-release parser on literal text and the fact readers on scratch directories, passed
 * in through SystemPaths so that the host's own files do not decide the outcome. Parser values and
 * vendor rules are tables of cases, while the fixture tests add files to one tree and read the
 * facts again to see what changed. The uname values cannot be redirected, so the kernel test
 * compares them with its own call.
 */
#include "base/sysinfo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <string>

#include "base/file.h"
#include "tests/matchers.h"
#include "tests/test_util.h"

namespace base {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using testutil::IsOk;
using testutil::TempDir;
using namespace std::string_literals;

TEST(ParseOSReleaseTest, Values) {
  struct Case {
    std::string line;
    std::string want;  // the value of K
  } cases[] = {
      {"K=plain", "plain"},
      {"K=\"double\"", "double"},
      {"K='single'", "single"},
      {"K=''", ""},
      {"K=\"\"", ""},
      {"  K  =  \"  padded  \"  ", "  padded  "},
      {"K=\"unterminated", "\"unterminated"},
      {"K='mixed\"", "'mixed\""},
      {"K=\"", "\""},
      {"K=\"a \\\"b\\\"\"", "a \\\"b\\\""},
      {"K='it''s'", "it''s"},
      {"K=a=b", "a=b"},
      {"K=with blank\r", "with blank"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto values = ParseOSRelease(c.line + "\n");
    // ElementsAre wants exactly this one entry, so a line that produced a further key would fail
    // as well.
    EXPECT_THAT(values, ElementsAre(Pair("K", c.want)));
  }
}

TEST(ParseOSReleaseTest, LinesThatAreSkipped) {
  auto values = ParseOSRelease(
      "# ID=commented\n"
      "   # ID=indented comment\n"
      "\n"
      "=no key\n"
      "no equals sign\n"
      "ID=first\n"
      "ID=second\n"
      "VERSION_ID=1");  // no final line feed
  // The pairs are listed in the map's key order, not in the order of the lines.
  EXPECT_THAT(values, ElementsAre(Pair("ID", "second"), Pair("VERSION_ID", "1")));
}

// A scratch system: os-release and release files under etc/, loaders under
// root/, kernel files under kernel/.
class SysinfoTest : public ::testing::Test {
 protected:
  // Only names the places; a file is absent until a test writes it, which is how the fallbacks are
  // reached.
  SystemPaths Paths() const {
    return SystemPaths{dir_.path() + "/etc/os-release", dir_.path() + "/etc", dir_.path() + "/kernel",
                       dir_.path() + "/root"};
  }
  void Write(const std::string& name, const std::string& data) { dir_.Write(name, data); }

  TempDir dir_;
};

// The rhel rows show the file's number winning over the name's, and the name serving without a
// file. The rocky rows show that a missing or differently worded file empties the version too,
// although VERSION_ID is present. The fedora row has a redhat-release that must be ignored for
// that vendor.
TEST(SysinfoFactsTest, ReleaseAndVersionByVendor) {
  struct Case {
    std::string os_release;
    std::string release_file;  // name under etc/, empty for none
    std::string release_text;
    std::string want_release;
    std::string want_version;
  } cases[] = {
      {"ID=rhel\nVERSION_ID=\"8.10\"\nPRETTY_NAME=\"Red Hat Enterprise Linux 8.10 (Ootpa)\"", "redhat-release",
       "Red Hat Enterprise Linux release 8.10.1 (Ootpa)\n", "8.10.1", "8.10"},
      {"ID=rhel\nVERSION_ID=9.4\nPRETTY_NAME=\"Red Hat Enterprise Linux 9.4 (Plow)\"", "", "", "9.4", "9.4"},
      {"ID=\"rocky\"\nVERSION_ID=\"9.3\"", "rocky-release", "Rocky Linux release 9.3 (Blue Onyx)\n", "9.3", "9"},
      {"ID=rocky\nVERSION_ID=\"9.3\"", "", "", "", ""},
      {"ID=rocky\nVERSION_ID=\"9.3\"", "rocky-release", "Not Rocky Linux release 9.3\n", "", ""},
      {"ID=almalinux\nVERSION_ID=\"8.9\"", "almalinux-release", "AlmaLinux release 8.9 (Midnight Oncilla)", "8.9", "8"},
      {"ID=centos\nVERSION_ID=\"7\"", "centos-release", "CentOS Linux release 7.9.2009 (Core)\n", "7.9.2009", "7"},
      {"ID=centos\nVERSION_ID=\"6\"", "centos-release", "CentOS release 6.10 (Final)\n", "6.10", "6"},
      {"ID=debian\nVERSION_ID=\"12\"", "debian_version", " 12.8\n", "12.8", "12"},
      {"ID=ubuntu\nVERSION_ID=\"22.04\"\nPRETTY_NAME=\"Ubuntu 22.04.3 LTS\"", "", "", "22.04.3", "22.04"},
      {"ID=fedora\nVERSION_ID=40\nPRETTY_NAME=\"Fedora Linux 40\"", "redhat-release", "Fedora release 40\n", "", "40"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.os_release);
    // A new directory for each case, so that one row's release file cannot be found by the next.
    TempDir dir;
    SystemPaths paths{dir.path() + "/os-release", dir.path(), dir.path(), dir.path()};
    dir.Write("os-release", c.os_release);
    if (!c.release_file.empty()) dir.Write(c.release_file, c.release_text);
    OSFacts facts = ReadOSFacts(paths);
    EXPECT_EQ(facts.release, c.want_release);
    EXPECT_EQ(facts.version, c.want_version);
  }
}

TEST_F(SysinfoTest, FieldsAndArchitecture) {
  Write("etc/os-release", "PRETTY_NAME='Debian GNU/Linux 12 (bookworm)'\nID='debian'\nVERSION_ID='12'\n");
  Write("etc/debian_version", "12.8\n");
  // Empty is enough, as only the loader's existence is tested.
  Write("root/lib/ld-linux.so.2", "");
  OSFacts facts = ReadOSFacts(Paths());
  EXPECT_EQ(facts.name, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(facts.vendor, "debian");
  EXPECT_EQ(facts.version_id, "12");
  EXPECT_EQ(facts.version, "12");
  EXPECT_EQ(facts.release, "12.8");
  EXPECT_EQ(facts.architecture, "i386");

  // Both loaders are present from here on, and the 64-bit one must win.
  Write("root/lib64/ld-linux-x86-64.so.2", "");
  EXPECT_EQ(ReadOSFacts(Paths()).architecture, "amd64");
}

TEST_F(SysinfoTest, WithoutOSReleaseOnlyArchitecture) {
  Write("etc/debian_version", "12.8\n");
  OSFacts none = ReadOSFacts(Paths());
  // The joined string is empty only if every field is. debian_version exists, but without an ID no
  // vendor's rule applies and it goes unused.
  EXPECT_EQ(none.name + none.vendor + none.version_id + none.version + none.release + none.architecture, "");

  Write("root/lib64/ld-linux-x86-64.so.2", "");
  OSFacts arch_only = ReadOSFacts(Paths());
  EXPECT_EQ(arch_only.architecture, "amd64");
  EXPECT_EQ(arch_only.name + arch_only.vendor + arch_only.version + arch_only.release, "");
}

TEST_F(SysinfoTest, OSReleaseThatIsAFifoDoesNotHang) {
  // mkfifo does not create parent directories, so etc/ has to exist first.
  ASSERT_THAT(MakeDirs(dir_.path() + "/etc", 0755), IsOk());
  // Nothing opens the FIFO for writing, so a blocking open would never return and the test would
  // hang.
  ASSERT_EQ(::mkfifo(Paths().os_release.c_str(), 0600), 0);
  EXPECT_FALSE(ReadOSRelease(Paths().os_release).ok());
  EXPECT_EQ(ReadOSFacts(Paths()).vendor, "");
}

TEST_F(SysinfoTest, KernelFilesTrimmedElseUname) {
  struct utsname uts;
  ASSERT_EQ(::uname(&uts), 0);
  // There is no kernel/ directory yet, so release and version both come from uname.
  KernelFacts from_uname = ReadKernelFacts(Paths());
  EXPECT_EQ(from_uname.release, uts.release);
  EXPECT_EQ(from_uname.version, uts.version);
  EXPECT_EQ(from_uname.architecture, uts.machine);

  // The `s` suffix keeps the embedded NUL and what follows it; a plain literal would end the
  // string there.
  Write("kernel/osrelease", "\xEF\xBF\xBF\t 6.1.0-test\0\r\n"s);
  Write("kernel/version", "#1 SMP  PREEMPT\n\0\xEF\xBF\xBF"s);
  KernelFacts facts = ReadKernelFacts(Paths());
  EXPECT_EQ(facts.release, "6.1.0-test");
  // The double blank inside survives, as only the ends are trimmed.
  EXPECT_EQ(facts.version, "#1 SMP  PREEMPT");
  EXPECT_EQ(facts.architecture, uts.machine);

  SystemInfo info = ReadSystemInfo(Paths());
  EXPECT_EQ(info.kernel.release, "6.1.0-test");
}

}  // namespace
}  // namespace base
