// A command-line flag parser with the syntax and messages of the flag parser
// the IDE server's launcher was built with. Written by hand because no
// available library parses the same way: one or two dashes, name=value or a
// separate value, booleans that never take the next argument, integers with
// base prefixes and digit separators, parsing that stops at the first
// non-flag argument, and "-h"/"-help" answered with a usage summary.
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
// 0 after a help request and 2 after any other error. A bad definition (a
// name given twice, beginning with "-" or holding "=") is a programming error
// that Parse returns before looking at the arguments.
//
// Thread safety: a FlagSet and the variables bound to it are used by one
// thread at a time.
#ifndef BASE_FLAGS_H_
#define BASE_FLAGS_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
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

// The value behind a flag.
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  // The current value as text; for the default shown in the usage summary.
  virtual std::string String() const = 0;
  // Parses and stores `s`; on error the reason (e.g. "parse error").
  virtual base::Error Set(const std::string& s) = 0;
  // True for flags that stand alone ("-v" means "-v=true").
  virtual bool IsBoolFlag() const { return false; }
  // The value's name in the usage summary ("string", "int", "" for booleans).
  virtual std::string TypeName() const { return "value"; }
  // String() of the type's zero value: a default equal to it is not shown.
  virtual std::string ZeroString() const { return ""; }
  // True when the default is shown in double quotes.
  virtual bool QuoteDefault() const { return false; }
};

struct Flag {
  std::string name;
  std::string usage;
  FlagValue* value = nullptr;  // owned by the FlagSet
  std::string default_value;   // value->String() at registration
};

// Go's strconv.ParseBool: 1 t T TRUE true True and 0 f F FALSE false False.
base::Result<bool> ParseFlagBool(std::string_view s);

// Go's strconv.ParseInt(s, 0, 64): optional sign; 0x/0X, 0o/0O, 0b/0B or a
// leading 0 (octal) choose the base; "_" only between digits (or after a
// base prefix). Errors are "parse error" and "value out of range".
base::Result<int64_t> ParseFlagInt64(std::string_view s);

class FlagSet {
 public:
  using Output = std::function<void(std::string_view)>;

  FlagSet(std::string name, ErrorHandling mode);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  const std::string& name() const { return name_; }
  ErrorHandling error_handling() const { return mode_; }

  // Where messages and the usage summary go; nullptr restores standard error.
  void SetOutput(Output out);
  // An output that drops everything.
  static Output Discard();
  // Replaces the usage summary printer (default: "Usage of NAME:" and
  // PrintDefaults()).
  void SetUsage(std::function<void()> usage);

  // Registration. Each sets the variable to `value`. Names are unique and
  // may not begin with "-" or contain "="; breaking that is a programming
  // error that Parse returns.
  void StringVar(std::string* p, std::string name, std::string value, std::string usage);
  void BoolVar(bool* p, std::string name, bool value, std::string usage);
  void Int64Var(int64_t* p, std::string name, int64_t value, std::string usage);
  // Registers a custom value, taking ownership; its current String() is the
  // default.
  void Var(std::unique_ptr<FlagValue> value, std::string name, std::string usage);
  // The same with storage owned by the set (for flags read back later, or
  // accepted and ignored).
  std::string* String(std::string name, std::string value, std::string usage);
  bool* Bool(std::string name, bool value, std::string usage);
  int64_t* Int64(std::string name, int64_t value, std::string usage);

  // Parses `args` (without the program name). See the file comment.
  base::Error Parse(const std::vector<std::string>& args);

  bool Parsed() const { return parsed_; }
  // The arguments after the flags.
  const std::vector<std::string>& Args() const { return args_; }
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
  base::Result<bool> ParseOne(const std::vector<std::string>& args);
  base::Error Fail(std::string msg);
  void Print(std::string_view s) const;
  void PrintUsage() const;
  void Define(std::unique_ptr<FlagValue> value, std::string name, std::string usage);

  std::string name_;
  ErrorHandling mode_;
  Output output_;
  std::function<void()> usage_;
  bool parsed_ = false;
  std::map<std::string, Flag, std::less<>> formal_;
  std::map<std::string, bool, std::less<>> actual_;
  std::vector<std::unique_ptr<FlagValue>> values_;
  std::deque<std::string> owned_strings_;
  std::deque<bool> owned_bools_;
  std::deque<int64_t> owned_ints_;
  std::vector<std::string> args_;
  size_t next_ = 0;  // the argument Parse looks at next
  base::Error define_error_;
};

}  // namespace base

#endif  // BASE_FLAGS_H_
