/*
 * Turns the launch profile into the few values the audit needs, then puts the chosen identity in
 * place of the container user. PackageAuditInputsOf comes first, as WithAuditIdentity works from
 * its context, run_as and lookup; the resulting run_as is what SessionUserFiles takes to read
 * files with that user's rights.
 */
#include "supervisor/packagescan/audit_inputs.h"

#include <utility>

namespace supervisor {

base::EnvLookup profileEnvLookup(const LaunchProfile* profile) {
  // The profile's environment as the job sees it: the container user's home
  // over the environment's HOME.
  auto env = std::make_shared<EnvMap>();
  if (profile != nullptr) {
    if (profile->config.env) *env = *profile->config.env;
    if (!profile->container_home_dir.empty()) (*env)["HOME"] = profile->container_home_dir;
  }
  // The map is held through a shared pointer to const, so copies of the lookup share one
  // environment and do not depend on the profile's lifetime.
  return [env = std::shared_ptr<const EnvMap>(std::move(env))](const std::string& name) {
    if (auto it = env->find(name); it != env->end() && !it->second.empty()) return it->second;
    return base::Getenv(name);
  };
}

bool PackageAuditOn(const LaunchProfile& profile) {
  // As profileEnvLookup would answer, without its copy of the environment.
  const std::string name = "KTQ_PACKAGE_AUDIT";
  if (profile.config.env) {
    // A non-empty profile value settles it: "0" there turns the audit off even when the
    // supervisor's own value is "1".
    if (auto it = profile.config.env->find(name); it != profile.config.env->end() && !it->second.empty()) {
      return it->second == "1";
    }
  }
  return base::Getenv(name) == "1";
}

PackageAuditInputs PackageAuditInputsOf(const LaunchProfile& profile) {
  PackageAuditInputs out;
  out.context = profile.context;
  out.run_as = profile.session_run_as;
  out.lookup = profileEnvLookup(&profile);
  return out;
}

std::shared_ptr<const PackageAuditInputs> WithAuditIdentity(const slogger::Logger& logger,
                                                            std::shared_ptr<const PackageAuditInputs> inputs,
                                                            const IdentitySources& sources) {
  AuditIdentity identity =
      ChooseAuditIdentity(inputs->run_as, inputs->context.username, inputs->lookup("HOME"), sources);
  LogAuditIdentity(logger, identity);
  // The inputs are shared and const, so the identity goes into a copy and other holders keep
  // seeing the original container user.
  auto resolved = std::make_shared<PackageAuditInputs>(*inputs);
  resolved->run_as = std::move(identity.run_as);
  return resolved;
}

base::UserFiles SessionUserFiles(const std::optional<inspector::pkgaudit::RunAs>& run_as) {
  if (!run_as) return base::UserFiles(std::nullopt);
  return base::UserFiles(run_as->credentials());
}

}  // namespace supervisor
