// The ad-hoc job driver.
#ifndef SUPERVISOR_JOB_ADHOC_JOB_H_
#define SUPERVISOR_JOB_ADHOC_JOB_H_

#include "base/error.h"
#include "slogger/logger.h"
#include "supervisor/driver.h"
#include "supervisor/launch_profile.h"
#include "supervisor/options.h"

namespace supervisor {

// The project id that marks a launch profile as an ad-hoc job.
inline constexpr char kAdhocJobProjectID[] = "f468a750";

// Runs the ad-hoc job of `profile`; the entry point exits with the status
// (-1 becomes 255) and logs the error when set. This build cannot run jobs
// yet: it reports that as an error with status 1, so a job never looks
// successful.
DriverResult StartAdhocJob(const slogger::Logger& logger, const Options& options, LaunchProfile& profile);

}  // namespace supervisor

#endif  // SUPERVISOR_JOB_ADHOC_JOB_H_
