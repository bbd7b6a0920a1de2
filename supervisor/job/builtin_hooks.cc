#include <memory>

#include "supervisor/job/job_hooks.h"

namespace supervisor {
namespace {

class NoCredentials : public JobCredentials {
 public:
  void InjectVars(ProcessConfig&) const override {}
  base::Error Start(const base::Context&, const slogger::Logger&, const rpc::Client&,
                    std::chrono::nanoseconds) override {
    return base::Error();
  }
  void Wait() override {}
};

bool WantsCredentials(const Options& o) {
  return !o.aws_role_arn.empty() || !o.aws_role_session_name.empty() || !o.databricks_instance.empty() ||
         !o.snowflake_account.empty() || !o.snowflake_role.empty() || !o.snowflake_host.empty();
}

}  // namespace

JobHooks BuiltinJobHooks() {
  JobHooks hooks;
  hooks.new_credential_manager = [](const Options& options) -> base::Result<std::unique_ptr<JobCredentials>> {
    if (WantsCredentials(options)) {
      return base::Error::New("managed credentials are not supported by this build of the supervisor");
    }
    return std::unique_ptr<JobCredentials>(std::make_unique<NoCredentials>());
  };
  hooks.new_auditor = [](const std::string&, const slogger::Logger&,
                         const LaunchProfile&) -> base::Result<std::unique_ptr<JobAuditor>> {
    return base::Error::New("the job audit is not supported by this build of the supervisor");
  };
  return hooks;
}

}  // namespace supervisor
