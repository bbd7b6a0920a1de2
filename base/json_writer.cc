/*
 * Writes a JSON tree as compact text by appending to the caller's string. Both AppendValue
 * overloads forward to one recursive template, which writes the brackets and separators itself,
 * sends strings and object keys through AppendString and floating point through AppendFloat. An
 * error in a nested value is returned through each enclosing level at once, and the text appended
 * before it stays in the output.
 */
#include "base/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>

#include "base/utf8.h"

namespace base::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// The ASCII bytes that are written as they are.
struct PlainBytes {
  bool plain[256] = {};
  constexpr PlainBytes() {
    // Bytes from 0x80 up stay false, which sends them to the UTF-8 decoder. 0x7f is plain, as JSON
    // requires escapes only below 0x20.
    for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  }
};
constexpr PlainBytes kPlain;

// Takes an unsigned char because a negative char would index before the table.
bool PlainByte(unsigned char c) { return kPlain.plain[c]; }

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    // Plain bytes are copied as one run; the run is empty when an escape comes next.
    size_t run = i;
    while (run < s.size() && PlainByte(static_cast<unsigned char>(s[run]))) ++run;
    out.append(s.data() + i, run - i);
    i = run;
    if (i == s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default:
          // Other controls, and the characters HTML would read as markup.
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      ++i;
      continue;
    }
    utf8::Rune rune = utf8::Decode(s, i);
    if (rune.value < 0) {
      out.append("\\ufffd");
      ++i;
      continue;
    }
    if (rune.value == 0x2028 || rune.value == 0x2029) {
      out.append(rune.value == 0x2028 ? "\\u2028" : "\\u2029");
    } else {
      out.append(s.substr(i, rune.width));
    }
    i += rune.width;
  }
  out.push_back('"');
}

// Shortest round-trip text; plain notation unless the magnitude is below
// 1e-6 or at least 1e21, then an exponent without leading zeros ("1e-7").
Error AppendFloat(std::string& out, double v) {
  if (std::isnan(v)) return Error::New("json: unsupported value: NaN");
  if (std::isinf(v)) return Error::New(v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  char buf[64];
  double a = std::fabs(v);
  // Zero is kept out, as it is below 1e-6 and would otherwise get an exponent.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, exp ? std::chars_format::scientific : std::chars_format::fixed);
  if (ec != std::errc()) return Error::New("json: unable to format number");
  std::string text(buf, end);
  if (exp) {
    size_t n = text.size();
    // to_chars writes at least two exponent digits, so 1e-07 loses its 0 here and 1e-10 is left
    // alone. Positive exponents start at 21 and need no trimming.
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') text.erase(n - 2, 1);
  }
  out.append(text);
  return Error();
}

namespace {

template <class Json>
Error AppendValueOf(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: out.append("null"); return Error();
    case Json::value_t::boolean: out.append(v.template get<bool>() ? "true" : "false"); return Error();
    case Json::value_t::number_integer: out.append(std::to_string(v.template get<int64_t>())); return Error();
    // Kept apart from the signed case, because values above the int64 maximum would come out
    // negative.
    case Json::value_t::number_unsigned: out.append(std::to_string(v.template get<uint64_t>())); return Error();
    case Json::value_t::number_float: return AppendFloat(out, v.template get<double>());
    case Json::value_t::string: AppendString(out, v.template get_ref<const std::string&>()); return Error();
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const Json& e : v) {
        if (!first) out.push_back(',');
        first = false;
        RETURN_IF_ERROR(AppendValueOf(out, e));
      }
      out.push_back(']');
      return Error();
    }
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      // Uses iterators because a range-for over an object yields the values without their keys.
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        AppendString(out, it.key());
        out.push_back(':');
        RETURN_IF_ERROR(AppendValueOf(out, it.value()));
      }
      out.push_back('}');
      return Error();
    }
    default: return Error::New("json: unsupported type: " + std::string(v.type_name()));
  }
}
}  // namespace

Error AppendValue(std::string& out, const nlohmann::json& v) { return AppendValueOf(out, v); }
Error AppendValue(std::string& out, const nlohmann::ordered_json& v) { return AppendValueOf(out, v); }

}  // namespace base::json
