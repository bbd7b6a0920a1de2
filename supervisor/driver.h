// What a driver (the interactive session or the ad-hoc job) hands back to
// the entry point.
#ifndef SUPERVISOR_DRIVER_H_
#define SUPERVISOR_DRIVER_H_

#include "base/error.h"

namespace supervisor {

// In the shape of base/error.h; unlike elsewhere, `error` holds only a
// failure nobody has logged yet: one logged where it happened (the audit
// logs its own) leaves it empty and shows only in `status`.
struct DriverResult {
  // The status to exit with; the operating system keeps its low eight bits,
  // so -1 becomes 255.
  int status = 0;
  // The driver left a background task running (abandoned at a time-out); it
  // may still use the process's static objects while the process exits.
  bool task_abandoned = false;
  // A failure the driver did not log itself; the entry point logs it.
  base::Error error;
};

}  // namespace supervisor

#endif  // SUPERVISOR_DRIVER_H_
