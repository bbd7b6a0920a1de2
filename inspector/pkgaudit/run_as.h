// The identity under which the inspector's listing commands run.
#ifndef INSPECTOR_PKGAUDIT_RUN_AS_H_
#define INSPECTOR_PKGAUDIT_RUN_AS_H_

#include "base/credentials.h"

namespace pkgaudit {

// User id, primary group id and exactly the supplementary groups, in the
// order given.
using RunAs = base::Credentials;

}  // namespace pkgaudit

#endif  // INSPECTOR_PKGAUDIT_RUN_AS_H_
