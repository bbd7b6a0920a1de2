// The session package audit: the scanner that carries out one phase, and the
// two phases around an interactive session.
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
// One phase (PackageScanner::Scan) discovers the interpreters in three
// passes, lists their library locations, claims those with the server,
// enumerates the interpreters whose locations were leased and submits the
// leased locations' packages; in the end phase, start-phase locations that
// have vanished are reported with an empty package list.
//
// The audit reads only three things of the launch profile: its environment,
// its session context and the container user (PackageAuditInputs), taken
// once. It never holds the rest, so a large standard-input text in the
// profile costs the audit nothing and the launcher's start is not delayed by
// it.
//
// As root, the audit acts with one identity, the session user's, chosen
// once per session (audit_identity.h): the programs it starts run as that
// user with that user's HOME, USER and LOGNAME, and the session user's files
// (property files, the project-id mappings file, the home scan) are read
// with that user's rights, so that a link or a planted file leads only where
// the user could go anyway.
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
// Thread safety: a PackageScanner runs one Scan at a time (the end phase
// starts only after the start phase has ended); its fields and seams are set
// before the first Scan and not changed afterwards. beginSessionPackageScan
// and endSessionPackageScan are called from the launcher's thread.
#ifndef SUPERVISOR_PACKAGESCAN_PACKAGE_SCAN_H_
#define SUPERVISOR_PACKAGESCAN_PACKAGE_SCAN_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "base/event.h"
#include "base/file.h"
#include "base/time_format.h"
#include "base/user_files.h"
#include "inspector/config/config.h"
#include "inspector/models/environment.h"
#include "inspector/pkgaudit/location.h"
#include "inspector/pkgaudit/run_as.h"
#include "rpc/rpc.h"
#include "slogger/logger.h"
#include "supervisor/build_settings.h"
#include "supervisor/launch_profile.h"
#include "supervisor/packagescan/audit_identity.h"
#include "supervisor/packagescan/scan_roots.h"
#include "supervisor/packagescan/session_project.h"
#include "supervisor/packagescan/shared_storage.h"

namespace supervisor {

inline constexpr char kPhaseSessionStart[] = "session-start";
inline constexpr char kPhaseSessionEnd[] = "session-end";

// Bound of one Scan.
inline constexpr std::chrono::seconds kScanBudget{120};

// The audit's inputs from the launch profile, taken once when the session
// starts and read-only afterwards: its session context, the container user
// and the one environment lookup every step of the audit uses. Everything
// else of the profile (the standard-input text above all) stays with the
// entry point.
struct PackageAuditInputs {
  SessionContext context;
  std::optional<inspector::pkgaudit::RunAs> run_as;
  // The launch profile's process environment when it has a non-empty value
  // (HOME: the container user's home first), else the supervisor's own
  // (empty when unset). Owns a copy of the profile's environment.
  base::EnvLookup lookup;
};
// Copies the context, the container user and the environment, nothing else.
PackageAuditInputs PackageAuditInputsOf(const LaunchProfile& profile);
// Whether KTQ_PACKAGE_AUDIT is exactly "1" (looked up as PackageAuditInputs'
// lookup would), reading the profile in place.
bool PackageAuditOn(const LaunchProfile& profile);

// The lookup of PackageAuditInputs for `profile`; without a profile only the
// supervisor's own environment.
base::EnvLookup profileEnvLookup(const LaunchProfile* profile);

// `inputs` with the container user replaced by the identity the audit acts
// with (ChooseAuditIdentity over the container user, the profile's user and
// HOME, see audit_identity.h), logged once. Called once per session, before
// anything of the session is run or read.
std::shared_ptr<const PackageAuditInputs> WithAuditIdentity(const slogger::Logger& logger,
                                                            std::shared_ptr<const PackageAuditInputs> inputs,
                                                            const IdentitySources& sources);

// The session user's files with the audit's identity `run_as` (absent: the
// process's own rights, which as root reads nothing).
base::UserFiles SessionUserFiles(const std::optional<inspector::pkgaudit::RunAs>& run_as);

// One reported location. Its identity is (Location, Language); the Shared
// flag plays no part in de-duplication.
struct LocationKey {
  std::string Location;
  std::string Language;
  bool Shared = false;

  std::pair<std::string, std::string> identity() const { return {Location, Language}; }
  bool operator==(const LocationKey&) const = default;
};

// Path to directory fingerprint; nullopt when it could not be computed.
using FingerprintMap = std::map<std::string, std::optional<int64_t>>;

using InterpreterList = std::vector<inspector::models::InterpreterRef>;

// The two roles of the server client. Implementations are called from the
// scan's task and must own what they use.
class packageScanSubmitter {
 public:
  virtual ~packageScanSubmitter() = default;
  virtual base::Error SendPackageScan(const base::Context& ctx, rpc::PackageScanRequestBody& body) const = 0;
};
class packageScanClaimer {
 public:
  virtual ~packageScanClaimer() = default;
  virtual base::Result<std::vector<std::string>> SendPackageScanClaim(
      const base::Context& ctx, const rpc::PackageScanClaimRequestBody& body) const = 0;
};
class packageScanClient : public packageScanSubmitter, public packageScanClaimer {};

// What one Scan returns on success. `keys` are the locations reported with
// their packages, in reporting order (empty when nothing was submitted);
// `fingerprints` is present whenever the scan got as far as the claim.
struct ScanResult {
  std::vector<LocationKey> keys;
  std::optional<FingerprintMap> fingerprints;
};

// Everything outside the scanner that one Scan consults, one method a
// subject: where to look, the inspector, the server, the file system and the
// clock. The production one (SessionScanSeams) is built once per session
// from the resolved inputs; tests fake it. Called from the scan's task, so an
// implementation must own what it uses.
class ScanSeams {
 public:
  virtual ~ScanSeams() = default;

  // The roots of this phase.
  virtual SessionScanRoots Roots(const base::Context& ctx, const std::string& phase) const = 0;

  // Interpreter discovery (the three passes), their library locations, and
  // their packages grouped by location.
  virtual base::Result<InterpreterList> Discover(const base::Context& ctx, const SessionScanRoots& roots) const = 0;
  virtual std::vector<inspector::models::InterpreterLocations> Probe(const base::Context& ctx,
                                                                     const InterpreterList& interpreters) const = 0;
  virtual std::vector<inspector::pkgaudit::Location> Enumerate(const base::Context& ctx,
                                                               const InterpreterList& interpreters) const = 0;

  // The server, in both of its roles.
  virtual const packageScanClient& Client() const = 0;

  // The directory fingerprint of `path`; nullopt when it cannot be computed.
  virtual std::optional<int64_t> DirFingerprint(const std::string& path) const = 0;
  // True when `path` is known not to exist (answered within 2 s).
  virtual bool Vanished(const std::string& path) const = 0;
  // The file status of `path` (links followed). The three above and this
  // one look at the path with the session user's rights.
  virtual base::Result<base::FileInfo> Stat(const std::string& path) const = 0;
  virtual base::WallTime Now() const = 0;
};

class PackageScanner {
 public:
  slogger::Logger lgr;
  std::string session;
  std::string image;  // empty when unknown
  std::string host;   // set only when image is empty
  SharedStorageProbe shared;
  std::shared_ptr<const ScanSeams> seams;
  std::optional<inspector::pkgaudit::RunAs> runAs;
  // Bound of one Scan; tests set it small.
  std::chrono::steady_clock::duration budget = kScanBudget;

  // One phase. `previous` are the keys the start phase returned (none in the
  // start phase). Fails when every discovery pass failed, when the budget or
  // `ctx` ended during enumeration, or when the submission failed.
  base::Result<ScanResult> Scan(const base::Context& ctx, const std::string& phase,
                                const std::vector<LocationKey>& previous) const;

  // True when any entry has no fingerprint or a fingerprint that differs
  // from (or cannot be) computed again now. Stops at the first change.
  bool anyLocationChanged(const FingerprintMap& fingerprints) const;
};

// Makes the scanner of the session of `inputs` over `seams`: the session id,
// the container image (KTQ_SESSION_CONTAINER_IMAGE) or else the host name,
// and the system's statfs with the rights of the inputs' identity. Fails when neither an image nor a host name is
// known.
base::Result<std::shared_ptr<PackageScanner>> NewPackageScanner(const slogger::Logger& logger,
                                                                const PackageAuditInputs& inputs,
                                                                std::shared_ptr<const ScanSeams> seams);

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

// The interpreters to enumerate: all of them without a leased set; with
// one, those without listed locations and those with a leased location.
InterpreterList claimedInterpreters(const InterpreterList& found,
                                    const std::vector<inspector::models::InterpreterLocations>& probed,
                                    const std::optional<std::set<std::string>>& leased);

// True when `path` is another spelling (same device and inode, links
// followed, looked at through `seams`) of a directory among `statuses`.
bool rLibraryCoveredUnderAnotherSpelling(const ScanSeams& seams, const std::string& path,
                                         const std::vector<base::FileInfo>& statuses);

// ---- The phases around the session.

// The handle shared by the start task and the caller. The start task writes
// `scanner`, `keys` and `mtimes` and then sets `done`; the end phase reads
// them only after it has seen `done` set.
// Silences the loggers it gates once closed; see the .cc.
struct LogGate;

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

// The roots of one phase: the session's project path (property files, else
// `reader`) and the scan roots, read through `files`, logged once per phase.
SessionScanRoots PhaseScanRoots(const base::Context& ctx, const slogger::Logger& logger,
                                  const PackageAuditInputs& inputs, const base::UserFiles& files,
                                  const sessionPropertyReader& reader, std::chrono::milliseconds properties_budget,
                                  const std::string& phase);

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

#endif  // SUPERVISOR_PACKAGESCAN_PACKAGE_SCAN_H_
