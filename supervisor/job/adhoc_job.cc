#include "supervisor/job/adhoc_job.h"

#include <cstdint>
#include <optional>

#include "base/env.h"
#include "base/file.h"
#include "base/signals.h"
#include "base/task.h"
#include "rpc/rpc.h"
#include "supervisor/build_settings.h"
#include "supervisor/child_runner.h"
#include "supervisor/job/audit.h"
#include "supervisor/job/credentials.h"
#include "supervisor/job/job_command.h"

namespace supervisor {
namespace {

base::EnvLookup LookupOver(const std::vector<std::string>& environ) {
  return [&environ](const std::string& name) { return base::LookupEntry(environ, name); };
}

// A fresh private directory (mode 0700) in the temporary directory, named
// "audit" and random digits.
base::Result<std::string> MakeAuditDir(const std::vector<std::string>& environ) {
  std::string root = base::LookupEntry(environ, "TMPDIR");
  if (root.empty()) root = "/tmp";
  return base::MakeTempDir(root, "audit*", base::TempSuffix::kDigits);
}

// The driver's result: the status and the failure, if any, for the entry
// point to log.
DriverResult Ended(int status, base::Error error = base::Error()) {
  DriverResult r;
  r.status = status;
  r.error = std::move(error);
  return r;
}

// Stops the credential refresh on every path out of RunAdhocJob: the job
// context ends first, then the manager is waited for, so no refresh is left
// using the client or the logger once they are gone.
class RefreshStop {
 public:
  RefreshStop(base::CancelContext& job, CredentialManager& creds) : job_(job), creds_(creds) {}
  ~RefreshStop() {
    job_.Cancel();
    creds_.Stop();
  }
  RefreshStop(const RefreshStop&) = delete;
  RefreshStop& operator=(const RefreshStop&) = delete;

 private:
  base::CancelContext& job_;
  CredentialManager& creds_;
};

}  // namespace

JobSettings DefaultJobSettings() {
  JobSettings s;
  s.environ = base::Environ();
  s.grace = build::GracePeriod();
  s.refresh_interval = kCredentialRefreshInterval;
  return s;
}

namespace {

// How a run of the job ended.
struct JobRun {
  int status = 0;
  // The signals the job took: those caught up to this count. One caught
  // later came after the job (the count is taken before anything that
  // follows the job, such as stopping the refresh).
  uint64_t signals_taken = 0;
};

// RunAdhocJob under a context that the caller's signal watch already ends.
// `audit_details_path` is the user-defined audit directory, empty without
// one.
JobRun RunJob(base::TerminationWatch& signals, const slogger::Logger& logger, const Options& options,
              const LaunchProfile& profile, const JobSettings& settings, const std::string& audit_details_path) {
  base::CancelContext job = base::WithCancel(signals.ctx());

  logger.Debug("Initializing job " + profile.context.SessionID());

  auto client = settings.rpc_client ? settings.rpc_client() : rpc::ClientFromEnv(LookupOver(settings.environ));
  if (!client.ok()) {
    logger.Error("Error initializing RPC client", {slogger::Err(client.error())});
    return {1, signals.SignalsCaught()};
  }

  auto manager = NewCredentialManager(options);
  if (!manager.ok()) {
    logger.Error("Error starting credential manager", {slogger::Err(manager.error())});
    return {1, signals.SignalsCaught()};
  }
  JobAdditions additions;
  additions.audit_details_path = audit_details_path;
  additions.credential_vars = manager->InjectVars();

  RefreshStop stop_refresh(job, *manager);
  // An exception in the first pass (no memory left for the reply) is a
  // failed start like any other.
  if (base::Error err =
          base::CatchPanic([&] { return manager->Start(job.ctx(), logger, *client, settings.refresh_interval); });
      !err.ok()) {
    logger.Error("Error starting credential manager", {slogger::Err(err)});
    return {1, signals.SignalsCaught()};
  }

  base::Command cmd = AdhocJobCommand(logger, profile, options, JobHost{settings.environ}, additions);
  const uint64_t before_child = signals.SignalsCaught();
  ChildResult result = RunChildCmd(job.ctx(), logger, cmd, settings.grace);
  const uint64_t after_child = signals.SignalsCaught();
  if (!result.error.ok()) {
    (void)base::CatchPanic([&] { logger.Error("Error running job process", {slogger::Err(result.error)}); });
  }
  // A started child that was sent nothing took none of the signals caught
  // while the runner ran: they came as it ended.
  return {result.status, result.started && !result.terminated ? before_child : after_child};
}

}  // namespace

int RunAdhocJob(const base::Context& ctx, const slogger::Logger& logger, const Options& options,
                const LaunchProfile& profile, const JobSettings& settings) {
  if (base::Error err = CheckJobCommandInputs(profile, options); !err.ok()) {
    logger.Error("Error running adhoc job", {slogger::Err(err)});
    return 1;
  }
  base::TerminationWatch signals(ctx);
  return RunJob(signals, logger, options, profile, settings, "").status;
}

DriverResult StartAdhocJob(const slogger::Logger& logger, const Options& options, const LaunchProfile& profile) {
  return StartAdhocJob(logger, options, profile, DefaultJobSettings());
}

DriverResult StartAdhocJob(const slogger::Logger& logger, const Options& options, const LaunchProfile& profile,
                           const JobSettings& settings) {
  // A NUL byte would cut the job's command short: nothing of the job runs,
  // not its audit, not its credentials' calls.
  if (base::Error err = CheckJobCommandInputs(profile, options); !err.ok()) return Ended(1, err);

  // One watch for the whole driver, made first and ended last: a signal
  // before the job keeps it from starting, one while it runs is forwarded to
  // it, and one after it cuts the audit's send short. In every case the
  // temporary directory is removed before the process may end.
  base::TerminationWatch signals(base::Context::Background());

  if (profile.config.env) {
    const EnvMap& env = *profile.config.env;
    auto module = env.find("TOLVANE_R_MODULE");
    if (module != env.end() && !module->second.empty()) {
      auto script = env.find("TOLVANE_R_MODULE_SCRIPT");
      logger.Info("Using environment module",
                  {slogger::String("module", module->second),
                   slogger::String("module_script", script == env.end() ? "" : script->second)});
    }
  }

  if (!options.user_defined_audit_details && !options.environment_audit_details) {
    return Ended(RunJob(signals, logger, options, profile, settings, "").status);
  }

  const std::string job_id = base::LookupEntry(settings.environ, "KTQ_AUDITED_JOB_ID");
  auto temp_dir = MakeAuditDir(settings.environ);
  if (!temp_dir.ok()) return Ended(-1, temp_dir.error());
  struct RemoveOnReturn {
    const slogger::Logger& logger;
    const std::string& dir;
    // Never throws (it may run while an exception unwinds). A removal cut
    // short by memory running out is tried once more: the unwinding that
    // brought us here has released what the failed step held.
    ~RemoveOnReturn() {
      base::Error err = base::CatchPanic([&] { return base::RemoveTree(dir); });
      if (err.Is(base::ErrPanicked())) err = base::CatchPanic([&] { return base::RemoveTree(dir); });
      if (!err.ok()) {
        (void)base::CatchPanic([&] { logger.Error("Error removing temporary directory", {slogger::Err(err)}); });
      }
    }
  } remove_on_return{logger, *temp_dir};

  // A signal before the job: the job never starts and the supervisor ends
  // as a shell would have, with 128 + the signal.
  auto stopped_before_job = [&]() -> DriverResult {
    const int sig = signals.signal();
    logger.Info("Adhoc job not started: termination signal received", {slogger::Int("signal", sig)});
    return Ended(128 + sig);
  };

  AuditorSeams seams = settings.audit;
  if (!seams.environ) seams.environ = [&settings] { return settings.environ; };
  auto auditor = NewAuditor(*temp_dir, logger, profile, std::move(seams));
  if (!auditor.ok()) return Ended(-1, auditor.error());

  std::optional<EnvironmentSummary> summary;
  if (options.environment_audit_details) {
    auto s = base::CatchPanic([&] { return (*auditor)->SummarizeEnvironment(signals.ctx()); });
    if (signals.signal() != 0) return stopped_before_job();
    if (!s.ok()) return Ended(-1, s.error());
    summary = std::move(s).value();
  }

  std::string user_defined_dir;
  if (options.user_defined_audit_details) {
    user_defined_dir = *temp_dir + "/user_defined";
    if (base::Error err = base::MakeDirs(user_defined_dir, 0755); !err.ok()) return Ended(-1, err);
  }
  if (signals.signal() != 0) return stopped_before_job();

  const JobRun run = RunJob(signals, logger, options, profile, settings, user_defined_dir);

  // A signal that stopped the job was the job's; one that came after it,
  // also before this line, stops the send, which then fails like any other.
  // The job has run: whatever fails in the send (memory exhausted by the
  // collected files) is a failed send, never the end of the process.
  if (base::Error err = base::CatchPanic([&] {
        base::CancelContext send = signals.CancelOnSignalAfter(base::Context::Background(), run.signals_taken);
        return (*auditor)->SendAuditDetails(send.ctx(), job_id, summary, user_defined_dir);
      });
      !err.ok()) {
    return Ended(-1, err);
  }
  return Ended(run.status);
}

}  // namespace supervisor
