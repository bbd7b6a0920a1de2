#include "supervisor/job/adhoc_job.h"

namespace supervisor {

DriverResult StartAdhocJob(const slogger::Logger&, const Options&, LaunchProfile&) {
  return {1, base::Error::New("ad-hoc jobs are not supported by this build of the supervisor")};
}

}  // namespace supervisor
