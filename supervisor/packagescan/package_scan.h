// The package scanner: one phase of the session package audit.
//
// One phase (PackageScanner::Scan) discovers the interpreters in three
// passes, lists their library locations, claims those with the server,
// enumerates the interpreters whose locations were leased and submits the
// leased locations' packages; in the end phase, start-phase locations that
// have vanished are reported with an empty package list. Everything outside
// the scanner it consults through ScanSeams (session_seams.h has the
// production ones); the phases around the session are in scan_phases.h.
//
// Thread safety: a PackageScanner runs one Scan at a time (the end phase
// starts only after the start phase has ended); its fields and seams are set
// before the first Scan and not changed afterwards.
#ifndef SUPERVISOR_PACKAGESCAN_PACKAGE_SCAN_H_
#define SUPERVISOR_PACKAGESCAN_PACKAGE_SCAN_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/time_format.h"
#include "inspector/models/environment.h"
#include "inspector/pkgaudit/location.h"
#include "inspector/pkgaudit/run_as.h"
#include "rpc/rpc.h"
#include "slogger/logger.h"
#include "supervisor/packagescan/audit_inputs.h"
#include "supervisor/packagescan/scan_roots.h"
#include "supervisor/packagescan/shared_storage.h"

namespace supervisor {

inline constexpr char kPhaseSessionStart[] = "session-start";
inline constexpr char kPhaseSessionEnd[] = "session-end";

// Bound of one Scan.
inline constexpr std::chrono::seconds kScanBudget{120};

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

// The interpreters to enumerate: all of them without a leased set; with
// one, those without listed locations and those with a leased location.
InterpreterList claimedInterpreters(const InterpreterList& found,
                                    const std::vector<inspector::models::InterpreterLocations>& probed,
                                    const std::optional<std::set<std::string>>& leased);

// True when `path` is another spelling (same device and inode, links
// followed, looked at through `seams`) of a directory among `statuses`.
bool rLibraryCoveredUnderAnotherSpelling(const ScanSeams& seams, const std::string& path,
                                         const std::vector<base::FileInfo>& statuses);

}  // namespace supervisor

#endif  // SUPERVISOR_PACKAGESCAN_PACKAGE_SCAN_H_
