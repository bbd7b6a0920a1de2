#include "inspector/pkgaudit/location.h"

namespace inspector::pkgaudit {
namespace {

using base::json::Json;

nlohmann::ordered_json OptionalText(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// A member holding a string, or null, which leaves the value absent.
base::Error DecodeOptionalText(const Json& obj, std::string_view key, std::optional<std::string>* out) {
  const Json* m = base::json::Member(obj, key);
  if (m == nullptr || m->is_null()) return base::Error();
  std::string s;
  RETURN_IF_ERROR(base::json::DecodeString(*m, key, &s));
  *out = std::move(s);
  return base::Error();
}

}  // namespace

nlohmann::ordered_json ToJson(const Package& p) {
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
  j["owner_uid"] = l.owner_uid ? nlohmann::ordered_json(*l.owner_uid) : nlohmann::ordered_json(nullptr);
  j["language"] = l.language;
  j["language_version"] = l.language_version;
  j["packages"] = nlohmann::ordered_json::array();
  for (const Package& p : l.packages) j["packages"].push_back(ToJson(p));
  return j;
}

base::Result<Package> PackageFromJson(const Json& j) {
  RETURN_IF_ERROR(base::json::ExpectObject(j, "package"));
  Package p;
  RETURN_IF_ERROR(base::json::DecodeMember(j, "name", "name", &p.name, base::json::DecodeString));
  RETURN_IF_ERROR(base::json::DecodeMember(j, "version", "version", &p.version, base::json::DecodeString));
  RETURN_IF_ERROR(DecodeOptionalText(j, "hash", &p.hash));
  RETURN_IF_ERROR(DecodeOptionalText(j, "modified", &p.modified));
  return p;
}

base::Result<Location> LocationFromJson(const Json& j) {
  RETURN_IF_ERROR(base::json::ExpectObject(j, "location"));
  Location l;
  RETURN_IF_ERROR(base::json::DecodeMember(j, "location", "location", &l.location, base::json::DecodeString));
  if (const Json* uid = base::json::Member(j, "owner_uid"); uid != nullptr && !uid->is_null()) {
    uint32_t v = 0;
    RETURN_IF_ERROR(base::json::DecodeUint32(*uid, "owner_uid", &v));
    l.owner_uid = v;
  }
  RETURN_IF_ERROR(base::json::DecodeMember(j, "language", "language", &l.language, base::json::DecodeString));
  RETURN_IF_ERROR(base::json::DecodeMember(j, "language_version", "language_version", &l.language_version,
                                           base::json::DecodeString));
  if (const Json* pkgs = base::json::Member(j, "packages"); pkgs != nullptr && !pkgs->is_null()) {
    if (!pkgs->is_array())
      return base::Error::New("json: cannot unmarshal " + base::json::TypeName(*pkgs) +
                              " into field packages of type []Package");
    for (const Json& p : *pkgs) {
      ASSIGN_OR_RETURN(Package pkg, PackageFromJson(p));
      l.packages.push_back(std::move(pkg));
    }
  }
  return l;
}

}  // namespace inspector::pkgaudit
