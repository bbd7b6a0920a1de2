// A switch that silences loggers. The package audit closes it when it
// abandons a phase, so that the task left running writes no more.
//
// Thread safety: Close and the gated loggers may be used from any thread.
#ifndef SUPERVISOR_PACKAGESCAN_LOG_GATE_H_
#define SUPERVISOR_PACKAGESCAN_LOG_GATE_H_

#include <memory>
#include <mutex>

#include "slogger/logger.h"

namespace supervisor {

// Once closed, a gated logger drops every line. The gate's lock is held
// while a line is written, so after Close returns no gated line can appear.
struct LogGate {
  std::mutex mu;
  bool closed = false;

  void Close() {
    std::lock_guard<std::mutex> l(mu);
    closed = true;
  }
};

// `logger` behind `gate`: the same lines until the gate is closed, none after.
slogger::Logger GatedLogger(const slogger::Logger& logger, const std::shared_ptr<LogGate>& gate);

}  // namespace supervisor

#endif  // SUPERVISOR_PACKAGESCAN_LOG_GATE_H_
