#include "supervisor/packagescan/package_scan.h"

namespace supervisor {

struct startPhaseResult {};

std::shared_ptr<startPhaseResult> beginSessionPackageScan(const base::Context&, const slogger::Logger&,
                                                          const LaunchProfile&) {
  return nullptr;
}

void endSessionPackageScan(const base::Context&, const slogger::Logger&, std::shared_ptr<startPhaseResult>) {}

}  // namespace supervisor
