// The ad-hoc job driver.
#ifndef SUPERVISOR_JOB_ADHOC_JOB_H_
#define SUPERVISOR_JOB_ADHOC_JOB_H_

#include "base/error.h"
#include "slogger/logger.h"
#include "supervisor/launch_profile.h"
#include "supervisor/options.h"

namespace supervisor {

// The project id that marks a launch profile as an ad-hoc job.
inline constexpr char kAdhocJobProjectID[] = "f468a750";

struct AdhocJobResult {
  int code = 0;
  base::Error error;
};

// Runs the ad-hoc job of `profile`; the entry point exits with `code`
// (-1 becomes 255) and logs `error` when set. This build cannot run jobs yet:
// it reports that as an error with code 1, so a job never looks successful.
AdhocJobResult StartAdhocJob(const slogger::Logger& logger, const Options& options, LaunchProfile& profile);

}  // namespace supervisor

#endif  // SUPERVISOR_JOB_ADHOC_JOB_H_
