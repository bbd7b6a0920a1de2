// A log handler that keeps every record in memory, for tests that check what
// was logged.
//
// Thread-safe: background tasks log from their own threads.
#ifndef TESTS_LOG_RECORDER_H_
#define TESTS_LOG_RECORDER_H_

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "slogger/logger.h"
#include "slogger/slogger.h"

namespace testutil {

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
  // The messages, oldest first.
  std::vector<std::string> messages() const {
    std::vector<std::string> m;
    for (const auto& r : records()) m.push_back(r.message);
    return m;
  }
  // "LEVEL message" of every record, oldest first.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& r : records()) out.push_back(slogger::levelName(r.level) + " " + r.message);
    return out;
  }
  // The records at `level` with exactly this message.
  std::vector<slogger::Record> Find(slogger::Level level, const std::string& message) const {
    std::vector<slogger::Record> out;
    for (const slogger::Record& r : records()) {
      if (r.level == level && r.message == message) out.push_back(r);
    }
    return out;
  }
  // The text of attribute `key` of `r` (an error's message for an error,
  // numbers in decimal), or "".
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
  // The text of attribute `key` of the first record with `message`; empty
  // when there is none.
  std::string Attr(const std::string& message, const std::string& key) const {
    for (const auto& r : records()) {
      if (r.message == message) return AttrText(r, key);
    }
    return "";
  }

 private:
  mutable std::mutex mu_;
  std::vector<slogger::Record> records_;
};

// A recorder and a logger writing to it.
struct RecordingLogger {
  std::shared_ptr<LogRecorder> recorder = std::make_shared<LogRecorder>();
  slogger::Logger logger{recorder};
};

// The same as a pair, for std::tie.
inline std::pair<slogger::Logger, std::shared_ptr<LogRecorder>> NewRecordingLogger() {
  RecordingLogger r;
  return {r.logger, r.recorder};
}

}  // namespace testutil

#endif  // TESTS_LOG_RECORDER_H_
