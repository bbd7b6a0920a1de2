// What a driver (the interactive session or the ad-hoc job) hands back to
// the entry point.
#ifndef SUPERVISOR_DRIVER_H_
#define SUPERVISOR_DRIVER_H_

#include "base/error.h"

namespace supervisor {

struct DriverResult {
  // The status to exit with; the operating system keeps its low eight bits,
  // so -1 becomes 255.
  int status = 0;
  // A failure the driver did not log itself; the entry point logs it.
  base::Error error;
  // The driver left a background task running (abandoned at a time-out); it
  // may still use the process's static objects while the process exits.
  bool task_abandoned = false;
};

}  // namespace supervisor

#endif  // SUPERVISOR_DRIVER_H_
