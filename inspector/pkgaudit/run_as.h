// The identity under which the inspector's listing commands run.
#ifndef INSPECTOR_PKGAUDIT_RUN_AS_H_
#define INSPECTOR_PKGAUDIT_RUN_AS_H_

#include <cstdint>
#include <vector>

namespace pkgaudit {

struct RunAs {
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::vector<uint32_t> groups;  // supplementary group ids, in the order given
};

}  // namespace pkgaudit

#endif  // INSPECTOR_PKGAUDIT_RUN_AS_H_
