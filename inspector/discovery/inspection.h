// Environment discovery, the module's first entry point: the Python
// interpreters (through PET) and then the R interpreters that the
// configuration asks for, and their merged packages when it asks for those.
#ifndef INSPECTOR_DISCOVERY_INSPECTION_H_
#define INSPECTOR_DISCOVERY_INSPECTION_H_

#include "base/context.h"
#include "base/error.h"
#include "inspector/models/environment.h"

namespace inspector::discovery {

// Python first, then R, whatever the order of Languages. Fails only when
// Python discovery fails (then nothing is returned, even if R was asked for
// too). Throws config::MissingConfigError when `ctx` carries no
// configuration.
base::Result<models::Environments> DiscoverEnvironment(const base::Context& ctx);

}  // namespace inspector::discovery

#endif  // INSPECTOR_DISCOVERY_INSPECTION_H_
