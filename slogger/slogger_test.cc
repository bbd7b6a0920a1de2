/*
 * Pins down the exact bytes the log handler produces and the way they reach a sink. Most tests
 * pass a record with a fixed time to a handler over an in-memory sink and compare whole lines; the
 * table tests go through helpers that cut off the known head and tail, so that a case states only
 * its attribute text. The concurrency tests log from several threads, once into a sink that
 * notices overlapping calls and once into a real pipe, and look for damaged lines afterwards. The
 * descriptor sink is also driven directly, with signals cutting its writes short and with the read
 * end closed.
 */
#include "slogger/slogger.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/strings.h"

namespace slogger {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The base is 07:08:00, so the argument carries the seconds as well as the fraction: 9'012'345'900
// ns is 9 s and 12,345,900 ns, which gives 07:08:09.0123459.
base::WallTime At(int64_t nanos_after_0708) {
  using namespace std::chrono;
  return base::WallTime(sys_days{year{2024} / 3 / 5}) + 7h + 8min + nanoseconds(nanos_after_0708);
}

// 2024-03-05T07:08:09.0123459Z: the sub-microsecond digit must be dropped.
const base::WallTime kTime = At(9'012'345'900);
// The fraction is cut to six digits, not rounded: .0123459 must give .012345, where rounding would
// give .012346.
const std::string kTimeText = "2024-03-05T07:08:09.012345Z";

// Keeps every line it is given.
class CaptureSink : public Sink {
 public:
  base::Error Write(std::string_view data) override {
    // The sink has its own lock and does not count on the handler's, so lines() may be called
    // while another thread still writes.
    std::lock_guard<std::mutex> lock(mu_);
    // Copies the bytes: `data` is only a view, and its buffer need not outlive the call.
    lines_.emplace_back(data);
    return base::Error();
  }
  // Returns a copy made under the lock, so a result already taken does not change with later
  // writes.
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A valuer whose answer is chosen by the test. Since it can hold a value without a text form too,
// it shows that a computed attribute is judged by what it resolves to.
class FixedValuer : public LogValuer {
 public:
  explicit FixedValuer(Value v) : v_(std::move(v)) {}
  Value LogValue() const override { return v_; }

 private:
  Value v_;
};

// Computes another valuer, which computes the text.
class ChainedValuer : public LogValuer {
 public:
  Value LogValue() const override { return Value::Valuer(std::make_shared<FixedValuer>(Value::String("deep"))); }
};

// Resolves to itself without end, so formatting finishes only if the number of LogValue calls is
// limited. shared_from_this needs an owning shared_ptr, so objects of this type have to be made
// with make_shared.
class SelfValuer : public LogValuer, public std::enable_shared_from_this<SelfValuer> {
 public:
  Value LogValue() const override { return Value::Valuer(shared_from_this()); }
};

// Its exception must end up as the text of the attribute and not leave the formatter.
class ThrowingValuer : public LogValuer {
 public:
  Value LogValue() const override { throw std::runtime_error("boom"); }
};

Attr Computed(std::string key, Value v) {
  return {std::move(key), Value::Valuer(std::make_shared<FixedValuer>(std::move(v)))};
}

// The framework builds a new fixture for each test, so sink_ starts empty every time. Handlers
// from Make write to it; the static helpers call the formatters directly with a throwaway sink and
// leave sink_ alone.
class HandlerTest : public ::testing::Test {
 protected:
  // Each call creates a new mutex, so handlers of two calls would share the sink but not the write
  // lock. Handlers that are to share both must be derived from one another.
  std::shared_ptr<calderwynHandler> Make(Format format = FormatPretty, Level level = kDebug) {
    return std::make_shared<calderwynHandler>(sink_, std::make_shared<std::mutex>(), level, format, "supervisor");
  }

  // Every record carries kTime, which is what makes a whole output line predictable.
  static Record Rec(Level level, std::string message, std::vector<Attr> attrs = {}) {
    return Record{kTime, level, std::move(message), std::move(attrs)};
  }

  // The attribute block of a pretty line of one record with `attrs`.
  static std::string PrettyBlock(std::vector<Attr> attrs) {
    calderwynHandler h(std::make_shared<CaptureSink>(), std::make_shared<std::mutex>(), kDebug, FormatPretty, "p");
    std::string line = h.formatPretty(Rec(kInfo, "m", std::move(attrs)));
    std::string head = kTimeText + " [p] INFO m";
    // EXPECT and not ASSERT: the ASSERT macros return without a value and so do not compile in a
    // function that returns a string.
    EXPECT_EQ(line.substr(0, head.size()), head);
    EXPECT_EQ(line.back(), '\n');
    // Keeps the space before the bracket and drops the line feed: "... INFO m [i: -42]\n" gives "
    // [i: -42]". A line without a block gives the empty string.
    return line.substr(head.size(), line.size() - head.size() - 1);
  }

  // The JSON line of one record with `attrs`.
  static std::string JSONLine(std::vector<Attr> attrs) {
    calderwynHandler h(std::make_shared<CaptureSink>(), std::make_shared<std::mutex>(), kDebug, FormatJSON, "p");
    auto line = h.formatJSON(Rec(kInfo, "m", std::move(attrs)));
    EXPECT_TRUE(line.ok()) << line.error().message();
    // On a formatting error the empty string goes back; JSONProps then finds it too short and
    // answers "?".
    return line.ok() ? *line : "";
  }

  // The "properties" member as it appears in the JSON line, or "" without one.
  static std::string JSONProps(std::vector<Attr> attrs) {
    std::string line = JSONLine(std::move(attrs));
    // The members stand in a fixed order, so whatever lies between this head and the tail is
    // either nothing or the "properties" member with its comma.
    std::string head = R"({"level":"INFO","message":"m",)";
    std::string tail = R"("service":"p","time":")" + kTimeText + "\"}\n";
    EXPECT_EQ(line.substr(0, head.size()), head) << line;
    // Without this return the size subtraction below would wrap around on a short line and substr
    // could throw. No case expects "?", so the comparison in the caller fails as well.
    if (line.size() < head.size() + tail.size()) return "?";
    EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << line;
    std::string mid = line.substr(head.size(), line.size() - head.size() - tail.size());
    std::string prefix = R"("properties":)";
    if (mid.empty()) return "";
    EXPECT_EQ(mid.substr(0, prefix.size()), prefix) << line;
    EXPECT_EQ(mid.back(), ',') << line;
    // Takes off the 13 characters of the prefix and the comma. For `"properties":{"i":-7},` of 22
    // characters this is substr(13, 8), which is `{"i":-7}`.
    return mid.substr(prefix.size(), mid.size() - prefix.size() - 1);
  }

  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
};

// The cases sit on both sides of each boundary (-5 and -4, -1 and 0, 3 and 4, 7 and 8) and at the
// two ends of int.
TEST(LevelNameTest, Ranges) {
  const std::pair<Level, const char*> cases[] = {
      {INT_MIN, "TRACE"}, {-5, "TRACE"}, {-4, "DEBUG"}, {-1, "DEBUG"}, {0, "INFO"},      {3, "INFO"},
      {4, "WARNING"},     {7, "WARNING"}, {8, "ERROR"}, {12, "ERROR"}, {INT_MAX, "ERROR"},
  };
  for (const auto& [level, name] : cases) EXPECT_EQ(levelName(level), name) << level;
}

// The order of the replacements shows in the results: CR LF goes first and gives three bars. If LF
// were replaced before it, the same pair would give six.
TEST(StripNewlinesTest, Cases) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"a\r\nb\nc\rd", "a|||b|||c|||d"},
      {"\n\r", "||||||"},          // LF then CR: two separate replacements
      {"\r\n\r\n", "||||||"},      // two pairs
      {"\r\r\n", "||||||"},        // a lone CR before a pair
      {"end\n", "end|||"},
  };
  // Quoted, because a raw CR or LF in the failure message could not be read.
  for (const auto& [in, want] : cases) EXPECT_EQ(stripNewlines(in), want) << base::Quote(in);
}

// The message ends in a space and the block brings its own, hence two spaces before the bracket:
// the message is not trimmed.
TEST_F(HandlerTest, PrettyLineLayout) {
  auto h = Make();
  ASSERT_TRUE(h->Handle(Rec(kDebug, "Session: ", {String("projectId", "1234abcd")})).ok());
  EXPECT_THAT(sink_->lines(), ::testing::ElementsAre(kTimeText + " [supervisor] DEBUG Session:  [projectId: 1234abcd]\n"));
}

// Covers kinds with a text form first, then those without one. A valuer follows the value it
// yields: one computing an integer prints 7, one computing a duration prints nothing. An empty
// string still has a text form and keeps its key.
TEST_F(HandlerTest, PrettyValueKinds) {
  struct Case {
    Attr attr;
    std::string block;
  };
  const Case cases[] = {
      {String("s", "text"), " [s: text]"},
      {String("s", ""), " [s: ]"},
      {Int("i", -42), " [i: -42]"},
      {Int("i", INT64_MIN), " [i: -9223372036854775808]"},
      {Uint("u", UINT64_MAX), " [u: 18446744073709551615]"},
      {Bool("b", true), " [b: true]"},
      {Bool("b", false), " [b: false]"},
      {Err(base::Error::Wrap("unable to start", base::Error::New("no such thing"))),
       " [error: unable to start: no such thing]"},
      {Computed("v", Value::Int64(7)), " [v: 7]"},
      {{"chain", Value::Valuer(std::make_shared<ChainedValuer>())}, " [chain: deep]"},
      {{"self", Value::Valuer(std::make_shared<SelfValuer>())}, " [self: LogValue called too many times]"},
      {{"throws", Value::Valuer(std::make_shared<ThrowingValuer>())}, " [throws: LogValue panicked: boom]"},
      // No text form: no key either, and no block at all.
      {Duration("d", 5s), ""},
      {Time("t", kTime), ""},
      {Group("g", {String("inner", "x")}), ""},
      {{"list", Value::Any("[1 2 3]")}, ""},
      {Err("error", base::Error()), ""},
      {Computed("v", Value::Duration(1s)), ""},
  };
  // Each attribute gets a line of its own, so a skipped one shows as a missing block and cannot
  // hide behind a neighbour that renders.
  for (const Case& c : cases) EXPECT_EQ(PrettyBlock({c.attr}), c.block) << c.attr.key;
}

// Floats print with the fewest digits that read back as the same number. The cases from 0.0001 up
// to 123456.7 are plain, while 2.5e-05 and 1e6 use an exponent of at least two digits. The sign of
// a negative zero is kept, and values that are not finite have names here, unlike in JSON.
TEST_F(HandlerTest, PrettyFloats) {
  const std::pair<double, const char*> cases[] = {
      {1.5, "1.5"},
      {250, "250"},
      {100000, "100000"},
      {123456.7, "123456.7"},
      {0.0001, "0.0001"},
      {0.000123, "0.000123"},
      {1e6, "1e+06"},
      {2.5e-05, "2.5e-05"},
      {1234567.8, "1.2345678e+06"},
      {0, "0"},
      {-0.0, "-0"},
      {-3.25, "-3.25"},
      {0.1, "0.1"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(PrettyBlock({Float("f", v)}), std::string(" [f: ") + want + "]") << want;
}

// One record checks the three places where foreign text enters a line: the message, a string value
// and an error text. A CR LF pair gives one marker, like a lone LF.
TEST_F(HandlerTest, PrettyStripsNewlinesFromMessageAndBlock) {
  auto h = Make();
  ASSERT_TRUE(h->Handle(Rec(kError, "two\nlines", {String("out", "a\r\nb"), Err(base::Error::New("x\ny"))})).ok());
  EXPECT_THAT(sink_->lines(),
              ::testing::ElementsAre(kTimeText + " [supervisor] ERROR two|||lines [out: a|||b, error: x|||y]\n"));
}

// Values from a profile or an outside program reach an operator's terminal:
// escape sequences, bells and NULs are written as \xNN, in the message and
// in every value; a tab stays.
TEST_F(HandlerTest, PrettyEscapesControlCharacters) {
  auto h = Make();
  // The length is given because a string built from the bare literal would end at the NUL and hold
  // only "a".
  const std::string nul("a\0b", 3);
  ASSERT_TRUE(h->Handle(Rec(kError, "bell\a esc\x1b[2J", {String("v", nul), String("t", "x\ty\x7f\v")})).ok());
  // The doubled backslashes stand for visible text: the line must hold the four characters \x07
  // and not the byte itself. The tab in "x\ty" is a real one.
  EXPECT_THAT(sink_->lines(), ::testing::ElementsAre(kTimeText +
                                                     " [supervisor] ERROR bell\\x07 esc\\x1b[2J [v: a\\x00b, "
                                                     "t: x\ty\\x7f\\x0b]\n"));
}

// A record whose attributes all lack a text form must end like one that has none: no empty
// brackets and no trailing space.
TEST_F(HandlerTest, NoBlockWhenNothingRenders) {
  auto h = Make();
  ASSERT_TRUE(h->Handle(Rec(kInfo, "done", {Group("g", {Int("x", 1)}), Duration("took", 3ms)})).ok());
  ASSERT_TRUE(h->Handle(Rec(kInfo, "bare")).ok());
  EXPECT_THAT(sink_->lines(), ::testing::ElementsAre(kTimeText + " [supervisor] INFO done\n",
                                                     kTimeText + " [supervisor] INFO bare\n"));
}

// The group path belongs to the handler that writes the line and prefixes all its keys. So "a",
// added before any group was opened, still prints as g.h.a from the last handler and as plain a
// from with_a. The empty group name adds no part and no second dot.
TEST_F(HandlerTest, HandlerAttrsAndGroupsComeFirstAndPrefixKeys) {
  std::shared_ptr<Handler> base = Make();
  std::shared_ptr<Handler> with_a = base->WithAttrs({Int("a", 1)});
  std::shared_ptr<Handler> grouped = with_a->WithGroup("g")->WithGroup("")->WithAttrs({Int("b", 2)})->WithGroup("h");
  ASSERT_TRUE(grouped->Handle(Rec(kInfo, "m", {Int("c", 3), Int("d", 4)})).ok());
  // The parents are unchanged by what was derived from them.
  ASSERT_TRUE(with_a->Handle(Rec(kInfo, "m", {Int("c", 3)})).ok());
  ASSERT_TRUE(base->Handle(Rec(kInfo, "m", {Int("c", 3)})).ok());
  EXPECT_THAT(sink_->lines(), ::testing::ElementsAre(kTimeText + " [supervisor] INFO m [g.h.a: 1, g.h.b: 2, g.h.c: 3, g.h.d: 4]\n",
                                                     kTimeText + " [supervisor] INFO m [a: 1, c: 3]\n",
                                                     kTimeText + " [supervisor] INFO m [c: 3]\n"));

  // Derived handlers keep level, format and program id.
  EXPECT_EQ(grouped->level(), kDebug);
  // The derived handlers are held as Handler pointers; the cast reaches programID and format,
  // which calderwynHandler declares.
  auto* derived = dynamic_cast<calderwynHandler*>(grouped.get());
  ASSERT_NE(derived, nullptr);
  EXPECT_EQ(derived->programID(), "supervisor");
  EXPECT_EQ(derived->format(), FormatPretty);
}

// A record without attributes leaves out "properties" altogether instead of writing an empty
// object. Integers stay numbers, and the message has its line breaks replaced as in the pretty
// format.
TEST_F(HandlerTest, JSONLineLayout) {
  auto h = Make(FormatJSON);
  ASSERT_TRUE(h->Handle(Rec(kInfo, "started", {Int("pid", 42)})).ok());
  ASSERT_TRUE(h->Handle(Rec(kWarn, "bare\nmessage")).ok());
  EXPECT_THAT(sink_->lines(),
              ::testing::ElementsAre(
                  R"({"level":"INFO","message":"started","properties":{"pid":42},"service":"supervisor","time":")" +
                      kTimeText + "\"}\n",
                  R"({"level":"WARNING","message":"bare|||message","service":"supervisor","time":")" + kTimeText +
                      "\"}\n"));
}

TEST_F(HandlerTest, JSONValueKinds) {
  struct Case {
    std::vector<Attr> attrs;
    std::string props;  // "" when the line has no "properties"
  };
  const Case cases[] = {
      {{String("s", "a\r\nb")}, R"({"s":"a|||b"})"},
      {{Int("i", -7), Uint("u", UINT64_MAX)}, R"({"i":-7,"u":18446744073709551615})"},
      {{Float("f", 1.5), Bool("b", false)}, R"({"b":false,"f":1.5})"},
      {{Err(base::Error::New("bad\nthing"))}, R"({"error":"bad|||thing"})"},
      {{Computed("v", Value::String("resolved"))}, R"({"v":"resolved"})"},
      // Members sorted by name, whatever the attribute order.
      {{Int("zeta", 1), Int("Alpha", 2), Int("alpha", 3)}, R"({"Alpha":2,"alpha":3,"zeta":1})"},
      // The later of two equal names wins; one without a JSON form does not.
      {{Int("k", 1), Int("k", 2), Duration("k", 1s)}, R"({"k":2})"},
      // Names are taken as they are (escaped, not stripped).
      {{Int("a\nb", 1)}, R"({"a\nb":1})"},
      // <, > and & stay; control characters are escaped; bad UTF-8 becomes U+FFFD.
      {{String("h", "<a href=\"x\">&</a>")}, R"({"h":"<a href=\"x\">&</a>"})"},
      {{String("c", std::string("tab\there\x01") + "\\")}, R"({"c":"tab\there\u0001\\"})"},
      {{String("u", "ok \xc3\xa9 bad \xff end")}, "{\"u\":\"ok \xc3\xa9 bad \xef\xbf\xbd end\"}"},
      // The two line separators of JavaScript are escaped, in names too.
      {{String("ls", "a\u2028b\u2029c")}, R"({"ls":"a\u2028b\u2029c"})"},
      {{Int("k\u2028", 1)}, R"({"k\u2028":1})"},
      // Nothing qualifies: no "properties" at all.
      {{Duration("d", 1s), Time("t", kTime), Group("g", {Int("x", 1)}), {"any", Value::Any("x")}}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) {
    // The first key labels a failure; the case without attributes has no element to take it from.
    EXPECT_EQ(JSONProps(c.attrs), c.props) << (c.attrs.empty() ? "no attrs" : c.attrs[0].key);
  }
}

// Names are sorted with their prefix on. The handler's own "s" therefore comes after the record's
// "n", though it was added first.
TEST_F(HandlerTest, JSONGroupsPrefixNames) {
  std::shared_ptr<Handler> h = Make(FormatJSON)->WithAttrs({String("s", "x")})->WithGroup("a")->WithGroup("b");
  ASSERT_TRUE(h->Handle(Rec(kInfo, "m", {Int("n", 1)})).ok());
  ASSERT_EQ(sink_->lines().size(), 1u);
  EXPECT_THAT(sink_->lines()[0], HasSubstr(R"("properties":{"a.b.n":1,"a.b.s":"x"})"));
}

TEST_F(HandlerTest, JSONNonFiniteFloatFailsAndWritesNothing) {
  auto h = Make(FormatJSON);
  // NaN and both infinities, which the pretty format prints. JSON has no number for them, so the
  // record is refused as a whole.
  for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    base::Error err = h->Handle(Rec(kInfo, "m", {Int("ok", 1), Float("f", bad)}));
    EXPECT_FALSE(err.ok());
    EXPECT_THAT(err.message(), HasSubstr("unsupported value"));
  }
  // Not even the valid "ok" attribute is written: the line is complete or absent.
  EXPECT_TRUE(sink_->lines().empty());
  // Replaced by a later attribute of the same name, it is no longer there.
  EXPECT_TRUE(h->Handle(Rec(kInfo, "m", {Float("f", std::nan("")), Float("f", 2)})).ok());
}

// The value 7 has no enumerator, but the enum has int as its fixed underlying type, so the cast is
// well defined and the handler really sees 7.
TEST_F(HandlerTest, UnknownFormatIsPretty) {
  auto h = Make(static_cast<Format>(7));
  ASSERT_TRUE(h->Handle(Rec(kInfo, "m", {Int("n", 1)})).ok());
  EXPECT_THAT(sink_->lines(), ::testing::ElementsAre(kTimeText + " [supervisor] INFO m [n: 1]\n"));
}

// Level -1 lies directly below the INFO range, so it shows that the filter compares numbers and
// not only the named levels. Logger takes the current time itself, which is why the lines are
// compared by their endings.
TEST_F(HandlerTest, LoggerFiltersByLevel) {
  Logger logger(Make(FormatPretty, kInfo));
  EXPECT_FALSE(logger.Enabled(kDebug));
  EXPECT_TRUE(logger.Enabled(kInfo));
  logger.Debug("dropped");
  logger.Log(-1, "dropped too");
  logger.Info("kept", {Int("n", 1)});
  logger.Error("kept too");
  auto lines = sink_->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], ::testing::EndsWith(" [supervisor] INFO kept [n: 1]\n"));
  EXPECT_THAT(lines[1], ::testing::EndsWith(" [supervisor] ERROR kept too\n"));
  // The logger stamps the current time.
  auto stamped = base::ParseRFC3339(lines[0].substr(0, kTimeText.size()));
  ASSERT_TRUE(stamped.ok());
  // The difference may go either way, and a minute leaves room for a slow machine; a fixed or zero
  // time would still be far outside it.
  EXPECT_LT(std::chrono::abs(base::WallNow() - *stamped), std::chrono::nanoseconds(60s));
}

// A handler that throws, as one does when no memory is left for the line:
// the line is dropped and the caller goes on.
class ThrowingHandler : public Handler {
 public:
  // Must be true, or the logger could drop the record by its level and never reach the throwing
  // Handle.
  bool Enabled(Level) const override { return true; }
  base::Error Handle(const Record& r) override {
    // Two unrelated exception types, chosen by level, so that catching just one of them would not
    // pass the test.
    if (r.level == kError) throw std::bad_alloc();
    throw std::runtime_error("handler broke");
  }
  Level level() const override { return kDebug; }
  std::shared_ptr<Handler> WithAttrs(std::vector<Attr>) const override { return nullptr; }
  std::shared_ptr<Handler> WithGroup(std::string) const override { return nullptr; }
};

TEST(LoggerTest, NothingAHandlerThrowsReachesTheCaller) {
  Logger logger(std::make_shared<ThrowingHandler>());
  EXPECT_NO_THROW(logger.Error("dropped", {String("k", "v")}));
  EXPECT_NO_THROW(logger.Info("dropped too"));
}

// The default logger is shared by the whole process. The test expects that none was set before it,
// and it puts an empty logger back at the end so that later tests do not write into its sink.
TEST(DefaultLoggerTest, DiscardsUntilSetAndThenSharesTheHandler) {
  Logger before = Default();
  EXPECT_FALSE(before.Enabled(kError));
  before.Error("nowhere");  // must not crash

  auto sink = std::make_shared<CaptureSink>();
  SetDefault(New(sink, kDebug, "prog"));
  Default().Info("via default");
  SetDefault(Logger());
  Default().Info("discarded again");
  ASSERT_EQ(sink->lines().size(), 1u);
  EXPECT_THAT(sink->lines()[0], ::testing::EndsWith(" [prog] INFO via default\n"));
}

// Goes through NewDefault and not ProgramIDFrom, so each case also checks the level and the
// format. Trailing slashes are dropped before the last element is taken: "a//b//" gives "b".
TEST(ProgramIDTest, FromInvocationName) {
  const std::pair<const char*, const char*> cases[] = {
      {"/usr/lib/tolvane-server/bin/supervisor", "supervisor"},
      {"supervisor", "supervisor"},
      {"./bin/supervisor/", "supervisor"},
      {"a//b//", "b"},
      {"///", "/"},
      {"", "."},
  };
  for (const auto& [name, want] : cases) {
    Logger l = NewDefault(kWarn, name);
    auto* h = dynamic_cast<calderwynHandler*>(l.handler().get());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->programID(), want) << name;
    EXPECT_EQ(h->level(), kWarn);
    EXPECT_EQ(h->format(), FormatPretty);
  }
  // Without a name, the process's own invocation name is used.
  Logger own = NewDefault(kInfo);
  auto* h = dynamic_cast<calderwynHandler*>(own.handler().get());
  ASSERT_NE(h, nullptr);
  // This is the name of the test binary, so renaming the binary means changing it here and in the
  // format test below.
  EXPECT_EQ(h->programID(), "slogger_test");
}

// Only the exact name switches to JSON lines; anything else keeps the
// plain lines that whoever reads them expects.
TEST(FormatNamedTest, OnlyExactlyJson) {
  // The near misses show that the name is neither trimmed nor folded to lower case.
  const std::pair<const char*, Format> cases[] = {
      {"json", FormatJSON},    {"", FormatPretty},       {"JSON", FormatPretty},   {"Json", FormatPretty},
      {" json", FormatPretty}, {"json\n", FormatPretty}, {"pretty", FormatPretty},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(FormatNamed(name), want) << name;
  for (Format f : {FormatPretty, FormatJSON}) {
    Logger l = NewDefaultFormat(kDebug, f);
    auto* h = dynamic_cast<calderwynHandler*>(l.handler().get());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->format(), f);
    EXPECT_EQ(h->level(), kDebug);
    EXPECT_EQ(h->programID(), "slogger_test");
  }
}

// Two writes in flight at once are a failure; each write is slowed down and
// written in pieces so that any overlap shows.
class ExclusiveSink : public Sink {
 public:
  base::Error Write(std::string_view data) override {
    // exchange returns the old value: true means that another call is between this line and the
    // store below. A single overlap is enough to fail the test.
    if (busy_.exchange(true)) overlaps_.fetch_add(1);
    size_t half = data.size() / 2;
    Append(data.substr(0, half));
    // Gives up the processor in mid-line, to tempt another thread into Write while busy_ is set.
    std::this_thread::yield();
    Append(data.substr(half));
    busy_.store(false);
    return base::Error();
  }
  std::string out() {
    std::lock_guard<std::mutex> lock(mu_);
    return out_;
  }
  std::atomic<int> overlaps_{0};

 private:
  void Append(std::string_view piece) {
    std::lock_guard<std::mutex> lock(mu_);
    out_.append(piece);
  }
  std::atomic<bool> busy_{false};
  std::mutex mu_;  // only keeps the test's own bookkeeping sound
  std::string out_;
};

// Uses the root logger and three derived from it, since the lock has to be common to all of them
// and not one per handler.
TEST(ConcurrencyTest, DerivedHandlersShareOneWriteLock) {
  auto sink = std::make_shared<ExclusiveSink>();
  Logger root = NewFormat(sink, kDebug, FormatJSON, "p");
  std::vector<Logger> loggers = {root, root.With({Int("w", 1)}), root.WithGroup("g"),
                                 root.WithGroup("g").With({String("x", "y")})};
  constexpr int kThreads = 8;
  constexpr int kPerThread = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Eight threads over four loggers: threads 0 and 4 both log through the root, 1 and 5
      // through the next, so shared and differing handlers compete at the same time.
      const Logger& l = loggers[static_cast<size_t>(t) % loggers.size()];
      for (int i = 0; i < kPerThread; ++i) l.Info("line", {Int("t", t), Int("i", i)});
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(sink->overlaps_.load(), 0);
  auto lines = base::Split(sink->out(), "\n");
  // 8 * 300 = 2400 lines, each ending in a line feed, split into 2401 pieces of which the last is
  // empty.
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kPerThread + 1));
  EXPECT_EQ(lines.back(), "");
  lines.pop_back();
  for (const std::string& l : lines) {
    auto parsed = base::json::ParseAll(l);
    ASSERT_TRUE(parsed.ok()) << l;
  }
}

TEST(ConcurrencyTest, LongLinesOnAPipeNeverInterleave) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::string received;
  // Has to run beside the writers: 80 lines of more than 20000 bytes are far more than a pipe
  // holds by default, so without a reader they would block.
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) != 0) {
      if (n < 0 && errno == EINTR) continue;
      ASSERT_GT(n, 0);
      received.append(buf, static_cast<size_t>(n));
    }
  });
  {
    // Lines far longer than PIPE_BUF: the kernel alone would interleave them.
    Logger logger = New(NewFdSink(fds[1], "pipe"), kDebug, "p");
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
      writers.emplace_back([&logger, t] {
        // Each thread repeats a letter of its own, 'a' to 'd', so a foreign piece inside a payload
        // can be told by its letter.
        std::string payload(20000, static_cast<char>('a' + t));
        for (int i = 0; i < 20; ++i) logger.Info("big", {String("p", payload)});
      });
    }
    for (auto& w : writers) w.join();
  }
  ::close(fds[1]);
  // The write end is closed first because read returns 0 only when no writer is left; joining
  // before that would wait forever. The sink does not own the descriptor, so the end of the logger
  // does not close it.
  reader.join();
  ::close(fds[0]);

  auto lines = base::Split(received, "\n");
  // 4 threads * 20 lines, and the empty piece after the last line feed.
  ASSERT_EQ(lines.size(), 81u);
  lines.pop_back();
  for (const std::string& l : lines) {
    size_t start = l.find("[p: ");
    ASSERT_NE(start, std::string::npos);
    // Skips the four characters of "[p: " and leaves out the closing bracket. The program id
    // earlier in the line reads "[p]" and so does not match the search.
    std::string payload = l.substr(start + 4, l.size() - start - 5);
    ASSERT_EQ(payload.size(), 20000u);
    EXPECT_EQ(payload.find_first_not_of(payload[0]), std::string::npos) << "interleaved line";
  }
}

// Does nothing, but has to exist: an ignored signal would not interrupt the write, and the default
// action of SIGUSR1 would end the process.
void NoteSignal(int) {}

TEST(FdSinkTest, ShortWritesAfterSignalsAreCompleted) {
  // A signal without SA_RESTART makes a blocked pipe write return early with
  // a short count (or EINTR); the sink must finish the line either way.
  struct sigaction sa = {}, old = {};
  sa.sa_handler = NoteSignal;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);

  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // 4 MiB, many times the default size of a pipe, so the single Write blocks again and again and
  // gives the signals something to interrupt.
  const std::string data(4 << 20, 'x');
  std::atomic<bool> done{false};
  base::Error err;
  // `err` is an ordinary variable written by this thread; the main thread reads it only after the
  // join.
  std::thread writer([&] {
    err = NewFdSink(fds[1], "pipe")->Write(data);
    ::close(fds[1]);  // the reader sees the end, complete or not
    done = true;
  });
  size_t total = 0;
  char buf[65536];
  for (;;) {
    // Sends a signal before each read, when the writer is likely to be waiting on a full pipe. The
    // thread handle stays valid until the join below, even if the writer has just ended.
    if (!done) ::pthread_kill(writer.native_handle(), SIGUSR1);
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GE(n, 0);
    if (n == 0) break;
    total += static_cast<size_t>(n);
  }
  writer.join();
  ::close(fds[0]);
  ::sigaction(SIGUSR1, &old, nullptr);
  EXPECT_TRUE(err.ok()) << err.message();
  // The exact count shows both mistakes: a retry that starts the line over would deliver more, one
  // that gives up early would deliver less.
  EXPECT_EQ(total, data.size());
}

TEST(FdSinkTest, WriteErrorIsReturned) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);  // nobody reads: EPIPE (SIGPIPE is ignored by the test main)
  Logger logger = New(NewFdSink(fds[1], "/dev/stderr"), kDebug, "p");
  // Calls the handler itself to get hold of the error that Handle returns.
  base::Error err = logger.handler()->Handle(Record{kTime, kInfo, "m", {}});
  ::close(fds[1]);
  EXPECT_EQ(base::ErrnoOf(err), EPIPE);
  // The name in the message is just the text given to NewFdSink; the descriptor here is a pipe.
  EXPECT_EQ(err.message(), "write /dev/stderr: broken pipe");
}

}  // namespace
}  // namespace slogger
