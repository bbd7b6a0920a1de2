// Runs a program to its end for the tests that drive the built binaries.
#ifndef TESTS_RUN_PROGRAM_H_
#define TESTS_RUN_PROGRAM_H_

#include <signal.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/process.h"

namespace testutil {

struct Outcome {
  base::ExitStatus status;
  std::string out, err;
  // The shell's convention: 128 + signal for a signal death.
  int code() const { return status.signaled ? 128 + status.signal : status.code; }
};

// Runs `cmd` with its output captured, killing it once `limit` has passed
// (a hung program then fails its test instead of the whole run).
inline Outcome RunToEnd(base::Command cmd, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  cmd.stdout_mode = base::OutputMode::kCapture;
  cmd.stderr_mode = base::OutputMode::kCapture;
  auto started = base::Process::Start(cmd);
  EXPECT_TRUE(started.ok()) << started.error().message();
  if (!started.ok()) return {};
  base::Process& p = **started;
  std::atomic<bool> finished{false};
  std::thread watchdog([&] {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!finished && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!finished) (void)p.Signal(SIGKILL);
  });
  auto status = p.Wait();
  finished = true;
  watchdog.join();
  EXPECT_TRUE(status.ok()) << status.error().message();
  return {status.ok() ? *status : base::ExitStatus{}, p.stdout_data(), p.stderr_data()};
}

}  // namespace testutil

#endif  // TESTS_RUN_PROGRAM_H_
