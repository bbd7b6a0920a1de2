/*
 * Turns log records into lines of text and writes them to a sink, which the NewDefault functions
 * point at standard error. Logger::Log asks Enabled first and then calls Handle, which does not
 * check the level again. Handle renders the record as pretty text or, through formatJSON, as JSON,
 * and writes the finished line under a mutex. Handlers derived with more attributes or groups get
 * their own copies of those lists but share the sink and the mutex, so their lines do not
 * interleave.
 */
#include "slogger/slogger.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <utility>

#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/time_format.h"

namespace slogger {
namespace {

// Takes no lock of its own; calderwynHandler::Handle serializes the writes.
class FdSink : public Sink {
 public:
  FdSink(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}

  base::Error Write(std::string_view data) override { return base::WriteAll(fd_, data, name_); }

 private:
  // Borrowed: this class does not close it, so it must stay open as long as the sink is used.
  int fd_;
  std::string name_;
};

// Shortest digits that read back as `v`; plain notation for decimal
// exponents -4..5, otherwise d.ddde±XX.
std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // The shortest scientific form of a double needs at most 24 characters, so to_chars cannot run
  // out of room.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  size_t e = sci.find('e');
  // to_chars writes no terminating NUL, so the exponent is copied into a string for atoi, which
  // accepts the sign: "+03" gives 3.
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  // 1e6 stays "1e+06", while 1e5 goes on and becomes "100000".
  if (exp < -4 || exp > 5) return std::string(sci);

  std::string_view mant = sci.substr(0, e);
  std::string out;
  if (!mant.empty() && mant[0] == '-') {
    out += '-';
    mant.remove_prefix(1);
  }
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  if (exp < 0) {
    out += "0.";
    // 0.00012 is "1.2e-04": three zeros, then the digits "12", after "0.".
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
  // Digits before the decimal point: 1234.5 has exponent 3 and digits "12345", so the point goes
  // after the fourth. With too few digits, zeros fill up to the point.
  size_t int_len = static_cast<size_t>(exp) + 1;
  if (digits.size() <= int_len) {
    out += digits;
    out.append(int_len - digits.size(), '0');
  } else {
    out += digits.substr(0, int_len);
    out += '.';
    out += digits.substr(int_len);
  }
  return out;
}

// The pretty text of an attribute, or nothing when its value has no text form.
std::optional<std::string> formatAttr(const std::string& prefix, const Attr& a) {
  // Resolving first means the switch never meets a kLogValuer; a valuer that throws or never
  // settles arrives as an error and prints as its message.
  Value v = a.value.Resolve();
  std::string text;
  switch (v.kind()) {
    case Kind::kString:
      text = v.str();
      break;
    case Kind::kInt64:
      text = std::to_string(v.int64());
      break;
    case Kind::kUint64:
      text = std::to_string(v.uint64());
      break;
    case Kind::kFloat64:
      text = FormatFloat(v.float64());
      break;
    case Kind::kBool:
      text = v.boolean() ? "true" : "false";
      break;
    case Kind::kAny:
      if (!v.is_error()) return std::nullopt;
      text = v.error().message();
      break;
    // Durations, times and groups end here and are left out of the line.
    default:
      return std::nullopt;
  }
  return prefix + a.key + ": " + text;
}

}  // namespace

// The match is exact and case-sensitive; every other name, the empty one included, selects the
// pretty format.
Format FormatNamed(std::string_view name) { return name == "json" ? FormatJSON : FormatPretty; }

std::shared_ptr<Sink> NewFdSink(int fd, std::string name) { return std::make_shared<FdSink>(fd, std::move(name)); }

std::string levelName(Level level) {
  // Tested from the highest threshold down, so a level between two names takes the lower one: 2 is
  // "INFO", -5 is "TRACE".
  if (level >= kError) return "ERROR";
  if (level >= kWarn) return "WARNING";
  if (level >= kInfo) return "INFO";
  if (level >= kDebug) return "DEBUG";
  return "TRACE";
}

std::string stripNewlines(std::string_view s) {
  if (s.find_first_of("\r\n") == std::string_view::npos) return std::string(s);
  // The pair goes first so that a CRLF yields one "|||" and not two.
  std::string r = base::ReplaceAll(s, "\r\n", "|||");
  r = base::ReplaceAll(r, "\n", "|||");
  return base::ReplaceAll(r, "\r", "|||");
}

std::string EscapeControls(std::string_view s) {
  auto is_control = [](char c) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and pass for controls
    // without this cast.
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7f;
  };
  if (std::none_of(s.begin(), s.end(), is_control)) return std::string(s);
  std::string r;
  r.reserve(s.size() + 16);
  for (char c : s) {
    if (!is_control(c)) {
      r += c;
      continue;
    }
    constexpr char kHex[] = "0123456789abcdef";
    const auto u = static_cast<unsigned char>(c);
    r += "\\x";
    // High then low half of the byte: ESC (0x1b) becomes the four characters \x1b.
    r += kHex[u >> 4];
    r += kHex[u & 0xf];
  }
  return r;
}

std::string ProgramIDFrom(std::string_view invocation_name) { return base::BasePath(invocation_name); }

// Neither sink nor mu may be null, since Handle dereferences both unchecked.
calderwynHandler::calderwynHandler(std::shared_ptr<Sink> sink, std::shared_ptr<std::mutex> mu, Level level,
                                   Format format, std::string program_id, std::vector<Attr> attrs,
                                   std::vector<std::string> groups)
    : sink_(std::move(sink)),
      mu_(std::move(mu)),
      level_(level),
      format_(format),
      program_id_(std::move(program_id)),
      attrs_(std::move(attrs)),
      groups_(std::move(groups)) {}

base::Error calderwynHandler::Handle(const Record& record) {
  std::string line;
  if (format_ == FormatJSON) {
    auto formatted = formatJSON(record);
    // A record that cannot be encoded, such as one with a NaN attribute, writes nothing.
    if (!formatted.ok()) return formatted.error();
    line = std::move(formatted).value();
  } else {
    line = formatPretty(record);
  }
  // Taken only after formatting, so a slow valuer does not hold up other threads, and one that
  // logs through the same sink does not deadlock.
  std::lock_guard<std::mutex> lock(*mu_);
  return sink_->Write(line);
}

std::shared_ptr<Handler> calderwynHandler::WithAttrs(std::vector<Attr> attrs) const {
  std::vector<Attr> all = attrs_;
  for (Attr& a : attrs) all.push_back(std::move(a));
  return std::make_shared<calderwynHandler>(sink_, mu_, level_, format_, program_id_, std::move(all), groups_);
}

std::shared_ptr<Handler> calderwynHandler::WithGroup(std::string name) const {
  std::vector<std::string> groups = groups_;
  // An empty name adds no group; otherwise keys would gain a stray dot.
  if (!name.empty()) groups.push_back(std::move(name));
  return std::make_shared<calderwynHandler>(sink_, mu_, level_, format_, program_id_, attrs_, std::move(groups));
}

// Groups "a" and "b" give "a.b.", ready to have the key appended. It is computed when a record is
// formatted, so a group also prefixes attributes added before it.
std::string calderwynHandler::KeyPrefix() const {
  std::string prefix;
  for (const std::string& g : groups_) {
    prefix += g;
    prefix += '.';
  }
  return prefix;
}

std::string calderwynHandler::formatPretty(const Record& record) const {
  const std::string prefix = KeyPrefix();
  std::vector<std::string> rendered;
  // Handler attributes come before the record's. Unlike in the JSON form, a repeated key is
  // printed each time.
  for (const std::vector<Attr>* list : {&attrs_, &record.attrs}) {
    for (const Attr& a : *list) {
      if (auto text = formatAttr(prefix, a)) rendered.push_back(std::move(*text));
    }
  }
  std::string block;
  if (!rendered.empty()) block = " [" + base::Join(rendered, ", ") + "]";

  std::string line = base::FormatRFC3339Micro(record.time);
  line += " [";
  line += program_id_;
  line += "] ";
  line += levelName(record.level);
  line += ' ';
  // Profile values and outside output reach the operator's terminal here:
  // no escape sequence, bell or NUL of theirs is written raw.
  line += EscapeControls(stripNewlines(record.message));
  // Newlines must be replaced before escaping, or they would show as \x0a instead of "|||". The
  // block includes keys and group names, so those are covered too.
  line += EscapeControls(stripNewlines(block));
  line += '\n';
  return line;
}

Logger NewFormat(std::shared_ptr<Sink> sink, Level level, Format format, std::string program_id) {
  // Each call makes a new mutex, shared only by this logger and those derived from it.
  return Logger(std::make_shared<calderwynHandler>(std::move(sink), std::make_shared<std::mutex>(), level, format,
                                                   std::move(program_id)));
}

Logger New(std::shared_ptr<Sink> sink, Level level, std::string program_id) {
  return NewFormat(std::move(sink), level, FormatPretty, std::move(program_id));
}

Logger NewDefault(Level level, std::string_view invocation_name) {
  return New(NewFdSink(STDERR_FILENO, "/dev/stderr"), level, ProgramIDFrom(invocation_name));
}

Logger NewDefaultFormat(Level level, Format format) {
  // glibc keeps argv[0] here; it is set before main runs.
  std::string_view invocation_name = program_invocation_name != nullptr ? program_invocation_name : "";
  return NewFormat(NewFdSink(STDERR_FILENO, "/dev/stderr"), level, format, ProgramIDFrom(invocation_name));
}

Logger NewDefault(Level level) { return NewDefaultFormat(level, FormatPretty); }

}  // namespace slogger
