/*
 * Runs the discovery of each language the configuration asks for, gathers the interpreters into
 * one result and, when packages are wanted too, lists them from that gathered set.
 */
#include "inspector/discovery/inspection.h"

#include "inspector/config/config.h"
#include "inspector/discovery/languages.h"
#include "inspector/discovery/packages.h"

namespace inspector::discovery {

base::Result<models::Environments> DiscoverEnvironment(const base::Context& ctx) {
  std::shared_ptr<const config::Config> cfg = config::FromContext(ctx);
  std::vector<models::InterpreterRef> all;
  for (const InterpreterLanguage& language : Languages()) {
    if (!cfg->ShouldInspectLanguage(language.language)) continue;
    // An error returns from here at once and drops what earlier languages found.
    ASSIGN_OR_RETURN(std::vector<models::InterpreterRef> found, language.discover(ctx));
    all.insert(all.end(), found.begin(), found.end());
  }
  models::Environments env = models::NewEnvironments(std::move(all));
  if (cfg->enumerate_packages) env.locations = EnumeratePackages(ctx, env.interpreters);
  return env;
}

}  // namespace inspector::discovery
