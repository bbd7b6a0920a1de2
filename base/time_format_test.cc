#include "base/time_format.h"

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono;

WallTime At(int y, unsigned mo, unsigned d, int h, int mi, int s, int64_t ns) {
  return sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s} + nanoseconds{ns};
}

TEST(TimeFormatTest, MicrosecondsAreTruncated) {
  EXPECT_EQ(FormatRFC3339Micro(At(2024, 3, 5, 7, 8, 9, 12345900)), "2024-03-05T07:08:09.012345Z");
  EXPECT_EQ(FormatRFC3339Micro(At(2024, 3, 5, 7, 8, 9, 0)), "2024-03-05T07:08:09.000000Z");
  EXPECT_EQ(FormatRFC3339Seconds(At(1999, 12, 31, 23, 59, 59, 999999999)), "1999-12-31T23:59:59Z");
}

TEST(TimeFormatTest, Parse) {
  EXPECT_EQ(*ParseRFC3339("2024-03-05T07:08:09Z"), At(2024, 3, 5, 7, 8, 9, 0));
  EXPECT_EQ(*ParseRFC3339("2024-03-05T07:08:09.5+01:30"), At(2024, 3, 5, 5, 38, 9, 500000000));
  EXPECT_EQ(*ParseRFC3339("2024-03-05T07:08:09.123456789-00:00"), At(2024, 3, 5, 7, 8, 9, 123456789));
  for (const char* bad : {"", "2024-03-05", "2024-03-05 07:08:09Z", "2024-03-05T07:08:09", "2024-13-05T07:08:09Z",
                          "2024-02-30T07:08:09Z", "2024-03-05T07:08:09.Z", "2024-03-05T07:08:09Zjunk", "soon"}) {
    EXPECT_FALSE(ParseRFC3339(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace base
