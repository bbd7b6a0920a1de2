// A logger that keeps every record, for the package audit's tests.
#ifndef SUPERVISOR_PACKAGESCAN_LOG_RECORDER_FOR_TEST_H_
#define SUPERVISOR_PACKAGESCAN_LOG_RECORDER_FOR_TEST_H_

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
  std::vector<std::string> messages() const {
    std::vector<std::string> m;
    for (const auto& r : records()) m.push_back(r.message);
    return m;
  }
  // The text of attribute `key` of the first record with `message`; empty
  // when there is none.
  std::string Attr(const std::string& message, const std::string& key) const {
    for (const auto& r : records()) {
      if (r.message != message) continue;
      for (const auto& a : r.attrs) {
        if (a.key != key) continue;
        return a.value.is_error() ? a.value.error().message() : a.value.str();
      }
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

}  // namespace supervisor::testing

#endif  // SUPERVISOR_PACKAGESCAN_LOG_RECORDER_FOR_TEST_H_
