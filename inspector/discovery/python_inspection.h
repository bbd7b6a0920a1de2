// Python discovery through PET: every environment that "find" lists and
// "resolve" confirms, in the order of the tool's report.
#ifndef INSPECTOR_DISCOVERY_PYTHON_INSPECTION_H_
#define INSPECTOR_DISCOVERY_PYTHON_INSPECTION_H_

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "inspector/models/environment.h"
#include "inspector/pet/client.h"

namespace inspector::discovery {

class PythonInspector {
 public:
  PythonInspector(std::shared_ptr<const pet::IPetClient> pet_client, std::vector<std::string> paths, base::Context ctx);

  // Fails only when the "find" run or its report fails; environments whose
  // resolution fails are dropped.
  base::Result<std::vector<models::InterpreterRef>> Inspect() const;

 private:
  std::shared_ptr<const pet::IPetClient> petClient_;
  std::vector<std::string> paths_;  // the configured paths, unused by Inspect
  base::Context ctx_;
};

std::unique_ptr<PythonInspector> NewPythonInspector(const base::Context& ctx);

}  // namespace inspector::discovery

#endif  // INSPECTOR_DISCOVERY_PYTHON_INSPECTION_H_
