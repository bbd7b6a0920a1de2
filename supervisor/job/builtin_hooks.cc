// The job runner's services, made from this build's credential manager and
// auditor.
#include <memory>
#include <utility>

#include "supervisor/job/audit.h"
#include "supervisor/job/credentials.h"
#include "supervisor/job/job_hooks.h"

namespace supervisor {
namespace {

// Adapts a CredentialManager, held by value, to the JobCredentials interface; each call is
// forwarded and the wrapper keeps no other state.
class ManagedCredentials : public JobCredentials {
 public:
  explicit ManagedCredentials(CredentialManager manager) : manager_(std::move(manager)) {}

  EnvMap InjectVars() const override { return manager_.InjectVars(); }
  base::Error Start(const base::Context& ctx, const slogger::Logger& logger, const rpc::Client& client,
                    std::chrono::nanoseconds interval) override {
    // The cast truncates toward zero: 1,500,000 ns becomes 1 ms, and a positive interval below 1
    // ms reaches the manager as 0.
    return manager_.Start(ctx, logger, client, std::chrono::duration_cast<std::chrono::milliseconds>(interval));
  }
  void Stop() override { manager_.Stop(); }

 private:
  CredentialManager manager_;
};

class JobEnvironmentAuditor : public JobAuditor {
 public:
  explicit JobEnvironmentAuditor(std::unique_ptr<Auditor> auditor) : auditor_(std::move(auditor)) {}

  base::Result<rpc::Json> SummarizeEnvironment(const base::Context& ctx) override {
    // On failure the error returns from here, so only a successful summary is converted to JSON.
    ASSIGN_OR_RETURN(EnvironmentSummary summary, auditor_->SummarizeEnvironment(ctx));
    return EnvironmentSummaryJSON(summary);
  }
  base::Error SendAuditDetails(const base::Context& ctx, const std::string& job_id,
                               const std::optional<rpc::Json>& summary, const std::string& user_defined_dir) override {
    // An empty summary is passed on as it is, not replaced with a default.
    return auditor_->SendAuditDetailsJSON(ctx, job_id, summary, user_defined_dir);
  }

 private:
  std::unique_ptr<Auditor> auditor_;
};

}  // namespace

// Both hooks are factories: nothing is built until one is called, and a construction error goes
// back to its caller in the Result.
JobHooks BuiltinJobHooks(AuditorSeams audit_seams) {
  JobHooks hooks;
  hooks.new_credential_manager = [](const Options& options,
                                    const LaunchProfile& profile) -> base::Result<std::unique_ptr<JobCredentials>> {
    CredentialSettings settings;
    settings.derived = DerivedRuntimeDirOf(options, profile);
    ASSIGN_OR_RETURN(CredentialManager manager, NewCredentialManager(options, settings));
    return std::unique_ptr<JobCredentials>(std::make_unique<ManagedCredentials>(std::move(manager)));
  };
  // The closure owns the seams, so they outlive this function's parameter, and repeated calls
  // reuse them.
  hooks.new_auditor = [audit_seams = std::move(audit_seams)](
                         const std::string& temp_dir, const slogger::Logger& logger,
                         const LaunchProfile& profile) -> base::Result<std::unique_ptr<JobAuditor>> {
    // The auditor lives only while the job driver runs, and the profile
    // outlives the driver: lend it instead of copying its (possibly large)
    // standard input.
    std::shared_ptr<const LaunchProfile> lent(std::shared_ptr<void>(), &profile);
    // The pointer shares ownership with an empty shared_ptr, so it is non-null yet has a use count
    // of 0. Copies of it neither delete the profile nor keep it alive.
    ASSIGN_OR_RETURN(std::unique_ptr<Auditor> auditor, NewAuditor(temp_dir, logger, std::move(lent), audit_seams));
    return std::unique_ptr<JobAuditor>(std::make_unique<JobEnvironmentAuditor>(std::move(auditor)));
  };
  return hooks;
}

}  // namespace supervisor
