/*
 * Asks the PET client for its list of environments, then resolves each listed executable with a
 * further call and collects the resolved records in list order. A failed listing ends the
 * inspection with its error, while a failed resolution costs only that entry.
 */
#include "inspector/discovery/python_inspection.h"

#include <utility>

#include "inspector/config/config.h"

namespace inspector::discovery {

PythonInspector::PythonInspector(std::shared_ptr<const pet::IPetClient> pet_client, std::vector<std::string> paths,
                                 base::Context ctx)
    : petClient_(std::move(pet_client)), paths_(std::move(paths)), ctx_(std::move(ctx)) {}

std::unique_ptr<PythonInspector> NewPythonInspector(const base::Context& ctx) {
  std::shared_ptr<const config::Config> cfg = config::FromContext(ctx);
  return std::make_unique<PythonInspector>(pet::NewClientWithContext(ctx), cfg->python_paths, ctx);
}

base::Result<std::vector<models::InterpreterRef>> PythonInspector::Inspect() const {
  ASSIGN_OR_RETURN(std::vector<models::Interpreter> listed, petClient_->DiscoverEnvironments());
  std::vector<models::InterpreterRef> found;
  for (const models::Interpreter& env : listed) {
    // Only the executable is taken from the listed entry; what is returned comes from the resolved
    // record.
    base::Result<models::Interpreter> resolved = petClient_->ResolveEnvironment(env.executable);
    if (!resolved.ok()) continue;
    found.push_back(std::make_shared<const models::Interpreter>(std::move(resolved).value()));
  }
  return found;
}

}  // namespace inspector::discovery
