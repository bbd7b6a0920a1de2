// Wall-clock time points and their RFC 3339 form in UTC.
//
// A WallTime is whole seconds since 1970-01-01T00:00:00Z in 64 bits plus a
// nanosecond part, so it holds every time RFC 3339 can write (years 0000 to
// 9999, with any offset) exactly: a token that never expires
// (9999-12-31T23:59:59Z) stays later than now, and the zero expiry of the
// server (0001-01-01T00:00:00Z) stays earlier than 1970. A nanosecond count
// in 64 bits, by contrast, ends in 1677 and 2262.
//
// Thread safety: WallTime is a plain value; the functions keep no state.
#ifndef BASE_TIME_FORMAT_H_
#define BASE_TIME_FORMAT_H_

#include <chrono>
#include <compare>
#include <cstdint>
#include <iosfwd>
#include <limits>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

class WallTime {
 public:
  // 1970-01-01T00:00:00Z.
  constexpr WallTime() = default;
  // Any system-clock time point: sys_days, system_clock::now(), ...
  // Implicit, so that calendar arithmetic reads naturally.
  template <class Duration>
  constexpr WallTime(std::chrono::sys_time<Duration> t) {  // NOLINT: implicit by design
    auto s = std::chrono::floor<std::chrono::seconds>(t);
    sec_ = s.time_since_epoch().count();
    nsec_ = static_cast<int32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t - s).count());
  }
  // `seconds` since the epoch plus `nanos` (any value; carried into seconds).
  static constexpr WallTime FromUnix(int64_t seconds, int64_t nanos = 0) {
    WallTime t;
    t.sec_ = seconds + nanos / kNanosPerSecond;
    int64_t rest = nanos % kNanosPerSecond;
    if (rest < 0) {
      rest += kNanosPerSecond;
      --t.sec_;
    }
    t.nsec_ = static_cast<int32_t>(rest);
    return t;
  }

  // Whole seconds since the epoch, rounded down (negative before 1970).
  constexpr int64_t unix_seconds() const { return sec_; }
  // The nanoseconds after unix_seconds(): 0 to 999,999,999.
  constexpr int32_t nanosecond() const { return nsec_; }

  template <class Rep, class Period>
  constexpr WallTime& operator+=(std::chrono::duration<Rep, Period> d) {
    auto s = std::chrono::floor<std::chrono::seconds>(d);
    *this = FromUnix(sec_ + s.count(), nsec_ + std::chrono::duration_cast<std::chrono::nanoseconds>(d - s).count());
    return *this;
  }
  template <class Rep, class Period>
  constexpr WallTime& operator-=(std::chrono::duration<Rep, Period> d) {
    return *this += -d;
  }
  template <class Rep, class Period>
  friend constexpr WallTime operator+(WallTime t, std::chrono::duration<Rep, Period> d) {
    return t += d;
  }
  template <class Rep, class Period>
  friend constexpr WallTime operator-(WallTime t, std::chrono::duration<Rep, Period> d) {
    return t -= d;
  }
  // The time from `b` to `a`; saturates beyond about 292 years, which a
  // nanosecond count cannot hold.
  friend constexpr std::chrono::nanoseconds operator-(WallTime a, WallTime b) {
    constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / kNanosPerSecond - 1;
    int64_t ds = a.sec_ - b.sec_;
    if (ds > kMaxSeconds) return std::chrono::nanoseconds::max();
    if (ds < -kMaxSeconds) return std::chrono::nanoseconds::min();
    return std::chrono::nanoseconds(ds * kNanosPerSecond + (a.nsec_ - b.nsec_));
  }

  friend constexpr bool operator==(const WallTime&, const WallTime&) = default;
  friend constexpr std::strong_ordering operator<=>(const WallTime&, const WallTime&) = default;

 private:
  static constexpr int64_t kNanosPerSecond = 1'000'000'000;

  int64_t sec_ = 0;
  int32_t nsec_ = 0;
};

inline WallTime WallNow() { return WallTime(std::chrono::system_clock::now()); }

// "2024-03-05T07:08:09.012345Z": microseconds, truncated.
std::string FormatRFC3339Micro(WallTime t);
// "2024-03-05T07:08:09Z": whole seconds, truncated.
std::string FormatRFC3339Seconds(WallTime t);

// Parses "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)" for every year
// from 0000 to 9999; digits of the fraction beyond nanoseconds are dropped.
Result<WallTime> ParseRFC3339(std::string_view s);

// Writes the time with nanoseconds ("2024-03-05T07:08:09.012345900Z"), so
// that test failures show it.
std::ostream& operator<<(std::ostream& os, WallTime t);

}  // namespace base

#endif  // BASE_TIME_FORMAT_H_
