// The identity under which the inspector's listing commands run.
#ifndef INSPECTOR_PKGAUDIT_RUN_AS_H_
#define INSPECTOR_PKGAUDIT_RUN_AS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/credentials.h"

namespace inspector::pkgaudit {

// User id, primary group id and exactly the supplementary groups, in the
// order given; and the account's home and name, which a command run under
// the identity gets as HOME, USER and LOGNAME (empty: left as they are).
struct RunAs {
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::vector<uint32_t> groups;
  std::string home = {};
  std::string user = {};

  base::Credentials credentials() const { return {uid, gid, groups}; }
};

}  // namespace inspector::pkgaudit

#endif  // INSPECTOR_PKGAUDIT_RUN_AS_H_
