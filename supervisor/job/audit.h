// The environment audit of an ad-hoc job.
//
// Before an audited job runs, the auditor summarises what it runs with: the
// R and Python installation its executable belongs to (an executable named
// R or python, or ending in /R or /python; anything else leaves that half
// empty), seven environment variables, the kernel, the operating system and
// the locale. After the job it collects the files the job left in its
// user-defined audit directory (at most 1,048,576 bytes in all, in walking
// order, base64-encoded) and sends both to the server in one call.
//
// The commands run with the supervisor's own identity, environment and
// working directory (a bare name is looked up in the supervisor's PATH). They
// refuse nothing: the job runs its executable with that same identity, so the
// package audit's rule for root (the container user's identity, no executable
// another user could change) has no place here.
//
// Every outside wait is bounded: each R, Python and locale command by a time
// limit and a cap on the output it may print (the child is killed at
// either), the send by its own time limit. Each also ends with the context it
// is given: a command's child is then killed and reaped, the send abandoned.
//
// What the log quotes of an outside output is bounded too: an output quoted
// in a line (a failed command's standard error, pip's unreadable listing) is
// cut to its first kQuotedOutputBytes with a note of its full length, and of
// the R listing's unreadable lines only the first kLoggedBadLines are logged,
// then one line with the number left out.
//
// The walk of the user-defined directory goes by descriptors: every entry is
// opened relative to its parent and never through a link, so a directory
// swapped for a link while it runs is passed over like any link, and paths
// never limit what can be opened. It holds no recursion and a few
// descriptors, and bounds the entries it visits, the bytes of file names it
// sends and the depth it descends; what lies beyond a bound is logged and
// passed over. A file whose path (the directory's followed by the relative
// one) is longer than PATH_MAX - 1 bytes is passed over with a line of its
// own ("... the limit on path length."), as is a directory whose path is, since
// nothing below it could be recorded either. Every limit but that one is an
// AuditLimits member. An entry that vanishes between the listing and its
// opening (the job may still rename its files as it ends) is passed over.
//
// Every failure is logged here once and returned; the job driver turns it
// into exit status 255.
//
// Thread safety: an Auditor is used by one thread.
#ifndef SUPERVISOR_JOB_AUDIT_H_
#define SUPERVISOR_JOB_AUDIT_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/run_captured.h"
#include "base/sysinfo.h"
#include "rpc/rpc.h"
#include "slogger/logger.h"
#include "supervisor/launch_profile.h"

namespace supervisor {

// A package of the summary (name and version only).
struct Package {
  std::string name;
  std::string version;
  friend bool operator==(const Package&, const Package&) = default;
};

struct PythonEnvironment {
  std::string version;                           // empty when no Python was used
  std::optional<std::vector<Package>> packages;  // null when no Python was used
};

struct REnvironment {
  std::string version;  // major.minor as R prints them
  std::optional<std::vector<std::string>> lib_paths;
  std::string blas_lib;
  std::string lapack_lib;
  std::optional<std::vector<Package>> packages;
};

struct EnvironmentVariable {
  std::string name;
  std::string value;
  friend bool operator==(const EnvironmentVariable&, const EnvironmentVariable&) = default;
};

struct EnvironmentSummary {
  PythonEnvironment python;
  REnvironment r;
  std::vector<EnvironmentVariable> env;
  // Members left out of the JSON form when empty; of the OS, "version" is
  // OSFacts::version (VERSION_ID, or the release's major for rocky and
  // almalinux).
  base::KernelFacts kernel;
  base::OSFacts os;
  std::string locale;  // the whole output of locale
};

// The summary as sent: {"python_environment", "r_environment", "env",
// "kernel", "os", "locale"} in this order.
rpc::Json EnvironmentSummaryJSON(const EnvironmentSummary& s);

// The variables reported in "env", when the supervisor's environment has
// them.
inline constexpr const char* kAuditedVariables[] = {"R_HOME",          "R_SHARE_DIR", "R_INCLUDE_DIR", "R_DOC_DIR",
                                                    "LD_LIBRARY_PATH", "PYTHONPATH",  "PYTHONHOME"};

// The bounds of one audit command, passed to base::RunCaptured as they are:
// its standard output and error apart; killed, and the command failed, after
// 120 s or once it has printed more than 64 MiB of both together; its output
// read for 5 s more after it ended (a descendant may keep the pipes open).
inline constexpr base::CaptureLimits kCommandLimits{.mode = base::CaptureMode::kSplit,
                                                    .time_limit = std::chrono::seconds(120),
                                                    .output_limit = size_t{64} << 20,
                                                    .io_wait_after_exit = std::chrono::seconds(5)};

struct AuditLimits {
  base::CaptureLimits command = kCommandLimits;
  // Longest wait for the server to take the audit.
  std::chrono::milliseconds send_limit = std::chrono::seconds(120);
  // Bytes of file contents sent in all.
  uint64_t user_defined_bytes = 1048576;
  // Entries visited in the user-defined directory (files, directories,
  // links, anything); the walk stops at it.
  size_t walk_entries = 100000;
  // Bytes of relative file names sent in all.
  size_t name_bytes = size_t{1} << 20;
  // Levels below the user-defined directory that are entered.
  size_t walk_depth = 1000;
};

// Most bytes of an outside output quoted in a log line or an error.
inline constexpr size_t kQuotedOutputBytes = 4096;
// Most unreadable lines of the R listing logged one by one.
inline constexpr size_t kLoggedBadLines = 100;

// `output` when it has at most kQuotedOutputBytes bytes; otherwise its first
// ones (never a part of a UTF-8 sequence) and "... [N bytes in all]".
std::string QuotedOutput(std::string_view output);

// Runs `program` with `args` and an empty standard input, with the
// supervisor's own identity, environment and working directory (a bare name
// is looked up in the supervisor's PATH), and returns its standard output.
// Fails with "failed to run command: %s, stderr: %s" (the failure, then the
// standard error collected, as QuotedOutput gives it) when it cannot start,
// ends with a non-zero status, or is killed at a limit or because `ctx`
// ended (then "stopped: " and the context's error; an ended `ctx` starts
// nothing). Returns only once the child has been reaped.
base::Result<std::string> runCommand(const base::Context& ctx, const std::string& program,
                                     const std::vector<std::string>& args,
                                     const base::CaptureLimits& limits = kCommandLimits);

// The lines with surrounding white space removed, empty ones dropped.
std::vector<std::string> splitNonEmptyLines(std::string_view text);
// NAME<TAB>VERSION lines; others are skipped, the first kLoggedBadLines
// logged ("Failed to parse R package line: ", each as QuotedOutput gives it)
// and the rest counted in one line ("Failed to parse more R package lines,
// not logged").
std::vector<Package> parseRPackages(const slogger::Logger& logger, std::string_view text);

class Auditor {
 public:
  virtual ~Auditor() = default;
  // The summary, or the first command failure (never a partial summary).
  // Its commands are killed when `ctx` ends.
  virtual base::Result<EnvironmentSummary> SummarizeEnvironment(const base::Context& ctx) = 0;
  // Collects the files below `user_defined_dir` (none when empty) and sends
  // them with `job_id` and the summary (null when absent). The send is cut
  // short when `ctx` ends.
  virtual base::Error SendAuditDetails(const base::Context& ctx, const std::string& job_id,
                                       const std::optional<EnvironmentSummary>& summary,
                                       const std::string& user_defined_dir) = 0;
};

using CmdRunner = std::function<base::Result<std::string>(const base::Context& ctx, const std::string& program,
                                                          const std::vector<std::string>& args)>;
using AuditDetailsSender = std::function<base::Error(const base::Context&, const rpc::AuditDetailsRequestBody&)>;
using SystemInfoSource = std::function<base::SystemInfo()>;

// What the auditor reaches the outside through. Each empty member takes
// its default: runCommand under limits.command, the session server (a client
// made from `environ`), /etc/os-release and the kernel, the process
// environment.
struct AuditorSeams {
  CmdRunner cmd_runner;
  AuditDetailsSender audit_details_sender;
  SystemInfoSource system_info;
  std::function<std::vector<std::string>()> environ;
  AuditLimits limits;
};

// Makes the auditor with its own RPC client (ClientFromEnv over the
// process environment); its error when none can be made. `temp_dir`, the job's audit directory, is kept for
// reference only: the user-defined directory below it comes with each send.
// `profile` (only its executable is read) must outlive the auditor.
base::Result<std::unique_ptr<Auditor>> NewAuditor(const std::string& temp_dir, const slogger::Logger& logger,
                                                  const LaunchProfile& profile);
// The same with the given seams and limits; an empty sender makes the
// client as above, over seams.environ when that is set.
base::Result<std::unique_ptr<Auditor>> NewAuditor(const std::string& temp_dir, const slogger::Logger& logger,
                                                  const LaunchProfile& profile, AuditorSeams seams);

}  // namespace supervisor

#endif  // SUPERVISOR_JOB_AUDIT_H_
