// A log handler that keeps every record, for the job tests.
//
// Thread-safe: the credential refresh task logs from its own thread.
#ifndef SUPERVISOR_JOB_LOG_RECORDER_FOR_TESTS_H_
#define SUPERVISOR_JOB_LOG_RECORDER_FOR_TESTS_H_

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "slogger/logger.h"

namespace supervisor::testing {

class LogRecorder : public slogger::Handler {
 public:
  bool Enabled(slogger::Level) const override { return true; }
  base::Error Handle(const slogger::Record& r) override {
    std::lock_guard<std::mutex> l(mu_);
    records_.push_back(r);
    return base::Error();
  }
  slogger::Level level() const override { return slogger::kDebug; }
  std::shared_ptr<slogger::Handler> WithAttrs(std::vector<slogger::Attr>) const override { return nullptr; }
  std::shared_ptr<slogger::Handler> WithGroup(std::string) const override { return nullptr; }

  std::vector<slogger::Record> records() const {
    std::lock_guard<std::mutex> l(mu_);
    return records_;
  }
  // The records at `level` with exactly this message.
  std::vector<slogger::Record> Find(slogger::Level level, const std::string& message) const {
    std::vector<slogger::Record> out;
    for (const slogger::Record& r : records()) {
      if (r.level == level && r.message == message) out.push_back(r);
    }
    return out;
  }
  // The text of attribute `key` (an error's message for an error), or "".
  static std::string AttrText(const slogger::Record& r, const std::string& key) {
    for (const slogger::Attr& a : r.attrs) {
      if (a.key != key) continue;
      if (a.value.is_error()) return a.value.error().message();
      if (a.value.kind() == slogger::Kind::kInt64) return std::to_string(a.value.int64());
      if (a.value.kind() == slogger::Kind::kUint64) return std::to_string(a.value.uint64());
      return a.value.str();
    }
    return "";
  }

 private:
  mutable std::mutex mu_;
  std::vector<slogger::Record> records_;
};

// A logger over a new recorder.
inline std::pair<slogger::Logger, std::shared_ptr<LogRecorder>> RecordingLogger() {
  auto h = std::make_shared<LogRecorder>();
  return {slogger::Logger(h), h};
}

}  // namespace supervisor::testing

#endif  // SUPERVISOR_JOB_LOG_RECORDER_FOR_TESTS_H_
