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

// Decodes the JSON value that begins `data` (after white space); what follows
// it is ignored. Fails with "JSON nested deeper than N levels" before parsing
// when arrays and objects nest deeper than `max_depth`.
base::Result<base::json::Json> DecodeFirstValue(std::string_view data, int max_depth = kMaxJsonDepth);

}  // namespace inspector::pkgaudit

#endif  // INSPECTOR_PKGAUDIT_BOUNDED_JSON_H_
