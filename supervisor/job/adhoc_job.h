// The ad-hoc job driver: runs the launch profile's executable as one bash
// command line (job_command.h) under the child runner, with the managed
// credentials written and kept fresh while it runs (credentials.h) and, for
// an audited job, the environment summary taken before it and the audit sent
// after it (audit.h).
//
// Exit codes: 1 when a text of the job's command holds a NUL byte (refused
// before anything runs) or the RPC client, the credential manager or the
// bash process cannot be made or started; the job's own status, or 128 +
// signal;
// -1 (status 255) when an audit step fails, whatever the job's status.
//
// SIGINT and SIGTERM: StartAdhocJob catches them from its start to its end.
// One before an audited job's run has begun ends the summary's commands,
// keeps the job from starting and gives 128 + the signal; one while the run
// starts (the credential start, up to the child's start) fails that start
// (status 1, no child started) and the audit is still sent; one while the
// job runs is forwarded to it (SIGTERM, then SIGKILL after the grace period)
// and the audit is still sent; one after the job (from the moment the child
// runner returns, or one that never reached the child) cuts the send short,
// which gives -1 as a failed send does. The temporary audit directory is
// removed on every path.
//
// The profile is only read: what the driver adds to the job's environment
// (forwarded variables, credential variables, the audit path, PWD) goes into
// the one place that builds the job's command (job_command.h).
//
// Thread safety: one job per process. StartAdhocJob and RunAdhocJob each
// hold a signal watch while they run (base/signals.h: at most one at a
// time), so neither may be called while the other runs.
#ifndef SUPERVISOR_JOB_ADHOC_JOB_H_
#define SUPERVISOR_JOB_ADHOC_JOB_H_

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "rpc/rpc.h"
#include "slogger/logger.h"
#include "supervisor/driver.h"
#include "supervisor/job/audit.h"
#include "supervisor/launch_profile.h"
#include "supervisor/options.h"

namespace supervisor {

// The project id that marks a launch profile as an ad-hoc job.
inline constexpr char kAdhocJobProjectID[] = "f468a750";

// How often the credential files are rewritten while a job runs.
inline constexpr std::chrono::minutes kCredentialRefreshInterval{5};

struct JobSettings {
  // The supervisor's own environment, NAME=VALUE: read for the RPC client,
  // KTQ_AUDITED_JOB_ID and TMPDIR, forwarded into the job on request, and
  // the job's environment when the profile gives none.
  std::vector<std::string> environ;
  std::chrono::nanoseconds grace{};              // SIGTERM to SIGKILL
  std::chrono::milliseconds refresh_interval{};  // credential refresh
  // The auditor's ways out (AuditorSeams: its commands, its sender, the
  // system facts, its limits); empty members take their defaults, its
  // environment and its client's variables `environ`.
  AuditorSeams audit;
  // Makes the client of the credential manager's token calls; empty: one
  // from `environ` (ClientFromEnv). The seam for the faults no server
  // causes: a transport that throws, a signal at a chosen call.
  std::function<base::Result<rpc::Client>()> rpc_client;
};

// This process's environment, the build's grace period and a 5-minute
// refresh.
JobSettings DefaultJobSettings();

// Runs the ad-hoc job of `profile`; the entry point exits with `status`
// (-1 becomes 255) and logs `error` when set. A failure of the auditor's,
// logged where it happened, gives -1 and no error.
DriverResult StartAdhocJob(const slogger::Logger& logger, const Options& options, const LaunchProfile& profile);
DriverResult StartAdhocJob(const slogger::Logger& logger, const Options& options, const LaunchProfile& profile,
                           const JobSettings& settings);

// Runs the job itself (no audit) and returns its exit code. `ctx` and the
// supervisor's SIGINT and SIGTERM (caught while it runs) stop the job (SIGTERM, then SIGKILL after
// the grace period). The credential refresh has ended when it returns.
int RunAdhocJob(const base::Context& ctx, const slogger::Logger& logger, const Options& options,
                const LaunchProfile& profile, const JobSettings& settings);

}  // namespace supervisor

#endif  // SUPERVISOR_JOB_ADHOC_JOB_H_
