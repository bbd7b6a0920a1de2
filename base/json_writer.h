// Compact JSON text, written the way the server's peers expect it.
//
// Strings: <, > and & are escaped (\u003c, \u003e, \u0026), as are U+2028
// and U+2029 and every control character; invalid UTF-8 is replaced byte by
// byte with \ufffd, so that text made of arbitrary bytes (paths, file names)
// always encodes. Numbers: integers as they are, floating point in the
// shortest form that reads back the same, plain unless the magnitude is
// below 1e-6 or at least 1e21 ("1e-7", "1e+21"); NaN and infinities are an
// error. Object members keep the order of the value (sorted for
// nlohmann::json, insertion order for nlohmann::ordered_json).
//
// Thread safety: pure functions.
#ifndef BASE_JSON_WRITER_H_
#define BASE_JSON_WRITER_H_

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace base::json {

// Appends `s` as a quoted JSON string.
void AppendString(std::string& out, std::string_view s);

// Appends `v` as a JSON number. On error nothing is appended.
Error AppendFloat(std::string& out, double v);

// Appends `v` as compact JSON. On error `out` may hold part of the value.
Error AppendValue(std::string& out, const nlohmann::json& v);
Error AppendValue(std::string& out, const nlohmann::ordered_json& v);

}  // namespace base::json

#endif  // BASE_JSON_WRITER_H_
