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

#include <cstddef>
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

// A string value as it stands in a document: the bytes between its quotes,
// escapes unresolved, already checked by the parser.
struct RawString {
  std::string_view text;
  size_t decoded_size = 0;  // of Decode()'s result
  bool verbatim = true;     // Decode() gives `text` itself
  // The text a string event would have carried. Throws std::bad_alloc when
  // memory runs out.
  std::string Decode() const;
};

// Receives the events of one JSON value. A callback that returns false stops
// the parse, which then fails with Failure(). binary() and parse_error() are
// never called: syntax errors are the parser's return value.
class SaxHandler : public nlohmann::json_sax<Json> {
 public:
  bool binary(Json::binary_t&) override { return false; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
  // Asked before each string value (not a key): true has the parser check
  // it and call raw_string() with its place in the input instead of
  // building it for string(), so that a handler can keep a large value
  // without a copy, or none at all.
  virtual bool TakesRawString() { return false; }
  virtual bool raw_string(const RawString&) { return false; }
  // The reason a callback returned false.
  virtual Error Failure() const { return Error::New("json: decoding stopped"); }
};

// Parses the first JSON value of `data` (with `whole`, exactly one value and
// trailing white space) into `handler`. Input holding only white space gives
// the error "EOF"; input that ends inside a value, string, number or literal
// gives "unexpected EOF". An allocation failure in the parser or the handler
// is the error "out of memory", never an exception.
Error Parse(std::string_view data, bool whole, SaxHandler* handler);

// Base of the handlers that decode an outside document straight into the
// records it becomes, with no tree of the whole document: a tree costs
// hundreds of times the text for some shapes ([{},{},...]), a record costs
// what it holds. It follows the rules of the tree decoders: what a record
// does not read is skipped, and a number beyond the double range is refused
// as a tree refuses it. A subclass keeps the first error of a wrong member
// with Fail and the parse goes on, so a syntax error later in the document
// still wins, as with a tree. What the subclass keeps is charged to a
// budget of a small multiple of the document's size (kBudgetFactor times it,
// plus kBudgetAllowance), so that no shape makes the records grow past it:
// a document whose records would is an error.
class RecordHandler : public SaxHandler {
 public:
  static constexpr size_t kBudgetFactor = 4;
  static constexpr size_t kBudgetAllowance = size_t{1} << 20;

  // Parses `data` as Parse does; then gives the first error kept by Fail.
  Error Decode(std::string_view data, bool whole);

  bool null() override;
  bool boolean(bool v) override;
  bool number_integer(number_integer_t v) override;
  bool number_unsigned(number_unsigned_t v) override;
  bool number_float(number_float_t v, const string_t&) override;
  bool string(string_t& v) override;
  bool start_object(std::size_t) override { return Start(true); }
  bool start_array(std::size_t) override { return Start(false); }
  bool key(string_t& k) override;
  bool end_object() override { return End(); }
  bool end_array() override { return End(); }
  Error Failure() const override { return stop_; }

 protected:
  // The events of the values that are not skipped: a scalar as its value
  // (null, a bool, a number or a string), a container as its start, the
  // keys and values inside it, and its end. Returning false stops the parse
  // with the error given to Stop.
  virtual bool OnScalar(Json v) = 0;
  virtual bool OnStart(bool object) = 0;
  virtual bool OnKey(std::string& key) = 0;
  virtual bool OnEnd() = 0;

  // From OnKey: the member's value is skipped, whatever it holds.
  void SkipValue() { skip_value_ = true; }
  // From OnStart: the container's contents and its end are skipped.
  void SkipContents() { skip_depth_ = 1; }
  // Keeps the first error; every event after it is skipped. Returns true so
  // that the parse goes on to its end.
  bool Fail(Error err);
  // Stops the parse at once with `err`; returns false.
  bool Stop(Error err);
  // Charges `bytes` of kept records to the budget; false (the parse stops
  // with the budget's error) once they pass it.
  bool Charge(size_t bytes);
  // The bytes that `s` holds outside its own object.
  static size_t HeapBytes(const std::string& s);

 private:
  bool Start(bool object);
  bool End();
  // True when the value now arriving is skipped; takes a pending SkipValue.
  bool Skipping();

  size_t budget_ = 0;
  size_t spent_ = 0;
  size_t skip_depth_ = 0;
  bool skip_value_ = false;
  bool failed_ = false;
  Error first_;
  Error stop_ = Error::New("json: decoding stopped");
};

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
