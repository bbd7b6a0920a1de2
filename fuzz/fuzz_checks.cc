/*
 * Decides whether a message repeats part of the input it was made from, and gives the fuzz targets
 * a few small helpers. A target gathers the fixed message texts in a vocabulary, for JSON readers
 * with the list JsonMessages builds, and hands it to EchoesInput. Message, input and vocabulary
 * are compared with their digit runs folded, so any new text that enters the comparison must be
 * folded too. The UTF-8 check and the splitter stand apart and keep no state.
 */
#include "fuzz/fuzz_checks.h"

#include <unordered_set>

#include "base/json.h"
#include "base/utf8.h"

namespace fuzz {
namespace {

// Every run of digits becomes one "0".
std::string CollapseDigits(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] >= '0' && s[i] <= '9') {
      if (i == 0 || s[i - 1] < '0' || s[i - 1] > '9') out += '0';
      continue;
    }
    out += s[i];
  }
  return out;
}

// Whether `needle` occurs in `hay`, by plain loops: this file is built
// without comparison tracing, so the fuzzer does not learn the messages it
// looks for and then write them into its inputs.
bool Contains(std::string_view hay, std::string_view needle) {
  if (needle.size() > hay.size()) return false;
  for (size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    size_t k = 0;
    while (k < needle.size() && hay[i + k] == needle[k]) ++k;
    if (k == needle.size()) return true;
  }
  return false;
}

}  // namespace

// The window must come with its digits already folded, as text_ is: a raw "12" is never found.
bool Vocabulary::Holds(std::string_view window) const { return Contains(text_, window); }

Vocabulary::Vocabulary(const std::vector<std::string>& texts) {
  for (const std::string& t : texts) Add(t);
}

void Vocabulary::Add(std::string_view text) {
  text_ += CollapseDigits(text);
  text_ += '\x01';
}

std::vector<std::string> JsonMessages(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::vector<std::string> out = {"EOF", "unexpected EOF", "invalid JSON: number out of range", "out of memory"};
  for (const char* reason :
       {"expected a string as object key", "expected ':' after object key", "unexpected data after top-level value",
        "expected ',' or '}' after object member", "expected ',' or ']' after array element", "nesting too deep",
        "expected a value", "invalid \\u escape in string", "control character in string", "invalid escape in string",
        "invalid number", "invalid literal"}) {
    // One position stands for all of them, because Vocabulary::Add folds both numbers to "0".
    out.push_back(std::string("invalid JSON at line 1, column 1: ") + reason);
  }
  for (const auto& [field, want] : fields) {
    for (const char* type : {"null", "bool", "number", "string", "object", "array"}) {
      out.push_back(base::json::UnmarshalTypeError(type, field, want).message());
    }
  }
  return out;
}

bool EchoesInput(std::string_view message, std::string_view input, const Vocabulary& vocabulary, size_t min_len) {
  const std::string m = CollapseDigits(message);
  const std::string in = CollapseDigits(input);
  if (in.size() < min_len) return false;
  // Hashing compares bytes only where the hashes meet, so the fuzzer learns
  // nothing from the windows that differ.
  std::unordered_set<std::string_view> windows;
  windows.reserve(in.size());
  // The views point into `in`, which must stay unchanged while the set is used. With min_len 16,
  // 18 folded bytes give three windows.
  for (size_t i = 0; i + min_len <= in.size(); ++i) windows.insert(std::string_view(in).substr(i, min_len));
  for (size_t i = 0; i + min_len <= m.size(); ++i) {
    std::string_view window = std::string_view(m).substr(i, min_len);
    // The whole window must lie in the vocabulary to be excused; one that runs from fixed text
    // into copied input still counts as an echo.
    if (windows.count(window) != 0 && !vocabulary.Holds(window)) {
      std::fprintf(stderr, "message echoes the input: %.*s\n", static_cast<int>(window.size()), window.data());
      return true;
    }
  }
  return false;
}

bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    base::utf8::Rune r = base::utf8::Decode(s, i);
    if (r.value < 0) return false;
    i += r.width;
  }
  return true;
}

std::vector<std::string> SplitAt(std::string_view input, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = input.find(sep, start);
    if (at == std::string_view::npos) {
      // The rest after the last separator is always a piece, even when empty: "a\n" gives "a" and
      // "", and an empty input gives one empty string.
      out.emplace_back(input.substr(start));
      return out;
    }
    out.emplace_back(input.substr(start, at - start));
    start = at + 1;
  }
}

}  // namespace fuzz
