/*
 * Converts packages and locations to JSON and back. Encoding writes every member, with null for an
 * absent optional value; decoding takes a missing member and null alike for those values, so an
 * encoded record reads back with the same ones absent. A location handles its packages through the
 * package functions, and the first decoding error ends the whole conversion.
 */
#include "inspector/pkgaudit/location.h"

namespace inspector::pkgaudit {
namespace {

using base::json::Json;

nlohmann::ordered_json OptionalText(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// A member holding a string, or null, which leaves the value absent.
base::Result<std::optional<std::string>> DecodeOptionalText(const Json& obj, std::string_view key) {
  // Member gives a null pointer when the key is missing, so the pointer is tested before the
  // value.
  const Json* m = base::json::Member(obj, key);
  if (m == nullptr || m->is_null()) return std::optional<std::string>();
  ASSIGN_OR_RETURN(std::string s, base::json::DecodeString(*m, key));
  return std::optional<std::string>(std::move(s));
}

}  // namespace

nlohmann::ordered_json ToJson(const Package& p) {
  // An ordered_json keeps members in the order they are inserted, so the order of these
  // assignments is the order in the output.
  nlohmann::ordered_json j;
  j["name"] = p.name;
  j["version"] = p.version;
  j["hash"] = OptionalText(p.hash);
  j["modified"] = OptionalText(p.modified);
  return j;
}

nlohmann::ordered_json ToJson(const Location& l) {
  nlohmann::ordered_json j;
  j["location"] = l.location;
  // The test is on the optional, not on the number: uid 0 is written as 0, and null is kept for an
  // unknown owner.
  j["owner_uid"] = l.owner_uid ? nlohmann::ordered_json(*l.owner_uid) : nlohmann::ordered_json(nullptr);
  j["language"] = l.language;
  j["language_version"] = l.language_version;
  // Set before the loop so that a location without packages is written with [] and not without the
  // member.
  j["packages"] = nlohmann::ordered_json::array();
  for (const Package& p : l.packages) j["packages"].push_back(ToJson(p));
  return j;
}

base::Result<Package> PackageFromJson(const Json& j) {
  RETURN_IF_ERROR(base::json::ExpectObject(j, "package"));
  Package p;
  ASSIGN_OR_RETURN(p.name, base::json::DecodeMember(j, "name", "name", base::json::DecodeString));
  ASSIGN_OR_RETURN(p.version, base::json::DecodeMember(j, "version", "version", base::json::DecodeString));
  ASSIGN_OR_RETURN(p.hash, DecodeOptionalText(j, "hash"));
  ASSIGN_OR_RETURN(p.modified, DecodeOptionalText(j, "modified"));
  return p;
}

base::Result<Location> LocationFromJson(const Json& j) {
  RETURN_IF_ERROR(base::json::ExpectObject(j, "location"));
  Location l;
  ASSIGN_OR_RETURN(l.location, base::json::DecodeMember(j, "location", "location", base::json::DecodeString));
  if (const Json* uid = base::json::Member(j, "owner_uid"); uid != nullptr && !uid->is_null()) {
    ASSIGN_OR_RETURN(l.owner_uid, base::json::DecodeUint32(*uid, "owner_uid"));
  }
  ASSIGN_OR_RETURN(l.language, base::json::DecodeMember(j, "language", "language", base::json::DecodeString));
  ASSIGN_OR_RETURN(l.language_version,
                   base::json::DecodeMember(j, "language_version", "language_version", base::json::DecodeString));
  // A missing or null list leaves the vector empty; another type that is not an array is an error.
  if (const Json* pkgs = base::json::Member(j, "packages"); pkgs != nullptr && !pkgs->is_null()) {
    if (!pkgs->is_array())
      return base::Error::New("json: cannot unmarshal " + base::json::TypeName(*pkgs) +
                              " into field packages of type []Package");
    for (const Json& p : *pkgs) {
      // One bad package fails the location, so a caller does not receive a partly filled list.
      ASSIGN_OR_RETURN(Package pkg, PackageFromJson(p));
      l.packages.push_back(std::move(pkg));
    }
  }
  return l;
}

}  // namespace inspector::pkgaudit
