// The session package audit around an interactive session.
//
// beginSessionPackageScan returns at once; endSessionPackageScan returns
// within its own budget. Neither reports a failure: the audit never changes
// how the session starts, runs or ends. This build does not audit packages
// yet, so both return at once.
#ifndef SUPERVISOR_PACKAGESCAN_PACKAGE_SCAN_H_
#define SUPERVISOR_PACKAGESCAN_PACKAGE_SCAN_H_

#include <memory>

#include "base/context.h"
#include "slogger/logger.h"
#include "supervisor/launch_profile.h"

namespace supervisor {

// The handle that the start phase hands to the end phase.
struct startPhaseResult;

std::shared_ptr<startPhaseResult> beginSessionPackageScan(const base::Context& ctx, const slogger::Logger& logger,
                                                          const LaunchProfile& profile);

void endSessionPackageScan(const base::Context& ctx, const slogger::Logger& logger,
                           std::shared_ptr<startPhaseResult> start);

}  // namespace supervisor

#endif  // SUPERVISOR_PACKAGESCAN_PACKAGE_SCAN_H_
