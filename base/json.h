// JSON decoding with the rules every reader of outside documents follows:
// members that a record does not know are ignored, a JSON null leaves the
// empty value, a member of the wrong type is an error, and only the first JSON
// value of an input is read (what follows is not looked at).
//
// Syntax errors name the line, the column and the reason, never the input
// text: documents carry passwords and tokens, and a token can be megabytes
// long. Invalid UTF-8 inside a string decodes as U+FFFD, one per bad byte.
//
// The parser drives an event handler with nlohmann's SAX interface, so a
// record can be decoded straight from the bytes without a document tree; its
// strings are built once, at their final size.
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

// Receives the events of one JSON value. A callback that returns false stops
// the parse, which then fails with Failure(). binary() and parse_error() are
// never called: syntax errors are the parser's return value.
class SaxHandler : public nlohmann::json_sax<Json> {
 public:
  bool binary(Json::binary_t&) override { return false; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
  // The reason a callback returned false.
  virtual Error Failure() const { return Error::New("json: decoding stopped"); }
};

// Parses the first JSON value of `data` (with `whole`, exactly one value and
// trailing white space) into `handler`. Input holding only white space gives
// the error "EOF"; input that ends inside a value, string, number or literal
// gives "unexpected EOF".
Error Parse(std::string_view data, bool whole, SaxHandler* handler);

// Parses the first JSON value of `data` into a document, with the errors of
// Parse.
Result<Json> ParseFirst(std::string_view data);
// Parses `data` as exactly one JSON value (trailing white space allowed).
Result<Json> ParseAll(std::string_view data);

// Returns the member `key` of object `obj`, or nullptr when `obj` is not an
// object or lacks it. A member holding null is returned as a null value.
const Json* Member(const Json& obj, std::string_view key);

// Each decoder gives the empty value for null and fails when the value has
// another type. `field` names the value in the error message.
Result<std::string> DecodeString(const Json& v, std::string_view field);
Result<bool> DecodeBool(const Json& v, std::string_view field);
Result<int64_t> DecodeInt64(const Json& v, std::string_view field);
Result<uint32_t> DecodeUint32(const Json& v, std::string_view field);
Result<std::vector<std::string>> DecodeStringList(const Json& v, std::string_view field);
// Null gives an absent map (nullopt), which differs from an empty one.
Result<std::optional<std::map<std::string, std::string>>> DecodeStringMap(const Json& v, std::string_view field);
// Fails unless the value is an object or null. Readers that treat a null
// record apart test v.is_null() themselves.
Error ExpectObject(const Json& v, std::string_view field);

// Decodes member `key` of `obj`; an absent member gives the same empty value
// as null. A reader whose field holds something else until the member is
// seen tests Member() first.
template <class T>
Result<T> DecodeMember(const Json& obj, std::string_view key, std::string_view field,
                       Result<T> (*decode)(const Json&, std::string_view)) {
  const Json* m = Member(obj, key);
  if (m == nullptr) return T();
  return decode(*m, field);
}

// "json: cannot unmarshal JSON_TYPE into field FIELD of type WANT".
Error UnmarshalTypeError(std::string_view json_type, std::string_view field, std::string_view want);

// Names the JSON type of `v` the way messages use it ("string", "number", ...).
std::string TypeName(const Json& v);

}  // namespace base::json

#endif  // BASE_JSON_H_
