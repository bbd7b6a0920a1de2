// What a driver (the interactive session or the ad-hoc job) hands back to
// the entry point.
#ifndef SUPERVISOR_DRIVER_H_
#define SUPERVISOR_DRIVER_H_

#include "base/error.h"

namespace supervisor {

// In the shape of base/error.h (outputs first, the error last).
struct DriverResult {
  // The status to exit with; the operating system keeps its low eight bits,
  // so -1 becomes 255.
  int status = 0;
  // The driver left a background task running (abandoned at a time-out); it
  // may still use the process's static objects while the process exits.
  bool task_abandoned = false;
  // The failure that ended the run, for the entry point to log as the run's
  // failure (an audit step has logged its own line for it already).
  base::Error error;
};

}  // namespace supervisor

#endif  // SUPERVISOR_DRIVER_H_
