/*
 * Runs one phase of a package scan: finds interpreters and their library paths, claims those paths
 * from the server, enumerates the packages of the interpreters worth reading and submits the
 * result. The claim decides what follows, since declined paths are neither submitted nor reported
 * as vanished, and a failed claim means scanning everything. Scan hands back the submitted keys
 * and a fingerprint per path; the keys serve as `previous` for a later phase, and the fingerprints
 * let anyLocationChanged tell whether another scan is worthwhile. Outside effects go through the
 * seams, the storage probe and the logger.
 */
#include "supervisor/packagescan/package_scan.h"

#include <algorithm>

#include "base/strings.h"
#include "base/sysinfo.h"

namespace supervisor {
namespace {

using Identity = std::pair<std::string, std::string>;

}  // namespace

// Drops an interpreter only when its paths are known and none was leased. With /lib/r1 leased, R
// with /lib/r1 and /lib/r2 stays, while Python with /lib/p1 and /lib/p2 goes. One that was not
// probed, or whose probe gave no paths, stays, because nothing about it was offered and so nothing
// declined.
InterpreterList claimedInterpreters(const InterpreterList& found,
                                    const std::vector<inspector::models::InterpreterLocations>& probed,
                                    const std::optional<std::set<std::string>>& leased) {
  if (!leased) return found;
  std::map<std::string, std::vector<std::string>> paths;
  for (const auto& entry : probed) {
    if (!entry.interpreter) continue;
    paths[entry.interpreter->executable] = entry.locations.value_or(std::vector<std::string>{});
  }
  InterpreterList out;
  for (const inspector::models::InterpreterRef& i : found) {
    if (!i) continue;
    auto it = paths.find(i->executable);
    bool keep = it == paths.end() || it->second.empty() ||
                std::any_of(it->second.begin(), it->second.end(), [&](const auto& p) { return leased->count(p) > 0; });
    if (keep) out.push_back(i);
  }
  return out;
}

// Equal device and inode numbers mean one directory reached under two names. A path that cannot be
// read counts as not covered.
bool rLibraryCoveredUnderAnotherSpelling(const ScanSeams& seams, const std::string& path,
                                         const std::vector<base::FileInfo>& statuses) {
  base::Result<base::FileInfo> st = seams.Stat(path);
  if (!st.ok()) return false;
  return std::any_of(statuses.begin(), statuses.end(),
                     [&](const base::FileInfo& s) { return s.dev == st->dev && s.ino == st->ino; });
}

// ---- One phase.

namespace {

struct Claim {
  // Unset means there was no lease decision, because nothing was offered or the claim failed, and
  // the scan covers everything. Set but empty means the server granted nothing.
  std::optional<std::set<std::string>> leased;
  FingerprintMap fingerprints;
};

Claim claimLocations(const PackageScanner& s, const base::Context& ctx, const std::string& phase,
                     const std::vector<inspector::models::InterpreterLocations>& probed) {
  Claim claim;
  rpc::PackageScanClaimRequestBody body{s.session, s.image, s.host, phase, {}};
  for (const auto& entry : probed) {
    if (!entry.locations) continue;
    for (const std::string& path : *entry.locations) {
      // Two interpreters can share a library; the map doubles as the record of paths already
      // offered, even those whose fingerprint is nullopt.
      if (claim.fingerprints.count(path)) continue;
      // Taken before enumeration, so a package installed while the scan runs makes the later
      // comparison differ instead of going unnoticed.
      claim.fingerprints[path] = s.seams->DirFingerprint(path);
      body.locations.push_back({path, s.shared.IsShared(ctx, path), "", "", ""});
    }
  }
  if (body.locations.empty()) return claim;
  base::Result<std::vector<std::string>> granted = s.seams->Client().SendPackageScanClaim(ctx, body);
  if (!granted.ok()) {
    s.lgr.Info("Package audit claim failed; scanning every location",
               {slogger::String("phase", phase), slogger::Err(granted.error())});
    return claim;
  }
  claim.leased.emplace(granted->begin(), granted->end());
  s.lgr.Info("Package audit claim completed",
             {slogger::String("phase", phase), slogger::Int("offered", static_cast<int64_t>(body.locations.size())),
              slogger::Int("claimed", static_cast<int64_t>(claim.leased->size()))});
  return claim;
}

// The submitted record of the location `key`: what enumeration found there
// (`loc`), or, without it, an empty package list (a location that vanished).
rpc::PackageScanLocation reportedLocation(const LocationKey& key, const inspector::pkgaudit::Location* loc) {
  rpc::PackageScanLocation out;
  out.location = key.Location;
  out.language = key.Language;
  out.shared = key.Shared;
  // Set even without packages: a vanished location then carries an empty list rather than no list,
  // and the appends below need it to exist.
  out.packages.emplace();
  if (loc == nullptr) return out;
  out.owner_uid = loc->owner_uid;
  out.language_version = loc->language_version;
  out.packages->reserve(loc->packages.size());
  for (const inspector::pkgaudit::Package& p : loc->packages) out.packages->push_back({p.name, p.version, p.modified});
  return out;
}

// Only logs; the submission is not affected. A candidate is an R path that was not declined and
// not reported, and it is dropped if a reported R library turns out to be the same directory.
void logUncoveredRLibraries(const PackageScanner& s, const base::Context& ctx, const std::string& phase,
                            const std::vector<inspector::models::InterpreterLocations>& probed,
                            const std::set<std::string>& declined, const std::set<Identity>& reported) {
  std::vector<std::string> candidates;
  for (const auto& entry : probed) {
    if (!entry.interpreter || entry.interpreter->type != inspector::pkgaudit::kLanguageR || !entry.locations) continue;
    for (const std::string& path : *entry.locations) {
      if (declined.count(path) || reported.count({path, std::string(inspector::pkgaudit::kLanguageR)})) continue;
      candidates.push_back(path);
    }
  }
  if (candidates.empty() || ctx.Done()) return;
  std::vector<base::FileInfo> statuses;
  for (const auto& [path, language] : reported) {
    if (language != inspector::pkgaudit::kLanguageR) continue;
    if (ctx.Done()) return;
    if (auto st = s.seams->Stat(path); st.ok()) statuses.push_back(*st);
  }
  std::set<std::string> missing;
  for (const std::string& path : candidates) {
    // Each Stat may be slow, so the context is checked before it. Running out of time ends the
    // check without a log line, as a partial count would mislead.
    if (ctx.Done()) return;
    if (!rLibraryCoveredUnderAnotherSpelling(*s.seams, path, statuses)) missing.insert(path);
  }
  if (missing.empty()) return;
  s.lgr.Info("Package audit scan could not read every R library it was leased; their existing rows are left alone",
             {slogger::String("phase", phase), slogger::Int("count", static_cast<int64_t>(missing.size())),
              slogger::String("locations", base::Join({missing.begin(), missing.end()}, ","))});
}

}  // namespace

base::Result<ScanResult> PackageScanner::Scan(const base::Context& parent, const std::string& phase,
                                              const std::vector<LocationKey>& previous) const {
  // One budget covers the whole phase, from finding roots to submitting. `ctx` refers into `scan`,
  // which must outlive its use.
  base::CancelContext scan = base::WithTimeout(parent, budget);
  const base::Context& ctx = scan.ctx();

  SessionScanRoots r = seams->Roots(ctx, phase);
  base::Result<InterpreterList> found = seams->Discover(ctx, r);
  if (!found.ok()) return found.error();
  std::vector<inspector::models::InterpreterLocations> probed = seams->Probe(ctx, *found);

  Claim claim = claimLocations(*this, ctx, phase, probed);
  // Holds only paths that were offered and not granted. A path that enumeration turns up without
  // its having been offered is not in here and is submitted.
  std::set<std::string> declined;
  if (claim.leased) {
    for (const auto& [path, fp] : claim.fingerprints) {
      if (!claim.leased->count(path)) declined.insert(path);
    }
  }

  InterpreterList selected = claimedInterpreters(*found, probed, claim.leased);
  if (claim.leased && selected.empty()) {
    lgr.Info("Package audit scan skipped: no location was leased to this session", {slogger::String("phase", phase)});
    // The fingerprints go back even though nothing was scanned, so the caller can still watch the
    // declined paths for changes.
    return ScanResult{{}, std::move(claim.fingerprints)};
  }

  std::vector<inspector::pkgaudit::Location> enumerated = seams->Enumerate(ctx, selected);
  // Enumerate returns a plain list with no error, so the context is what tells that it may have
  // been cut short. Submitting a partial list would pass for the full contents.
  if (ctx.Done()) return ctx.Err();

  rpc::PackageScanRequestBody body{session, image, host, phase, base::FormatRFC3339Seconds(seams->Now()), {}};
  body.locations.emplace();
  std::vector<LocationKey> keys;
  std::set<Identity> reported;
  for (const inspector::pkgaudit::Location& loc : enumerated) {
    if (declined.count(loc.location)) continue;
    LocationKey key{loc.location, loc.language, shared.IsShared(ctx, loc.location)};
    // Identity is path plus language, so one path may be reported once for each language; a repeat
    // of the same pair is dropped and the first kept.
    if (!reported.insert(key.identity()).second) continue;
    keys.push_back(key);
    body.locations->push_back(reportedLocation(key, &loc));
  }
  for (const LocationKey& key : previous) {
    if (reported.count(key.identity()) || declined.count(key.Location)) continue;
    // Missing from the enumeration is not enough to report a location as empty, since it may
    // merely have been unreadable this time. Vanished ones do not join `keys`, so the result does
    // not carry them forward.
    if (!seams->Vanished(key.Location)) continue;
    reported.insert(key.identity());
    body.locations->push_back(reportedLocation(key, nullptr));
  }

  if (body.locations->empty()) {
    logUncoveredRLibraries(*this, ctx, phase, probed, declined, reported);
    return ScanResult{{}, std::move(claim.fingerprints)};
  }
  if (base::Error err = seams->Client().SendPackageScan(ctx, body); !err.ok()) return err;
  for (const LocationKey& key : keys) {
    // Locations that were enumerated but not offered have no fingerprint yet, and
    // anyLocationChanged looks only at paths in this map.
    if (!claim.fingerprints.count(key.Location)) {
      claim.fingerprints[key.Location] = seams->DirFingerprint(key.Location);
    }
  }
  logUncoveredRLibraries(*this, ctx, phase, probed, declined, reported);
  return ScanResult{std::move(keys), std::move(claim.fingerprints)};
}

// Doubt counts as change: a stored 7 that reads 7 again is unchanged, but 8, or a fingerprint
// missing on either side, returns true. An empty map returns false.
bool PackageScanner::anyLocationChanged(const FingerprintMap& fingerprints) const {
  for (const auto& [path, fp] : fingerprints) {
    if (!fp) return true;
    std::optional<int64_t> again = seams->DirFingerprint(path);
    if (!again || *again != *fp) return true;
  }
  return false;
}

base::Result<std::shared_ptr<PackageScanner>> NewPackageScanner(const slogger::Logger& logger,
                                                                const PackageAuditInputs& inputs,
                                                                std::shared_ptr<const ScanSeams> seams) {
  auto s = std::make_shared<PackageScanner>();
  s->runAs = inputs.run_as;
  s->image = inputs.lookup("KTQ_SESSION_CONTAINER_IMAGE");
  base::UserFiles files = SessionUserFiles(inputs.run_as);
  s->shared = SharedStorageProbe(
      [files](const std::string& path) -> base::Result<int64_t> {
        // Starts out as an error, so the result cannot pass for a file system type unless the
        // callback has filled it in. `files` is captured by value because the probe outlives this
        // function.
        base::Result<int64_t> type = base::ErrNoUserRights();
        if (base::Error refused = files.Run([&](const base::UserFiles&) { type = SystemStatfsType(path); }); !refused.ok()) return refused;
        return type;
      },
      kStorageProbeTimeout);
  s->lgr = logger;
  s->session = inputs.context.id;
  s->seams = std::move(seams);
  // The host name is only a fallback: with an image known, it is not looked up and `host` is left
  // as it was.
  if (s->image.empty()) {
    s->host = base::HostName();
    if (s->host.empty()) return base::Error::New("package audit scan has neither an image nor a host to key rows by");
  }
  return s;
}


}  // namespace supervisor
