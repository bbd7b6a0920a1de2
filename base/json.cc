/*
 * Turns JSON text into a stream of events for a SaxHandler, and converts document tree values into
 * C++ types. Parse runs the Parser, which walks the input once and calls the handler for the
 * pieces it recognises; a handler that returns false ends the run, and its Failure() becomes the
 * error. TreeBuilder collects the events into a Json tree for ParseFirst and ParseAll, while
 * RecordHandler passes them to a subclass's hooks, skipping unwanted values and counting memory
 * against a budget. The Decode functions at the end read single tree values, take null as the
 * empty or zero value, and report a mismatch through UnmarshalTypeError.
 */
#include "base/json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <stdexcept>
#include <limits>
#include <utility>

#include "base/utf8.h"

namespace base::json {
namespace {

Error TypeError(const Json& v, std::string_view field, std::string_view want) {
  return UnmarshalTypeError(TypeName(v), field, want);
}

// Nesting deeper than this is refused, so that no document makes the
// handlers' stacks grow without bound.
constexpr size_t kMaxDepth = 10000;

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a character that is no hex digit; Hex4 tells bad input by the sign.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Takes the code point, not the escape: U+00E9 gives 2 and U+FFFD gives 3. Scan adds these widths
// up to size the string that Unescape fills.
size_t Utf8Width(char32_t r) { return r < 0x80 ? 1 : r < 0x800 ? 2 : r < 0x10000 ? 3 : 4; }

// A recursive-descent parser without recursion: the open containers are a
// stack of bits, the input is read in place and never copied.
class Parser {
 public:
  // The handler may be null when only Unescape is called, since that path raises no events.
  Parser(std::string_view data, SaxHandler* handler) : d_(data), h_(handler) {}

  Error Run(bool whole);
  // The text of a string Scan() passed, the whole of d_.
  std::string Unescape(const RawString& r) const;

 private:
  // What the grammar allows at p_: a value, an object key with its colon, or whatever may follow a
  // finished value (a comma, a closing bracket, or the end of the document).
  enum class Next { kValue, kKey, kAfterValue };

  Error Syntax(size_t at, std::string_view reason) const;
  static Error Eof() { return Error::New("unexpected EOF"); }
  // For a handler that returned false: the reason is the handler's, not a syntax error.
  Error Stopped() const { return h_->Failure(); }
  bool AtEnd() const { return p_ >= d_.size(); }
  void SkipSpace() {
    while (p_ < d_.size() && IsJsonSpace(d_[p_])) ++p_;
  }

  // Reads a value, or the start of a container; returns what comes next.
  Result<Next> Value();
  Result<std::string> String();
  // Checks the string at d_[p_] (its opening quote) and steps past it.
  Result<RawString> Scan();

  struct Escape {
    char32_t cp;
    size_t len;
  };
  // The \u escape at d_[i] (a backslash): its code point and the bytes it
  // takes, joining a surrogate pair; a lone surrogate stands for U+FFFD.
  Result<Escape> Unicode(size_t i) const;
  // The four hex digits at d_[at].
  Result<char32_t> Hex4(size_t at) const;
  Error Number();
  Error Literal();

  std::string_view d_;
  SaxHandler* h_;
  size_t p_ = 0;
  std::vector<bool> open_;  // true: object, false: array
};

Error Parser::Syntax(size_t at, std::string_view reason) const {
  size_t line = 1, line_start = 0;
  for (size_t i = 0; i < at && i < d_.size(); ++i) {
    if (d_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  std::string m = "invalid JSON at line " + std::to_string(line) + ", column " + std::to_string(at - line_start + 1);
  m += ": ";
  m += reason;
  return Error::New(std::move(m));
}

Error Parser::Run(bool whole) {
  if (d_.substr(0, 3) == "\xEF\xBB\xBF") p_ = 3;  // a byte-order mark
  SkipSpace();
  // Input with nothing but white space gives "EOF", distinct from the "unexpected EOF" of a
  // document that breaks off inside a value.
  if (AtEnd()) return Error::New("EOF");
  Next next = Next::kValue;
  for (;;) {
    switch (next) {
      case Next::kValue: {
        ASSIGN_OR_RETURN(next, Value());
        break;
      }
      case Next::kKey: {
        SkipSpace();
        if (AtEnd()) return Eof();
        if (d_[p_] != '"') return Syntax(p_, "expected a string as object key");
        // The key is a local string handed over by reference, so a handler may move it out, as
        // TreeBuilder does.
        ASSIGN_OR_RETURN(std::string key, String());
        if (!h_->key(key)) return Stopped();
        SkipSpace();
        if (AtEnd()) return Eof();
        if (d_[p_] != ':') return Syntax(p_, "expected ':' after object key");
        ++p_;
        next = Next::kValue;
        break;
      }
      case Next::kAfterValue: {
        // No open container means the top-level value has just ended. Without `whole`, whatever
        // follows it is left unread and unchecked.
        if (open_.empty()) {
          if (whole) {
            SkipSpace();
            if (!AtEnd()) return Syntax(p_, "unexpected data after top-level value");
          }
          return Error();
        }
        SkipSpace();
        if (AtEnd()) return Eof();
        const bool object = open_.back();
        // p_ steps past the character before it is judged, hence the p_ - 1 in the error below.
        const char c = d_[p_++];
        if (c == ',') {
          // After a comma a key or a value is required, so a trailing comma is refused: in [1,]
          // the ] reaches Value(), which expects a value there.
          next = object ? Next::kKey : Next::kValue;
        } else if (c == (object ? '}' : ']')) {
          open_.pop_back();
          if (!(object ? h_->end_object() : h_->end_array())) return Stopped();
        } else {
          return Syntax(p_ - 1,
                        object ? "expected ',' or '}' after object member" : "expected ',' or ']' after array element");
        }
        break;
      }
    }
  }
}

Result<Parser::Next> Parser::Value() {
  SkipSpace();
  if (AtEnd()) return Eof();
  const char c = d_[p_];
  if (c == '{' || c == '[') {
    const bool object = c == '{';
    // Checked before the container is entered and before the handler hears of it: with 10000
    // containers open, one more is refused even if it is empty.
    if (open_.size() >= kMaxDepth) return Syntax(p_, "nesting too deep");
    ++p_;
    // The size argument is the "unknown" marker, since the elements are not counted ahead.
    if (!(object ? h_->start_object(std::size_t(-1)) : h_->start_array(std::size_t(-1)))) return Stopped();
    SkipSpace();
    if (AtEnd()) return Eof();
    // An empty container is closed here and never enters open_. This is the one place where a
    // closing bracket may directly follow the opening one, so Run can insist on a key or a value
    // in its other states.
    if (d_[p_] == (object ? '}' : ']')) {
      ++p_;
      if (!(object ? h_->end_object() : h_->end_array())) return Stopped();
      return Next::kAfterValue;
    }
    open_.push_back(object);
    return object ? Next::kKey : Next::kValue;
  }
  // Asked anew for each string value; keys are always decoded. The raw form refers to the input
  // itself, so a handler that keeps it needs the input to stay alive.
  if (c == '"' && h_->TakesRawString()) {
    ASSIGN_OR_RETURN(RawString r, Scan());
    if (!h_->raw_string(r)) return Stopped();
  } else if (c == '"') {
    ASSIGN_OR_RETURN(std::string s, String());
    if (!h_->string(s)) return Stopped();
  } else if (c == '-' || IsAsciiDigit(c)) {
    RETURN_IF_ERROR(Number());
  } else if (c == 't' || c == 'f' || c == 'n') {
    RETURN_IF_ERROR(Literal());
  } else {
    return Syntax(p_, "expected a value");
  }
  return Next::kAfterValue;
}

// Shifts in four bits per digit: 20AC builds up as 0x2, 0x20, 0x20A, 0x20AC. Fewer than four bytes
// left is an unexpected end, not a bad escape.
Result<char32_t> Parser::Hex4(size_t at) const {
  char32_t v = 0;
  for (size_t k = 0; k < 4; ++k) {
    if (at + k >= d_.size()) return Eof();
    int h = HexValue(d_[at + k]);
    if (h < 0) return Syntax(at + k, "invalid \\u escape in string");
    v = v << 4 | static_cast<char32_t>(h);
  }
  return v;
}

Result<Parser::Escape> Parser::Unicode(size_t i) const {
  ASSIGN_OR_RETURN(char32_t cp, Hex4(i + 2));
  // Outside the surrogate range the four digits are the code point itself; 6 is the length of the
  // backslash, the u and the digits.
  if (cp < 0xD800 || cp > 0xDFFF) return Escape{cp, 6};
  // A high surrogate joins a low one that follows as a whole escape;
  // anything else leaves it lone, and the next escape is read on its own.
  if (cp < 0xDC00 && i + 7 < d_.size() && d_[i + 6] == '\\' && d_[i + 7] == 'u' && i + 12 <= d_.size()) {
    // An error in the second escape is not returned here. The first one then counts as lone, and
    // the bad escape is reported when the caller reaches it.
    Result<char32_t> low = Hex4(i + 8);
    if (low.ok() && *low >= 0xDC00 && *low <= 0xDFFF) {
      return Escape{0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00), 12};
    }
  }
  return Escape{utf8::kReplacement, 6};
}

// True when one of the eight bytes of `w` is a quote, a backslash, a control
// character or not ASCII: the bytes that the string reader looks at one by
// one. Exact for the word as a whole (no byte is missed).
bool NeedsAttention(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHigh = 0x8080808080808080;
  // Subtracting 1 from a zero byte borrows and sets its top bit; ~v drops bytes whose top bit was
  // set already. The borrow can also flag a 0x01 just above a zero byte, so the result tells
  // whether there is a hit, not reliably where.
  auto has_zero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  // The same trick with 0x20: 0x1F - 0x20 wraps to 0xFF and is flagged, while 'A' becomes 0x21 and
  // is not. Bytes from 0x80 up are masked out here and caught by w & kHigh below.
  const uint64_t below_space = (w - 0x20 * kOnes) & ~w & kHigh;
  // The xor turns each byte equal to the wanted character into zero, which reduces the search to
  // has_zero.
  return ((below_space | has_zero(w ^ ('"' * kOnes)) | has_zero(w ^ ('\\' * kOnes))) | (w & kHigh)) != 0;
}

// Does all the checking of a string, so that Unescape can run without error paths. On success p_
// stands after the closing quote, and the returned text is a view of the input without its quotes.
Result<RawString> Parser::Scan() {
  const size_t start = ++p_;
  // Find the closing quote, check every escape and measure the decoded
  // text, so that a decoder writes into a string of its final size. Plain
  // ASCII, most of any string, goes a word at a time.
  size_t size = 0;
  // Stays true while the input bytes are the decoded text as they stand; an escape or a malformed
  // UTF-8 byte clears it.
  bool verbatim = true;
  size_t i = start;
  for (;;) {
    // The bound keeps the eight-byte load inside the input, and memcpy allows any alignment. When
    // a word needs attention, one character is handled below and the word test is tried again from
    // the next position.
    while (i + sizeof(uint64_t) <= d_.size()) {
      uint64_t w;
      std::memcpy(&w, d_.data() + i, sizeof w);
      if (NeedsAttention(w)) break;
      i += sizeof w;
      size += sizeof w;
    }
    if (i >= d_.size()) return Eof();
    const unsigned char c = static_cast<unsigned char>(d_[i]);
    if (c == '"') break;
    if (c < 0x20) return Syntax(i, "control character in string");
    if (c == '\\') {
      verbatim = false;
      if (i + 1 >= d_.size()) return Eof();
      switch (d_[i + 1]) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          // Each of these two-byte escapes decodes to a single byte.
          ++size;
          i += 2;
          continue;
        case 'u': {
          ASSIGN_OR_RETURN(Escape e, Unicode(i));
          size += Utf8Width(e.cp);
          i += e.len;
          continue;
        }
        default:
          return Syntax(i + 1, "invalid escape in string");
      }
    }
    if (c < 0x80) {
      ++size;
      ++i;
      continue;
    }
    utf8::Rune r = utf8::Decode(d_, i);
    // Malformed UTF-8 is not an error: one byte is skipped and counted as U+FFFD, three bytes
    // long, and decoding resumes at the next byte. Unescape has to make the same choice, or
    // decoded_size would be wrong.
    if (r.value < 0) {
      verbatim = false;
      size += Utf8Width(utf8::kReplacement);
      ++i;
    } else {
      size += r.width;
      i += r.width;
    }
  }
  p_ = i + 1;
  return RawString{d_.substr(start, i - start), size, verbatim};
}

// Needs d_ to be exactly r.text, already passed by Scan: the loop runs over d_, reads the byte
// after a backslash without a bounds check, and takes the result of Unicode unchecked.
std::string Parser::Unescape(const RawString& r) const {
  if (r.verbatim) return std::string(r.text);
  // An escape's lookahead stays inside the string: a surrogate pair joins
  // two escapes of the string, so d_ being the string alone changes nothing.
  std::string out;
  // The size was measured by Scan, so the appends below do not have to grow the string.
  out.reserve(r.decoded_size);
  for (size_t i = 0; i < d_.size();) {
    const unsigned char c = static_cast<unsigned char>(d_[i]);
    if (c == '\\') {
      // The two strings run in parallel: the character after the backslash is looked up in kFrom,
      // and the byte at the same index in kTo is what it means. An n is at index 5, where kTo
      // holds a newline. Keep them the same length and order.
      static constexpr std::string_view kFrom = "\"\\/bfnrt", kTo = "\"\\/\b\f\n\r\t";
      size_t k = kFrom.find(d_[i + 1]);
      // The only escape letter missing from kFrom that Scan lets through is u.
      if (k != std::string_view::npos) {
        out += kTo[k];
        i += 2;
      } else {
        const Escape e = *Unicode(i);  // checked by Scan
        utf8::Append(out, e.cp);
        i += e.len;
      }
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else {
      utf8::Rune rune = utf8::Decode(d_, i);
      if (rune.value < 0) {
        utf8::Append(out, utf8::kReplacement);
        ++i;
      } else {
        out.append(d_.data() + i, rune.width);
        i += rune.width;
      }
    }
  }
  return out;
}

Result<std::string> Parser::String() {
  ASSIGN_OR_RETURN(RawString r, Scan());
  if (r.verbatim) return std::string(r.text);
  // A second parser over the string's text alone gives Unescape the d_ it needs; it raises no
  // events, so it has no handler.
  return Parser(r.text, nullptr).Unescape(r);
}

// Entered with a minus sign or a digit at p_. The grammar is checked by hand first, because the
// conversion functions accept forms that JSON does not.
Error Parser::Number() {
  const size_t start = p_;
  // Requires at least one digit, so "-", "1." and "1e" are refused.
  auto digits = [this]() -> Error {
    if (AtEnd()) return Eof();
    if (!IsAsciiDigit(d_[p_])) return Syntax(p_, "invalid number");
    while (p_ < d_.size() && IsAsciiDigit(d_[p_])) ++p_;
    return Error();
  };
  const bool negative = d_[p_] == '-';
  if (negative) ++p_;
  // A leading zero stands alone: in 012 the number ends after the 0, and the 1 is left for Run to
  // treat as whatever follows a value.
  if (!AtEnd() && d_[p_] == '0') {
    ++p_;
  } else {
    RETURN_IF_ERROR(digits());
  }
  bool integer = true;
  if (!AtEnd() && d_[p_] == '.') {
    ++p_;
    integer = false;
    RETURN_IF_ERROR(digits());
  }
  if (!AtEnd() && (d_[p_] == 'e' || d_[p_] == 'E')) {
    ++p_;
    integer = false;
    if (!AtEnd() && (d_[p_] == '+' || d_[p_] == '-')) ++p_;
    RETURN_IF_ERROR(digits());
  }
  const char* first = d_.data() + start;
  const char* last = d_.data() + p_;
  bool ok;
  // The sign picks the event: -5 arrives as number_integer and 5 as number_unsigned. An integer
  // that does not fit its type falls through to the conversion to double, as 18446744073709551616
  // does.
  if (integer && negative) {
    int64_t v;
    auto [ptr, ec] = std::from_chars(first, last, v);
    if (ec == std::errc() && ptr == last) return h_->number_integer(v) ? Error() : Stopped();
  } else if (integer) {
    uint64_t v;
    auto [ptr, ec] = std::from_chars(first, last, v);
    if (ec == std::errc() && ptr == last) return h_->number_unsigned(v) ? Error() : Stopped();
  }
  // Integers too large for 64 bits become floating point, as they would in
  // a document tree; a value beyond the double range is infinite.
  double v = 0;
  auto [ptr, ec] = std::from_chars(first, last, v);
  // from_chars reports out of range for too large and too small values alike and leaves v at 0;
  // strtod tells them apart, giving infinity for 1e400 and zero for 1e-400. The copy supplies the
  // terminating null that strtod needs.
  if (ec == std::errc::result_out_of_range) v = std::strtod(std::string(first, last).c_str(), nullptr);
  ok = h_->number_float(v, std::string(first, last));
  return ok ? Error() : Stopped();
}

Error Parser::Literal() {
  // Value() comes here only for t, f or n, so the last case is n. A word cut off by the end of
  // input is an unexpected end, while "trux" is an error at the x.
  std::string_view word = d_[p_] == 't' ? "true" : d_[p_] == 'f' ? "false" : "null";
  for (size_t k = 0; k < word.size(); ++k) {
    if (p_ + k >= d_.size()) return Eof();
    if (d_[p_ + k] != word[k]) return Syntax(p_ + k, "invalid literal");
  }
  p_ += word.size();
  bool ok = word == "null" ? h_->null() : h_->boolean(word == "true");
  return ok ? Error() : Stopped();
}

// Builds a document tree; a duplicate member keeps its last value.
class TreeBuilder : public SaxHandler {
 public:
  Json& root() { return root_; }

  bool null() override { return Put(nullptr); }
  bool boolean(bool v) override { return Put(v); }
  bool number_integer(number_integer_t v) override { return Put(v); }
  bool number_unsigned(number_unsigned_t v) override { return Put(v); }
  bool number_float(number_float_t v, const string_t&) override {
    // The only event this class refuses, which is why Failure() can return a fixed error.
    if (!std::isfinite(v)) return false;
    return Put(v);
  }
  bool string(string_t& v) override { return Put(std::move(v)); }
  bool start_object(std::size_t) override { return Open(Json::object()); }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(Json::array()); }
  bool end_array() override { return Close(); }
  Error Failure() const override { return Error::New("invalid JSON: number out of range"); }

 private:
  // Finds the place for the next value: the root, a new element at the end of the open array, or
  // the member named by the last key. The null pushed into an array only makes the element exist,
  // so that its address can be returned.
  Json* Slot() {
    if (open_.empty()) return &root_;
    Json& top = *open_.back();
    if (top.is_array()) {
      top.push_back(nullptr);
      return &top.back();
    }
    // Returns the existing member when the key was seen before, and the caller then overwrites it.
    return &top[key_];
  }
  bool Put(Json v) {
    *Slot() = std::move(v);
    return true;
  }
  bool Open(Json v) {
    Json* slot = Slot();
    *slot = std::move(v);
    open_.push_back(slot);
    return true;
  }
  bool Close() {
    open_.pop_back();
    return true;
  }

  Json root_;
  // Pointers into root_, innermost container last. They stay valid because only the innermost
  // container gains elements, and its own elements are not in this list until one of them is
  // opened.
  std::vector<Json*> open_;
  // Set by key() and used by the value that follows, before a nested object can replace it.
  std::string key_;
};

Result<Json> ParseTree(std::string_view data, bool whole) {
  TreeBuilder tree;
  RETURN_IF_ERROR(Parse(data, whole, &tree));
  return std::move(tree.root());
}

}  // namespace

std::string RawString::Decode() const { return Parser(text, nullptr).Unescape(*this); }

Error UnmarshalTypeError(std::string_view json_type, std::string_view field, std::string_view want) {
  std::string m = "json: cannot unmarshal ";
  m += json_type;
  m += " into field ";
  m += field;
  m += " of type ";
  m += want;
  return Error::New(std::move(m));
}

Error Parse(std::string_view data, bool whole, SaxHandler* handler) {
  // A handler's containers, or a string the size of the input, may not fit
  // in the memory left: that is a failed parse like any other.
  try {
    return Parser(data, handler).Run(whole);
  } catch (const std::bad_alloc&) {
    return Error::New("out of memory");
  } catch (const std::length_error&) {
    return Error::New("out of memory");
  }
}

Error RecordHandler::Decode(std::string_view data, bool whole) {
  constexpr size_t kMax = std::numeric_limits<size_t>::max();
  // The comparison divides instead of multiplying, so that the product cannot wrap; an input too
  // large for the formula gets the greatest possible budget.
  budget_ = data.size() > (kMax - kBudgetAllowance) / kBudgetFactor ? kMax
                                                                     : data.size() * kBudgetFactor + kBudgetAllowance;
  spent_ = 0;
  // A syntax error anywhere in the document, or a stop, takes precedence over first_, the mismatch
  // recorded by Fail, which is returned only once the parse has succeeded.
  RETURN_IF_ERROR(Parse(data, whole, this));
  return first_;
}

// True means that the event is to be swallowed. skip_value_ covers exactly one value, so a scalar
// uses it up here; for a container Start turns it into a depth instead.
bool RecordHandler::Skipping() {
  if (failed_ || skip_depth_ > 0) return true;
  if (!skip_value_) return false;
  skip_value_ = false;
  return true;
}

bool RecordHandler::null() { return Skipping() || OnScalar(Json(nullptr)); }
bool RecordHandler::boolean(bool v) { return Skipping() || OnScalar(Json(v)); }
bool RecordHandler::number_integer(number_integer_t v) { return Skipping() || OnScalar(Json(v)); }
bool RecordHandler::number_unsigned(number_unsigned_t v) { return Skipping() || OnScalar(Json(v)); }
bool RecordHandler::number_float(number_float_t v, const string_t&) {
  // Refused wherever it stands, skipped or not, as a tree refuses it.
  if (!std::isfinite(v)) return Stop(Error::New("invalid JSON: number out of range"));
  return Skipping() || OnScalar(Json(v));
}
bool RecordHandler::string(string_t& v) { return Skipping() || OnScalar(Json(std::move(v))); }

// Does not look at skip_value_, which waits for a value.
bool RecordHandler::key(string_t& k) {
  if (failed_ || skip_depth_ > 0) return true;
  return OnKey(k);
}

// skip_depth_ counts the open containers inside a skipped value. Skipping {"a":[1]} takes it to 1
// at the brace, 2 at the bracket, then back to 1 and 0 in End.
bool RecordHandler::Start(bool object) {
  if (failed_) return true;
  if (skip_depth_ > 0) {
    ++skip_depth_;
    return true;
  }
  if (skip_value_) {
    skip_value_ = false;
    skip_depth_ = 1;
    return true;
  }
  return OnStart(object);
}

bool RecordHandler::End() {
  if (failed_) return true;
  // The bracket that brings the depth to 0 belongs to the skipped value too, so OnEnd is not
  // called for it, just as OnStart was not.
  if (skip_depth_ > 0) {
    --skip_depth_;
    return true;
  }
  return OnEnd();
}

// Records a mismatch but returns true, so the parser goes on and still checks the syntax of the
// rest while further events are ignored. Later failures do not replace the first.
bool RecordHandler::Fail(Error err) {
  if (!failed_) first_ = std::move(err);
  failed_ = true;
  return true;
}

// Unlike Fail, returns false, which ends the parse at once.
bool RecordHandler::Stop(Error err) {
  stop_ = std::move(err);
  return false;
}

// Compared with what is left rather than by adding, so that a huge `bytes` cannot overflow the
// sum. As a charge is added only if it fits, spent_ stays within budget_ and the subtraction
// cannot wrap.
bool RecordHandler::Charge(size_t bytes) {
  if (bytes <= budget_ - spent_) {
    spent_ += bytes;
    return true;
  }
  return Stop(Error::New("json: document too large to decode: its records would take more than " +
                         std::to_string(budget_) + " bytes of memory"));
}

// A short string may keep its characters inside the object and then costs no heap. std::less is
// used because it orders unrelated pointers, which the built-in < does not promise; the added 1 is
// the terminating null.
size_t RecordHandler::HeapBytes(const std::string& s) {
  const char* self = reinterpret_cast<const char*>(&s);
  std::less<const char*> before;
  if (!before(s.data(), self) && before(s.data(), self + sizeof s)) return 0;  // kept inside the object
  return s.capacity() + 1;
}

// Given "{} x", ParseFirst returns the empty object and ParseAll an error.
Result<Json> ParseFirst(std::string_view data) { return ParseTree(data, false); }
Result<Json> ParseAll(std::string_view data) { return ParseTree(data, true); }

std::string TypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    default: return "value";
  }
}

// Returns null both for a missing member and for a value that is no object; a member that holds
// null gives a pointer to that null. The pointer refers into `obj`.
const Json* Member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

Result<std::string> DecodeString(const Json& v, std::string_view field) {
  if (v.is_null()) return std::string();
  if (!v.is_string()) return TypeError(v, field, "string");
  return v.get<std::string>();
}

Result<bool> DecodeBool(const Json& v, std::string_view field) {
  if (v.is_null()) return false;
  if (!v.is_boolean()) return TypeError(v, field, "bool");
  return v.get<bool>();
}

Result<int64_t> DecodeInt64(const Json& v, std::string_view field) {
  if (v.is_null()) return int64_t{0};
  // is_number_integer() holds for unsigned numbers too: those above the
  // int64 range must not wrap.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    // 9223372036854775807 passes; one more falls through to the type error.
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(u);
  } else if (v.is_number_integer()) {
    return v.get<int64_t>();
  }
  // Also reached by 1.0 and 1e3: the parser makes any number with a fraction or an exponent
  // floating point.
  return TypeError(v, field, "int64");
}

Result<uint32_t> DecodeUint32(const Json& v, std::string_view field) {
  if (v.is_null()) return uint32_t{0};
  if (v.is_number_unsigned() && v.get<uint64_t>() <= std::numeric_limits<uint32_t>::max()) {
    return static_cast<uint32_t>(v.get<uint64_t>());
  }
  // The parser delivers numbers without a minus sign as unsigned; this branch takes signed values
  // that are not negative, such as the 0 read from -0.
  if (v.is_number_integer() && v.get<int64_t>() >= 0 &&
      v.get<int64_t>() <= static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) {
    return static_cast<uint32_t>(v.get<int64_t>());
  }
  return TypeError(v, field, "uint32");
}

Result<std::vector<std::string>> DecodeStringList(const Json& v, std::string_view field) {
  std::vector<std::string> list;
  if (v.is_null()) return list;
  if (!v.is_array()) return TypeError(v, field, "[]string");
  for (const Json& e : v) {
    if (e.is_null()) {
      // A null element keeps its place as an empty string, so the list is as long as the array.
      list.emplace_back();
      continue;
    }
    if (!e.is_string()) return TypeError(e, field, "string");
    list.push_back(e.get<std::string>());
  }
  return list;
}

// Keeps null apart from {}: null gives an empty optional, {} an optional that holds an empty map.
Result<std::optional<std::map<std::string, std::string>>> DecodeStringMap(const Json& v, std::string_view field) {
  if (v.is_null()) return std::optional<std::map<std::string, std::string>>();
  if (!v.is_object()) return TypeError(v, field, "map[string]string");
  std::map<std::string, std::string> m;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it.value().is_null()) {
      // Indexing alone creates the entry, with an empty string for the null.
      m[it.key()];
      continue;
    }
    if (!it.value().is_string()) return TypeError(it.value(), field, "string");
    m[it.key()] = it.value().get<std::string>();
  }
  return std::optional<std::map<std::string, std::string>>(std::move(m));
}

// Null passes as an object without members; Member then returns a null pointer for whatever key is
// asked of it.
Error ExpectObject(const Json& v, std::string_view field) {
  if (v.is_null() || v.is_object()) return Error();
  return TypeError(v, field, "object");
}

}  // namespace base::json
