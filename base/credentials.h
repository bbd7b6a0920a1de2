// A process identity: what a child switches to before exec (only possible as
// root).
#ifndef BASE_CREDENTIALS_H_
#define BASE_CREDENTIALS_H_

#include <cstdint>
#include <vector>

namespace base {

struct Credentials {
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::vector<uint32_t> groups;  // exactly the supplementary groups, in order
};

}  // namespace base

#endif  // BASE_CREDENTIALS_H_
