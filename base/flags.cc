/*
 * Parses command-line flags into variables of the caller. A definition wraps the variable in a
 * value object that writes the default at once and later converts the text given for the flag.
 * Parse then walks the arguments by an index, one flag per ParseOne call, until a word that is no
 * flag, a "--" or an error, and keeps the rest as plain arguments. All definitions have to come
 * before Parse, which also reports a bad one. Syntax and value errors are printed together with
 * the usage text before they are returned.
 */
#include "base/flags.h"

#include <cstddef>
#include <cstdio>
#include <utility>

#include "base/strings.h"

namespace base {
namespace {

// This text and the next one end up at the tail of the messages ParseOne builds, as in: invalid
// value "x" for flag -n: parse error.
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
  // lower sets one bit, which turns a capital into its small letter, so "0X" and "0x" both count
  // as a prefix.
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    // A prefix counts as a digit, which allows "0x_ff", while "_1" fails because nothing stands
    // before its underscore.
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
      // Also catches a doubled underscore: in "1__0" the second one finds '_' in saw and not '0'.
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  // An underscore at the very end has no digit after it.
  return saw != '_';
}

// The magnitude of an unsigned integer with the base taken from its prefix.
base::Result<uint64_t> parseUint(std::string_view s) {
  if (s.empty()) return ErrParse();
  // The underscore check needs the text with its prefix, which is cut off s below.
  const std::string_view s0 = s;
  int base = 10;
  if (s[0] == '0') {
    // A prefix needs at least one character after it. "0x" alone falls through to octal, where 'x'
    // has the digit value 33 and is a parse error.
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
      // A plain leading zero means octal: "010" is 8 and "08" is an error. "0" alone leaves an
      // empty rest, so the loop does not run and the result is 0.
      base = 8;
      s.remove_prefix(1);
    }
  }
  // The smallest n for which n * base no longer fits in 64 bits. For base 10 it is
  // 1844674407370955162, since ten times that exceeds 18446744073709551615.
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
    // The product fits, but adding the digit can still wrap: 18446744073709551610 + 6 becomes 0,
    // which is less than n.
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

class StringValue : public FlagValue {
 public:
  // Stores the default right away, so the variable is set even when Parse never runs. The pointer
  // is kept, so the variable must outlive this object.
  StringValue(std::string* p, std::string v) : p_(p) { *p_ = std::move(v); }
  std::string String() const override { return *p_; }
  base::Error Set(const std::string& s) override {
    *p_ = s;
    return base::Error();
  }
  std::string TypeName() const override { return "string"; }
  bool QuoteDefault() const override { return true; }

 private:
  std::string* p_;
};

class BoolValue : public FlagValue {
 public:
  BoolValue(bool* p, bool v) : p_(p) { *p_ = v; }
  std::string String() const override { return *p_ ? "true" : "false"; }
  base::Error Set(const std::string& s) override {
    auto v = ParseFlagBool(s);
    // Returns before the assignment, so a bad text leaves the variable as it was.
    if (!v.ok()) return v.error();
    *p_ = *v;
    return base::Error();
  }
  // Tells ParseOne that the flag may stand alone and never takes the next word as its value.
  bool IsBoolFlag() const override { return true; }
  std::string TypeName() const override { return ""; }
  std::string ZeroString() const override { return "false"; }

 private:
  bool* p_;
};

class Int64Value : public FlagValue {
 public:
  Int64Value(int64_t* p, int64_t v) : p_(p) { *p_ = v; }
  std::string String() const override { return std::to_string(*p_); }
  base::Error Set(const std::string& s) override {
    auto v = ParseFlagInt64(s);
    if (!v.ok()) return v.error();
    *p_ = *v;
    return base::Error();
  }
  std::string TypeName() const override { return "int"; }
  // PrintDefaults compares this text with the default and leaves out "(default 0)" when they are
  // equal.
  std::string ZeroString() const override { return "0"; }

 private:
  int64_t* p_;
};

}  // namespace

BASE_DEFINE_SENTINEL(ErrHelp, "flag: help requested")

base::Result<bool> ParseFlagBool(std::string_view s) {
  // Only these spellings count; "yes" or "tRUE" is a parse error.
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
  // Just one sign was removed, so in "+-5" the '-' reaches parseUint and is refused as no digit.
  auto un = parseUint(s);
  if (!un.ok()) return un.error();
  // 2^63 is one more than the largest int64_t and exactly the magnitude of the smallest. So
  // 9223372036854775808 is out of range by itself but accepted with a minus.
  constexpr uint64_t kCutoff = uint64_t{1} << 63;
  if (!neg && *un >= kCutoff) return ErrRange();
  if (neg && *un > kCutoff) return ErrRange();
  // Two's complement negation also covers -2^63.
  return neg ? static_cast<int64_t>(~*un + 1) : static_cast<int64_t>(*un);
}

FlagSet::FlagSet(std::string name, ErrorHandling mode) : name_(std::move(name)), mode_(mode) {}

void FlagSet::SetOutput(Output out) { output_ = std::move(out); }

// Not the same as leaving the output unset: an empty output_ makes Print fall back to stderr.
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
  Print(name_.empty() ? std::string("Usage:\n") : "Usage of " + name_ + ":\n");
  PrintDefaults();
}

void FlagSet::Define(std::unique_ptr<FlagValue> value, std::string name, std::string usage) {
  // A bad definition is a programming error; Parse reports the first one.
  std::string bad;
  if (!name.empty() && name[0] == '-') {
    bad = "flag " + base::Quote(name) + " begins with -";
  } else if (name.find('=') != std::string::npos) {
    bad = "flag " + base::Quote(name) + " contains =";
  } else if (formal_.count(name) != 0) {
    bad = (name_.empty() ? std::string() : name_ + " ") + "flag redefined: " + name;
  }
  if (!bad.empty()) {
    // Only the first bad definition is kept; later ones do not overwrite it.
    if (define_error_.ok()) define_error_ = base::Error::New(std::move(bad));
    values_.push_back(std::move(value));  // the variable stays valid
    return;
  }
  Flag f;
  f.name = name;
  f.usage = std::move(usage);
  f.value = value.get();
  // The default is recorded as text now, because Parse will overwrite the variable it comes from.
  // This and the raw pointer above must be taken before value is moved into values_, which owns
  // the object.
  f.default_value = value->String();
  values_.push_back(std::move(value));
  formal_.emplace(std::move(name), std::move(f));
}

void FlagSet::StringVar(std::string* p, std::string name, std::string value, std::string usage) {
  Define(std::make_unique<StringValue>(p, std::move(value)), std::move(name), std::move(usage));
}

void FlagSet::BoolVar(bool* p, std::string name, bool value, std::string usage) {
  Define(std::make_unique<BoolValue>(p, value), std::move(name), std::move(usage));
}

void FlagSet::Int64Var(int64_t* p, std::string name, int64_t value, std::string usage) {
  Define(std::make_unique<Int64Value>(p, value), std::move(name), std::move(usage));
}

void FlagSet::Var(std::unique_ptr<FlagValue> value, std::string name, std::string usage) {
  Define(std::move(value), std::move(name), std::move(usage));
}

std::string* FlagSet::String(std::string name, std::string value, std::string usage) {
  // The caller gets a pointer to this element, so it is good only as long as the FlagSet, and the
  // container must not move its elements when it grows.
  std::string* p = &owned_strings_.emplace_back();
  StringVar(p, std::move(name), std::move(value), std::move(usage));
  return p;
}

bool* FlagSet::Bool(std::string name, bool value, std::string usage) {
  bool* p = &owned_bools_.emplace_back();
  BoolVar(p, std::move(name), value, std::move(usage));
  return p;
}

int64_t* FlagSet::Int64(std::string name, int64_t value, std::string usage) {
  int64_t* p = &owned_ints_.emplace_back();
  Int64Var(p, std::move(name), value, std::move(usage));
  return p;
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second;
}

// True once the flag was given and accepted, even when the value given equals the default.
bool FlagSet::IsSet(std::string_view name) const { return actual_.find(name) != actual_.end(); }

void FlagSet::PrintDefaults() const {
  for (const auto& [name, flag] : formal_) {
    std::string line = "  -" + name;
    // A name in back quotes inside the help text replaces the type name.
    std::string type = flag.value->TypeName();
    std::string help = flag.usage;
    size_t open = help.find('`');
    if (open != std::string::npos) {
      size_t close = help.find('`', open + 1);
      if (close != std::string::npos) {
        // The help "read `file` now" gives the type "file" and the help "read file now". A single
        // back quote without a partner leaves both unchanged.
        type = help.substr(open + 1, close - open - 1);
        help = help.substr(0, open) + type + help.substr(close + 1);
      }
    }
    if (!type.empty()) line += " " + type;
    // One-letter booleans keep their help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    // Further lines of the help get the same indent as the first one.
    line += base::ReplaceAll(help, "\n", "\n    \t");
    if (flag.default_value != flag.value->ZeroString()) {
      line += " (default ";
      line += flag.value->QuoteDefault() ? base::Quote(flag.default_value) : flag.default_value;
      line += ")";
    }
    line += "\n";
    Print(line);
  }
}

// Shows the message and the usage before returning the error, so a caller that prints the returned
// error shows it twice.
base::Error FlagSet::Fail(std::string msg) {
  Print(msg + "\n");
  PrintUsage();
  return base::Error::New(std::move(msg));
}

// Returns true when a flag was consumed and more may follow, false when the flags are over, and an
// error otherwise. next_ is the index of the first argument not yet consumed.
base::Result<bool> FlagSet::ParseOne(const std::vector<std::string>& args) {
  if (next_ == args.size()) return false;
  const std::string& s = args[next_];
  // A lone "-" is an ordinary argument and, like any word without a dash, stays in the list.
  if (s.size() < 2 || s[0] != '-') return false;
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {  // "--" ends the flags
      ++next_;
      return false;
    }
  }
  std::string name = s.substr(minuses);
  // Rejects "---x" and "-=v". next_ has not moved yet, so the offending word remains the first of
  // the leftover arguments.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return Fail("bad flag syntax: " + s);
  }
  ++next_;

  bool has_value = false;
  std::string value;
  // The name cannot be empty, so an "=" at its very start is no separator.
  size_t eq = name.find('=', 1);
  if (eq != std::string::npos) {
    // Only the first "=" separates, so "-a=b=c" gives the value "b=c". "-a=" has an empty value,
    // which still counts as given.
    value = name.substr(eq + 1);
    has_value = true;
    name.resize(eq);
  }

  auto it = formal_.find(name);
  if (it == formal_.end()) {
    // Reached only when no flag of that name is defined, so a program can define its own "help" or
    // "h".
    if (name == "help" || name == "h") {
      PrintUsage();
      return ErrHelp();
    }
    return Fail("flag provided but not defined: -" + name);
  }
  FlagValue* fv = it->second.value;
  // "-v false" sets v to true and leaves "false" as the first plain argument; turning it off takes
  // "-v=false".
  if (fv->IsBoolFlag()) {
    if (has_value) {
      if (base::Error e = fv->Set(value); !e.ok()) {
        return Fail("invalid boolean value " + base::Quote(value) + " for -" + name + ": " + e.message());
      }
    } else if (base::Error e = fv->Set("true"); !e.ok()) {
      return Fail("invalid boolean flag " + name + ": " + e.message());
    }
  } else {
    // The next word is taken whatever it looks like, so "-n -5" works, and "-o -v" makes "-v" the
    // value of o.
    if (!has_value && next_ < args.size()) {
      has_value = true;
      value = args[next_++];
    }
    if (!has_value) {
      return Fail("flag needs an argument: -" + name);
    }
    if (base::Error e = fv->Set(value); !e.ok()) {
      return Fail("invalid value " + base::Quote(value) + " for flag -" + name + ": " + e.message());
    }
  }
  // Marked only after Set succeeded, so IsSet stays false for a flag whose value was refused.
  actual_[name] = true;
  return true;
}

base::Error FlagSet::Parse(const std::vector<std::string>& args) {
  parsed_ = true;
  // A bad definition ends the call before any argument is looked at, and nothing is printed for
  // it.
  if (!define_error_.ok()) return define_error_;
  // Arguments are consumed by advancing an index, so parsing is linear in
  // their number.
  next_ = 0;
  base::Result<bool> more = true;
  while (more.ok() && *more) more = ParseOne(args);
  // Also done after an error, so the arguments not yet consumed can still be read then.
  args_.assign(args.begin() + static_cast<std::ptrdiff_t>(next_), args.end());
  return more.ok() ? base::Error() : more.error();
}

int FlagExitStatus(const base::Error& err) {
  // A request for help is not a failure and exits with 0; other errors, a bad definition among
  // them, give 2.
  if (err.ok() || err.Is(ErrHelp())) return 0;
  return 2;
}

}  // namespace base
