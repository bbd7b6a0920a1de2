/*
 * Reads a path's owner or modification time through the caller's file access, and turns the time
 * into text.
 */
#include "inspector/pkgaudit/fileinfo.h"

#include "base/time_format.h"

namespace inspector::pkgaudit {

std::optional<uint32_t> PathOwnerUid(const base::UserFiles& files, const std::string& path) {
  base::Result<base::FileInfo> info = files.Stat(path);
  if (!info.ok()) return std::nullopt;
  return info->uid;
}

std::optional<std::string> PathModified(const base::UserFiles& files, const std::string& path) {
  base::Result<base::FileInfo> info = files.Stat(path);
  if (!info.ok()) return std::nullopt;
  return modifiedFromInfo(*info);
}

std::string modifiedFromInfo(const base::FileInfo& info) {
  // Floored, so that a time before 1970 keeps a nanosecond part in [0, 1e9).
  int64_t seconds = info.mtime_ns / 1000000000;
  // Division truncates toward zero, so one nanosecond before 1970 gives 0 seconds and -1
  // nanoseconds; the step below makes that second -1 and 999999999, printed as
  // 1969-12-31T23:59:59Z.
  int64_t nanos = info.mtime_ns % 1000000000;
  if (nanos < 0) {
    seconds -= 1;
    nanos += 1000000000;
  }
  return base::FormatRFC3339Seconds(base::WallTime::FromUnix(seconds, nanos));
}

}  // namespace inspector::pkgaudit
