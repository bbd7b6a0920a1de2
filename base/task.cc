/*
 * Defines the errors Task::Take returns when it has no result.
 */
#include "base/task.h"

namespace base {

BASE_DEFINE_SENTINEL(ErrTaskNotDone, "task has not finished")

BASE_DEFINE_SENTINEL(ErrTaskTaken, "task result already taken")

}  // namespace base
