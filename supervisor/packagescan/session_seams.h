// The production seams of the package scanner: where one session's scan
// looks (the roots of each phase), the inspector's discovery passes, location
// listing and enumeration under the session user's identity, the server
// client, directory fingerprints, existence checks and the wall clock.
//
// Thread safety: the seams are built once per session and read-only
// afterwards; they own what they use, so an abandoned task may still call
// them.
#ifndef SUPERVISOR_PACKAGESCAN_SESSION_SEAMS_H_
#define SUPERVISOR_PACKAGESCAN_SESSION_SEAMS_H_

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/user_files.h"
#include "inspector/config/config.h"
#include "inspector/models/environment.h"
#include "inspector/pkgaudit/run_as.h"
#include "rpc/rpc.h"
#include "slogger/logger.h"
#include "supervisor/packagescan/audit_inputs.h"
#include "supervisor/packagescan/package_scan.h"
#include "supervisor/packagescan/scan_roots.h"
#include "supervisor/packagescan/session_project.h"

namespace supervisor {

// The production seams of one session: the roots of PhaseScanRoots, the
// inspector's discovery, location listing and enumeration under the session
// user's identity, `client`, directory fingerprints, existence checks and the
// wall clock. `files` reads the session user's files with the user's rights
// (SessionUserFiles of the inputs' identity), resolved once for both phases.
std::shared_ptr<const ScanSeams> SessionScanSeams(const slogger::Logger& logger,
                                                  std::shared_ptr<const PackageAuditInputs> inputs,
                                                  base::UserFiles files, rpc::Client client,
                                                  std::chrono::milliseconds properties_budget);

// The inspector configurations of the scanner's three operations.
inspector::config::Config discoveryConfig(const std::optional<inspector::pkgaudit::RunAs>& run_as,
                                          std::vector<std::string> languages, std::vector<std::string> r_paths,
                                          std::vector<std::string> python_paths);
inspector::config::Config probeConfig(const std::optional<inspector::pkgaudit::RunAs>& run_as);
inspector::config::Config enumerateConfig(const std::optional<inspector::pkgaudit::RunAs>& run_as);

// One discovery pass of discoverSessionInterpreters.
struct DiscoveryPass {
  std::string name;
  std::string language;
  bool session_paths = false;  // the roots' paths of its language as its search paths
};
// "r-system", "r-session", "python", in this order.
const std::vector<DiscoveryPass>& sessionDiscoveryPasses();

// Runs the three passes through `discover_environment`, merging by
// Executable (the first pass that reports one wins). Fails only when every
// pass failed.
base::Result<InterpreterList> discoverSessionInterpreters(
    const base::Context& ctx, const slogger::Logger& logger, const std::optional<inspector::pkgaudit::RunAs>& run_as,
    const SessionScanRoots& roots,
    const std::function<base::Result<inspector::models::Environments>(const base::Context&)>& discover_environment);

// The roots of one phase: the session's project path (property files, else
// `reader`) and the scan roots, read through `files`, logged once per phase.
SessionScanRoots PhaseScanRoots(const base::Context& ctx, const slogger::Logger& logger,
                                  const PackageAuditInputs& inputs, const base::UserFiles& files,
                                  const sessionPropertyReader& reader, std::chrono::milliseconds properties_budget,
                                  const std::string& phase);

}  // namespace supervisor

#endif  // SUPERVISOR_PACKAGESCAN_SESSION_SEAMS_H_
