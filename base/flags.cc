/*
 * Parses command-line arguments against a sorted constant flag table and writes each accepted
 * value into the caller's record. Parse calls ParseOne until the flags end, help is requested or
 * an argument fails; ParseOne splits one argument, finds its flag by binary search, converts the
 * text and calls the entry's store function. ParseFlagInt64 handles the sign and range and leaves
 * the magnitude to parseUint. Bind has to come before Parse, since it supplies the table and
 * record and writes the defaults. Bad syntax and bad values go through Fail, which prints the
 * message and the usage summary.
 */
#include "base/flags.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <utility>

#include "base/strings.h"

namespace base {
namespace {

BASE_DEFINE_SENTINEL(ErrParse, "parse error")

BASE_DEFINE_SENTINEL(ErrRange, "value out of range")

char lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// Underscores may stand only between digits, or between a base prefix and a
// digit.
bool UnderscoreOk(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (('0' <= c && c <= '9') || (hex && 'a' <= lower(c) && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      // A separator needs a digit or the base prefix right before it: "_1" and "1__0" fail here,
      // while "0x_1F" passes because the prefix set saw to '0'.
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// The magnitude of an unsigned integer with the base taken from its prefix.
base::Result<uint64_t> parseUint(std::string_view s) {
  if (s.empty()) return ErrParse();
  // UnderscoreOk needs the prefix too: cut down to "_1F", the valid "0x_1F" would seem to begin
  // with an underscore.
  const std::string_view s0 = s;
  int base = 10;
  if (s[0] == '0') {
    // A bare "0x" is too short for these branches and falls to octal, where 'x' counts as digit 33
    // and is refused.
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  // The smallest n whose product with base no longer fits in 64 bits; for base 16 it is 2^60,
  // since 2^60 * 16 = 2^64.
  const uint64_t cutoff = UINT64_MAX / static_cast<uint64_t>(base) + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    int d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if ('0' <= c && c <= '9') {
      d = c - '0';
    } else if ('a' <= lower(c) && lower(c) <= 'z') {
      d = lower(c) - 'a' + 10;
    } else {
      return ErrParse();
    }
    if (d >= base) return ErrParse();
    if (n >= cutoff) return ErrRange();
    n *= static_cast<uint64_t>(base);
    uint64_t n1 = n + static_cast<uint64_t>(d);
    // The product fits, but adding the digit can still wrap: 18446744073709551616 ends as
    // 18446744073709551610 + 6, which gives 0.
    if (n1 < n) return ErrRange();
    n = n1;
  }
  if (underscores && !UnderscoreOk(s0)) return ErrParse();
  return n;
}

void writeStderr(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

std::string_view FlagTypeName(const Flag& f) {
  switch (f.type) {
    case FlagType::kString:
      return "string";
    case FlagType::kBool:
      return "";
    case FlagType::kInt:
      return "int";
    case FlagType::kValue:
      break;
  }
  return f.value_type->type_name;
}

// The default as the usage summary shows it, or "" when it is the type's
// zero value.
std::string ShownDefault(const Flag& f) {
  switch (f.type) {
    case FlagType::kString:
      return f.value.text.empty() ? std::string() : base::Quote(f.value.text);
    case FlagType::kBool:
      return f.value.number != 0 ? "true" : "";
    case FlagType::kInt:
      return f.value.number != 0 ? std::to_string(f.value.number) : std::string();
    case FlagType::kValue:
      break;
  }
  std::string text = f.value_type->format(f.value);
  return text == f.value_type->zero ? std::string() : text;
}

}  // namespace

BASE_DEFINE_SENTINEL(ErrHelp, "flag: help requested")

base::Result<bool> ParseFlagBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return ErrParse();
}

base::Result<int64_t> ParseFlagInt64(std::string_view s) {
  if (s.empty()) return ErrParse();
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  auto un = parseUint(s);
  if (!un.ok()) return un.error();
  // The negative range reaches one further than the positive: a magnitude of 2^63 is refused
  // without a minus sign and accepted with one.
  constexpr uint64_t kCutoff = uint64_t{1} << 63;
  if (!neg && *un >= kCutoff) return ErrRange();
  if (neg && *un > kCutoff) return ErrRange();
  // Two's complement negation also covers -2^63.
  return neg ? static_cast<int64_t>(~*un + 1) : static_cast<int64_t>(*un);
}

FlagSet::FlagSet(std::string_view name, ErrorHandling mode) : name_(name), mode_(mode) {}

FlagSet::FlagSet(std::string_view name, ErrorHandling mode, std::span<const Flag> flags, void* record)
    : FlagSet(name, mode) {
  Bind(flags, record);
}

// Defaults pass through the same store functions as parsed values, and clearing actual_ makes
// IsSet false for every flag again.
void FlagSet::Bind(std::span<const Flag> flags, void* record) {
  flags_ = flags;
  record_ = record;
  actual_.clear();
  for (const Flag& f : flags_) {
    if (f.store != nullptr) f.store(record_, f.value);
  }
}

void FlagSet::SetOutput(Output out) { output_ = std::move(out); }

// Returns a callable that does nothing rather than an empty function, because Print falls back to
// standard error when output_ is empty.
FlagSet::Output FlagSet::Discard() {
  return [](std::string_view) {};
}

void FlagSet::SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }

void FlagSet::Print(std::string_view s) const {
  if (output_) {
    output_(s);
  } else {
    writeStderr(s);
  }
}

void FlagSet::PrintUsage() const {
  if (usage_) {
    usage_();
    return;
  }
  Print(name_.empty() ? std::string("Usage:\n") : "Usage of " + std::string(name_) + ":\n");
  PrintDefaults();
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  // The table is sorted by name (CheckFlagTable).
  auto it = std::lower_bound(flags_.begin(), flags_.end(), name,
                             [](const Flag& f, std::string_view n) { return f.name < n; });
  // lower_bound stops at the first name not less than the wanted one, so a missing "bb" can land
  // on "c"; the equality test rules that out. The result points into the table, so callers can
  // turn it into an index.
  return it != flags_.end() && it->name == name ? &*it : nullptr;
}

bool FlagSet::IsSet(std::string_view name) const {
  const Flag* f = Lookup(name);
  if (f == nullptr) return false;
  const size_t i = static_cast<size_t>(f - flags_.data());
  // actual_ stays empty until a first flag is stored, hence the size test.
  return i < actual_.size() && actual_[i];
}

void FlagSet::PrintDefaults() const {
  std::string out;
  for (const Flag& flag : flags_) {
    std::string line = "  -" + std::string(flag.name);
    // A name in back quotes inside the help text replaces the type name.
    std::string type(FlagTypeName(flag));
    std::string help(flag.usage);
    size_t open = help.find('`');
    // For "the `path` to use" the type becomes "path" and the help "the path to use"; an unpaired
    // back quote changes neither.
    if (open != std::string::npos) {
      size_t close = help.find('`', open + 1);
      if (close != std::string::npos) {
        type = help.substr(open + 1, close - open - 1);
        help = help.substr(0, open) + type + help.substr(close + 1);
      }
    }
    // The type is added before the length test: "  -b" has 4 characters and keeps its help beside
    // it, "  -n int" has 8 and wraps.
    if (!type.empty()) line += " " + type;
    // One-letter booleans keep their help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += base::ReplaceAll(help, "\n", "\n    \t");
    if (std::string shown = ShownDefault(flag); !shown.empty()) {
      line += " (default ";
      line += shown;
      line += ")";
    }
    line += "\n";
    out += line;
  }
  // One write for the whole summary.
  if (!out.empty()) Print(out);
}

base::Error FlagSet::Fail(std::string msg) {
  Print(msg + "\n");
  PrintUsage();
  return base::Error::New(std::move(msg));
}

base::Result<bool> FlagSet::ParseOne(std::span<const std::string> args) {
  if (next_ == args.size()) return false;
  const std::string_view s = args[next_];
  // next_ does not move here, so the argument that ends the flags stays first in Args().
  if (s.size() < 2 || s[0] != '-') return false;
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {  // "--" ends the flags
      ++next_;
      return false;
    }
  }
  std::string_view name = s.substr(minuses);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return Fail("bad flag syntax: " + std::string(s));
  }
  // From here on the argument counts as consumed, even if its value is refused later; one with bad
  // syntax is still in Args() after the error.
  ++next_;

  bool has_value = false;
  std::string_view value;
  // The name cannot be empty, so an "=" at its very start is no separator.
  size_t eq = name.find('=', 1);
  if (eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name = name.substr(0, eq);
  }

  const Flag* flag = Lookup(name);
  if (flag == nullptr) {
    // Tested only after the lookup fails, so a table may define its own "help" or "h".
    if (name == "help" || name == "h") {
      PrintUsage();
      return ErrHelp();
    }
    return Fail("flag provided but not defined: -" + std::string(name));
  }
  FlagValue parsed;
  if (flag->type == FlagType::kBool) {
    parsed.number = 1;
    if (has_value) {
      auto b = ParseFlagBool(value);
      if (!b.ok()) {
        return Fail("invalid boolean value " + base::Quote(value) + " for -" + std::string(name) + ": " +
                    b.error().message());
      }
      parsed.number = *b ? 1 : 0;
    }
  } else {
    // The next argument is taken even if it begins with a dash. For "-s=" has_value is already
    // true, so the empty text is the value and nothing more is consumed.
    if (!has_value && next_ < args.size()) {
      has_value = true;
      value = args[next_++];
    }
    if (!has_value) {
      return Fail("flag needs an argument: -" + std::string(name));
    }
    base::Error err;
    switch (flag->type) {
      case FlagType::kString:
        parsed.text = value;
        break;
      case FlagType::kInt:
        if (auto n = ParseFlagInt64(value); n.ok()) {
          parsed.number = *n;
        } else {
          err = n.error();
        }
        break;
      case FlagType::kValue:
        if (auto v = flag->value_type->parse(value); v.ok()) {
          parsed = *v;
        } else {
          err = v.error();
        }
        break;
      case FlagType::kBool:
        break;
    }
    if (!err.ok()) {
      return Fail("invalid value " + base::Quote(value) + " for flag -" + std::string(name) + ": " + err.message());
    }
  }
  // Only a checked value gets here: a failing argument leaves its field as it was, while flags
  // before it keep their new values.
  if (flag->store != nullptr) flag->store(record_, parsed);
  if (actual_.empty()) actual_.resize(flags_.size());
  actual_[static_cast<size_t>(flag - flags_.data())] = true;
  return true;
}

// A second call starts again at the first argument but keeps the stored values and the marks in
// actual_; Bind resets those.
base::Error FlagSet::Parse(std::span<const std::string> args) {
  parsed_ = true;
  // Arguments are consumed by advancing an index and looked up by binary
  // search, so parsing is linear in their number.
  next_ = 0;
  base::Result<bool> more = true;
  while (more.ok() && *more) more = ParseOne(args);
  args_ = args.subspan(next_);
  return more.ok() ? base::Error() : more.error();
}

int FlagExitStatus(const base::Error& err) {
  if (err.ok() || err.Is(ErrHelp())) return 0;
  return 2;
}

}  // namespace base
