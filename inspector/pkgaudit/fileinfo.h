// Owners and modification times of library directories and package
// directories. A path that cannot be examined gives an absent value, never an
// error: the record then carries null.
#ifndef INSPECTOR_PKGAUDIT_FILEINFO_H_
#define INSPECTOR_PKGAUDIT_FILEINFO_H_

#include <cstdint>
#include <optional>
#include <string>

#include "base/file.h"
#include "base/user_files.h"

namespace inspector::pkgaudit {

// The numeric owner of `path`, following links, looked at through `files`.
std::optional<uint32_t> PathOwnerUid(const base::UserFiles& files, const std::string& path);
// The modification time of `path`, following links, as modifiedFromInfo.
std::optional<std::string> PathModified(const base::UserFiles& files, const std::string& path);
// The modification time in UTC, RFC 3339 to whole seconds, "Z" for the zone;
// the fraction of a second is dropped, not rounded.
std::string modifiedFromInfo(const base::FileInfo& info);

}  // namespace inspector::pkgaudit

#endif  // INSPECTOR_PKGAUDIT_FILEINFO_H_
