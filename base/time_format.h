// RFC 3339 formatting and parsing in UTC.
#ifndef BASE_TIME_FORMAT_H_
#define BASE_TIME_FORMAT_H_

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

using WallTime = std::chrono::sys_time<std::chrono::nanoseconds>;

inline WallTime WallNow() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// "2024-03-05T07:08:09.012345Z": microseconds, truncated.
std::string FormatRFC3339Micro(WallTime t);
// "2024-03-05T07:08:09Z": whole seconds, truncated.
std::string FormatRFC3339Seconds(WallTime t);

// Parses "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)".
Result<WallTime> ParseRFC3339(std::string_view s);

}  // namespace base

#endif  // BASE_TIME_FORMAT_H_
