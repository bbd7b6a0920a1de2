/*
 * Wraps a logger's handler in one that consults a shared gate before passing a record on, so one
 * Close silences each logger derived from it.
 */
#include "supervisor/packagescan/log_gate.h"

#include <string>
#include <utility>
#include <vector>

namespace supervisor {
namespace {

class GatedHandler : public slogger::Handler {
 public:
  GatedHandler(std::shared_ptr<slogger::Handler> inner, std::shared_ptr<LogGate> gate)
      : inner_(std::move(inner)), gate_(std::move(gate)) {}
  bool Enabled(slogger::Level level) const override { return inner_->Enabled(level); }
  base::Error Handle(const slogger::Record& record) override {
    // Close waits on this mutex while a record is being written, so a slow inner handler delays
    // it. An inner handler that logged through the same gate would deadlock.
    std::lock_guard<std::mutex> l(gate_->mu);
    // A dropped record counts as success, so the caller sees no error.
    if (gate_->closed) return base::Error();
    return inner_->Handle(record);
  }
  slogger::Level level() const override { return inner_->level(); }
  std::shared_ptr<slogger::Handler> WithAttrs(std::vector<slogger::Attr> attrs) const override {
    // Derived handlers must be wrapped again, or their lines would bypass the gate.
    return std::make_shared<GatedHandler>(inner_->WithAttrs(std::move(attrs)), gate_);
  }
  std::shared_ptr<slogger::Handler> WithGroup(std::string name) const override {
    return std::make_shared<GatedHandler>(inner_->WithGroup(std::move(name)), gate_);
  }

 private:
  std::shared_ptr<slogger::Handler> inner_;
  std::shared_ptr<LogGate> gate_;
};

}  // namespace

slogger::Logger GatedLogger(const slogger::Logger& logger, const std::shared_ptr<LogGate>& gate) {
  return slogger::Logger(std::make_shared<GatedHandler>(logger.handler(), gate));
}

}  // namespace supervisor
