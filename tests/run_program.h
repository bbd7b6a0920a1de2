// Runs a program to its end for the tests that drive the built binaries.
#ifndef TESTS_RUN_PROGRAM_H_
#define TESTS_RUN_PROGRAM_H_

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"

namespace testutil {

struct Outcome {
  base::ExitStatus status;
  std::string out, err;
  // The shell's convention: 128 + signal for a signal death.
  int code() const { return status.signaled ? 128 + status.signal : status.code; }
};

// `bin` (as its own first argument) with `args`, exactly the environment
// `env` and `input` on its standard input.
inline base::Command ProgramCommand(const std::string& bin, const std::vector<std::string>& args, std::string input,
                                    std::vector<std::string> env) {
  base::Command cmd;
  cmd.path = bin;
  cmd.args = {bin};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.env = std::move(env);
  cmd.stdin_mode = base::StdinMode::kBuffer;
  cmd.stdin_data = std::move(input);
  return cmd;
}

// The lines of `text` without their line feeds; a last line without one
// counts too.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Runs `check` in a fresh child process (a death test), for checks that
// change process-wide state such as failing thread starts; passes when it
// returns empty text, else fails with that text.
inline void ExpectPassesInFreshProcess(const std::function<std::string()>& check) {
  EXPECT_EXIT(
      {
        std::string failure = check();
        std::fprintf(stderr, "%s", failure.c_str());
        ::_exit(failure.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^$");
}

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
