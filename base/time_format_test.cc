/*
 * Checks formatting, parsing and arithmetic of WallTime. Expected instants come from std::chrono
 * through At() or from literal second counts, so the calendar code is not tested only against
 * itself. The range tests go beyond what a 64-bit nanosecond count can hold, where a narrower
 * representation would wrap.
 */
#include "base/time_format.h"

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono;

// Builds the date with std::chrono's calendar and then adds the time of day, independently of
// DaysFromCivil.
WallTime At(int y, unsigned mo, unsigned d, int h, int mi, int s, int64_t ns) {
  return WallTime(sys_days{year{y} / mo / d}) + hours{h} + minutes{mi} + seconds{s} + nanoseconds{ns};
}

TEST(TimeFormatTest, MicrosecondsAreTruncated) {
  EXPECT_EQ(FormatRFC3339Micro(At(2024, 3, 5, 7, 8, 9, 12345900)), "2024-03-05T07:08:09.012345Z");
  EXPECT_EQ(FormatRFC3339Micro(At(2024, 3, 5, 7, 8, 9, 0)), "2024-03-05T07:08:09.000000Z");
  // Rounding instead of truncating would carry this into the year 2000.
  EXPECT_EQ(FormatRFC3339Seconds(At(1999, 12, 31, 23, 59, 59, 999999999)), "1999-12-31T23:59:59Z");
  // Before 1970 the fraction still counts forward from the whole second.
  EXPECT_EQ(FormatRFC3339Micro(WallTime::FromUnix(0, -1500)), "1969-12-31T23:59:59.999998Z");
}

TEST(TimeFormatTest, Parse) {
  EXPECT_EQ(*ParseRFC3339("2024-03-05T07:08:09Z"), At(2024, 3, 5, 7, 8, 9, 0));
  // A positive offset is ahead of UTC, so the expected time is 90 minutes earlier.
  EXPECT_EQ(*ParseRFC3339("2024-03-05T07:08:09.5+01:30"), At(2024, 3, 5, 5, 38, 9, 500000000));
  EXPECT_EQ(*ParseRFC3339("2024-03-05T07:08:09.123456789-00:00"), At(2024, 3, 5, 7, 8, 9, 123456789));
  // The tenth fraction digit is accepted but dropped.
  EXPECT_EQ(*ParseRFC3339("2024-03-05T07:08:09.1234567891Z"), At(2024, 3, 5, 7, 8, 9, 123456789));
  // Covers broken layout (a space for the T, no zone, a point without digits, trailing text) and
  // values out of range. 1900 is no leap year, as it divides by 100 but not by 400.
  for (const char* bad : {"", "2024-03-05", "2024-03-05 07:08:09Z", "2024-03-05T07:08:09", "2024-13-05T07:08:09Z",
                          "2024-02-30T07:08:09Z", "1900-02-29T00:00:00Z", "2024-00-05T07:08:09Z",
                          "2024-03-00T07:08:09Z", "2024-03-05T24:00:00Z", "2024-03-05T07:08:60Z",
                          "2024-03-05T07:08:09.Z", "2024-03-05T07:08:09Zjunk", "2024-03-05T07:08:09+24:00", "soon"}) {
    EXPECT_FALSE(ParseRFC3339(bad).ok()) << bad;
  }
}

// The whole four-digit range parses to exact instants, formats back to the
// same text and orders correctly; nothing wraps around.
TEST(TimeFormatTest, WholeYearRange) {
  struct Case {
    const char* text;
    int64_t unix_seconds;
  };
  // Must stay in ascending order, because the second loop compares neighbours. The 1677 and 2262
  // entries, 9223372037 seconds either side of 1970, lie just beyond 64 bits of nanoseconds.
  const Case cases[] = {
      {"0000-01-01T00:00:00Z", -62167219200},  {"0000-02-29T12:00:00Z", -62162078400},
      {"0001-01-01T00:00:00Z", -62135596800},  {"1677-09-21T00:12:43Z", -9223372037},
      {"1969-12-31T23:59:59Z", -1},            {"1970-01-01T00:00:00Z", 0},
      {"2000-02-29T00:00:00Z", 951782400},     {"2262-04-11T23:47:17Z", 9223372037},
      {"9999-12-31T23:59:59Z", 253402300799},
  };
  for (const Case& c : cases) {
    auto t = ParseRFC3339(c.text);
    ASSERT_TRUE(t.ok()) << c.text << ": " << t.error().message();
    EXPECT_EQ(t->unix_seconds(), c.unix_seconds) << c.text;
    EXPECT_EQ(FormatRFC3339Seconds(*t), c.text);
  }
  for (size_t i = 1; i < std::size(cases); ++i) {
    EXPECT_LT(*ParseRFC3339(cases[i - 1].text), *ParseRFC3339(cases[i].text)) << cases[i].text;
  }
  // An offset can carry the instant past either end of the written range.
  EXPECT_EQ(FormatRFC3339Seconds(*ParseRFC3339("0000-01-01T00:30:00+01:00")), "-001-12-31T23:30:00Z");
  // The year is padded to at least four characters, sign included: year -1 prints as -001, while
  // 10000 takes five.
  EXPECT_EQ(FormatRFC3339Seconds(*ParseRFC3339("9999-12-31T23:30:00-01:00")), "10000-01-01T00:30:00Z");
}

TEST(TimeFormatTest, FarExpiriesCompareWithNow) {
  const WallTime now = WallNow();
  EXPECT_GT(*ParseRFC3339("9999-12-31T23:59:59Z"), now);  // never expires
  EXPECT_LT(*ParseRFC3339("0001-01-01T00:00:00Z"), now);  // the zero expiry
  EXPECT_LT(*ParseRFC3339("0001-01-01T00:00:00Z"), WallTime{});
  // Differences too large for a nanosecond count saturate instead of
  // wrapping to the wrong sign.
  EXPECT_EQ(*ParseRFC3339("9999-12-31T23:59:59Z") - now, nanoseconds::max());
  EXPECT_EQ(*ParseRFC3339("0001-01-01T00:00:00Z") - now, nanoseconds::min());
  // The nanosecond parts may differ negatively: 1 second plus (5 - 10) ns is 999999995 ns.
  EXPECT_EQ(At(2024, 1, 1, 0, 0, 1, 5) - At(2024, 1, 1, 0, 0, 0, 10), nanoseconds(999999995));
}

TEST(TimeFormatTest, ArithmeticCarriesNanoseconds) {
  WallTime t = WallTime::FromUnix(10, 999999999) + nanoseconds(1);
  EXPECT_EQ(t, WallTime::FromUnix(11));
  // Borrows from the seconds: -2 ns floors to -1 s plus 999999998 ns, so 11 s becomes 10 s and
  // 999999998 ns.
  t -= nanoseconds(2);
  EXPECT_EQ(t.unix_seconds(), 10);
  EXPECT_EQ(t.nanosecond(), 999999998);
  EXPECT_EQ(WallTime::FromUnix(0, -1), WallTime::FromUnix(-1, 999999999));
  EXPECT_EQ(WallTime(sys_days{year{1970} / 1 / 2}), WallTime::FromUnix(86400));
  // The constructor floors too, so a time just before 1970 gets second -1 and a non-negative
  // nanosecond part.
  EXPECT_EQ(WallTime(sys_time<nanoseconds>(nanoseconds(-1))), WallTime::FromUnix(-1, 999999999));
}

}  // namespace
}  // namespace base
