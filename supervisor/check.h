// `supervisor --check`: what a session or job start depends on, looked at
// without starting either. Each check reads, stats, connects or runs the
// package audit's discovery; none writes a file or calls a server method,
// and each is bounded in time, so that a machine that lacks something says
// so instead of hanging.
//
// Thread safety: RunChecks may start tasks that it abandons at their bound;
// they own what they use.
#ifndef SUPERVISOR_CHECK_H_
#define SUPERVISOR_CHECK_H_

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/sysinfo.h"

namespace supervisor {

enum class CheckResult { kOk, kWarn, kFail };

struct CheckLine {
  CheckResult result = CheckResult::kOk;
  std::string check;   // what was checked, one word or two ("launcher", "server")
  std::string detail;  // what was found
  std::string action;  // what to do about it; empty when it is ok
};

struct CheckSettings {
  std::string launcher_bin_dir;
  base::SystemPaths system;
  std::string install_dir;     // where the components are linked
  std::string components_dir;  // the session-components volume
  std::string payload_dir;     // the code-editor payload volume
  std::string nss_dir;
  std::string pet_path;        // the environment finder
  base::EnvLookup lookup;      // the supervisor's environment
  // The launch profile read from standard input; nullopt when none was given.
  std::optional<std::string> profile;
  std::chrono::milliseconds bound{5000};  // of each check that waits
};

// The settings of this process; `profile` as read by the caller.
CheckSettings DefaultCheckSettings(std::optional<std::string> profile);

// Runs every check; `args` are the command line after "--check" (the options
// a session would get).
std::vector<CheckLine> RunChecks(const std::vector<std::string>& args, const CheckSettings& settings);

// "ok", "warn" or "fail".
const char* CheckResultName(CheckResult r);

// One line per check: "RESULT  CHECK: DETAIL" (plus "; to fix: ACTION"), or
// with `json` one JSON object
// {"action":..,"check":..,"detail":..,"result":..}.
std::string FormatCheckLine(const CheckLine& line, bool json);

// Reads a launch profile from `fd` for the check: nothing from a terminal or
// from an input that is empty; fails when the input does not end within
// `bound`.
base::Result<std::optional<std::string>> ReadCheckProfile(int fd, std::chrono::milliseconds bound);

}  // namespace supervisor

#endif  // SUPERVISOR_CHECK_H_
