// Random-input loops over every reader of outside output. Each input is built
// from fragments that the readers look for (markers, separators, brackets,
// headers) mixed with random bytes, so that the loops reach deep paths, and
// every result is checked against the reader's own guarantees.
//
// INSPECTOR_FUZZ_ITERATIONS sets the number of inputs per reader (default
// 3000); INSPECTOR_FUZZ_SEED fixes the seed (default: random, printed).
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "inspector/discovery/r_inspection.h"
#include "inspector/pet/client.h"
#include "inspector/pkgaudit/bounded_json.h"
#include "inspector/pkgaudit/libraries.h"
#include "inspector/pkgaudit/python.h"
#include "inspector/pkgaudit/r.h"

namespace inspector {
namespace {

// Without the variable this is 3000. Text that does not begin with a number converts to 0, and the
// loops then try no input at all.
size_t Iterations() {
  const char* v = std::getenv("INSPECTOR_FUZZ_ITERATIONS");
  return v ? std::strtoull(v, nullptr, 10) : 3000;
}

// The number is printed before any input is made, so a failed run can be repeated by handing it
// back through the variable. Each test calls this for itself, so without the variable each one
// prints and uses its own seed.
uint64_t Seed() {
  const char* v = std::getenv("INSPECTOR_FUZZ_SEED");
  uint64_t seed = v ? std::strtoull(v, nullptr, 10) : std::random_device{}();
  std::printf("fuzz seed %llu\n", static_cast<unsigned long long>(seed));
  return seed;
}

class Gen {
 public:
  explicit Gen(uint64_t seed) : rng_(seed) {}

  // An input of random fragments, up to about `max_parts` of them.
  std::string Input(const std::vector<std::string>& fragments, size_t max_parts = 40) {
    std::string out;
    // The + 1 makes max_parts itself reachable; 0 parts is possible too and gives the empty input.
    size_t parts = Below(max_parts + 1);
    for (size_t i = 0; i < parts; ++i) {
      // Values 3 to 5 fall to the default, so about half of the parts are fragments and a sixth
      // each are random bytes, line ends and runs of one character.
      switch (Below(6)) {
        case 0:
          // Up to 11 bytes of any value, NUL and invalid UTF-8 included.
          for (size_t n = Below(12); n > 0; --n) out += static_cast<char>(Below(256));
          break;
        case 1:
          out += Below(2) ? "\n" : "\r\n";
          break;
        case 2:
          // One of six characters is repeated: two times in three at most 7 times, otherwise up to
          // 4999 times. Long runs of brackets are what push nesting beyond what a reader may
          // follow.
          out += std::string(Below(3) ? Below(8) : Below(5000), "[{\"\x1f :"[Below(6)]);
          break;
        default:
          out += fragments[Below(fragments.size())];
      }
    }
    return out;
  }
  // Picks from 0 to n - 1. Without the test for 0, n - 1 would wrap round to the largest size_t.
  // The standard does not fix how the distribution maps the engine's numbers, so a seed repeats
  // its inputs only with the same standard library.
  size_t Below(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

 private:
  std::mt19937_64 rng_;
};

// True when there is nothing left to trim, which also holds for an empty string.
bool Trimmed(std::string_view s) { return base::TrimSpace(s) == s; }

TEST(ParserFuzzTest, REnumeration) {
  Gen g(Seed());
  const std::vector<std::string> frags = {
      "__KTQ_LIBPATHS__", "__KTQ_PKGS__", "\n", "/lib", "/usr/lib/R/library", "\x1f", "pkg", " ", "1.0",
      "\x1f\x1f",         "rel"};
  size_t valid = 0;
  for (size_t i = 0; i < Iterations(); ++i) {
    std::string in = g.Input(frags);
    // Half of the inputs get both markers in order, each on its own line. Loose fragments seldom
    // line up that way, and the checks below would then have few listings to look at.
    if (g.Below(2)) in = g.Input(frags, 5) + "__KTQ_LIBPATHS__\n" + in + "\n__KTQ_PKGS__\n" + g.Input(frags);
    std::optional<pkgaudit::REnumeration> r = pkgaudit::parseREnumeration(in);
    // Having no listing is a fair answer to random text; only what was accepted has to keep the
    // rules below.
    if (!r) continue;
    ++valid;
    for (const std::string& lib : r->libraries) {
      ASSERT_FALSE(lib.empty());
      ASSERT_EQ(lib[0], '/');
      ASSERT_EQ(lib.find('\n'), std::string::npos);
    }
    // The library that a package is filed under has to be absolute as well, not only those in the
    // library list.
    for (const auto& [lib, pkgs] : r->packages) {
      ASSERT_EQ(lib[0], '/');
      for (const pkgaudit::Package& p : pkgs) {
        ASSERT_FALSE(p.name.empty());
        ASSERT_TRUE(Trimmed(p.name) && Trimmed(p.version));
        ASSERT_EQ(p.name.find('\x1f'), std::string::npos);
      }
    }
  }
  // The count is printed, not asserted. A figure near 0 means the checks above hardly ran.
  std::printf("valid listings: %zu\n", valid);
}

TEST(ParserFuzzTest, PipList) {
  Gen g(Seed());
  const std::vector<std::string> frags = {"[",
                                          "{",
                                          "]",
                                          "}",
                                          "\"name\"",
                                          "\"version\"",
                                          "\"location\"",
                                          ":",
                                          ",",
                                          "\"x\"",
                                          "null",
                                          "[notice]",
                                          "\n[",
                                          "\n[{",
                                          "[]",
                                          "\"",
                                          "\\",
                                          "1",
                                          "\"/l\"",
                                          "{\"name\": \"a\", \"location\": \"/l\"}"};
  size_t found = 0;
  for (size_t i = 0; i < Iterations(); ++i) {
    std::string in = g.Input(frags);
    auto list = pkgaudit::internal::decodePipList(in);
    if (list) ++found;
    // Same input, same answer.
    auto again = pkgaudit::internal::decodePipList(in);
    // Compares only whether a list was found, not what it holds.
    ASSERT_EQ(list.has_value(), again.has_value());
    auto line = pkgaudit::internal::lastNonEmptyLine(in);
    ASSERT_TRUE(Trimmed(line));
    ASSERT_EQ(line.find('\n'), std::string::npos);
    (void)pkgaudit::DecodeFirstValue(line);
  }
  std::printf("listings found: %zu\n", found);
}

TEST(ParserFuzzTest, PetReports) {
  Gen g(Seed());
  const std::vector<std::string> frags = {
      "Environment (", ")", "Environment (Conda)", "Name: ", "Version: ", "Executable: ", "/bin/py", ":", "\n\n", "  ",
      "Unknown",       "(", "Environment ()"};
  size_t records = 0;
  for (size_t i = 0; i < Iterations(); ++i) {
    std::string in = g.Input(frags);
    auto envs = pet::internal::parseEnvironments(in);
    if (!envs.ok()) {
      // An overlong line is the one error allowed; other broken text has to be skipped. Such a
      // line appears only when many long runs meet without a line feed between them.
      ASSERT_EQ(envs.error().message(), "error scanning output: token too long");
      continue;
    }
    for (const auto& e : *envs) {
      ++records;
      ASSERT_EQ(e.type, "python");
      ASSERT_EQ(e.source, base::ToLower(e.source));
      // The parser turns this kind into "global", so it must never come out as it was printed.
      ASSERT_NE(e.source, "unknown");
      ASSERT_TRUE(Trimmed(e.name) && Trimmed(e.version) && Trimmed(e.executable));
    }
  }
  std::printf("records: %zu\n", records);
}

TEST(ParserFuzzTest, RVersionAndNames) {
  Gen g(Seed());
  const std::vector<std::string> frags = {"R version ", "4", ".", "3", "1", " ", "R", "version", "-", "_", "A"};
  for (size_t i = 0; i < Iterations(); ++i) {
    std::string in = g.Input(frags);
    if (auto v = discovery::internal::ParseRVersion(in)) {
      // Two dots and otherwise only digits: the shape of a version such as 4.3.1.
      ASSERT_EQ(std::count(v->begin(), v->end(), '.'), 2);
      ASSERT_EQ(v->find_first_not_of("0123456789."), std::string::npos);
    }
    std::string c = pkgaudit::internal::canonicalPythonName(in);
    // Canonical names are fixed points, unless dropping a trailing separator
    // bared white space ("a\t." gives "a\t").
    if (Trimmed(c)) {
      ASSERT_EQ(pkgaudit::internal::canonicalPythonName(c), c) << testing::PrintToString(in);
    }
    // Separators may not survive at either end, and the next check forbids two in a row.
    ASSERT_TRUE(c.empty() || (c.front() != '-' && c.back() != '-'));
    ASSERT_EQ(c.find("--"), std::string::npos);
  }
}

// Inputs that would take quadratic time or deep recursion in a careless
// reader; each must be read in one pass.
TEST(ParserFuzzTest, PathologicalInputs) {
  // 4 << 20 is 4194304 bytes. Nothing here measures time: a reader that rescans the text for each
  // start would need trillions of steps and show up as a test that does not finish.
  const size_t n = 4 << 20;
  std::string brackets(n, '[');
  std::string starts;
  while (starts.size() < n) starts += "[{\"name\": \"x\", \"v\": [[[[[[\n";
  // Far beyond kMaxLineBytes, so the parser refuses the line before the header pattern is tried on
  // it.
  std::string long_line = "Environment (" + std::string(n, '(');
  std::string versions;
  while (versions.size() < n) versions += "R version 1.2.";
  std::string markers;
  while (markers.size() < n) markers += "__KTQ_PKGS__\n/a\x1f\x1f\x1f\n";

  EXPECT_FALSE(pkgaudit::internal::decodePipList(brackets).has_value());
  EXPECT_FALSE(pkgaudit::internal::decodePipList(starts).has_value());
  EXPECT_FALSE(pkgaudit::DecodeFirstValue(brackets).ok());
  // The brackets hold no line feed, so the last line is the whole text and the depth bound has to
  // stop it.
  EXPECT_FALSE(pkgaudit::DecodeFirstValue(pkgaudit::internal::lastNonEmptyLine(brackets)).ok());
  EXPECT_FALSE(pet::internal::parseEnvironments(long_line).ok());
  // Each "1.2." is followed by the next "R version" and the last one by the end, so a third number
  // never comes.
  EXPECT_FALSE(discovery::internal::ParseRVersion(versions).has_value());
  EXPECT_FALSE(pkgaudit::parseREnumeration(markers).has_value());
  EXPECT_EQ(pkgaudit::internal::canonicalPythonName(std::string(n, '-')), "");
}

// A byte-order mark in front of a value is skipped by the parser; the depth
// bound must hold behind it as well.
TEST(ParserFuzzTest, DepthBoundHoldsBehindAByteOrderMark) {
  // 40 levels must be refused while the two levels of the shallow value must pass, so the bound
  // has to lie between them.
  const std::string deep = std::string(40, '[') + std::string(40, ']');
  const std::string shallow = "[[1]]";
  for (const std::string& prefix : {std::string(), std::string("\xEF\xBB\xBF"), std::string("\xEF\xBB\xBF  \t")}) {
    // Printed in escaped form, since the bytes of the mark would not be visible in a failure
    // message.
    SCOPED_TRACE(testing::PrintToString(prefix));
    EXPECT_FALSE(pkgaudit::DecodeFirstValue(prefix + deep).ok());
    EXPECT_TRUE(pkgaudit::DecodeFirstValue(prefix + shallow).ok());
  }
}

}  // namespace
}  // namespace inspector
