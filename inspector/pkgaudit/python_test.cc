/*
 * Checks the Python enumeration in layers: finding the listing in noisy output, the name and line
 * helpers, the dating of packages from metadata directories, and the whole call. The fixture makes
 * real directories with chosen modification times, while pip's answers come from a scripted
 * runner. Wide listings are decoded in a child process under an address-space limit, so running
 * out of memory fails one case and does not end the test program. The last test runs the real pip
 * in a virtual environment.
 */
#include "inspector/pkgaudit/python.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "inspector/pkgaudit/fake_runner_test_util.h"
#include "tests/matchers.h"
#include "tests/test_util.h"

namespace inspector::pkgaudit {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testing::Pair;
using testutil::ErrorIs;
using testutil::HasMessage;
using testutil::IsOk;

// Builds one element of the listing. The values are pasted in without escaping, so they must not
// contain quotes or backslashes. The extra "installer" member makes each use also check that
// unknown members are passed over.
std::string Pip(const std::string& name, const std::string& version, const std::string& location) {
  return "{\"name\": \"" + name + "\", \"version\": \"" + version + "\", \"location\": \"" + location +
         "\", \"installer\": \"pip\"}";
}

TEST(DecodePipListTest, FindsTheListingInMixedOutput) {
  std::string one = "[" + Pip("a", "1", "/l") + "]";
  // names is nullopt where no listing may be found, which differs from an empty vector: "[]" is a
  // valid listing of nothing.
  struct Case {
    std::string name;
    std::string output;
    std::optional<std::vector<std::string>> names;
  } cases[] = {
      {"plain", one, std::vector<std::string>{"a"}},
      {"warnings first", "WARNING: something\nDEPRECATION: more [x]\n" + one + "\n", std::vector<std::string>{"a"}},
      {"bracketed notice first", "[notice] A new release of pip is available\n" + one, std::vector<std::string>{"a"}},
      {"bracket alone, object on the next line", "noise\n[\n  " + Pip("b", "2", "/l") + "\n]\n",
       std::vector<std::string>{"b"}},
      {"indented with CR", " \t\r[" + Pip("c", "", "/l") + "]", std::vector<std::string>{"c"}},
      {"empty array on its own line", "warning\n[]\n", std::vector<std::string>{}},
      {"empty array with blanks", "[ \n ]", std::vector<std::string>{}},
      {"text after the array is ignored", one + " trailing [garbage\n", std::vector<std::string>{"a"}},
      {"not at a line start", "note: " + one, std::nullopt},
      {"word after bracket", "[a, b]\n", std::nullopt},
      {"broken first candidate, good second", "[{\"name\": \n" + one, std::vector<std::string>{"a"}},
      {"wrong member type", "[{\"name\": 5}]", std::nullopt},
      {"element not an object", "[{\"name\": \"x\"}, 3]", std::nullopt},
      {"null members are empty", "[{\"name\": \"n\", \"version\": null}]", std::vector<std::string>{"n"}},
      {"unterminated", "[{\"name\": \"x\"", std::nullopt},
      {"nothing", "", std::nullopt},
      {"deeply nested start", "[{\"a\":" + std::string(100000, '[') + "\n" + one, std::vector<std::string>{"a"}},
      {"bracket at the very end", "text\n[", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::vector<pipPackage>> got = internal::decodePipList(c.output);
    // Compared before the contents, so that got and c.names can both be dereferenced below once
    // the nullopt rows have been passed over.
    ASSERT_EQ(got.has_value(), c.names.has_value());
    if (!got) continue;
    std::vector<std::string> names;
    for (const pipPackage& p : *got) names.push_back(p.Name);
    EXPECT_EQ(names, *c.names);
  }
  auto full = internal::decodePipList("[" + Pip(" x ", " 1.0 ", " /l ") + "]");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ((*full)[0].Version, " 1.0 ");  // trimmed later, by the enumeration
  EXPECT_EQ((*full)[0].Location, " /l ");
}

TEST(DecodePipListTest, GivesUpAfterBoundedAttempts) {
  std::string bad;
  // Each line has '[' followed by '{' at its start, so it passes the look ahead, fails to decode
  // and costs exactly one attempt.
  for (int i = 0; i < kMaxPipListAttempts; ++i) bad += "[{\"broken\n";
  // All 64 attempts are used up before the good "[]" line, which is therefore not reached.
  EXPECT_FALSE(internal::decodePipList(bad + "[]\n").has_value());
  // Removes one broken line; with 63 failures the next attempt is still allowed and finds the
  // list.
  bad.erase(0, bad.find('\n') + 1);
  EXPECT_TRUE(internal::decodePipList(bad + "[]\n").has_value());
}

// The listing is decoded without a document tree: under an address-space
// limit far below what a tree of it would take, a wide listing decodes or is
// no listing, and never ends the process.
TEST(DecodePipListTest, WideListingsStayWithinMemory) {
  // Skipped under sanitizers, where the limit could not be met whatever the decoder does.
  if (testutil::kSanitized) GTEST_SKIP() << "sanitizers reserve more address space than the limit";
  constexpr size_t kSize = size_t{32} << 20;
  const std::string real = testutil::RepeatedList(Pip("numpy", "1.26.4", "/usr/lib/python3/dist-packages"), kSize);
  // The arrays are put behind a "{}" because "[[" would not pass the look ahead and the decoder
  // would not see them. The nulls are turned away in just that manner, as 'n' is neither '{' nor
  // ']'. The empty objects are valid elements, refused because each is charged two whole records
  // for a few bytes of input.
  struct Case {
    std::string name;
    std::string output;
    // For the real packages this is the number of '{' in the text, since Pip writes one brace for
    // each element.
    std::optional<size_t> packages;  // nullopt: no listing found
  } cases[] = {
      {"empty objects", testutil::RepeatedList("{}", kSize), std::nullopt},
      {"nulls", testutil::RepeatedList("null", kSize), std::nullopt},
      {"empty arrays", "[{}," + testutil::RepeatedList("[]", kSize).substr(1), std::nullopt},
      {"wide unknown member", "[{\"name\":\"a\",\"x\":" + testutil::WideObject("[]", kSize) + "}]", 1},
      {"long location", "[" + Pip("a", "1", "/" + std::string(kSize, 'l')) + "]", 1},
      {"real packages", real, static_cast<size_t>(std::count(real.begin(), real.end(), '{'))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A child process runs the block, so the limit stays there and an abort counts as a failed
    // case. It exits with 2 if the limit could not be set, 1 for a wrong answer and 0 for the
    // expected one.
    EXPECT_EXIT(
        {
          if (!testutil::LimitAddressSpace(size_t{512} << 20)) std::_Exit(2);
          std::optional<std::vector<pipPackage>> got = internal::decodePipList("notice\n" + c.output);
          bool ok = c.packages ? got && got->size() == *c.packages : !got;
          if (!ok) std::fprintf(stderr, "got %s\n", got ? std::to_string(got->size()).c_str() : "no listing");
          std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

TEST(StartsLineTest, OnlyBlanksBefore) {
  // The offsets are 2 for the line feed, 3 to 5 for the blanks, 6 for '[' and 7 for 'x'.
  std::string s = "ab\n \t\r[x";
  EXPECT_TRUE(internal::startsLine(s, 0));
  EXPECT_FALSE(internal::startsLine(s, 1));
  EXPECT_TRUE(internal::startsLine(s, 3));
  // Offset 6 looks back over '\r', '\t' and ' ' to the line feed; offset 7 meets the bracket first
  // and is refused.
  EXPECT_TRUE(internal::startsLine(s, 6));
  EXPECT_FALSE(internal::startsLine(s, 7));
}

TEST(CanonicalPythonNameTest, Rules) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Foo__Bar", "foo-bar"},
      {"zope.interface", "zope-interface"},
      {"_private_", "private"},
      {"a-_.b", "a-b"},
      {"  Mixed.Case  ", "mixed-case"},
      {"", ""},
      {"-_.", ""},
      {"already-fine", "already-fine"},
  };
  // "-_." comes out empty, the one form besides blank input that metadataModifiedTimes leaves out
  // of its map.
  for (const Case& c : cases) EXPECT_EQ(internal::canonicalPythonName(c.in), c.want) << c.in;
}

// Gives each test its own temporary directory to stand in for a site directory.
class MetadataTest : public testing::Test {
 protected:
  // Makes a metadata directory dated `secs` seconds after the epoch.
  void Meta(const std::string& name, time_t secs) {
    std::string p = dir_.path() + "/" + name;
    std::filesystem::create_directories(p);
    // The first element is the access time, left as it is; the second is the modification time,
    // which is the one the code under test reports.
    struct timespec times[2] = {{0, UTIME_OMIT}, {secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }
  testutil::TempDir dir_;
};

// The seconds differ for each entry, so a time in the result tells which directory it came from.
TEST_F(MetadataTest, MatchingByCanonicalName) {
  Meta("foo_bar-1.0.dist-info", 1000);
  Meta("Dup_Name-1.0.dist-info", 2000);
  Meta("dup.name-2.0.dist-info", 3000);
  Meta("pkg-1.0-py3.11.egg-info", 4000);
  // Set against the dist-info entry on the next line: "claimed" is only a fallback name here but a
  // confident one there.
  Meta("claimed-1.0-py3.11.egg-info", 5000);
  Meta("claimed-2.0.dist-info", 6000);
  Meta("nodash.egg-info", 7000);
  // The suffixes are compared with case, so this is not a metadata directory at all.
  Meta("UPPER.DIST-INFO", 8000);
  Meta("plain_dir", 9000);
  dir_.Write("file.dist-info", "");  // a file dates like a directory

  auto times = internal::metadataModifiedTimes(base::Context(), base::UserFiles::Own(), dir_.path());
  ASSERT_TRUE(times.has_value());
  // Returns a word instead of failing, so that a missing name reads clearly in the failure
  // message.
  auto at = [&](const std::string& name) -> std::string {
    auto it = times->find(name);
    return it == times->end() ? "absent" : it->second;
  };
  // 1000 seconds are 16 minutes and 40 seconds after the epoch.
  EXPECT_EQ(at("foo-bar"), "1970-01-01T00:16:40Z");
  EXPECT_EQ(at("foo-bar-1-0"), "1970-01-01T00:16:40Z");  // the whole stem
  EXPECT_EQ(at("dup-name"), "1970-01-01T00:33:20Z");     // "Dup_Name..." sorts first
  EXPECT_EQ(at("pkg"), "1970-01-01T01:06:40Z");          // egg-info fallback
  EXPECT_EQ(at("pkg-1-0"), "1970-01-01T01:06:40Z");      // before the last '-'
  EXPECT_EQ(at("claimed"), "1970-01-01T01:40:00Z");      // a confident name beats a fallback
  // Without any dash the whole stem is the only name.
  EXPECT_EQ(at("nodash"), "1970-01-01T01:56:40Z");
  EXPECT_EQ(at("upper"), "absent");
  EXPECT_EQ(at("plain-dir"), "absent");
  EXPECT_NE(at("file"), "absent");

  // A directory that cannot be listed gives no map, which the caller can tell from an empty one.
  EXPECT_FALSE(internal::metadataModifiedTimes(base::Context(), base::UserFiles::Own(), dir_.path() + "/missing").has_value());
  base::CancelContext done = base::WithCancel(base::Context());
  done.Cancel();
  // The directory is readable here, so the missing result comes from the cancelled context alone:
  // a partly filled map is not returned.
  EXPECT_FALSE(internal::metadataModifiedTimes(done.ctx(), base::UserFiles::Own(), dir_.path()).has_value());
}

TEST_F(MetadataTest, EnumerateGroupsSortsAndDates) {
  std::string lib = dir_.path() + "/site";
  std::string other = dir_.path() + "/other";
  // Only Foo_Bar gets a metadata directory, so zeta has to come out undated.
  std::filesystem::create_directories(lib + "/foo_bar-1.0.dist-info");
  std::filesystem::create_directories(other);
  // Six elements, of which three survive: the relative location, the empty name and the empty
  // location are dropped. The blanks around " Foo_Bar " and the last location show that trimming
  // comes before grouping.
  std::string listing = "WARNING: noise\n[notice] more\n[" + Pip("zeta", "1", lib) + ", " +
                        Pip(" Foo_Bar ", " 2 ", lib) + ", " + Pip("rel", "1", "relative/dir") + ", " +
                        Pip("", "1", lib) + ", " + Pip("nowhere", "1", "") + ", " + Pip("o", "3", " " + other + " ") +
                        "]\n";
  fakes::ScriptedRunner runner({{listing, base::Error()}});
  PythonEnumerateResult r = EnumeratePython(runner.enumerator(), base::Context(), "/v/bin/python", "3.11.2");
  ASSERT_THAT(r.err, IsOk());
  EXPECT_THAT(runner.calls(), ElementsAre("/v/bin/python -m pip list --format json --verbose "
                                          "--disable-pip-version-check --no-cache-dir"));
  ASSERT_EQ(r.locations.size(), 2u);
  // Locations follow the byte order of their paths, so "other" precedes "site" although pip named
  // it last.
  EXPECT_EQ(r.locations[0].location, other);
  EXPECT_EQ(r.locations[1].location, lib);
  const Location& site = r.locations[1];
  EXPECT_EQ(site.language, "python");
  EXPECT_EQ(site.language_version, "3.11.2");
  // The test made the directory itself, so its owner is the effective user.
  EXPECT_EQ(site.owner_uid, std::optional<uint32_t>(::geteuid()));
  ASSERT_EQ(site.packages.size(), 2u);
  // The package keeps pip's spelling; the canonical "foo-bar" serves only to find the date. It
  // also moves ahead of zeta, which pip listed first.
  EXPECT_EQ(site.packages[0].name, "Foo_Bar");
  EXPECT_EQ(site.packages[0].version, "2");
  EXPECT_TRUE(site.packages[0].modified.has_value());
  EXPECT_EQ(site.packages[1].name, "zeta");
  EXPECT_FALSE(site.packages[1].modified.has_value());
}

TEST(EnumeratePythonTest, Errors) {
  struct Case {
    std::string name;
    pkgaudit::CommandOutput answer;
    std::string want;
  } cases[] = {
      {"pip fails", {"[]", base::Error::New("exit status 1")}, "running pip list under /p: exit status 1"},
      {"no listing", {"ERROR: No module named pip\n", base::Error()}, "/p produced no parseable pip list output"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::ScriptedRunner runner({c.answer});
    PythonEnumerateResult r = EnumeratePython(runner.enumerator(), base::Context(), "/p", "3");
    EXPECT_THAT(r.err, HasMessage(c.want));
    EXPECT_THAT(r.locations, IsEmpty());
  }
  // An empty listing is a success without locations, unlike output that holds no listing.
  fakes::ScriptedRunner empty({{"[]", base::Error()}});
  PythonEnumerateResult r = EnumeratePython(empty.enumerator(), base::Context(), "/p", "3");
  EXPECT_THAT(r.err, IsOk());
  EXPECT_THAT(r.locations, IsEmpty());

  // The hook holds back a valid answer until the 50 ms are over. The run and the decoding then
  // succeed, and the error comes from the check that follows them, before /tmp is looked at.
  base::CancelContext d = base::WithTimeout(base::Context(), std::chrono::milliseconds(50));
  fakes::ScriptedRunner late({{"[" + Pip("a", "1", "/tmp") + "]", base::Error()}},
                             [](size_t, const base::Context& ctx) { ctx.Wait(); });
  r = EnumeratePython(late.enumerator(), d.ctx(), "/p", "3");
  EXPECT_THAT(r.err, HasMessage("command exceeded its time budget while reading package metadata"));
  EXPECT_THAT(r.locations, IsEmpty());
}

// pip's own listing in a virtual environment that also sees the system's
// packages.
TEST(RealPipTest, VirtualEnvironmentAndSystemPackages) {
  const std::string& venv = fakes::RealVenv();
  if (venv.empty()) GTEST_SKIP() << "cannot make a virtual environment";
  Enumerator e = NewEnumeratorWith(NewExecCommandRunnerAs(fakes::OwnIdentity()), 120);
  PythonEnumerateResult r = EnumeratePython(e, base::Context(), venv + "/bin/python", "3.11");
  ASSERT_THAT(r.err, IsOk());
  // Points into r.locations, which must stay unchanged while the map is in use.
  std::map<std::string, const Location*> by_dir;
  for (const Location& l : r.locations) by_dir[l.location] = &l;
  std::string site;
  for (const auto& [dir, loc] : by_dir) {
    // The directory below lib carries the Python version in its name, so it is found by its
    // prefix.
    if (dir.rfind(venv + "/lib/", 0) == 0) site = dir;
  }
  ASSERT_FALSE(site.empty()) << "no location inside the virtual environment";
  std::map<std::string, const Package*> pkgs;
  for (const Package& p : by_dir[site]->packages) pkgs[p.name] = &p;
  ASSERT_TRUE(pkgs.count("pip"));
  EXPECT_TRUE(pkgs["pip"]->modified.has_value()) << "pip's dist-info not matched";
  ASSERT_TRUE(pkgs.count("setuptools"));
  EXPECT_TRUE(pkgs["setuptools"]->modified.has_value());

  // The system's packages appear as a location of their own, not merged into that of the
  // environment.
  ASSERT_TRUE(by_dir.count("/usr/lib/python3/dist-packages"));
  bool requests = false;
  for (const Package& p : by_dir["/usr/lib/python3/dist-packages"]->packages) {
    if (p.name == "requests") {
      requests = true;
      EXPECT_TRUE(p.modified.has_value());
    }
  }
  // Needed because the loop checks the date only if it meets the package, and would pass without
  // it.
  EXPECT_TRUE(requests);
}

}  // namespace
}  // namespace inspector::pkgaudit
