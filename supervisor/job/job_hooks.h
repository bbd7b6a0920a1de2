// The two services around an ad-hoc job, as the job runner sees them: the
// managed cloud credentials (written before the job, refreshed while it runs)
// and the job environment audit (a summary before the job, the collected
// files after it). The runner holds them only through these interfaces, so
// that each can be built, or replaced in a test, on its own.
//
// Thread safety: the runner calls every method from its own thread; a
// JobCredentials may run a refresh task of its own between Start and Stop.
#ifndef SUPERVISOR_JOB_JOB_HOOKS_H_
#define SUPERVISOR_JOB_JOB_HOOKS_H_

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "rpc/rpc.h"
#include "slogger/logger.h"
#include "supervisor/job/audit.h"
#include "supervisor/launch_profile.h"
#include "supervisor/options.h"

namespace supervisor {

// The credential manager of one job.
class JobCredentials {
 public:
  virtual ~JobCredentials() = default;

  // Returns the credential variables for the job's environment. Called
  // before Start.
  virtual EnvMap InjectVars() const = 0;

  // Writes the credential files once and returns that pass's error; on
  // success keeps refreshing them every `interval` until `ctx` ends. `client`
  // and `logger` stay valid until Stop has returned.
  virtual base::Error Start(const base::Context& ctx, const slogger::Logger& logger, const rpc::Client& client,
                            std::chrono::nanoseconds interval) = 0;

  // Stops the refresh and returns once none is running and none will start;
  // after it the manager uses neither the client nor the logger.
  virtual void Stop() = 0;
};

// The auditor of one audited job. It logs each of its failures itself; the
// driver hands them on to the entry point, which logs the run's failure.
class JobAuditor {
 public:
  virtual ~JobAuditor() = default;

  // The environment summary, taken before the job runs; an error keeps the
  // job from running. Returns soon after `ctx` ends, its commands ended.
  virtual base::Result<rpc::Json> SummarizeEnvironment(const base::Context& ctx) = 0;

  // Collects the files under `user_defined_dir` (none when empty) and sends
  // them with `summary` (null when absent) for `job_id`, after the job. The
  // send fails soon after `ctx` ends.
  virtual base::Error SendAuditDetails(const base::Context& ctx, const std::string& job_id,
                                       const std::optional<rpc::Json>& summary,
                                       const std::string& user_defined_dir) = 0;
};

struct JobHooks {
  // Makes the credential manager from the options (creating the runtime
  // directory, derived from the profile's user and session unless given);
  // an error ends the job with status 1 before it runs.
  std::function<base::Result<std::unique_ptr<JobCredentials>>(const Options& options, const LaunchProfile& profile)>
      new_credential_manager;
  // Makes the auditor; `temp_dir` is the job's private audit directory. An
  // error ends the job with status 255 before it runs.
  std::function<base::Result<std::unique_ptr<JobAuditor>>(const std::string& temp_dir, const slogger::Logger& logger,
                                                          const LaunchProfile& profile)>
      new_auditor;
};

// The services of this build: the credential manager with its default
// settings and the auditor over `audit_seams` (AuditorSeams: its empty
// members take their defaults).
JobHooks BuiltinJobHooks(AuditorSeams audit_seams = {});

}  // namespace supervisor

#endif  // SUPERVISOR_JOB_JOB_HOOKS_H_
