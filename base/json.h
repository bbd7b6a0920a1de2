// JSON decoding with the rules every reader of outside documents follows:
// members that a record does not know are ignored, a JSON null leaves the
// empty value, a member of the wrong type is an error, and only the first JSON
// value of an input is read (what follows is not looked at).
#ifndef BASE_JSON_H_
#define BASE_JSON_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace base::json {

using Json = nlohmann::json;

// Parses the first JSON value of `data`. Input holding only white space gives
// the error "EOF"; input that ends inside a value gives "unexpected EOF".
Result<Json> ParseFirst(std::string_view data);
// Parses `data` as exactly one JSON value (trailing white space allowed).
Result<Json> ParseAll(std::string_view data);

// Returns the member `key` of object `obj`, or nullptr when `obj` is not an
// object or lacks it. A member holding null is returned as a null value.
const Json* Member(const Json& obj, std::string_view key);

// Each decoder leaves `*out` empty for null and fails when the value has
// another type. `field` names the value in the error message.
Error DecodeString(const Json& v, std::string_view field, std::string* out);
Error DecodeBool(const Json& v, std::string_view field, bool* out);
Error DecodeInt64(const Json& v, std::string_view field, int64_t* out);
Error DecodeUint32(const Json& v, std::string_view field, uint32_t* out);
Error DecodeStringList(const Json& v, std::string_view field, std::vector<std::string>* out);
// A null value leaves `*out` absent (nullopt).
Error DecodeStringMap(const Json& v, std::string_view field, std::optional<std::map<std::string, std::string>>* out);
// REQUIRES: the value is an object or null (null: returns no error, `*is_null`
// set when given).
Error ExpectObject(const Json& v, std::string_view field, bool* is_null = nullptr);

// Decodes member `key` of `obj` when present; absent members leave `*out`.
template <class T>
Error DecodeMember(const Json& obj, std::string_view key, std::string_view field, T* out,
                   Error (*decode)(const Json&, std::string_view, T*)) {
  const Json* m = Member(obj, key);
  if (m == nullptr) return Error();
  return decode(*m, field, out);
}

// Names the JSON type of `v` the way messages use it ("string", "number", ...).
std::string TypeName(const Json& v);

}  // namespace base::json

#endif  // BASE_JSON_H_
