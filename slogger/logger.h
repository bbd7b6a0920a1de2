// The structured logger front end: a message, a level and key/value
// attributes, passed to a Handler that formats and writes them.
//
// Levels are plain integers; the named ones are kDebug (-4), kInfo (0),
// kWarn (4) and kError (8). A Logger is a cheap handle around a shared
// Handler and is safe to use from several threads when its Handler is.
#ifndef SLOGGER_LOGGER_H_
#define SLOGGER_LOGGER_H_

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time_format.h"

namespace slogger {

using Level = int;
inline constexpr Level kDebug = -4;
inline constexpr Level kInfo = 0;
inline constexpr Level kWarn = 4;
inline constexpr Level kError = 8;

enum class Kind { kString, kInt64, kUint64, kFloat64, kBool, kDuration, kTime, kGroup, kAny, kLogValuer };

class Value;
struct Attr;

// A value that computes itself when a record is rendered.
class LogValuer {
 public:
  virtual ~LogValuer() = default;
  virtual Value LogValue() const = 0;
};

class Value {
 public:
  Value() = default;
  static Value String(std::string v);
  static Value Int64(int64_t v);
  static Value Uint64(uint64_t v);
  static Value Float64(double v);
  static Value Bool(bool v);
  static Value Duration(std::chrono::nanoseconds v);
  static Value Time(base::WallTime v);
  static Value Group(std::vector<Attr> attrs);
  // An arbitrary value holding an error (rendered as the error's text).
  static Value Error(base::Error err);
  // An arbitrary value that is not an error; `description` is for debugging
  // only, handlers do not show it.
  static Value Any(std::string description);
  static Value Valuer(std::shared_ptr<const LogValuer> valuer);

  Kind kind() const { return kind_; }
  const std::string& str() const { return str_; }
  int64_t int64() const { return i_; }
  uint64_t uint64() const { return u_; }
  double float64() const { return f_; }
  bool boolean() const { return b_; }
  std::chrono::nanoseconds duration() const { return std::chrono::nanoseconds(i_); }
  base::WallTime time() const { return time_; }
  const std::vector<Attr>& group() const;
  // For kAny: true when the value is an error, and the error itself.
  bool is_error() const { return kind_ == Kind::kAny && !err_.ok(); }
  const base::Error& error() const { return err_; }

  // Returns the value with every self-computing layer replaced by what it
  // computes (bounded, so a valuer that returns itself cannot loop forever).
  Value Resolve() const;

 private:
  Kind kind_ = Kind::kAny;
  std::string str_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  bool b_ = false;
  base::WallTime time_{};
  std::shared_ptr<const std::vector<Attr>> group_;
  base::Error err_;
  std::shared_ptr<const LogValuer> valuer_;
};

struct Attr {
  std::string key;
  Value value;
};

inline Attr String(std::string key, std::string v) { return {std::move(key), Value::String(std::move(v))}; }
inline Attr Int(std::string key, int64_t v) { return {std::move(key), Value::Int64(v)}; }
inline Attr Uint(std::string key, uint64_t v) { return {std::move(key), Value::Uint64(v)}; }
inline Attr Float(std::string key, double v) { return {std::move(key), Value::Float64(v)}; }
inline Attr Bool(std::string key, bool v) { return {std::move(key), Value::Bool(v)}; }
inline Attr Duration(std::string key, std::chrono::nanoseconds v) { return {std::move(key), Value::Duration(v)}; }
inline Attr Time(std::string key, base::WallTime v) { return {std::move(key), Value::Time(v)}; }
inline Attr Group(std::string key, std::vector<Attr> v) { return {std::move(key), Value::Group(std::move(v))}; }
inline Attr Err(std::string key, base::Error v) { return {std::move(key), Value::Error(std::move(v))}; }
// The usual error attribute: key "error".
inline Attr Err(base::Error v) { return Err("error", std::move(v)); }

struct Record {
  base::WallTime time;
  Level level = kInfo;
  std::string message;
  std::vector<Attr> attrs;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(Level level) const = 0;
  // Formats and writes one record; errors are for the caller of the handler,
  // the Logger drops them.
  virtual base::Error Handle(const Record& record) = 0;
  virtual Level level() const = 0;
  virtual std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) const = 0;
  virtual std::shared_ptr<Handler> WithGroup(std::string name) const = 0;
};

class Logger {
 public:
  // A logger that discards everything.
  Logger();
  explicit Logger(std::shared_ptr<Handler> handler) : handler_(std::move(handler)) {}

  // Never throws: a record that cannot be made (memory exhausted) or that
  // the handler throws over is dropped. Callers log on the way to what
  // matters more (a signal to send, a status to return).
  void Log(Level level, std::string_view message, std::vector<Attr> attrs = {}) const;
  void Debug(std::string_view message, std::vector<Attr> attrs = {}) const { Log(kDebug, message, std::move(attrs)); }
  void Info(std::string_view message, std::vector<Attr> attrs = {}) const { Log(kInfo, message, std::move(attrs)); }
  void Warn(std::string_view message, std::vector<Attr> attrs = {}) const { Log(kWarn, message, std::move(attrs)); }
  void Error(std::string_view message, std::vector<Attr> attrs = {}) const { Log(kError, message, std::move(attrs)); }

  bool Enabled(Level level) const { return handler_->Enabled(level); }
  Logger With(std::vector<Attr> attrs) const { return Logger(handler_->WithAttrs(std::move(attrs))); }
  Logger WithGroup(std::string name) const { return Logger(handler_->WithGroup(std::move(name))); }
  const std::shared_ptr<Handler>& handler() const { return handler_; }

 private:
  std::shared_ptr<Handler> handler_;
};

// The process-wide default logger, for code that is not handed one. Until
// SetDefault is called it discards everything.
void SetDefault(Logger logger);
Logger Default();

}  // namespace slogger

#endif  // SLOGGER_LOGGER_H_
