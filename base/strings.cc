/*
 * Escapes, trims, splits and rewrites byte strings, decoding UTF-8 only where code points matter.
 * Quote and TrimSpace walk the text rune by rune through DecodeRune, where a negative value marks
 * bytes that do not decode. The splitting functions all rest on SplitN. TrimSpace returns a view
 * into its argument, so that text must outlive the result; the other text functions return strings
 * of their own.
 */
#include "base/strings.h"

#include "base/utf8.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace base {
namespace {

struct Range {
  char32_t lo, hi;
};

// Both ends are inclusive. IsPrintable's binary search needs the ranges in ascending order without
// overlap.
constexpr Range kPrintable[] = {
#include "base/printable_table.inc"
};

std::pair<int32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  utf8::Rune r = utf8::Decode(s, i);
  return {r.value, r.width};
}

bool IsSpaceRune(int32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Writes the highest digit first and pads with zeros: 0xAD with 4 digits gives 00ad.
void AppendHex(std::string& out, uint32_t v, int digits) {
  static const char kHex[] = "0123456789abcdef";
  for (int i = digits - 1; i >= 0; --i) out += kHex[(v >> (4 * i)) & 0xF];
}

}  // namespace

bool IsPrintable(char32_t r) {
  // Finds the first range starting after `r`, so only the one before it can contain `r`. With
  // ranges 10-20 and 30-40, 25 finds the second, steps back to the first and fails 25 <= 20.
  auto it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), r,
                             [](char32_t v, const Range& range) { return v < range.lo; });
  if (it == std::begin(kPrintable)) return false;
  --it;
  return r <= it->hi;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto [r, width] = DecodeRune(s, i);
    if (r < 0) {
      out += "\\x";
      // Writes one byte but skips `width`, so this relies on undecodable input having width 1.
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += width;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrintable(static_cast<char32_t>(r))) {
      out.append(s.substr(i, width));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += "\\x";
            AppendHex(out, static_cast<uint32_t>(r), 2);
          } else if (r < 0x10000) {
            out += "\\u";
            AppendHex(out, static_cast<uint32_t>(r), 4);
          } else {
            out += "\\U";
            AppendHex(out, static_cast<uint32_t>(r), 8);
          }
      }
    }
    i += width;
  }
  out += '"';
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    auto [r, w] = DecodeRune(s, start);
    if (!IsSpaceRune(r)) break;
    start += w;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last rune.
    size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && end - k < 4) --k;
    auto [r, w] = DecodeRune(s, k);
    // The rune must end exactly at `end`. For "x", a space and a stray 0x80, k lands on the space
    // at 1, and 1 + 1 is not 3, so trimming stops.
    if (k + w != end || !IsSpaceRune(r)) break;
    end = k;
  }
  return s.substr(start, end - start);
}

std::vector<std::string> SplitTrimmed(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  for (const std::string& piece : Split(s, sep)) {
    std::string_view t = TrimSpace(piece);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

std::vector<std::string> SplitN(std::string_view s, std::string_view sep, size_t n) {
  std::vector<std::string> parts;
  // Keeps one place for the rest: "a:b:c:d" with n = 3 is cut twice, leaving "c:d".
  while (parts.size() + 1 < n) {
    size_t pos = s.find(sep);
    if (pos == std::string_view::npos) break;
    parts.emplace_back(s.substr(0, pos));
    s.remove_prefix(pos + sep.size());
  }
  parts.emplace_back(s);
  return parts;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) { return SplitN(s, sep, SIZE_MAX); }

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes of multi-byte UTF-8 sequences lie outside A-Z and pass unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t hit = s.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(pos, hit - pos));
    out.append(to);
    // Resumes behind the match in the input, so inserted text is not searched again: "aaa" with
    // "aa" replaced by "a" gives "aa".
    pos = hit + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

}  // namespace base
