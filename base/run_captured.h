// Running a helper program to its end and capturing what it prints, within
// bounds the program cannot defeat.
//
// RunCaptured starts the command with an empty standard input (unless it
// feeds one of its own), captures standard output and error together or
// apart, and kills the child with SIGKILL at its time limit, when its output
// passes the cap, or when the caller's context ends. The child leads a
// process group of its own (base/helper_processes.h): a kill reaches every
// process in it, and whatever the child left in it is killed when the child
// ends, so only a descendant that left the group can keep the pipes open,
// and it holds the run up at most `io_wait_after_exit` past the child's end.
// The child is always reaped before RunCaptured returns.
//
// Each run gets a private temporary directory (TMPDIR in the child's
// environment), made inside the TMPDIR the child would have had (else
// "/tmp") with the child's identity, and removed with everything in it once
// the child and its group have ended; what a killed interpreter leaves
// there goes with it. Where no directory can be made, the child keeps the
// TMPDIR it had.
//
// Every failure comes back as the Error of a CapturedRun, beside the output
// collected until then (the shape of base/error.h).
//
// Thread safety: RunCaptured may be called from any thread; each call drives
// its own child.
#ifndef BASE_RUN_CAPTURED_H_
#define BASE_RUN_CAPTURED_H_

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"

namespace base {

enum class CaptureMode {
  kCombined,  // standard error into the same buffer as standard output
  kSplit,     // each in its own buffer
};

struct CaptureLimits {
  CaptureMode mode = CaptureMode::kCombined;
  // The child is killed when it has not ended by then; nullopt: only the
  // caller's context ends it.
  std::optional<std::chrono::nanoseconds> time_limit;
  // Most bytes kept of standard output and error together; past it the child
  // is killed.
  size_t output_limit = size_t{64} << 20;
  // How long output is still read once the child has ended.
  std::chrono::nanoseconds io_wait_after_exit = std::chrono::seconds(5);
};

// A finished run, in the shape of base/error.h: what the child printed and
// how it ended. `out` holds standard output (everything in kCombined),
// `err_out` standard error (kSplit only). `status` is set whenever the child
// was reaped. `error` is empty only when the child started, exited with
// status 0 and its output was read to its end.
struct CapturedRun {
  std::string out;
  std::string err_out;
  std::optional<ExitStatus> status;
  Error error;
};

// The error of a child that ended unsuccessfully: "exit status %d" or
// "signal: %d", with ErrExitUnsuccessful() as its cause.
Error ExitStatusError(const ExitStatus& status);

// In the chain of ExitStatusError: "process ended unsuccessfully".
const Error& ErrExitUnsuccessful();

// Runs `command` to its end. Errors, besides Process::Start's own and
// ExitStatusError:
// - the context had ended already: "not started: %s" (its error, as cause);
// - the context ended while the child ran: "stopped: %s" (its error, cause);
// - the time limit passed: "killed at its time limit of %s" ("10s", or "250ms"
//   for a limit that is no whole number of seconds), ErrDeadlineExceeded() as
//   cause;
// - Process::Wait's: the output passed the cap (ErrOutputLimitExceeded()), the
//   pipes stayed open too long after the child ended (ErrIOLeftOpen()).
// A child that had ended by itself before a kill reached it reports how it
// ended, not the kill.
CapturedRun RunCaptured(const Context& ctx, Command command, const CaptureLimits& limits);

}  // namespace base

#endif  // BASE_RUN_CAPTURED_H_
