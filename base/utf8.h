// UTF-8 decoding, the one decoder of the program.
#ifndef BASE_UTF8_H_
#define BASE_UTF8_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace base::utf8 {

// The code point that stands for an invalid byte.
inline constexpr char32_t kReplacement = 0xFFFD;

struct Rune {
  int32_t value;  // the code point; negative for an invalid sequence
  size_t width;   // bytes consumed; 1 for an invalid sequence
};

// Decodes the sequence at s[i] (REQUIRES: i < s.size()). Overlong forms,
// surrogates, code points above U+10FFFF and truncated sequences are
// invalid.
Rune Decode(std::string_view s, size_t i);

// Appends the UTF-8 form of `r` (REQUIRES: a valid scalar value).
void Append(std::string& out, char32_t r);

}  // namespace base::utf8

#endif  // BASE_UTF8_H_
