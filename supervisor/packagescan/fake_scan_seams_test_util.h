// Test doubles for the package scanner's outside (tests only): a server that
// records claims and submissions, a fake inspector and file system, and a
// scanner over them.
#ifndef SUPERVISOR_PACKAGESCAN_FAKE_SCAN_SEAMS_TEST_UTIL_H_
#define SUPERVISOR_PACKAGESCAN_FAKE_SCAN_SEAMS_TEST_UTIL_H_

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/file.h"
#include "slogger/logger.h"
#include "supervisor/packagescan/package_scan.h"
#include "supervisor/packagescan/shared_storage.h"

namespace supervisor::fakes {

// The version follows the type: "r" gives 4.3.1 and any other type 3.11.2. The root executable is
// the same path as the executable.
inline inspector::models::InterpreterRef Interp(const std::string& type, const std::string& exe) {
  auto i = std::make_shared<inspector::models::Interpreter>();
  i->type = type;
  i->executable = exe;
  i->root_executable = exe;
  i->version = type == "r" ? "4.3.1" : "3.11.2";
  return i;
}

// Uses the same version rule as Interp, so a location and an interpreter of one language agree.
// With no packages given, the location is one that was read and found empty.
inline inspector::pkgaudit::Location Loc(const std::string& path, const std::string& language,
                                         std::vector<inspector::pkgaudit::Package> packages = {}) {
  inspector::pkgaudit::Location l;
  l.location = path;
  l.language = language;
  l.language_version = language == "r" ? "4.3.1" : "3.11.2";
  l.owner_uid = 1000;
  l.packages = std::move(packages);
  return l;
}

// The server side of the scanner: records claims and submissions, answers
// the claim from `leased` (every offered path when unset) or fails it.
// Shared by pointer, so an abandoned task that still calls it is safe.
struct FakeServer : packageScanClient {
  // The client interface's methods are const, so the lock and the two records they append to have
  // to be mutable.
  mutable std::mutex mu;
  mutable std::vector<rpc::PackageScanClaimRequestBody> claims;
  mutable std::vector<rpc::PackageScanRequestBody> scans;
  // Unset and empty differ: unset grants what was offered, while an empty vector grants nothing
  // and makes the scanner treat each offered path as declined.
  std::optional<std::vector<std::string>> leased;
  bool fail_claim = false;
  bool fail_scan = false;

  // The body is recorded before the outcome is chosen, so a refused submission still shows up in
  // Scans().
  base::Error SendPackageScan(const base::Context&, rpc::PackageScanRequestBody& body) const override {
    {
      std::lock_guard<std::mutex> l(mu);
      scans.push_back(body);
    }
    return fail_scan ? base::Error::New("scan refused") : base::Error();
  }
  base::Result<std::vector<std::string>> SendPackageScanClaim(
      const base::Context&, const rpc::PackageScanClaimRequestBody& body) const override {
    std::lock_guard<std::mutex> l(mu);
    claims.push_back(body);
    // A refusal takes precedence over `leased`, and the claim has already been recorded by then.
    if (fail_claim) return base::Error::New("claim refused");
    if (leased) return *leased;
    std::vector<std::string> all;
    for (const auto& loc : body.locations) all.push_back(loc.location);
    return all;
  }
  // Returns a copy made under the lock, so a test can read it while a task still running appends
  // more.
  std::vector<rpc::PackageScanRequestBody> Scans() const {
    std::lock_guard<std::mutex> l(mu);
    return scans;
  }
  std::vector<rpc::PackageScanClaimRequestBody> Claims() const {
    std::lock_guard<std::mutex> l(mu);
    return claims;
  }
};

// What the fake inspector reports, and what the scanner asked of it.
struct FakeWorld {
  // Guards the fields below while the seams read or update them. It is not recursive, so the hooks
  // are called with it released.
  std::mutex mu;
  InterpreterList interpreters;
  std::vector<inspector::models::InterpreterLocations> locations;
  std::vector<inspector::pkgaudit::Location> enumerated;
  // An entry holding nullopt stands for a fingerprint that could not be taken, which differs from
  // a missing entry: the scanner counts nullopt as a change, while a missing entry reads as a
  // steady 7.
  std::map<std::string, std::optional<int64_t>> fingerprints;  // missing: 7
  std::set<std::string> gone;
  std::map<std::string, int> fingerprint_calls;
  std::vector<std::string> enumerated_for;  // executables
  std::vector<std::string> phases;          // of the roots calls
  bool fail_discovery = false;
  // Gets the scan's own context, so a hook can wait until that context is done and so play an
  // enumeration that overruns its budget.
  std::function<void(const base::Context&)> during_enumeration;
  // When set, called first in every roots call and fingerprint.
  std::function<void()> on_roots;
  std::function<void()> on_fingerprint;

  // Takes the lock itself, so it may be called from a hook or while a scan is running, but not by
  // code already holding `mu`.
  void SetFingerprint(const std::string& path, std::optional<int64_t> fp) {
    std::lock_guard<std::mutex> l(mu);
    fingerprints[path] = fp;
  }
};

// The scanner's outside over the fakes; owns shared pointers only, so an
// abandoned task that still calls it is safe.
class FakeSeams : public ScanSeams {
 public:
  FakeSeams(std::shared_ptr<FakeWorld> world, std::shared_ptr<FakeServer> server)
      : world_(std::move(world)), server_(std::move(server)) {}

  SessionScanRoots Roots(const base::Context&, const std::string& phase) const override {
    std::function<void()> hook;
    {
      // The phase is noted before the hook runs, so it is visible even while the hook blocks. The
      // hook is copied out and called after the lock is released; otherwise a hook that used
      // SetFingerprint would deadlock, and a blocking one would stall the other seams.
      std::lock_guard<std::mutex> l(world_->mu);
      world_->phases.push_back(phase);
      hook = world_->on_roots;
    }
    if (hook) hook();
    return SessionScanRoots{};
  }
  base::Result<InterpreterList> Discover(const base::Context&, const SessionScanRoots&) const override {
    std::lock_guard<std::mutex> l(world_->mu);
    if (world_->fail_discovery) return base::Error::New("every package audit discovery pass failed");
    return world_->interpreters;
  }
  std::vector<inspector::models::InterpreterLocations> Probe(const base::Context&,
                                                             const InterpreterList&) const override {
    std::lock_guard<std::mutex> l(world_->mu);
    return world_->locations;
  }
  // Returns the same list whatever was selected. With only /lib/r1 leased it still yields the
  // Python locations, so a test sees the scanner itself leave out the declined ones.
  std::vector<inspector::pkgaudit::Location> Enumerate(const base::Context& ctx,
                                                       const InterpreterList& selected) const override {
    std::function<void(const base::Context&)> hook;
    std::vector<inspector::pkgaudit::Location> out;
    {
      std::lock_guard<std::mutex> l(world_->mu);
      for (const auto& i : selected) world_->enumerated_for.push_back(i->executable);
      hook = world_->during_enumeration;
      // Copied before the hook runs, so a hook that alters `enumerated` affects the next call and
      // not this one.
      out = world_->enumerated;
    }
    if (hook) hook(ctx);
    return out;
  }
  const packageScanClient& Client() const override { return *server_; }
  std::optional<int64_t> DirFingerprint(const std::string& path) const override {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> l(world_->mu);
      hook = world_->on_fingerprint;
    }
    if (hook) hook();
    // The lock is taken afresh after the hook, so a fingerprint set by the hook is already the
    // answer to this same call. The call is counted here too, hence not while the hook still
    // blocks.
    std::lock_guard<std::mutex> l(world_->mu);
    ++world_->fingerprint_calls[path];
    auto it = world_->fingerprints.find(path);
    return it == world_->fingerprints.end() ? std::optional<int64_t>(7) : it->second;
  }
  bool Vanished(const std::string& path) const override {
    std::lock_guard<std::mutex> l(world_->mu);
    return world_->gone.count(path) > 0;
  }
  // Goes to the real file system, unlike the other lookups. A test about two spellings of one
  // library therefore needs real directories; for a made-up path that does not exist, the scanner
  // finds no match.
  base::Result<base::FileInfo> Stat(const std::string& path) const override { return base::Stat(path); }
  // 2025-03-14T09:26:53.750Z
  base::WallTime Now() const override { return base::WallTime::FromUnix(1741944413, 750000000); }

 private:
  std::shared_ptr<FakeWorld> world_;
  std::shared_ptr<FakeServer> server_;
};

// A scanner over the fakes.
inline std::shared_ptr<PackageScanner> FakeScanner(const std::shared_ptr<FakeWorld>& world,
                                                   const std::shared_ptr<FakeServer>& server,
                                                   const slogger::Logger& logger, StatfsFunc statfs = nullptr) {
  // An image is set and `host` is not assigned, as NewPackageScanner does when it knows the image.
  // The time budget is not assigned either, so a test wanting a short one sets it on the returned
  // scanner.
  auto s = std::make_shared<PackageScanner>();
  s->lgr = logger;
  s->session = "sess-1";
  s->image = "img:1";
  // Without a `statfs` of the test's own, each path gets file system type 0. The probe is given
  // 200 ms, which a test of a hanging file system has to outlast.
  s->shared = SharedStorageProbe(
      statfs ? statfs : [](const std::string&) -> base::Result<int64_t> { return 0; }, std::chrono::milliseconds(200));
  s->seams = std::make_shared<FakeSeams>(world, server);
  return s;
}

// Two interpreters, each with two libraries; the R ones are /lib/r1 and
// /lib/r2, the Python ones /lib/p1 and /lib/p2.
inline std::shared_ptr<FakeWorld> TwoInterpreters() {
  auto w = std::make_shared<FakeWorld>();
  auto r = Interp("r", "/usr/bin/R");
  auto py = Interp("python", "/usr/bin/python3");
  w->interpreters = {py, r};
  // The entries share the interpreter objects listed above, and the scanner matches the two lists
  // by executable. A lease of just /lib/r1 thus keeps R and drops Python.
  w->locations = {{py, std::vector<std::string>{"/lib/p1", "/lib/p2"}},
                  {r, std::vector<std::string>{"/lib/r1", "/lib/r2"}}};
  // The hash is filled in so that a test can check it stays out of the submission; name, version
  // and modification time are what the scanner copies.
  inspector::pkgaudit::Package a{"alpha", "1.0", "hash-never-sent", "2024-01-02T03:04:05Z"};
  inspector::pkgaudit::Package b{"beta", "", std::nullopt, std::nullopt};
  // /lib/p2 and /lib/r2 hold no packages but are still enumerated, so they are submitted with
  // empty lists.
  w->enumerated = {Loc("/lib/p1", "python", {a}), Loc("/lib/p2", "python"), Loc("/lib/r1", "r", {a, b}),
                   Loc("/lib/r2", "r")};
  return w;
}

// `locations` must be set, as it is in each body Scan sends. The order is that of submission:
// enumerated locations first, then vanished ones.
inline std::vector<std::string> Paths(const rpc::PackageScanRequestBody& body) {
  std::vector<std::string> out;
  for (const auto& l : *body.locations) out.push_back(l.location);
  return out;
}

// The integer attribute `key` of the first of `records` with `message`.
inline std::optional<int64_t> IntAttr(const std::vector<slogger::Record>& records, const std::string& message,
                                      const std::string& key) {
  // A record with the right message but without `key` does not end the search; a later record with
  // the same message can still supply the value.
  for (const auto& r : records) {
    if (r.message != message) continue;
    for (const auto& a : r.attrs) {
      if (a.key == key) return a.value.int64();
    }
  }
  return std::nullopt;
}

}  // namespace supervisor::fakes

#endif  // SUPERVISOR_PACKAGESCAN_FAKE_SCAN_SEAMS_TEST_UTIL_H_
