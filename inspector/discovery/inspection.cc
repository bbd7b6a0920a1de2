/*
 * Runs the Python inspector and then the R inspector for the languages the configuration admits,
 * and joins their interpreters into one record. Package enumeration, when configured, works on
 * that joined record.
 */
#include "inspector/discovery/inspection.h"

#include "inspector/config/config.h"
#include "inspector/discovery/packages.h"
#include "inspector/discovery/python_inspection.h"
#include "inspector/discovery/r_inspection.h"

namespace inspector::discovery {

base::Result<models::Environments> DiscoverEnvironment(const base::Context& ctx) {
  std::shared_ptr<const config::Config> cfg = config::FromContext(ctx);
  std::vector<models::InterpreterRef> all;
  if (cfg->ShouldInspectLanguage(models::kTypePython)) {
    // An error returns from the function here, so R inspection never starts after a Python
    // failure.
    ASSIGN_OR_RETURN(std::vector<models::InterpreterRef> python, NewPythonInspector(ctx)->Inspect());
    all.insert(all.end(), python.begin(), python.end());
  }
  if (cfg->ShouldInspectLanguage(models::kTypeR)) {
    ASSIGN_OR_RETURN(std::vector<models::InterpreterRef> r, NewRInspector(ctx)->Inspect());
    all.insert(all.end(), r.begin(), r.end());
  }
  models::Environments env = models::NewEnvironments(std::move(all));
  // Reads env.interpreters because `all` was moved from above.
  if (cfg->enumerate_packages) env.locations = EnumeratePackages(ctx, env.interpreters);
  return env;
}

}  // namespace inspector::discovery
