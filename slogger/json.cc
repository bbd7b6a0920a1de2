// The JSON line of calderwynHandler.
#include <cmath>
#include <exception>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/strings.h"
#include "base/time_format.h"
#include "slogger/slogger.h"

namespace slogger {
namespace {

using base::json::Json;

// The JSON form of an attribute value, or nothing when it has none.
std::optional<Json> attrValue(const Value& value) {
  Value v = value.Resolve();
  switch (v.kind()) {
    case Kind::kString:
      return Json(stripNewlines(v.str()));
    case Kind::kInt64:
      return Json(v.int64());
    case Kind::kUint64:
      return Json(v.uint64());
    case Kind::kFloat64:
      return Json(v.float64());
    case Kind::kBool:
      return Json(v.boolean());
    case Kind::kAny:
      if (v.is_error()) return Json(stripNewlines(v.error().message()));
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// The attributes that have a JSON form, the handler's then the record's; a
// later attribute replaces an earlier one of the same name.
Json properties(const std::string& prefix, const std::vector<Attr>& handler_attrs,
                const std::vector<Attr>& record_attrs) {
  Json props = Json::object();
  for (const std::vector<Attr>* attrs : {&handler_attrs, &record_attrs}) {
    for (const Attr& a : *attrs) {
      if (auto v = attrValue(a.value)) props[prefix + a.key] = std::move(*v);
    }
  }
  return props;
}

// The encoder has no form for NaN and infinities; refuse them as a JSON
// encoder must instead of writing null.
base::Error CheckFinite(const Json& props) {
  for (const auto& item : props.items()) {
    const Json& v = item.value();
    if (!v.is_number_float()) continue;
    double d = v.get<double>();
    if (std::isnan(d)) return base::Error::New("json: unsupported value: NaN");
    if (std::isinf(d)) return base::Error::New(d > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  }
  return base::Error();
}

}  // namespace

base::Result<std::string> calderwynHandler::formatJSON(const Record& record) const {
  const std::string prefix = KeyPrefix();
  Json props = properties(prefix, attrs_, record.attrs);
  RETURN_IF_ERROR(CheckFinite(props));

  // nlohmann objects keep their members in byte order of the names, which is
  // the order every line must have.
  Json obj = Json::object();
  obj["time"] = base::FormatRFC3339Micro(record.time);
  obj["service"] = program_id_;
  obj["level"] = levelName(record.level);
  obj["message"] = stripNewlines(record.message);
  if (!props.empty()) obj["properties"] = std::move(props);

  try {
    // Invalid UTF-8 becomes U+FFFD; <, > and & stay as they are.
    std::string line = obj.dump(-1, ' ', false, Json::error_handler_t::replace);
    // U+2028 and U+2029 end a line for JavaScript readers of the log; they
    // occur only inside strings, so each can be escaped in place.
    line = base::ReplaceAll(base::ReplaceAll(line, "\u2028", "\\u2028"), "\u2029", "\\u2029");
    line += '\n';
    return line;
  } catch (const std::exception& e) {
    return base::Error::New(std::string("json: ") + e.what());
  }
}

}  // namespace slogger
