#include "base/json.h"

#include <limits>
#include <sstream>

namespace base::json {
namespace {

Error TypeError(const Json& v, std::string_view field, std::string_view want) {
  std::string m = "json: cannot unmarshal " + TypeName(v) + " into field ";
  m += field;
  m += " of type ";
  m += want;
  return Error::New(std::move(m));
}

// Turns the parser's exception text into a plain message.
Error ParseError(const std::exception& e, bool at_end) {
  if (at_end) return Error::New("unexpected EOF");
  std::string what = e.what();
  size_t close = what.find("] ");
  if (what.rfind("[json.exception.", 0) == 0 && close != std::string::npos) what.erase(0, close + 2);
  return Error::New("invalid JSON: " + what);
}

bool OnlySpace(std::string_view s) {
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

Result<Json> Parse(std::string_view data, bool strict) {
  if (OnlySpace(data)) return Error::New("EOF");
  try {
    if (strict) return Json::parse(data.begin(), data.end());
    // Reading from a stream parses one value and stops right after it.
    std::istringstream in{std::string(data)};
    Json result;
    in >> result;
    return result;
  } catch (const Json::parse_error& e) {
    return ParseError(e, std::string(e.what()).find("unexpected end of input") != std::string::npos);
  } catch (const std::exception& e) {
    return ParseError(e, false);
  }
}

}  // namespace

Result<Json> ParseFirst(std::string_view data) { return Parse(data, false); }
Result<Json> ParseAll(std::string_view data) { return Parse(data, true); }

std::string TypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    default: return "value";
  }
}

const Json* Member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

Error DecodeString(const Json& v, std::string_view field, std::string* out) {
  if (v.is_null()) return Error();
  if (!v.is_string()) return TypeError(v, field, "string");
  *out = v.get<std::string>();
  return Error();
}

Error DecodeBool(const Json& v, std::string_view field, bool* out) {
  if (v.is_null()) return Error();
  if (!v.is_boolean()) return TypeError(v, field, "bool");
  *out = v.get<bool>();
  return Error();
}

Error DecodeInt64(const Json& v, std::string_view field, int64_t* out) {
  if (v.is_null()) return Error();
  if (v.is_number_integer()) {
    *out = v.get<int64_t>();
    return Error();
  }
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      *out = static_cast<int64_t>(u);
      return Error();
    }
  }
  return TypeError(v, field, "int64");
}

Error DecodeUint32(const Json& v, std::string_view field, uint32_t* out) {
  if (v.is_null()) return Error();
  if (v.is_number_unsigned() && v.get<uint64_t>() <= std::numeric_limits<uint32_t>::max()) {
    *out = static_cast<uint32_t>(v.get<uint64_t>());
    return Error();
  }
  if (v.is_number_integer() && v.get<int64_t>() >= 0 &&
      v.get<int64_t>() <= static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) {
    *out = static_cast<uint32_t>(v.get<int64_t>());
    return Error();
  }
  return TypeError(v, field, "uint32");
}

Error DecodeStringList(const Json& v, std::string_view field, std::vector<std::string>* out) {
  if (v.is_null()) {
    out->clear();
    return Error();
  }
  if (!v.is_array()) return TypeError(v, field, "[]string");
  std::vector<std::string> list;
  for (const Json& e : v) {
    if (e.is_null()) {
      list.emplace_back();
      continue;
    }
    if (!e.is_string()) return TypeError(e, field, "string");
    list.push_back(e.get<std::string>());
  }
  *out = std::move(list);
  return Error();
}

Error DecodeStringMap(const Json& v, std::string_view field, std::optional<std::map<std::string, std::string>>* out) {
  if (v.is_null()) {
    out->reset();
    return Error();
  }
  if (!v.is_object()) return TypeError(v, field, "map[string]string");
  std::map<std::string, std::string> m;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it.value().is_null()) {
      m[it.key()];
      continue;
    }
    if (!it.value().is_string()) return TypeError(it.value(), field, "string");
    m[it.key()] = it.value().get<std::string>();
  }
  *out = std::move(m);
  return Error();
}

Error ExpectObject(const Json& v, std::string_view field, bool* is_null) {
  if (is_null) *is_null = v.is_null();
  if (v.is_null() || v.is_object()) return Error();
  return TypeError(v, field, "object");
}

}  // namespace base::json
