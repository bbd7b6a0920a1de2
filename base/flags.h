// A command-line flag parser with the syntax and messages of the flag parser
// the IDE server's launcher was built with. Written by hand because no
// available library parses the same way: one or two dashes, name=value or a
// separate value, booleans that never take the next argument, integers with
// base prefixes and digit separators, parsing that stops at the first
// non-flag argument, and "-h"/"-help" answered with a usage summary.
//
// The flags are a table fixed at compile time (see Flag): a program starts
// without registering, allocating or formatting anything per flag, and the
// defaults become text only when the usage summary is printed.
//
// Syntax, per argument:
//   -name / --name           a boolean flag set to true; any other flag takes
//                            the next argument as its value
//   -name=value / --name=value
//   --                       ends the flags (consumed)
//   -  or anything without a leading dash ends the flags (kept in Args())
// Bad input produces one message line plus the usage summary on the output:
//   "flag provided but not defined: -name"
//   "flag needs an argument: -name"
//   "invalid value \"v\" for flag -name: <reason>"
//   "invalid boolean value \"v\" for -name: <reason>"
//   "bad flag syntax: <arg>"
// Parse returns the error (ErrHelp() for a help request) and never ends the
// process: a caller in kExitOnError mode exits with FlagExitStatus(error),
// 0 after a help request and 2 after any other error. A bad table (a name
// given twice or out of order, empty, beginning with "-" or holding "=") is a
// programming error that CheckFlagTable finds at compile time.
//
// Thread safety: a table is immutable; a FlagSet and the record bound to it
// are used by one thread at a time.
#ifndef BASE_FLAGS_H_
#define BASE_FLAGS_H_

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace base {

enum class ErrorHandling { kContinueOnError, kExitOnError };

// The error Parse returns when -h or -help was given and not defined:
// "flag: help requested".
const base::Error& ErrHelp();

// The exit status for the result of Parse in kExitOnError mode: 0 for no
// error or a help request, 2 for any other error.
int FlagExitStatus(const base::Error& err);

// Go's strconv.ParseBool: 1 t T TRUE true True and 0 f F FALSE false False.
base::Result<bool> ParseFlagBool(std::string_view s);

// Go's strconv.ParseInt(s, 0, 64): optional sign; 0x/0X, 0o/0O, 0b/0B or a
// leading 0 (octal) choose the base; "_" only between digits (or after a
// base prefix). Errors are "parse error" and "value out of range".
base::Result<int64_t> ParseFlagInt64(std::string_view s);

enum class FlagType : uint8_t {
  kString,
  kBool,   // stands alone: "-v" means "-v=true"
  kInt,    // int64, read by ParseFlagInt64
  kValue,  // read and shown by a FlagValueType
};

// A flag's value, a default or a parsed one: the text of a string flag, the
// number of a boolean (0 or 1) or integer flag. A custom value uses either,
// in an encoding of its own.
struct FlagValue {
  std::string_view text = {};
  int64_t number = 0;
};

// A custom kind of value.
struct FlagValueType {
  // Reads the text of an argument; on error the reason (the message ends
  // "for flag -name: <reason>"). A text result may point into `text`.
  base::Result<FlagValue> (*parse)(std::string_view text) = nullptr;
  // The value as the usage summary shows a default.
  std::string (*format)(FlagValue value) = nullptr;
  // format() of the type's zero value: a default shown so is left out.
  std::string_view zero = {};
  // The value's name in the usage summary.
  std::string_view type_name = "value";
};

// One entry of a flag table; made by the functions below, kept in a
// constexpr array sorted by name.
struct Flag {
  std::string_view name = {};
  FlagType type = FlagType::kString;
  FlagValue value = {};  // the default
  std::string_view usage = {};
  const FlagValueType* value_type = nullptr;  // kValue only
  // Stores a parsed value (and, when the set is made, the default) in the
  // record; nullptr for a flag that is parsed, checked and dropped.
  void (*store)(void* record, FlagValue value) = nullptr;
};

namespace flags_internal {

template <class M>
struct Member;
template <class R, class T>
struct Member<T R::*> {
  using Record = R;
  using Type = T;
};

template <auto Field>
void StoreText(void* record, FlagValue v) {
  static_cast<typename Member<decltype(Field)>::Record*>(record)->*Field = v.text;
}

template <auto Field>
void StoreNumber(void* record, FlagValue v) {
  using T = typename Member<decltype(Field)>::Type;
  static_cast<typename Member<decltype(Field)>::Record*>(record)->*Field = static_cast<T>(v.number);
}

template <auto Field>
constexpr bool kDropped = std::is_same_v<decltype(Field), std::nullptr_t>;

template <auto Field, class T>
constexpr void CheckField() {
  if constexpr (!kDropped<Field>) {
    static_assert(std::is_same_v<typename Member<decltype(Field)>::Type, T>, "the field has another type");
  }
}

}  // namespace flags_internal

// The entries of a table. Field is the member of the record that receives
// the value (&Options::name); without it the flag is parsed, checked and
// its value dropped.
template <auto Field = nullptr>
constexpr Flag StringFlag(std::string_view name, std::string_view value, std::string_view usage) {
  flags_internal::CheckField<Field, std::string>();
  Flag f{name, FlagType::kString, {value, 0}, usage};
  if constexpr (!flags_internal::kDropped<Field>) f.store = &flags_internal::StoreText<Field>;
  return f;
}

template <auto Field = nullptr>
constexpr Flag BoolFlag(std::string_view name, bool value, std::string_view usage) {
  flags_internal::CheckField<Field, bool>();
  Flag f{name, FlagType::kBool, {{}, value ? 1 : 0}, usage};
  if constexpr (!flags_internal::kDropped<Field>) f.store = &flags_internal::StoreNumber<Field>;
  return f;
}

template <auto Field = nullptr>
constexpr Flag IntFlag(std::string_view name, int64_t value, std::string_view usage) {
  flags_internal::CheckField<Field, int64_t>();
  Flag f{name, FlagType::kInt, {{}, value}, usage};
  if constexpr (!flags_internal::kDropped<Field>) f.store = &flags_internal::StoreNumber<Field>;
  return f;
}

// A std::string field receives the value's text, any other field the number
// converted to its type.
template <auto Field = nullptr>
constexpr Flag ValueFlag(std::string_view name, const FlagValueType& type, FlagValue value, std::string_view usage) {
  Flag f{name, FlagType::kValue, value, usage, &type};
  if constexpr (!flags_internal::kDropped<Field>) {
    if constexpr (std::is_same_v<typename flags_internal::Member<decltype(Field)>::Type, std::string>) {
      f.store = &flags_internal::StoreText<Field>;
    } else {
      f.store = &flags_internal::StoreNumber<Field>;
    }
  }
  return f;
}

// What is wrong with a table: `problem` is empty for a good one, else one of
// "empty name", "begins with -", "contains =", "redefined" (a name twice),
// "out of order" (names must ascend), "no value type" (kValue without its
// FlagValueType), with the name of the first entry at fault.
struct FlagTableFault {
  std::string_view problem;
  std::string_view name;
  constexpr bool ok() const { return problem.empty(); }
};

// Checks a table; where one is defined,
//   static_assert(base::CheckFlagTable(kFlags).ok());
// keeps a bad one from compiling, and the lookup can then search by name.
constexpr FlagTableFault CheckFlagTable(std::span<const Flag> flags) {
  for (size_t i = 0; i < flags.size(); ++i) {
    const Flag& f = flags[i];
    if (f.name.empty()) return {"empty name", f.name};
    if (f.name[0] == '-') return {"begins with -", f.name};
    if (f.name.find('=') != std::string_view::npos) return {"contains =", f.name};
    if ((f.type == FlagType::kValue) != (f.value_type != nullptr)) return {"no value type", f.name};
    if (i > 0 && flags[i - 1].name == f.name) return {"redefined", f.name};
    if (i > 0 && flags[i - 1].name > f.name) return {"out of order", f.name};
  }
  return {};
}

// A parse of a command line against a table, into a record.
class FlagSet {
 public:
  using Output = std::function<void(std::string_view)>;

  // A set without flags; Bind gives it its table. `name` (the program name)
  // outlives the set.
  FlagSet(std::string_view name, ErrorHandling mode);
  // The same with Bind(flags, record) done.
  FlagSet(std::string_view name, ErrorHandling mode, std::span<const Flag> flags, void* record);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  std::string_view name() const { return name_; }
  ErrorHandling error_handling() const { return mode_; }

  // Binds `flags` (a table CheckFlagTable accepts) to `record`, the object
  // whose fields the table names, and stores every default in it; the table
  // and the record outlive the set. Replaces a table bound before.
  void Bind(std::span<const Flag> flags, void* record);

  // Where messages and the usage summary go; nullptr restores standard error.
  void SetOutput(Output out);
  // An output that drops everything.
  static Output Discard();
  // Replaces the usage summary printer (default: "Usage of NAME:" and
  // PrintDefaults()).
  void SetUsage(std::function<void()> usage);

  // Parses `args` (without the program name), which outlive the set. See the
  // file comment.
  base::Error Parse(std::span<const std::string> args);

  bool Parsed() const { return parsed_; }
  // The arguments after the flags (a part of those given to Parse).
  std::span<const std::string> Args() const { return args_; }
  // The flag of that name, or nullptr.
  const Flag* Lookup(std::string_view name) const;
  // True when the flag was given on the command line.
  bool IsSet(std::string_view name) const;

  // Writes every flag in name order:
  //   "  -name type\n    \thelp (default x)\n"
  // (one-letter booleans keep the help on the same line after a tab); the
  // default is left out when it is the type's zero value.
  void PrintDefaults() const;

 private:
  // Returns true when a flag was consumed, false at the end of the flags, or
  // the flag's error.
  base::Result<bool> ParseOne(std::span<const std::string> args);
  base::Error Fail(std::string msg);
  void Print(std::string_view s) const;
  void PrintUsage() const;

  std::string_view name_;
  ErrorHandling mode_;
  std::span<const Flag> flags_;
  void* record_ = nullptr;
  Output output_;
  std::function<void()> usage_;
  bool parsed_ = false;
  std::vector<bool> actual_;  // by table index; sized when a flag is first set
  std::span<const std::string> args_;
  size_t next_ = 0;  // the argument Parse looks at next
};

}  // namespace base

#endif  // BASE_FLAGS_H_
