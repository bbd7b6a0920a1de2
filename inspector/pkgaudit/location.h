// Library directories and the packages installed in them: what package
// enumeration returns for one language.
//
// Plain values; safe to copy and to share read-only between threads.
#ifndef INSPECTOR_PKGAUDIT_LOCATION_H_
#define INSPECTOR_PKGAUDIT_LOCATION_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace inspector::pkgaudit {

// A language value. Exactly two occur, and every comparison is exact and
// case-sensitive ("R" matches nothing).
using Language = std::string;
inline constexpr std::string_view kLanguageR = "r";
inline constexpr std::string_view kLanguagePython = "python";

// One installed package.
struct Package {
  std::string name;     // as the language's own listing gives it, trimmed
  std::string version;  // trimmed, possibly empty
  // Never filled by this module; kept so that the record has one form
  // everywhere.
  std::optional<std::string> hash;
  // Modification time of the package's installation directory (R) or metadata
  // directory (Python), RFC 3339 UTC to whole seconds ("...Z"); absent when
  // unknown.
  std::optional<std::string> modified;

  bool operator==(const Package&) const = default;
};

// One library directory of one language, with its packages.
struct Location {
  std::string location;               // absolute path
  std::optional<uint32_t> owner_uid;  // absent when the owner cannot be read
  Language language;
  std::string language_version;   // version of the interpreter that listed it
  std::vector<Package> packages;  // ordered by name, byte-wise

  bool operator==(const Location&) const = default;
};

// JSON forms: {"name", "version", "hash": null|text, "modified": null|text}
// and {"location", "owner_uid": null|number, "language", "language_version",
// "packages": [...]}, members in that order.
nlohmann::ordered_json ToJson(const Package& p);
nlohmann::ordered_json ToJson(const Location& l);
// The reverse; members that the record does not know are ignored.
base::Result<Package> PackageFromJson(const base::json::Json& j);
base::Result<Location> LocationFromJson(const base::json::Json& j);

}  // namespace inspector::pkgaudit

#endif  // INSPECTOR_PKGAUDIT_LOCATION_H_
