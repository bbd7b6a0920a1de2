/*
 * Converts between WallTime and RFC 3339 text. Formatting floors the seconds to a day and a second
 * of that day, turns the day into a date with CivilFromDays and prints it in UTC. Parsing runs the
 * other way: it checks the layout, then the fraction and offset, then the ranges, and only then
 * calls DaysFromCivil. Both calendar functions count years from March, so that the leap day comes
 * last.
 */
#include "base/time_format.h"

#include <cinttypes>
#include <cstdio>
#include <ostream>

#include "base/strings.h"

namespace base {
namespace {

constexpr int64_t kSecondsPerDay = 86400;

// C++ division truncates toward zero, which is wrong before 1970. FloorDiv(-1, 86400) is -1, so
// that second becomes 86399 of the day before.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar, and
// back, in 64 bits for any year (counted in 400-year eras, which repeat
// exactly; std::chrono's calendar stops at year 32767).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // January and February belong to the year that began the previous March.
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  // The fraction gives the days before a month counted from March: 0 for March, 155 / 5 = 31 for
  // April, 308 / 5 = 61 for May.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era has 146097 days, and 719468 days separate 0000-03-01 from 1970-01-01.
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month, day;
};

Civil CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365. The last term matters on the final day of an
  // era: 146096 - 100 + 4 - 1 = 145999 gives year 399, not 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Inverts the month formula: day 30 gives 152 / 153 = 0 (March), day 31 gives 157 / 153 = 1
  // (April).
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2), m, d};
}

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// Requires `m` from 1 to 12, since it indexes the table.
int DaysInMonth(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// `digits` of the fraction: 0 (none), 6 (microseconds) or 9 (nanoseconds).
std::string FormatDateTime(WallTime t, int digits) {
  const int64_t days = FloorDiv(t.unix_seconds(), kSecondsPerDay);
  const int64_t sod = t.unix_seconds() - days * kSecondsPerDay;
  const Civil c = CivilFromDays(days);
  char buf[80];
  int n = std::snprintf(buf, sizeof buf, "%04" PRId64 "-%02d-%02dT%02d:%02d:%02d", c.year, c.month, c.day,
                        static_cast<int>(sod / 3600), static_cast<int>(sod / 60 % 60), static_cast<int>(sod % 60));
  if (digits == 6) {
    n += std::snprintf(buf + n, sizeof buf - n, ".%06d", t.nanosecond() / 1000);
  } else if (digits == 9) {
    n += std::snprintf(buf + n, sizeof buf - n, ".%09d", t.nanosecond());
  }
  std::snprintf(buf + n, sizeof buf - n, "Z");
  return buf;
}

// The number written by the `n` decimal digits at `pos`; -1 when `s` holds
// anything else there.
int Digits(std::string_view s, size_t pos, size_t n) {
  if (pos + n > s.size()) return -1;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

std::string FormatRFC3339Micro(WallTime t) { return FormatDateTime(t, 6); }
std::string FormatRFC3339Seconds(WallTime t) { return FormatDateTime(t, 0); }

std::ostream& operator<<(std::ostream& os, WallTime t) { return os << FormatDateTime(t, 9); }

Result<WallTime> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Error::New("parsing time " + Quote(s) + " as RFC 3339: invalid format"); };
  const int Y = Digits(s, 0, 4), M = Digits(s, 5, 2), D = Digits(s, 8, 2), h = Digits(s, 11, 2),
            m = Digits(s, 14, 2), sec = Digits(s, 17, 2);
  // The size test comes first, so the separators are read only when they exist: 19 characters up
  // to the seconds and at least one for the zone.
  if (s.size() < 20 || Y < 0 || s[4] != '-' || M < 0 || s[7] != '-' || D < 0 || s[10] != 'T' || h < 0 ||
      s[13] != ':' || m < 0 || s[16] != ':' || sec < 0) {
    return bad();
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    // The first digit is worth 100,000,000 ns, so ".5" gives 500000000. After nine digits the
    // scale is 0 and further digits add nothing.
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  int offset_minutes = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const int oh = Digits(s, pos + 1, 2), om = Digits(s, pos + 4, 2);
    if (oh < 0 || pos + 3 >= s.size() || s[pos + 3] != ':' || om < 0 || oh > 23 || om > 59) {
      return bad();
    }
    // Subtracted from the local time below: +01:30 is 90 minutes, so 07:08:09 becomes 05:38:09
    // UTC.
    offset_minutes = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  // The month is checked before DaysInMonth uses it. A leap second (:60) is refused.
  if (M < 1 || M > 12 || D < 1 || D > DaysInMonth(Y, M) || h > 23 || m > 59 || sec > 59) {
    return Error::New("parsing time " + Quote(s) + ": value out of range");
  }
  // Four digits of year, a day and an offset of under a day: far inside what
  // WallTime holds, so nothing here can overflow.
  const int64_t seconds = DaysFromCivil(Y, M, D) * kSecondsPerDay + h * 3600 + m * 60 + sec - offset_minutes * 60;
  return WallTime::FromUnix(seconds, nanos);
}

}  // namespace base
