// Decoding JSON found inside an outside program's output, with bounds that
// the output cannot push past: the nesting depth is checked by a linear scan
// before the parser sees the text, and the parser only sees the bytes of the
// one value that begins the text.
#ifndef INSPECTOR_PKGAUDIT_BOUNDED_JSON_H_
#define INSPECTOR_PKGAUDIT_BOUNDED_JSON_H_

#include <cstddef>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace inspector::pkgaudit {

// Deeper than any listing this module reads (pip's is two levels).
inline constexpr int kMaxJsonDepth = 32;

// The part of `data` that a parser of its first JSON value needs to see: up
// to the bracket that closes the value that begins it (after white space),
// or all of it. Fails with "JSON nested deeper than N levels" when arrays and
// objects nest deeper than `max_depth`.
base::Result<std::string_view> FirstValueText(std::string_view data, int max_depth = kMaxJsonDepth);

// Decodes the JSON value that begins `data` (after white space) into
// `handler`; what follows it is ignored. The depth is checked as by
// FirstValueText, before the parser sees the text.
base::Error DecodeFirstValueInto(std::string_view data, base::json::RecordHandler* handler,
                                 int max_depth = kMaxJsonDepth);

// Decodes the JSON value that begins `data` into a document tree, with the
// bounds above. A tree costs many times the text: the listings are decoded
// with a handler instead.
base::Result<base::json::Json> DecodeFirstValue(std::string_view data, int max_depth = kMaxJsonDepth);

}  // namespace inspector::pkgaudit

#endif  // INSPECTOR_PKGAUDIT_BOUNDED_JSON_H_
