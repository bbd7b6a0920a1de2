// The two phases of the session package audit around an interactive
// session.
//
// With KTQ_PACKAGE_AUDIT exactly "1" (the launch profile's environment
// first, then the supervisor's own), beginSessionPackageScan starts the
// "session-start" phase on a background task and returns at once;
// endSessionPackageScan, called after the launcher has ended, waits for it
// and runs the "session-end" phase unless no fingerprinted location changed,
// all within one end budget. Neither reports a failure: the audit never
// changes how the session starts, runs or ends. Every failure becomes a
// "Package audit ..." log line; an exception escaping a phase is caught and
// logged with "panic" and "stack".
//
// Tasks and ownership: the start task, the end task, the shared-storage
// probes and the existence checks may each be abandoned at a time-out and
// run on after their caller has returned, up to process exit. They share
// state only through reference-counted handles (the startPhaseResult, the
// scanner, its client and probe, the audit's inputs and the logger), never
// references into a caller's frame, so an abandoned task touches only memory
// it co-owns. An abandoned end scan writes no more log lines: its logger is
// closed when it is abandoned. endSessionPackageScan reports whether it left
// a phase running; what the process does about that at exit is the entry
// point's decision.
//
// Thread safety: beginSessionPackageScan and endSessionPackageScan are
// called from the launcher's thread.
#ifndef SUPERVISOR_PACKAGESCAN_SCAN_PHASES_H_
#define SUPERVISOR_PACKAGESCAN_SCAN_PHASES_H_

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/event.h"
#include "slogger/logger.h"
#include "supervisor/build_settings.h"
#include "supervisor/launch_profile.h"
#include "supervisor/packagescan/audit_inputs.h"
#include "supervisor/packagescan/log_gate.h"
#include "supervisor/packagescan/package_scan.h"

namespace supervisor {

// The handle shared by the start task and the caller. The start task writes
// `scanner`, `keys` and `mtimes` and then sets `done`; the end phase reads
// them only after it has seen `done` set.
struct startPhaseResult {
  startPhaseResult();
  base::Event done;
  // Gates every line of the scanner and the phases; closed when the end scan
  // is abandoned.
  std::shared_ptr<LogGate> gate;
  std::shared_ptr<PackageScanner> scanner;  // absent when the phase could not begin
  std::vector<LocationKey> keys;            // reported at the start
  std::optional<FingerprintMap> mtimes;     // absent when the start scan failed
};

// How the phases are run. The defaults are the production ones (the end
// budget is the build's setting); tests shorten the budgets and may make the
// scanner themselves.
struct PackageAuditSettings {
  std::chrono::steady_clock::duration end_budget = build::PackageAuditEndBudget();
  std::chrono::steady_clock::duration scan_budget = kScanBudget;
  std::chrono::milliseconds session_properties_budget = std::chrono::seconds(15);
  // Makes the scanner of the start task from the resolved inputs; empty:
  // the RPC client from the inputs' lookup and NewPackageScanner over
  // SessionScanSeams. Runs on the start task, so it must own what it uses.
  std::function<base::Result<std::shared_ptr<PackageScanner>>(const slogger::Logger&,
                                                              std::shared_ptr<const PackageAuditInputs>)>
      make_scanner;
};
PackageAuditSettings DefaultPackageAuditSettings();

// Runs one Scan, logging its failure or escaped exception; returns what it
// returned, or no keys and no fingerprints.
ScanResult runScanPhase(const base::Context& ctx, const slogger::Logger& logger, const PackageScanner& scanner,
                        const std::string& phase, const std::vector<LocationKey>& previous);

// Returns at once: no handle when the audit is off, otherwise the handle of
// the start task just begun. The switch and the audit's inputs are taken
// here, once (the context, the container user and a copy of the
// environment, never the profile's standard input); the start task resolves
// the rest from them once (the RPC client, the image or host, the session
// user's rights) before the first phase. `ctx` must not be cancelled by the signals that
// stop the session. Never throws: a failure on this side (memory exhausted
// while the inputs are copied or the task is made) is logged as "Package
// audit scan setup panicked" and gives no handle.
std::shared_ptr<startPhaseResult> beginSessionPackageScan(const base::Context& ctx, const slogger::Logger& logger,
                                                          const LaunchProfile& profile);
std::shared_ptr<startPhaseResult> beginSessionPackageScan(const base::Context& ctx, const slogger::Logger& logger,
                                                          const LaunchProfile& profile,
                                                          const PackageAuditSettings& settings);

// Returns within the end budget: without a handle at once; otherwise after
// the end phase has finished, been skipped or been abandoned. Returns true
// when it abandoned a phase (the start scan had not finished, or the end
// scan ran out of its budget): that task may still run while the process
// exits. Never throws: a failure on this side is logged as "Package audit
// scan panicked" (phase "session-end") and counts as an abandoned phase.
bool endSessionPackageScan(const base::Context& ctx, const slogger::Logger& logger,
                           std::shared_ptr<startPhaseResult> start);
bool endSessionPackageScan(const base::Context& ctx, const slogger::Logger& logger,
                           std::shared_ptr<startPhaseResult> start, const PackageAuditSettings& settings);

}  // namespace supervisor

#endif  // SUPERVISOR_PACKAGESCAN_SCAN_PHASES_H_
