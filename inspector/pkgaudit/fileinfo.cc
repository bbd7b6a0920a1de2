#include "inspector/pkgaudit/fileinfo.h"

#include "base/time_format.h"

namespace pkgaudit {

std::optional<uint32_t> PathOwnerUid(const std::string& path) {
  base::Result<base::FileInfo> info = base::Stat(path);
  if (!info.ok()) return std::nullopt;
  return info->uid;
}

std::optional<std::string> PathModified(const std::string& path) {
  base::Result<base::FileInfo> info = base::Stat(path);
  if (!info.ok()) return std::nullopt;
  return modifiedFromInfo(*info);
}

std::string modifiedFromInfo(const base::FileInfo& info) {
  return base::FormatRFC3339Seconds(base::WallTime(std::chrono::nanoseconds(info.mtime_ns)));
}

}  // namespace pkgaudit
