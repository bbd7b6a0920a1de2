/*
 * Checks the library path listing from its two text helpers up to whole calls. Most tests put a
 * scripted runner in place of the interpreter, so the output and the exit error are fixed, and
 * then compare the resulting paths or the exact error message. One test decodes very wide listings
 * in a child process under an address-space limit, and the last asks the interpreters installed on
 * the machine.
 */
#include "inspector/pkgaudit/libraries.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "inspector/pkgaudit/fake_runner_test_util.h"
#include "inspector/pkgaudit/r.h"
#include "tests/matchers.h"
#include "tests/test_util.h"

namespace inspector::pkgaudit {
namespace {

using testing::Contains;
using testing::ElementsAre;
using testing::IsEmpty;
using testutil::ErrorIs;
using testutil::HasMessage;
using testutil::IsOk;

TEST(AbsolutePathsTest, TrimsKeepsAbsoluteDropsRepeatsSorts) {
  // "/A" comes first because the order is by bytes and capitals precede small letters; " /a " and
  // "/a\t" become equal only after trimming, so trimming has to precede the removal of repeats.
  EXPECT_THAT(internal::absolutePaths({"/b", " /a ", "", "rel/x", "/b", "/a\t", "./c", "/A"}), ElementsAre("/A", "/a", "/b"));
  EXPECT_THAT(internal::absolutePaths({}), IsEmpty());
}

TEST(LastNonEmptyLineTest, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a\nb\n", "b"},  {"a\nb", "b"}, {"a\n  b \r\n\n \t\n", "b"}, {"", ""},         {"\n\n\r\n", ""},
      {"only", "only"}, {"x\r", "x"},  {"\nfirst\n", "first"},      {"a\r\r\n", "a"},  // one CR removed, the other
                                                                                       // trimmed as white space
  };
  // The input is printed in escaped form on failure, since most cases differ only in line ends and
  // blanks.
  for (const Case& c : cases) EXPECT_EQ(internal::lastNonEmptyLine(c.in), c.want) << testing::PrintToString(c.in);
}

// A row either wants paths or, with nullopt, an exact error. The "fails" row pairs a valid list
// with a failed run to show that the run's error wins, and "empty list" shows that no paths at all
// is still a success.
TEST(PythonLibraryPathsTest, DecodesTheLastLine) {
  struct Case {
    std::string name;
    CommandOutput answer;
    std::optional<std::vector<std::string>> want;
    std::string error;
  } cases[] = {
      {"warning first",
       {"DeprecationWarning: x\n[\"/usr/lib/python3/dist-packages\", \"/usr/lib/python3/dist-packages\", "
        "\" /b \", \"\", \"rel\"]\n\n",
        base::Error()},
       std::vector<std::string>{"/b", "/usr/lib/python3/dist-packages"},
       ""},
      {"text after the list",
       {"[\"/a\"]\nWarning: late\n", base::Error()},
       std::nullopt,
       "/py produced no parseable library path listing"},
      {"not strings", {"[1, 2]", base::Error()}, std::nullopt, "/py produced no parseable library path listing"},
      {"an object", {"{\"a\": \"/x\"}", base::Error()}, std::nullopt, "/py produced no parseable library path listing"},
      {"null", {"null", base::Error()}, std::nullopt, "/py produced no parseable library path listing"},
      {"too deep",
       {std::string(5000, '['), base::Error()},
       std::nullopt,
       "/py produced no parseable library path listing"},
      {"fails", {"[\"/a\"]", base::Error::New("exit status 1")}, std::nullopt, "running /py: exit status 1"},
      {"empty list", {"[]", base::Error()}, std::vector<std::string>{}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::ScriptedRunner runner({c.answer});
    auto got = PythonLibraryPaths(runner.enumerator(), base::Context(), "/py");
    // Also pins the command line: one call, with the whole program as the argument after -c.
    EXPECT_THAT(runner.calls(), ElementsAre("/py -c " + internal::PythonLibraryPathProgram()));
    if (c.want) {
      ASSERT_THAT(got, IsOk());
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_THAT(got, HasMessage(c.error));
    }
  }
}

// The listing line is decoded without a document tree: under an
// address-space limit far below what a tree of it would take, a wide line
// decodes or is an unreadable listing, and never ends the process.
TEST(PythonLibraryPathsTest, WideListingsStayWithinMemory) {
  // Skipped under sanitizers, where the limit below could not be met whatever the decoder does.
  if (testutil::kSanitized) GTEST_SKIP() << "sanitizers reserve more address space than the limit";
  constexpr size_t kSize = size_t{32} << 20;
  // The empty texts are valid elements; what refuses them is the charge of two string objects for
  // each, far more than the few bytes it takes in the input. The many short paths do fit, and
  // count as 1 because absolutePaths merges the repeats.
  struct Case {
    std::string name;
    std::string line;
    std::optional<size_t> paths;  // nullopt: no parseable listing
  } cases[] = {
      {"empty texts", testutil::RepeatedList("\"\"", kSize), std::nullopt},
      {"empty arrays", testutil::RepeatedList("[]", kSize), std::nullopt},
      {"small numbers", testutil::RepeatedList("0", kSize), std::nullopt},
      {"one long path", "[\"/" + std::string(kSize, 'p') + "\"]", 1},
      {"many short paths", testutil::RepeatedList("\"/usr/lib/python3/dist-packages/a\"", kSize), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The block runs in a child process, so the limit does not touch the other tests and a crash
    // shows up as a wrong exit status. Status 2 means the limit could not be set, 1 a wrong
    // answer, 0 the expected one.
    EXPECT_EXIT(
        {
          fakes::ScriptedRunner runner({CommandOutput{"warning\n" + c.line + "\n", base::Error()}});
          if (!testutil::LimitAddressSpace(size_t{512} << 20)) std::_Exit(2);
          auto got = PythonLibraryPaths(runner.enumerator(), base::Context(), "/py");
          bool ok = c.paths ? got.ok() && got->size() == *c.paths
                            : !got.ok() && got.error().message() == "/py produced no parseable library path listing";
          std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

TEST(RLibraryPathsTest, ReadsTheLibrarySection) {
  // One answer for each of the three calls below, in order: a full listing after a line of noise,
  // a listing without its closing marker, and a failed run.
  fakes::ScriptedRunner runner({{"Loading site profile\n__KTQ_LIBPATHS__\n/z\n/a\n/z\n__KTQ_PKGS__\n", base::Error()},
                                {"__KTQ_LIBPATHS__\n/a\n", base::Error()},
                                {"", base::Error::New("exit status 2")}});
  auto first = RLibraryPaths(runner.enumerator(), base::Context(), "/usr/bin/R");
  ASSERT_THAT(first, IsOk());
  EXPECT_THAT(*first, ElementsAre("/a", "/z"));
  // The second answer has a path but no __KTQ_PKGS__ line, so a listing cut short is an error and
  // not a shorter result.
  EXPECT_THAT(RLibraryPaths(runner.enumerator(), base::Context(), "/usr/bin/R"),
              HasMessage("/usr/bin/R produced no parseable library path listing"));
  EXPECT_THAT(RLibraryPaths(runner.enumerator(), base::Context(), "/usr/bin/R"),
              HasMessage("running /usr/bin/R: exit status 2"));
  EXPECT_EQ(runner.calls()[0], "/usr/bin/R " + fakes::JoinArgs(RListingArgs(RLibraryPathExpression())));
}

TEST(RealLibraryPathsTest, RAndPython) {
  Enumerator e = NewEnumeratorWith(NewExecCommandRunnerAs(fakes::OwnIdentity()), 120);
  // R is checked only where it is installed, whereas /usr/bin/python3 has to be present for this
  // test to pass.
  if (::access("/usr/bin/R", X_OK) == 0) {
    auto r = RLibraryPaths(e, base::Context(), "/usr/bin/R");
    ASSERT_THAT(r, IsOk());
    EXPECT_THAT(*r, Contains("/usr/lib/R/library"));
    EXPECT_THAT(*r, Contains("/usr/lib/R/site-library"));
  }
  auto py = PythonLibraryPaths(e, base::Context(), "/usr/bin/python3");
  ASSERT_THAT(py, IsOk());
  EXPECT_THAT(*py, Contains("/usr/lib/python3/dist-packages"));
  EXPECT_TRUE(std::is_sorted(py->begin(), py->end()));

  const std::string& venv = fakes::RealVenv();
  // Without a virtual environment the test ends here as passed, with the checks above already
  // made.
  if (venv.empty()) return;
  auto in_venv = PythonLibraryPaths(e, base::Context(), venv + "/bin/python");
  ASSERT_THAT(in_venv, IsOk());
  EXPECT_THAT(*in_venv, Contains(testing::StartsWith(venv + "/lib/python3")));
}

}  // namespace
}  // namespace inspector::pkgaudit
