/*
 * Tests the flag parser from outside: whole command lines against a small table, the usage text,
 * lookup by name, the table check and the two value parsers. TestSet joins a record, a FlagSet
 * bound to it and a string that collects the output, so one Parse can be judged by its error, the
 * fields and the printed text. Parse keeps a view of its arguments, so a test that reads Args()
 * afterwards holds them in a variable, while the others may pass a temporary.
 */
#include "base/flags.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace base {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using Strings = std::vector<std::string>;

// A custom value that refuses the text "bad" and keeps any other as it is.
constexpr FlagValueType kPicky = {
    .parse = [](std::string_view s) -> base::Result<FlagValue> {
      // The parser appends this text after "for flag -c: ", so it holds the bare reason only.
      if (s == "bad") return base::Error::New("no good");
      // The result points into the argument; storing it in a std::string field makes the copy.
      return FlagValue{.text = s};
    },
    .format = [](FlagValue v) { return std::string(v.text); },
};

// These initial values are overwritten when a set is bound: n goes from 0 to 7 and verbose from
// false to true, as kTestFlags says.
struct TestRecord {
  std::string s, c;
  bool b = false, verbose = false;
  int64_t n = 0, zero = 0;
};

// One flag of each kind.
constexpr Flag kTestFlags[] = {
    BoolFlag<&TestRecord::b>("b", false, "a bool"),
    ValueFlag<&TestRecord::c>("c", kPicky, {}, "custom"),
    IntFlag<&TestRecord::n>("n", 7, "a number\nover two lines"),
    StringFlag<&TestRecord::s>("s", "def", "the `path` to use"),
    BoolFlag<&TestRecord::verbose>("verbose", true, "talk more"),
    IntFlag<&TestRecord::zero>("zero", 0, "zero by default"),
};
// Lookup searches by halves and relies on this order; an entry added out of place stops the build
// here.
static_assert(CheckFlagTable(kTestFlags).ok());

// A set over kTestFlags into its own fields, its output captured.
struct TestSet : TestRecord {
  // The record is a base class, so its fields exist before the constructor of fs writes the
  // defaults into them. The cast matters because the pointer travels as void* and the store
  // functions turn it back into a TestRecord*.
  explicit TestSet(ErrorHandling mode = ErrorHandling::kContinueOnError)
      : fs("prog", mode, kTestFlags, static_cast<TestRecord*>(this)) {
    // The callback holds this, so a TestSet must stay where it was made; the deleted copy
    // operations of FlagSet see to that.
    fs.SetOutput([this](std::string_view s) { out.append(s); });
  }

  FlagSet fs;
  std::string out;
};

// Copies the remaining arguments into a vector, which can be compared and printed as a whole.
Strings Rest(const FlagSet& fs) { return Strings(fs.Args().begin(), fs.Args().end()); }

TEST(FlagSetTest, ParseTable) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: success
    // The expected fields start out as the defaults of kTestFlags, so a row spells out only what
    // its command line changes.
    std::string s = "def";
    bool b = false;
    int64_t n = 7;
    std::vector<std::string> rest = {};
  };
  // Messages name a flag with one dash and without its value, so "--zzz=1" is reported as "-zzz";
  // bad syntax quotes the argument whole. In "-b -- --" the first "--" is consumed as the end
  // marker and the second is left over.
  const Case cases[] = {
      {{}, ""},
      {{"-s", "v"}, "", "v"},
      {{"--s", "v"}, "", "v"},
      {{"-s=v"}, "", "v"},
      {{"--s=a=b"}, "", "a=b"},
      {{"-s="}, "", ""},
      {{"-s", "-b"}, "", "-b"},  // a separate value is taken as it is
      {{"-s", ""}, "", ""},
      {{"-s", "a", "-s", "b"}, "", "b"},  // the last one wins
      {{"-b"}, "", "def", true},
      {{"--b"}, "", "def", true},
      {{"-b", "false"}, "", "def", true, 7, {"false"}},  // booleans never take the next argument
      {{"-b=true", "-b=0"}, "", "def", false},
      {{"-n", "0x10"}, "", "def", false, 16},
      {{"-n=-5"}, "", "def", false, -5},
      {{"-n", "-5"}, "", "def", false, -5},
      {{"x", "-s", "v"}, "", "def", false, 7, {"x", "-s", "v"}},
      {{"-", "-s", "v"}, "", "def", false, 7, {"-", "-s", "v"}},
      {{"--", "-s", "v"}, "", "def", false, 7, {"-s", "v"}},
      {{"-b", "--", "--"}, "", "def", true, 7, {"--"}},
      {{"-s", "v", "rest", "-zzz"}, "", "v", false, 7, {"rest", "-zzz"}},
      {{"-zzz"}, "flag provided but not defined: -zzz"},
      {{"--zzz=1"}, "flag provided but not defined: -zzz"},
      {{"-S", "v"}, "flag provided but not defined: -S"},
      {{"-n"}, "flag needs an argument: -n"},
      {{"-b", "-s"}, "flag needs an argument: -s"},
      {{"-n=abc"}, "invalid value \"abc\" for flag -n: parse error"},
      {{"-n", ""}, "invalid value \"\" for flag -n: parse error"},
      {{"-n", "9223372036854775808"}, "invalid value \"9223372036854775808\" for flag -n: value out of range"},
      {{"-b=yes"}, "invalid boolean value \"yes\" for -b: parse error"},
      {{"-b="}, "invalid boolean value \"\" for -b: parse error"},
      {{"-c", "bad"}, "invalid value \"bad\" for flag -c: no good"},
      {{"---s"}, "bad flag syntax: ---s"},
      {{"-=s"}, "bad flag syntax: -=s"},
      {{"--=s"}, "bad flag syntax: --=s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // A new set for each row, since stored values and the marks behind IsSet outlast a call of
    // Parse.
    TestSet t;
    base::Error err = t.fs.Parse(c.args);
    EXPECT_TRUE(t.fs.Parsed());
    if (!c.error.empty()) {
      EXPECT_EQ(err.message(), c.error);
      EXPECT_FALSE(err.Is(ErrHelp()));
      // The message, then the usage summary.
      EXPECT_THAT(t.out, StartsWith(c.error + "\nUsage of prog:\n  -b\ta bool\n"));
      // Rows with an error check the message and output only; their field values are not compared.
      continue;
    }
    EXPECT_TRUE(err.ok()) << err.message();
    // A successful parse prints nothing.
    EXPECT_EQ(t.out, "");
    EXPECT_EQ(t.s, c.s);
    EXPECT_EQ(t.b, c.b);
    EXPECT_EQ(t.n, c.n);
    EXPECT_THAT(Rest(t.fs), ElementsAreArray(c.rest));
  }
}

TEST(FlagSetTest, HelpWhenNotDefined) {
  for (const char* arg : {"-h", "-help", "--h", "--help"}) {
    TestSet t;
    // The help request sits between two values for -s: "v" is stored before it, and "w" is never
    // reached.
    const Strings args = {"-s", "v", arg, "-s", "w"};
    base::Error err = t.fs.Parse(args);
    EXPECT_TRUE(err.Is(ErrHelp())) << arg;
    EXPECT_THAT(t.out, StartsWith("Usage of prog:\n")) << arg;
    EXPECT_EQ(t.s, "v");
  }
  // A set that defines "help" parses it like any other flag.
  struct Help {
    bool help = false;
  };
  static constexpr Flag kHelpFlags[] = {BoolFlag<&Help::help>("help", false, "show help")};
  static_assert(CheckFlagTable(kHelpFlags).ok());
  Help record;
  FlagSet fs("prog", ErrorHandling::kContinueOnError, kHelpFlags, &record);
  fs.SetOutput(FlagSet::Discard());
  EXPECT_TRUE(fs.Parse(Strings{"--help"}).ok());
  EXPECT_TRUE(record.help);
  // This table defines "help" but not "h", so the short form is still answered as a help request.
  EXPECT_TRUE(fs.Parse(Strings{"-h"}).Is(ErrHelp()));
}

TEST(FlagSetTest, IsSetAndLookup) {
  TestSet t;
  // Both values equal the defaults, which shows that IsSet reports whether a flag was given, not
  // whether its value changed.
  ASSERT_TRUE(t.fs.Parse(Strings{"-n", "7", "-b=false"}).ok());
  EXPECT_TRUE(t.fs.IsSet("n"));
  EXPECT_TRUE(t.fs.IsSet("b"));
  EXPECT_FALSE(t.fs.IsSet("s"));
  const Flag* f = t.fs.Lookup("s");
  ASSERT_NE(f, nullptr);
  // The entry holds the default, which parsing does not touch, as the table is constant.
  EXPECT_EQ(f->value.text, "def");
  EXPECT_EQ(f->usage, "the `path` to use");
  EXPECT_EQ(t.fs.Lookup("nope"), nullptr);
}

TEST(FlagSetTest, PrintDefaultsLayout) {
  TestSet t;
  t.fs.PrintDefaults();
  // The defaults of b, c and zero are missing because they equal the zero value of their type. The
  // type of -s comes from the back quotes in its help, and the second help line of -n gets the
  // same indent as the first.
  EXPECT_EQ(t.out,
            "  -b\ta bool\n"
            "  -c value\n"
            "    \tcustom\n"
            "  -n int\n"
            "    \ta number\n"
            "    \tover two lines (default 7)\n"
            "  -s path\n"
            "    \tthe path to use (default \"def\")\n"
            "  -verbose\n"
            "    \ttalk more (default true)\n"
            "  -zero int\n"
            "    \tzero by default\n");
}

TEST(FlagSetTest, NameIsOptionalInUsage) {
  // With no entries there is nothing to store, so the null record is never used, and PrintDefaults
  // adds nothing after the heading.
  FlagSet fs("", ErrorHandling::kContinueOnError, {}, nullptr);
  std::string out;
  fs.SetOutput([&out](std::string_view s) { out.append(s); });
  EXPECT_TRUE(fs.Parse(Strings{"-h"}).Is(ErrHelp()));
  EXPECT_EQ(out, "Usage:\n");
}

// Binding a record stores every default in it; a flag without a field is
// parsed and checked like any other and its value dropped.
TEST(FlagSetTest, DefaultsAndDroppedFlags) {
  // Each initial value differs from the default in the table, so the checks after construction can
  // pass only if binding wrote the fields.
  struct Record {
    std::string s = "junk";
    int64_t i = -1;
    bool b = false;
  };
  static constexpr Flag kFlags[] = {
      BoolFlag<&Record::b>("b", true, ""),  BoolFlag("drop-b", false, ""),       IntFlag("drop-i", 5, ""),
      StringFlag("drop-s", "z", ""),        ValueFlag("drop-v", kPicky, {}, ""), IntFlag<&Record::i>("i", 3, ""),
      StringFlag<&Record::s>("s", "x", ""),
  };
  static_assert(CheckFlagTable(kFlags).ok());
  Record r;
  FlagSet fs("prog", ErrorHandling::kContinueOnError, kFlags, &r);
  fs.SetOutput(FlagSet::Discard());
  EXPECT_EQ(r.s, "x");
  EXPECT_EQ(r.i, 3);
  EXPECT_TRUE(r.b);
  ASSERT_TRUE(
      fs.Parse(Strings{"-drop-s=y", "-drop-i", "4", "-drop-b", "-drop-v=w", "-s=y", "-i", "4", "-b=false"}).ok());
  EXPECT_EQ(r.s, "y");
  EXPECT_EQ(r.i, 4);
  EXPECT_FALSE(r.b);
  // The mark is set by table index whether or not the entry has a store function.
  EXPECT_TRUE(fs.IsSet("drop-i"));

  // These run on the set that has already parsed a line, which works because Parse begins again at
  // index 0 each time.
  const std::pair<Strings, const char*> bad[] = {
      {{"-drop-i=x"}, "invalid value \"x\" for flag -drop-i: parse error"},
      {{"-drop-b=x"}, "invalid boolean value \"x\" for -drop-b: parse error"},
      {{"-drop-v", "bad"}, "invalid value \"bad\" for flag -drop-v: no good"},
      {{"-drop-s"}, "flag needs an argument: -drop-s"},
  };
  for (const auto& [args, want] : bad) EXPECT_EQ(fs.Parse(args).message(), want);
}

// The lookup is a binary search: every name of the table is found, and no
// name that only shares a prefix or sorts between two of them.
TEST(FlagSetTest, LookupFindsExactNamesOnly) {
  TestSet t;
  for (const Flag& f : kTestFlags) {
    const Flag* found = t.fs.Lookup(f.name);
    ASSERT_NE(found, nullptr) << f.name;
    EXPECT_EQ(found->name, f.name);
  }
  // The names fall before, between and behind the entries: "bb" lands on "c" and "verb" on
  // "verbose", where the equality test refuses them, while "zz" runs past the end of the table.
  for (const char* missing : {"", "a", "B", "bb", "d", "m", "o", "verb", "verbose2", "zero0", "zz"}) {
    EXPECT_EQ(t.fs.Lookup(missing), nullptr) << missing;
    EXPECT_FALSE(t.fs.IsSet(missing)) << missing;
  }
}

// Parse never ends the process: the caller exits with FlagExitStatus, after
// the same output in either mode.
TEST(FlagSetTest, ErrorsAreReturnedWithTheirExitStatus) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string output_prefix;
  };
  const Case cases[] = {
      {{"-zzz"}, 2, "flag provided but not defined: -zzz\nUsage of prog:"},
      {{"-n", "x"}, 2, "invalid value \"x\" for flag -n: parse error\nUsage of prog:"},
      {{"-s"}, 2, "flag needs an argument: -s\nUsage of prog:"},
      {{"--help"}, 0, "Usage of prog:\n  -b\ta bool"},
      {{"-h"}, 0, "Usage of prog:\n  -b\ta bool"},
      {{"-s", "v", "stop", "-zzz"}, 0, ""},
  };
  // The mode is only stored for the caller, so each row must give the same error and output under
  // both.
  for (ErrorHandling mode : {ErrorHandling::kExitOnError, ErrorHandling::kContinueOnError}) {
    for (const Case& c : cases) {
      TestSet t(mode);
      base::Error err = t.fs.Parse(c.args);
      EXPECT_EQ(FlagExitStatus(err), c.status) << c.args[0];
      // Status 0 covers both success and a help request; only the second carries an error.
      EXPECT_EQ(err.Is(ErrHelp()), c.status == 0 && !err.ok()) << c.args[0];
      // Searching backwards from position 0 can match only at the start, which makes this a prefix
      // test.
      EXPECT_EQ(t.out.rfind(c.output_prefix, 0), 0u) << c.args[0] << ": " << t.out;
      // An empty prefix matches whatever was printed, so silence needs a check of its own.
      if (c.output_prefix.empty()) {
        EXPECT_EQ(t.out, "");
      }
    }
  }
}

// A bad table does not compile where it is checked with static_assert; the
// check names the fault and the first entry at fault.
constexpr Flag kTwice[] = {StringFlag("s", "x", ""), IntFlag("s", 3, "")};
constexpr Flag kEquals[] = {StringFlag("a=b", "x", ""), IntFlag("c", 3, "")};
constexpr Flag kDash[] = {StringFlag("-a", "x", ""), IntFlag("c", 3, "")};
// Neighbours are compared in pairs: "a" after "c" is the first fault, and "b" after "a" would be
// in order.
constexpr Flag kUnsorted[] = {StringFlag("c", "x", ""), IntFlag("a", 3, ""), IntFlag("b", 3, "")};
constexpr Flag kEmpty[] = {StringFlag("", "x", ""), IntFlag("c", 3, "")};
// Written out by hand because ValueFlag takes its type by reference and so always fills in
// value_type.
constexpr Flag kNoValueType[] = {Flag{.name = "v", .type = FlagType::kValue}};
// Evaluated while compiling, which proves that the check can refuse a table at that stage and not
// only at run time.
static_assert(!CheckFlagTable(kTwice).ok() && !CheckFlagTable(kUnsorted).ok());

TEST(FlagTableTest, BadTablesAreFound) {
  struct Case {
    std::span<const Flag> flags;
    std::string_view problem;
    std::string_view name;
  };
  const Case cases[] = {
      {kTwice, "redefined", "s"},       {kEquals, "contains =", "a=b"}, {kDash, "begins with -", "-a"},
      {kUnsorted, "out of order", "a"}, {kEmpty, "empty name", ""},     {kNoValueType, "no value type", "v"},
  };
  for (const Case& c : cases) {
    FlagTableFault fault = CheckFlagTable(c.flags);
    EXPECT_FALSE(fault.ok()) << c.problem;
    EXPECT_EQ(fault.problem, c.problem);
    EXPECT_EQ(fault.name, c.name) << c.problem;
  }
  EXPECT_TRUE(CheckFlagTable(kTestFlags).ok());
  // An empty table is good, as the loop has no entry to object to.
  EXPECT_TRUE(CheckFlagTable({}).ok());
}

TEST(FlagSetTest, LeavesTheArgumentsAfterTheFlags) {
  for (size_t count : {size_t{0}, size_t{1}, size_t{1000}}) {
    TestSet t;
    std::vector<std::string> args(count, "-b");
    // The "x" after "-n" is no integer, so Parse would fail if it read on past "--".
    args.insert(args.end(), {"-s", "v", "--", "-n", "x"});
    ASSERT_TRUE(t.fs.Parse(args).ok()) << t.out;
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(Rest(t.fs), (Strings{"-n", "x"}));
    EXPECT_EQ(t.s, "v");
  }
}

TEST(ParseFlagBoolTest, Spellings) {
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) {
    auto v = ParseFlagBool(t);
    ASSERT_TRUE(v.ok()) << t;
    EXPECT_TRUE(*v) << t;
  }
  for (const char* f : {"0", "f", "F", "false", "FALSE", "False"}) {
    auto v = ParseFlagBool(f);
    ASSERT_TRUE(v.ok()) << f;
    EXPECT_FALSE(*v) << f;
  }
  // Spellings are compared exactly: mixed case such as "tRUE" is refused, and a leading blank is
  // not trimmed.
  for (const char* bad : {"", "yes", "no", "tRUE", "2", " true", "on"}) {
    auto v = ParseFlagBool(bad);
    ASSERT_FALSE(v.ok()) << bad;
    EXPECT_EQ(v.error().message(), "parse error");
  }
}

TEST(ParseFlagInt64Test, Table) {
  // A leading 0 alone means octal, so "017" is 1 * 8 + 7 = 15. The last row has the magnitude
  // 2^63, which is accepted only with the minus sign.
  const std::pair<const char*, int64_t> good[] = {
      {"0", 0},
      {"42", 42},
      {"+42", 42},
      {"-42", -42},
      {"007", 7},
      {"017", 15},
      {"-017", -15},
      {"0x1F", 31},
      {"0X1f", 31},
      {"0o17", 15},
      {"0O17", 15},
      {"0b101", 5},
      {"0B101", 5},
      {"-0x10", -16},
      {"1_000", 1000},
      {"0x_1F", 31},
      {"0b1_0", 2},
      {"0_7", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"0x7fffffffffffffff", INT64_MAX},
      {"-0x8000000000000000", INT64_MIN},
  };
  for (const auto& [in, want] : good) {
    auto v = ParseFlagInt64(in);
    ASSERT_TRUE(v.ok()) << in << ": " << v.error().message();
    EXPECT_EQ(*v, want) << in;
  }
  // "08" fails because 8 is no octal digit. "0x_" holds no digit and would read as 0, but the
  // underscore check refuses it. "9223372036854775808" fits in 64 unsigned bits and fails at the
  // signed limit, while "18446744073709551616" already overflows in the unsigned step.
  const std::pair<const char*, const char*> bad[] = {
      {"", "parse error"},
      {"-", "parse error"},
      {"+-1", "parse error"},
      {"abc", "parse error"},
      {"0x", "parse error"},
      {"0xg", "parse error"},
      {"08", "parse error"},
      {"0b2", "parse error"},
      {"1.5", "parse error"},
      {" 1", "parse error"},
      {"1 ", "parse error"},
      {"1__0", "parse error"},
      {"_1", "parse error"},
      {"1_", "parse error"},
      {"0x_", "parse error"},
      {"9223372036854775808", "value out of range"},
      {"-9223372036854775809", "value out of range"},
      {"18446744073709551616", "value out of range"},
      {"0x8000000000000000", "value out of range"},
      {"99999999999999999999999", "value out of range"},
  };
  for (const auto& [in, want] : bad) {
    auto v = ParseFlagInt64(in);
    ASSERT_FALSE(v.ok()) << in;
    EXPECT_EQ(v.error().message(), want) << in;
  }
}

}  // namespace
}  // namespace base
