#include "inspector/pkgaudit/bounded_json.h"

#include <string>

namespace inspector::pkgaudit {

base::Result<std::string_view> FirstValueText(std::string_view data, int max_depth) {
  // The parser skips a leading byte-order mark, so the depth scan must too,
  // or a marked value would escape the bound.
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  size_t i = data.substr(0, kByteOrderMark.size()) == kByteOrderMark ? kByteOrderMark.size() : 0;
  i = data.find_first_not_of(" \t\r\n", i);
  if (i == std::string_view::npos) return data;
  size_t end = data.size();
  if (data[i] == '[' || data[i] == '{') {
    // Brackets outside strings give the depth; the value ends where the
    // depth returns to zero. Mismatched brackets are left to the parser.
    int depth = 0;
    bool in_string = false;
    for (; i < data.size(); ++i) {
      char c = data[i];
      if (in_string) {
        if (c == '\\') {
          ++i;
        } else if (c == '"') {
          in_string = false;
        }
      } else if (c == '"') {
        in_string = true;
      } else if (c == '[' || c == '{') {
        if (++depth > max_depth) {
          return base::Error::New("JSON nested deeper than " + std::to_string(max_depth) + " levels");
        }
      } else if (c == ']' || c == '}') {
        if (--depth == 0) {
          end = i + 1;
          break;
        }
      }
    }
  }
  return data.substr(0, end);
}

base::Error DecodeFirstValueInto(std::string_view data, base::json::RecordHandler* handler, int max_depth) {
  ASSIGN_OR_RETURN(std::string_view text, FirstValueText(data, max_depth));
  return handler->Decode(text, /*whole=*/false);
}

base::Result<base::json::Json> DecodeFirstValue(std::string_view data, int max_depth) {
  ASSIGN_OR_RETURN(std::string_view text, FirstValueText(data, max_depth));
  return base::json::ParseFirst(text);
}

}  // namespace inspector::pkgaudit
