#include "slogger/logger.h"

#include <exception>
#include <mutex>
#include <utility>

#include "base/task.h"

namespace slogger {
namespace {

// A valuer chain longer than this is taken as a valuer that keeps returning
// itself (directly or through others).
constexpr int kMaxLogValues = 100;

// The handler of a logger that discards everything.
class DiscardHandler : public Handler {
 public:
  bool Enabled(Level) const override { return false; }
  base::Error Handle(const Record&) override { return base::Error(); }
  // Does not mean that errors pass: Enabled refuses kError too, and Logger::Log asks Enabled.
  Level level() const override { return kError; }
  std::shared_ptr<Handler> WithAttrs(std::vector<Attr>) const override { return Instance(); }
  std::shared_ptr<Handler> WithGroup(std::string) const override { return Instance(); }

  // The shared_ptr itself is on the heap and never deleted, so loggers used during static
  // destruction still find a live handler.
  static std::shared_ptr<Handler> Instance() {
    static const auto* h = new std::shared_ptr<Handler>(std::make_shared<DiscardHandler>());
    return *h;
  }
};

struct DefaultLoggerState {
  std::mutex mu;
  Logger logger;
};

// Never destroyed: threads may still log while the process exits.
DefaultLoggerState& DefaultState() {
  static auto* s = new DefaultLoggerState();
  return *s;
}

}  // namespace

Value Value::String(std::string v) {
  Value r;
  r.kind_ = Kind::kString;
  r.str_ = std::move(v);
  return r;
}

Value Value::Int64(int64_t v) {
  Value r;
  r.kind_ = Kind::kInt64;
  r.i_ = v;
  return r;
}

Value Value::Uint64(uint64_t v) {
  Value r;
  r.kind_ = Kind::kUint64;
  r.u_ = v;
  return r;
}

Value Value::Float64(double v) {
  Value r;
  r.kind_ = Kind::kFloat64;
  r.f_ = v;
  return r;
}

Value Value::Bool(bool v) {
  Value r;
  r.kind_ = Kind::kBool;
  r.b_ = v;
  return r;
}

Value Value::Duration(std::chrono::nanoseconds v) {
  Value r;
  r.kind_ = Kind::kDuration;
  // Shares i_ with Int64; the kind alone tells a nanosecond count from a plain integer.
  r.i_ = v.count();
  return r;
}

Value Value::Time(base::WallTime v) {
  Value r;
  r.kind_ = Kind::kTime;
  r.time_ = v;
  return r;
}

Value Value::Group(std::vector<Attr> attrs) {
  Value r;
  r.kind_ = Kind::kGroup;
  r.group_ = std::make_shared<const std::vector<Attr>>(std::move(attrs));
  return r;
}

Value Value::Error(base::Error err) {
  Value r;
  r.kind_ = Kind::kAny;
  // An error that is ok() still gets kAny, but is_error() is then false and the handlers leave the
  // attribute out.
  r.err_ = std::move(err);
  return r;
}

Value Value::Any(std::string description) {
  Value r;
  r.kind_ = Kind::kAny;
  r.str_ = std::move(description);
  return r;
}

Value Value::Valuer(std::shared_ptr<const LogValuer> valuer) {
  if (valuer == nullptr) return Any("nil valuer");
  Value r;
  r.kind_ = Kind::kLogValuer;
  r.valuer_ = std::move(valuer);
  return r;
}

const std::vector<Attr>& Value::group() const {
  // The accessor returns a reference, so a value without a group needs an empty vector that
  // outlives the call.
  static const auto* empty = new std::vector<Attr>();
  return group_ ? *group_ : *empty;
}

Value Value::Resolve() const {
  Value v = *this;
  for (int i = 0; i < kMaxLogValues; ++i) {
    if (v.kind_ != Kind::kLogValuer) return v;
    // A valuer is caller code: an exception it throws must not escape the
    // logger, it becomes the value instead.
    try {
      v = v.valuer_->LogValue();
    } catch (const std::exception& e) {
      return Error(base::Error::New(std::string("LogValue panicked: ") + e.what()));
    } catch (...) {
      return Error(base::Error::New("LogValue panicked"));
    }
  }
  // The loop tests before it calls, so what the 100th call returned is looked at here: a chain of
  // exactly 100 valuers still resolves.
  if (v.kind_ != Kind::kLogValuer) return v;
  return Error(base::Error::New("LogValue called too many times"));
}

Logger::Logger() : handler_(DiscardHandler::Instance()) {}

void Logger::Log(Level level, std::string_view message, std::vector<Attr> attrs) const {
  // The caller of a logger never sees a handler's error, nor its exception.
  (void)base::CatchPanic([&] {
    if (!handler_->Enabled(level)) return;
    Record r;
    r.time = base::WallNow();
    r.level = level;
    r.message = std::string(message);
    r.attrs = std::move(attrs);
    (void)handler_->Handle(r);
  });
}

void SetDefault(Logger logger) {
  DefaultLoggerState& s = DefaultState();
  std::lock_guard<std::mutex> lock(s.mu);
  s.logger = std::move(logger);
}

Logger Default() {
  DefaultLoggerState& s = DefaultState();
  std::lock_guard<std::mutex> lock(s.mu);
  // The copy is made under the lock and shares ownership of the handler, so a later SetDefault
  // cannot destroy it while the caller is logging.
  return s.logger;
}

}  // namespace slogger
