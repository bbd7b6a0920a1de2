#include "supervisor/packagescan/log_gate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "tests/log_recorder.h"

namespace supervisor {
namespace {

using ::testing::ElementsAre;

// Closing silences every logger behind the gate, and nothing else.
TEST(LogGateTest, ClosedGateDropsEveryGatedLine) {
  testutil::RecordingLogger log;
  auto gate = std::make_shared<LogGate>();
  slogger::Logger gated = GatedLogger(log.logger, gate);
  gated.Info("open");
  gate->Close();
  gated.Error("closed");
  GatedLogger(log.logger, gate).Error("closed, gated afresh");
  log.logger.Info("ungated");
  EXPECT_THAT(log.recorder->messages(), ElementsAre("open", "ungated"));
}

// A line being written while the gate closes is either whole before Close
// returns or never written.
TEST(LogGateTest, NoLineAfterCloseReturns) {
  testutil::RecordingLogger log;
  auto gate = std::make_shared<LogGate>();
  auto written = std::make_shared<std::atomic<int>>(0);
  auto closed = std::make_shared<std::atomic<bool>>(false);
  std::thread writer([logger = GatedLogger(log.logger, gate), written, closed] {
    // Goes on for a while once Close has returned, to try to slip a line
    // past it.
    for (int after_close = 0; after_close < 1000;) {
      logger.Info("line");
      written->fetch_add(1);
      if (closed->load()) ++after_close;
    }
  });
  while (written->load() < 100) std::this_thread::yield();
  gate->Close();
  size_t at_close = log.recorder->records().size();
  closed->store(true);
  writer.join();
  EXPECT_EQ(log.recorder->records().size(), at_close);
}

}  // namespace
}  // namespace supervisor
