#include "supervisor/packagescan/package_scan.h"
#include "supervisor/packagescan/scan_phases.h"
#include "supervisor/packagescan/session_seams.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/event.h"
#include "base/strings.h"
#include "supervisor/build_settings.h"
#include "supervisor/packagescan/dir_fingerprint.h"
#include "tests/log_recorder.h"
#include "tests/matchers.h"
#include "tests/test_util.h"

namespace supervisor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testutil::HasMessage;
using testutil::IsOk;

constexpr int64_t kNFS = 0x6969;

inspector::models::InterpreterRef Interp(const std::string& type, const std::string& exe) {
  auto i = std::make_shared<inspector::models::Interpreter>();
  i->type = type;
  i->executable = exe;
  i->root_executable = exe;
  i->version = type == "r" ? "4.3.1" : "3.11.2";
  return i;
}

inspector::pkgaudit::Location Loc(const std::string& path, const std::string& language,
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
  mutable std::mutex mu;
  mutable std::vector<rpc::PackageScanClaimRequestBody> claims;
  mutable std::vector<rpc::PackageScanRequestBody> scans;
  std::optional<std::vector<std::string>> leased;
  bool fail_claim = false;
  bool fail_scan = false;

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
    if (fail_claim) return base::Error::New("claim refused");
    if (leased) return *leased;
    std::vector<std::string> all;
    for (const auto& loc : body.locations) all.push_back(loc.location);
    return all;
  }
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
  std::mutex mu;
  InterpreterList interpreters;
  std::vector<inspector::models::InterpreterLocations> locations;
  std::vector<inspector::pkgaudit::Location> enumerated;
  std::map<std::string, std::optional<int64_t>> fingerprints;  // missing: 7
  std::set<std::string> gone;
  std::map<std::string, int> fingerprint_calls;
  std::vector<std::string> enumerated_for;  // executables
  std::vector<std::string> phases;          // of the roots calls
  bool fail_discovery = false;
  std::function<void(const base::Context&)> during_enumeration;
  // When set, called first in every roots call and fingerprint.
  std::function<void()> on_roots;
  std::function<void()> on_fingerprint;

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
  std::vector<inspector::pkgaudit::Location> Enumerate(const base::Context& ctx,
                                                       const InterpreterList& selected) const override {
    std::function<void(const base::Context&)> hook;
    std::vector<inspector::pkgaudit::Location> out;
    {
      std::lock_guard<std::mutex> l(world_->mu);
      for (const auto& i : selected) world_->enumerated_for.push_back(i->executable);
      hook = world_->during_enumeration;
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
    std::lock_guard<std::mutex> l(world_->mu);
    ++world_->fingerprint_calls[path];
    auto it = world_->fingerprints.find(path);
    return it == world_->fingerprints.end() ? std::optional<int64_t>(7) : it->second;
  }
  bool Vanished(const std::string& path) const override {
    std::lock_guard<std::mutex> l(world_->mu);
    return world_->gone.count(path) > 0;
  }
  base::Result<base::FileInfo> Stat(const std::string& path) const override { return base::Stat(path); }
  // 2025-03-14T09:26:53.750Z
  base::WallTime Now() const override { return base::WallTime::FromUnix(1741944413, 750000000); }

 private:
  std::shared_ptr<FakeWorld> world_;
  std::shared_ptr<FakeServer> server_;
};

// A scanner over the fakes.
std::shared_ptr<PackageScanner> FakeScanner(const std::shared_ptr<FakeWorld>& world,
                                            const std::shared_ptr<FakeServer>& server, const slogger::Logger& logger,
                                            StatfsFunc statfs = nullptr) {
  auto s = std::make_shared<PackageScanner>();
  s->lgr = logger;
  s->session = "sess-1";
  s->image = "img:1";
  s->shared = SharedStorageProbe(
      statfs ? statfs : [](const std::string&) -> base::Result<int64_t> { return 0; }, 200ms);
  s->seams = std::make_shared<FakeSeams>(world, server);
  return s;
}

// Two interpreters, each with two libraries; the R ones are /lib/r1 and
// /lib/r2, the Python ones /lib/p1 and /lib/p2.
std::shared_ptr<FakeWorld> TwoInterpreters() {
  auto w = std::make_shared<FakeWorld>();
  auto r = Interp("r", "/usr/bin/R");
  auto py = Interp("python", "/usr/bin/python3");
  w->interpreters = {py, r};
  w->locations = {{py, std::vector<std::string>{"/lib/p1", "/lib/p2"}},
                  {r, std::vector<std::string>{"/lib/r1", "/lib/r2"}}};
  inspector::pkgaudit::Package a{"alpha", "1.0", "hash-never-sent", "2024-01-02T03:04:05Z"};
  inspector::pkgaudit::Package b{"beta", "", std::nullopt, std::nullopt};
  w->enumerated = {Loc("/lib/p1", "python", {a}), Loc("/lib/p2", "python"), Loc("/lib/r1", "r", {a, b}),
                   Loc("/lib/r2", "r")};
  return w;
}

std::vector<std::string> Paths(const rpc::PackageScanRequestBody& body) {
  std::vector<std::string> out;
  for (const auto& l : *body.locations) out.push_back(l.location);
  return out;
}

// The integer attribute `key` of the first record with `message`.
std::optional<int64_t> IntAttr(const testutil::LogRecorder& rec, const std::string& message, const std::string& key) {
  for (const auto& r : rec.records()) {
    if (r.message != message) continue;
    for (const auto& a : r.attrs) {
      if (a.key == key) return a.value.int64();
    }
  }
  return std::nullopt;
}

class PackageScannerTest : public ::testing::Test {
 protected:
  testutil::RecordingLogger log;
  std::shared_ptr<FakeServer> server = std::make_shared<FakeServer>();
};

TEST_F(PackageScannerTest, ClaimsThenReportsTheLeasedLocations) {
  auto world = TwoInterpreters();
  world->SetFingerprint("/lib/p2", std::nullopt);
  server->leased = {"/lib/p1", "/lib/r1", "/never/offered"};
  auto statfs = [](const std::string& path) -> base::Result<int64_t> { return path == "/lib/r1" ? kNFS : 0; };
  auto scanner = FakeScanner(world, server, log.logger, statfs);

  auto result = scanner->Scan({}, kPhaseSessionStart, {});
  ASSERT_THAT(result.error(), IsOk());

  ASSERT_EQ(server->Claims().size(), 1u);
  const auto claim = server->Claims()[0];
  EXPECT_EQ(rpc::EncodeJSON(claim), R"({"session":"sess-1","image":"img:1","phase":"session-start","locations":[)"
                                    R"({"location":"/lib/p1","shared":false},{"location":"/lib/p2","shared":false},)"
                                    R"({"location":"/lib/r1","shared":true},{"location":"/lib/r2","shared":false}]})");
  EXPECT_EQ(IntAttr(*log.recorder, "Package audit claim completed", "offered"), 4);
  // A path that was never offered still counts.
  EXPECT_EQ(IntAttr(*log.recorder, "Package audit claim completed", "claimed"), 3);

  // Only leased locations, their packages without the hash, the scan time in
  // UTC to whole seconds.
  ASSERT_EQ(server->Scans().size(), 1u);
  EXPECT_EQ(rpc::EncodeJSON(server->Scans()[0]),
            R"({"session":"sess-1","image":"img:1","phase":"session-start","scan_time":"2025-03-14T09:26:53Z",)"
            R"("locations":[{"location":"/lib/p1","language":"python","owner_uid":1000,"language_version":"3.11.2",)"
            R"("shared":false,"packages":[{"name":"alpha","version":"1.0","modified":"2024-01-02T03:04:05Z"}]},)"
            R"({"location":"/lib/r1","language":"r","owner_uid":1000,"language_version":"4.3.1","shared":true,)"
            R"("packages":[{"name":"alpha","version":"1.0","modified":"2024-01-02T03:04:05Z"},)"
            R"({"name":"beta","version":""}]}]})");
  EXPECT_THAT(result->keys, ElementsAre(LocationKey{"/lib/p1", "python", false}, LocationKey{"/lib/r1", "r", true}));
  ASSERT_TRUE(result->fingerprints);
  EXPECT_EQ(*result->fingerprints,
            (FingerprintMap{{"/lib/p1", 7}, {"/lib/p2", std::nullopt}, {"/lib/r1", 7}, {"/lib/r2", 7}}));
  // The leased R library /lib/r1 was reported; /lib/r2 was declined.
  EXPECT_THAT(log.recorder->messages(),
              ::testing::Not(::testing::Contains(HasSubstr("could not read every R library"))));
}

TEST_F(PackageScannerTest, WhatIsEnumeratedAndOffered) {
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> leased;  // nullopt: every offered path
    bool fail_claim;
    bool no_locations;
    std::vector<std::string> want_enumerated;
    std::vector<std::string> want_reported;
    size_t want_claims;
  };
  const std::vector<Case> cases = {
      {"claim fails: everything",
       std::nullopt,
       true,
       false,
       {"/usr/bin/python3", "/usr/bin/R", "/usr/bin/R-empty"},
       {"/lib/p1", "/lib/p2", "/lib/r1", "/lib/r2"},
       1},
      {"empty lease: only the one without locations",
       std::vector<std::string>{},
       false,
       false,
       {"/usr/bin/R-empty"},
       {},
       1},
      {"lease of one R library",
       std::vector<std::string>{"/lib/r2"},
       false,
       false,
       {"/usr/bin/R", "/usr/bin/R-empty"},
       {"/lib/r2"},
       1},
      {"no location at all: no claim, everything",
       std::vector<std::string>{},
       false,
       true,
       {"/usr/bin/python3", "/usr/bin/R", "/usr/bin/R-empty"},
       {"/lib/p1", "/lib/p2", "/lib/r1", "/lib/r2"},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto world = TwoInterpreters();
    auto empty = Interp("r", "/usr/bin/R-empty");
    world->interpreters.push_back(empty);
    world->locations.push_back({empty, std::vector<std::string>{}});
    if (c.no_locations) {
      for (auto& l : world->locations) l.locations = std::nullopt;
    }
    auto srv = std::make_shared<FakeServer>();
    srv->leased = c.leased;
    srv->fail_claim = c.fail_claim;
    testutil::RecordingLogger rec;
    auto result = FakeScanner(world, srv, rec.logger)->Scan({}, kPhaseSessionStart, {});
    ASSERT_THAT(result.error(), IsOk());
    EXPECT_EQ(srv->Claims().size(), c.want_claims);
    EXPECT_EQ(world->enumerated_for, c.want_enumerated);
    auto scans = srv->Scans();
    if (c.want_reported.empty()) {
      EXPECT_THAT(scans, IsEmpty());
      EXPECT_THAT(result->keys, IsEmpty());
    } else {
      ASSERT_EQ(scans.size(), 1u);
      EXPECT_EQ(Paths(scans[0]), c.want_reported);
    }
    // Returned even when nothing was reported; without a claim the reported
    // locations are fingerprinted after the submission.
    ASSERT_TRUE(result->fingerprints);
    EXPECT_EQ(result->fingerprints->size(), 4u);
    if (c.fail_claim) {
      EXPECT_EQ(rec.recorder->Attr("Package audit claim failed; scanning every location", "error"), "claim refused");
    }
  }
}

TEST_F(PackageScannerTest, NothingLeasedSkipsTheScan) {
  auto world = TwoInterpreters();
  server->leased = std::vector<std::string>{"/elsewhere"};
  auto result = FakeScanner(world, server, log.logger)->Scan({}, kPhaseSessionStart, {});
  ASSERT_THAT(result.error(), IsOk());
  EXPECT_THAT(world->enumerated_for, IsEmpty());
  EXPECT_THAT(server->Scans(), IsEmpty());
  EXPECT_EQ(log.recorder->Attr("Package audit scan skipped: no location was leased to this session", "phase"),
            "session-start");
  EXPECT_EQ(result->fingerprints->size(), 4u);
}

TEST_F(PackageScannerTest, DuplicatesAreOfferedAndReportedOnce) {
  auto world = std::make_shared<FakeWorld>();
  auto r1 = Interp("r", "/opt/R/bin/R");
  auto r2 = Interp("r", "/usr/bin/R");
  auto py = Interp("python", "/usr/bin/python3");
  world->interpreters = {r1, r2, py};
  world->locations = {{r1, std::vector<std::string>{"/shared"}},
                      {r2, std::vector<std::string>{"/shared"}},
                      {py, std::vector<std::string>{"/shared"}}};
  world->enumerated = {Loc("/shared", "python"), Loc("/shared", "r"), Loc("/shared", "r")};
  auto result = FakeScanner(world, server, log.logger)->Scan({}, kPhaseSessionStart, {});
  ASSERT_THAT(result.error(), IsOk());
  ASSERT_EQ(server->Claims().size(), 1u);
  EXPECT_EQ(server->Claims()[0].locations.size(), 1u);
  EXPECT_EQ(world->fingerprint_calls["/shared"], 1);
  ASSERT_EQ(server->Scans().size(), 1u);
  EXPECT_EQ(Paths(server->Scans()[0]), (std::vector<std::string>{"/shared", "/shared"}));
  EXPECT_THAT(result->keys, ElementsAre(LocationKey{"/shared", "python", false}, LocationKey{"/shared", "r", false}));
}

TEST_F(PackageScannerTest, EndPhaseReportsVanishedLocationsEmpty) {
  auto world = TwoInterpreters();
  world->enumerated = {Loc("/lib/p1", "python")};
  world->gone = {"/old/gone", "/lib/p2", "/old/declined"};
  server->leased = std::vector<std::string>{"/lib/p1", "/lib/r1", "/lib/r2"};
  std::vector<LocationKey> previous = {
      {"/old/gone", "r", true},         // vanished: reported empty with its start flag
      {"/old/still-here", "r", false},  // exists: not mentioned
      {"/lib/p1", "python", false},     // enumerated again: reported once
      {"/lib/p2", "python", false},     // declined now: not mentioned
  };
  auto result = FakeScanner(world, server, log.logger)->Scan({}, kPhaseSessionEnd, previous);
  ASSERT_THAT(result.error(), IsOk());
  ASSERT_EQ(server->Scans().size(), 1u);
  const auto body = server->Scans()[0];
  EXPECT_EQ(body.phase, "session-end");
  EXPECT_EQ(Paths(body), (std::vector<std::string>{"/lib/p1", "/old/gone"}));
  EXPECT_EQ(rpc::EncodeJSON((*body.locations)[1]),
            R"({"location":"/old/gone","language":"r","owner_uid":null,"shared":true,"packages":[]})");
  EXPECT_THAT(result->keys, ElementsAre(LocationKey{"/lib/p1", "python", false}));
  // The leased R libraries were read by nobody.
  EXPECT_EQ(log.recorder->Attr("Package audit scan could not read every R library it was leased; their existing "
                               "rows are left alone",
                               "locations"),
            "/lib/r1,/lib/r2");
}

TEST_F(PackageScannerTest, Failures) {
  {
    SCOPED_TRACE("every discovery pass failed");
    auto world = TwoInterpreters();
    world->fail_discovery = true;
    auto result = FakeScanner(world, server, log.logger)->Scan({}, kPhaseSessionStart, {});
    EXPECT_THAT(result.error(), HasMessage("every package audit discovery pass failed"));
    EXPECT_THAT(server->Claims(), IsEmpty());
  }
  {
    SCOPED_TRACE("submission refused");
    auto srv = std::make_shared<FakeServer>();
    srv->fail_scan = true;
    auto result = FakeScanner(TwoInterpreters(), srv, log.logger)->Scan({}, kPhaseSessionStart, {});
    EXPECT_THAT(result.error(), HasMessage("scan refused"));
  }
  {
    SCOPED_TRACE("budget spent during enumeration");
    auto world = TwoInterpreters();
    world->during_enumeration = [](const base::Context& ctx) { ctx.Wait(); };
    auto srv = std::make_shared<FakeServer>();
    auto scanner = FakeScanner(world, srv, log.logger);
    scanner->budget = 50ms;
    auto result = scanner->Scan({}, kPhaseSessionStart, {});
    EXPECT_TRUE(result.error().Is(base::ErrDeadlineExceeded())) << result.error().message();
    EXPECT_THAT(srv->Scans(), IsEmpty());
  }
}

// A leased R library that is only a link to a reported one is not missing.
TEST_F(PackageScannerTest, RLibraryUnderAnotherSpellingIsCovered) {
  testutil::TempDir dir;
  fs::create_directories(dir.path() + "/real");
  fs::create_directories(dir.path() + "/other");
  fs::create_directory_symlink(dir.path() + "/real", dir.path() + "/link");
  auto world = std::make_shared<FakeWorld>();
  auto r = Interp("r", "/usr/bin/R");
  world->interpreters = {r};
  world->locations = {{r, std::vector<std::string>{dir.path() + "/link", dir.path() + "/other", dir.path() + "/real"}}};
  world->enumerated = {Loc(dir.path() + "/real", "r")};
  auto result = FakeScanner(world, server, log.logger)->Scan({}, kPhaseSessionStart, {});
  ASSERT_THAT(result.error(), IsOk());
  EXPECT_EQ(log.recorder->Attr("Package audit scan could not read every R library it was leased; their existing "
                               "rows are left alone",
                               "locations"),
            dir.path() + "/other");
  EXPECT_FALSE(rLibraryCoveredUnderAnotherSpelling(FakeSeams(world, server), dir.path() + "/missing", {}));
}

TEST(DiscoverySessionInterpretersTest, PassesInOrderFirstReportWins) {
  SessionScanRoots roots;
  roots.RPaths = {"/opt/r"};
  roots.PythonPaths = {"/home/u", "/home/u/proj"};
  std::vector<std::string> seen;
  auto r_sys = Interp("r", "/usr/bin/R");
  auto r_again = Interp("r", "/usr/bin/R");  // a second report of one executable
  auto r_opt = Interp("r", "/opt/r/bin/R");
  auto py = Interp("python", "/usr/bin/python3");
  int call = 0;
  bool fail_r_session = false;
  auto discover = [&](const base::Context& ctx) -> base::Result<inspector::models::Environments> {
    auto cfg = inspector::config::FromContext(ctx);
    seen.push_back(base::Join(cfg->languages, "+") + " r=" + base::Join(cfg->r_paths, ",") +
                   " py=" + base::Join(cfg->python_paths, ",") + (cfg->enumerate_packages ? " enum" : ""));
    switch (call++) {
      case 0:
        return inspector::models::NewEnvironments({r_sys});
      case 1:
        if (fail_r_session) return base::Error::New("R exploded");
        return inspector::models::NewEnvironments({r_again, nullptr, r_opt});
      default:
        return inspector::models::NewEnvironments({py});
    }
  };
  testutil::RecordingLogger log;
  auto found = discoverSessionInterpreters({}, log.logger, std::nullopt, roots, discover);
  ASSERT_THAT(found.error(), IsOk());
  EXPECT_THAT(seen, ElementsAre("r r= py=", "r r=/opt/r py=", "python r= py=/home/u,/home/u/proj"));
  ASSERT_EQ(found->size(), 3u);
  EXPECT_EQ((*found)[0], r_sys);  // the first pass's record, not the second's
  EXPECT_EQ((*found)[1], r_opt);
  EXPECT_EQ((*found)[2], py);

  call = 0;
  fail_r_session = true;
  found = discoverSessionInterpreters({}, log.logger, std::nullopt, roots, discover);
  ASSERT_THAT(found.error(), IsOk());
  EXPECT_EQ(found->size(), 2u);
  EXPECT_EQ(log.recorder->Attr("Package audit discovery pass failed", "pass"), "r-session");
  EXPECT_EQ(log.recorder->Attr("Package audit discovery pass failed", "error"), "R exploded");

  auto all_fail = [](const base::Context&) -> base::Result<inspector::models::Environments> {
    return base::Error::New("no");
  };
  EXPECT_THAT(discoverSessionInterpreters({}, log.logger, std::nullopt, roots, all_fail).error(),
              HasMessage("every package audit discovery pass failed"));
}

TEST(InspectorConfigTest, Builders) {
  inspector::pkgaudit::RunAs who{1000, 1000, {27}};
  inspector::config::Config d = discoveryConfig(who, {"r"}, {"/a"}, {"/b"});
  EXPECT_THAT(d.languages, ElementsAre("r"));
  EXPECT_THAT(d.r_paths, ElementsAre("/a"));
  EXPECT_THAT(d.python_paths, ElementsAre("/b"));
  EXPECT_FALSE(d.enumerate_packages);
  for (const inspector::config::Config& c : {d, probeConfig(who), enumerateConfig(who)}) {
    ASSERT_TRUE(c.run_as);
    EXPECT_EQ(c.run_as->uid, 1000u);
    EXPECT_EQ(c.max_symlink_depth, 20);
    EXPECT_EQ(c.command_timeout, 10);
    EXPECT_EQ(c.package_command_timeout, 120);
    EXPECT_EQ(c.pet_executable_path, build::PetExecutablePath());
  }
  EXPECT_THAT(probeConfig(who).languages, ElementsAre("python", "r"));
  EXPECT_FALSE(probeConfig(who).enumerate_packages);
  EXPECT_TRUE(enumerateConfig(who).enumerate_packages);
}

TEST(ProfileEnvLookupTest, ProfileFirstUnlessEmpty) {
  ::setenv("PKGSCAN_TEST_A", "own-a", 1);
  ::setenv("PKGSCAN_TEST_B", "own-b", 1);
  ::unsetenv("PKGSCAN_TEST_C");
  LaunchProfile profile;
  profile.config.env = EnvMap{{"PKGSCAN_TEST_A", "profile-a"}, {"PKGSCAN_TEST_B", ""}, {"HOME", "/sent"}};
  base::EnvLookup lookup = profileEnvLookup(&profile);
  profile.config.env->clear();  // the lookup keeps its own copy
  EXPECT_EQ(lookup("PKGSCAN_TEST_A"), "profile-a");
  EXPECT_EQ(lookup("PKGSCAN_TEST_B"), "own-b");
  EXPECT_EQ(lookup("PKGSCAN_TEST_C"), "");
  EXPECT_EQ(lookup("HOME"), "/sent");
  EXPECT_EQ(profileEnvLookup(nullptr)("PKGSCAN_TEST_A"), "own-a");

  // The container user's home wins over the environment's, as for the job.
  profile.config.env = EnvMap{{"HOME", "/sent"}};
  profile.ApplyContainerUserHomeDir("/home/container");
  EXPECT_EQ(profileEnvLookup(&profile)("HOME"), "/home/container");
  EXPECT_EQ(PackageAuditInputsOf(profile).lookup("HOME"), "/home/container");
  profile.config.env.reset();
  EXPECT_EQ(profileEnvLookup(&profile)("HOME"), "/home/container");
}

TEST(ChangeTest, AnyLocationChanged) {
  testutil::TempDir dir;
  const std::string lib = dir.path() + "/lib";
  const std::string missing = dir.path() + "/missing";
  fs::create_directories(lib + "/pkg");
  // The production seams' fingerprint: real directories.
  PackageScanner s;
  // The test's own rights: the files are its own.
  s.seams = SessionScanSeams(slogger::Logger(), std::make_shared<const PackageAuditInputs>(),
                             base::UserFiles(base::Credentials{::geteuid(), ::getegid(), {}}),
                             rpc::NewClient("http://127.0.0.1:9", "c"), 1s);
  auto fp = s.seams->DirFingerprint(lib);
  ASSERT_TRUE(fp);
  EXPECT_FALSE(s.anyLocationChanged({}));
  EXPECT_FALSE(s.anyLocationChanged({{lib, fp}, {missing, 0}}));  // missing both times: unchanged
  EXPECT_TRUE(s.anyLocationChanged({{lib, std::nullopt}}));       // unknown at the start
  EXPECT_TRUE(s.anyLocationChanged({{lib, *fp + 1}}));
  EXPECT_TRUE(s.anyLocationChanged({{dir.path() + "/file", 5}}));
  fs::create_directories(lib + "/pkg2");
  EXPECT_TRUE(s.anyLocationChanged({{lib, fp}}));
  fs::create_directories(missing);
  EXPECT_TRUE(s.anyLocationChanged({{missing, 0}}));  // came into existence
  testutil::WriteFile(dir.path() + "/file", "x");
  EXPECT_TRUE(s.anyLocationChanged({{dir.path() + "/file", s.seams->DirFingerprint(dir.path() + "/file")}}));
}

// ---- The session user's files, read as root with the user's rights.

constexpr uint32_t kNobody = 65534;

// Changes the owner of `path` and everything below it, links themselves.
void ChownTree(const std::string& path, uint32_t uid) {
  ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0) << path;
  if (!fs::is_directory(fs::symlink_status(path))) return;
  for (const auto& e : fs::recursive_directory_iterator(path)) {
    ASSERT_EQ(::lchown(e.path().c_str(), uid, uid), 0) << e.path();
  }
}

// A home of user 65534 beside files and directories only root may read. The
// session is s1 of project 1234abcd; nothing asks the server.
class SessionUserRightsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    home_ = dir_.path() + "/home";
    scratch_ = home_ + "/.local/share/tolvane";
    secret_dir_ = dir_.path() + "/rootdir";
    fs::create_directories(secret_dir_ + "/lib");
    ASSERT_EQ(::chmod(secret_dir_.c_str(), 0700), 0);
    // Root-only files whose content names the root-only directory.
    secret_file_ = dir_.Write("root-only", secret_dir_ + "\n", 0600);
    secret_mappings_ = dir_.Write("root-only-mappings", "1234abcd=" + secret_dir_ + "\n", 0600);
    fs::create_directories(home_ + "/proj");
    fs::create_directories(scratch_ + "/sessions/active/session-s1/properites");
    fs::create_directories(scratch_ + "/projects_settings");
  }

  // The roots of one phase, as the start task resolves them.
  SessionScanRoots Roots(std::optional<inspector::pkgaudit::RunAs> run_as, const testutil::RecordingLogger& log) {
    LaunchProfile profile;
    profile.context = SessionContext{"s1", "nobody", "1234abcd", kNobody};
    profile.config.env = EnvMap{{"HOME", home_}, {"KTQ_PACKAGE_AUDIT_HOME_DEPTH", "2"}};
    profile.session_run_as = std::move(run_as);
    auto inputs = WithAuditIdentity(log.logger, std::make_shared<const PackageAuditInputs>(PackageAuditInputsOf(profile)),
                                    Sources());
    base::UserFiles files = SessionUserFiles(inputs->run_as);
    return PhaseScanRoots(base::Context(), log.logger, *inputs, files, nullptr, 1s, kPhaseSessionStart);
  }

  // An account database that knows no session user: the identity is
  // decided by the home.
  IdentitySources Sources() {
    IdentitySources s;
    s.passwd_path = dir_.Write("passwd", "root:x:0:0:root:/root:/bin/sh\n", 0644);
    s.group_path = dir_.Write("group", "root:x:0:\n", 0644);
    s.getent = [](const std::string&) -> base::Result<base::PasswdEntry> { return base::Error::New("no getent"); };
    s.effective_uid = [] { return ::geteuid(); };
    return s;
  }

  // Every text the log lines carry.
  static std::string LogText(const testutil::RecordingLogger& log) {
    std::string out;
    for (const auto& r : log.recorder->records()) {
      out += r.message + "\n";
      for (const auto& a : r.attrs) out += a.key + "=" + testutil::LogRecorder::AttrText(r, a.key) + "\n";
    }
    return out;
  }

  testutil::TempDir dir_;
  std::string home_, scratch_, secret_dir_, secret_file_, secret_mappings_;
};

// Who the session user is: the container user (the home may be root's), or
// without one the owner of the home directory.
struct Identity {
  const char* name;
  std::optional<inspector::pkgaudit::RunAs> run_as;
  uint32_t home_owner;
};
const std::vector<Identity> kIdentities = {
    {"container user", inspector::pkgaudit::RunAs{kNobody, kNobody, {}}, 0},
    {"home owner", std::nullopt, kNobody},
};

TEST_F(SessionUserRightsTest, LinksToRootOnlyFilesAreNotFollowed) {
  struct Case {
    const char* name;
    std::string link;    // placed by the user
    std::string target;  // only root may read it
  };
  const std::vector<Case> cases = {
      {"property file", scratch_ + "/sessions/active/session-s1/properites/project", secret_file_},
      {"mappings file", scratch_ + "/projects_settings/project-id-mappings", secret_mappings_},
  };
  // A directory of the home that only root may list: its subdirectories are
  // no roots of the user's.
  fs::create_directories(home_ + "/private/inner");
  for (const Identity& who : kIdentities) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(who.name) + ", " + c.name);
      fs::create_symlink(c.target, c.link);
      ChownTree(home_, who.home_owner);
      ASSERT_EQ(::lchown((home_ + "/private").c_str(), 0, 0), 0);
      ASSERT_EQ(::chmod((home_ + "/private").c_str(), 0700), 0);
      testutil::RecordingLogger log;
      SessionScanRoots roots = Roots(who.run_as, log);
      EXPECT_EQ(roots.ProjectDir, "");
      EXPECT_THAT(roots.RPaths, ElementsAre(home_));
      EXPECT_THAT(roots.PythonPaths, ElementsAre(home_, home_ + "/private", home_ + "/proj"));
      EXPECT_THAT(LogText(log), ::testing::Not(HasSubstr(secret_dir_)));
      // The refusal reads as an unreadable file.
      EXPECT_THAT(LogText(log), HasSubstr("permission denied"));
      fs::remove(c.link);
    }
  }
}

// A scratch directory that the user links to another volume of theirs, and
// the project directory named in its property file, keep working.
TEST_F(SessionUserRightsTest, LinksToTheUsersOwnDirectoriesWork) {
  const std::string volume = dir_.path() + "/volume";
  fs::create_directories(volume + "/tolvane/sessions/active/session-s1/properites");
  testutil::WriteFile(volume + "/tolvane/sessions/active/session-s1/properites/project", "~/proj/analysis.Rproj");
  testutil::WriteFile(home_ + "/proj/analysis.Rproj", "Version: 1.0\n");
  fs::remove_all(scratch_);
  fs::create_symlink(volume + "/tolvane", scratch_);
  for (const Identity& who : kIdentities) {
    SCOPED_TRACE(who.name);
    ChownTree(home_, who.home_owner);
    ChownTree(volume, kNobody);
    ASSERT_EQ(::chmod(volume.c_str(), 0700), 0);  // only the user (and root) may enter
    testutil::RecordingLogger log;
    SessionScanRoots roots = Roots(who.run_as, log);
    EXPECT_EQ(roots.ProjectDir, home_ + "/proj");
    EXPECT_THAT(roots.RPaths, ElementsAre(home_, home_ + "/proj"));
  }
}

// A home owned by root that others may write: its owner is not taken as
// the session user, so what another user planted in it is read with no
// one's rights and a root-only file's content never becomes a root.
TEST_F(SessionUserRightsTest, ASharedRootHomeGivesNoOnesRights) {
  fs::create_symlink(secret_file_, scratch_ + "/sessions/active/session-s1/properites/project");
  ChownTree(home_, 0);
  ASSERT_EQ(::chmod(home_.c_str(), 0777), 0);
  testutil::RecordingLogger log;
  SessionScanRoots roots = Roots(std::nullopt, log);
  EXPECT_EQ(roots.ProjectDir, "");
  EXPECT_THAT(roots.RPaths, ElementsAre(home_));
  EXPECT_THAT(LogText(log), ::testing::Not(HasSubstr(secret_dir_)));
  EXPECT_THAT(LogText(log), HasSubstr("chosenBy=nobody"));
}

// The identity's rights, exactly; without one, none (as root nothing is
// read).
TEST_F(SessionUserRightsTest, FilesWithTheIdentitysRights) {
  EXPECT_FALSE(SessionUserFiles(std::nullopt).user());
  auto container = SessionUserFiles(inspector::pkgaudit::RunAs{7, 8, {9, 10}}).user();
  ASSERT_TRUE(container);
  EXPECT_EQ(container->uid, 7u);
  EXPECT_EQ(container->gid, 8u);
  EXPECT_THAT(container->groups, ElementsAre(9u, 10u));
}

// ---- The phases. These tests use threads (the start and end tasks).

class ScanPhasesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    profile.context.id = "sess-1";
    profile.config.env = EnvMap{{"KTQ_PACKAGE_AUDIT", "1"}};
    settings.end_budget = 5s;
    settings.scan_budget = 5s;
  }
  // Makes the scanner over `world` and `server`; counts the scanners made.
  void UseFakes(std::shared_ptr<FakeWorld> world) {
    settings.make_scanner =
        [world, srv = server, made = made](
            const slogger::Logger& logger,
            std::shared_ptr<const PackageAuditInputs>) -> base::Result<std::shared_ptr<PackageScanner>> {
      ++*made;
      return FakeScanner(world, srv, logger);
    };
  }
  std::vector<std::string> Phases(const FakeWorld& w) {
    std::lock_guard<std::mutex> l(const_cast<FakeWorld&>(w).mu);
    return w.phases;
  }

  testutil::RecordingLogger log;
  LaunchProfile profile;
  PackageAuditSettings settings;
  std::shared_ptr<FakeServer> server = std::make_shared<FakeServer>();
  std::shared_ptr<std::atomic<int>> made = std::make_shared<std::atomic<int>>(0);
};

TEST_F(ScanPhasesTest, SwitchIsExactlyOne) {
  auto world = TwoInterpreters();
  UseFakes(world);
  struct Case {
    std::optional<std::string> in_profile;
    std::optional<std::string> own;
    bool on;
  };
  const std::vector<Case> cases = {
      {"1", std::nullopt, true},
      {"true", std::nullopt, false},
      {"01", std::nullopt, false},
      {" 1", std::nullopt, false},
      {"1 ", std::nullopt, false},
      {std::nullopt, "1", true},
      {"", "1", true},
      {"0", "1", false},
      {std::nullopt, "yes", false},
      {std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in_profile.value_or("<none>") + " / " + c.own.value_or("<none>"));
    profile.config.env = EnvMap{};
    if (c.in_profile) (*profile.config.env)["KTQ_PACKAGE_AUDIT"] = *c.in_profile;
    if (c.own) {
      ::setenv("KTQ_PACKAGE_AUDIT", c.own->c_str(), 1);
    } else {
      ::unsetenv("KTQ_PACKAGE_AUDIT");
    }
    auto handle = beginSessionPackageScan({}, log.logger, profile, settings);
    EXPECT_EQ(handle != nullptr, c.on);
    endSessionPackageScan({}, log.logger, handle, settings);
  }
  ::unsetenv("KTQ_PACKAGE_AUDIT");
}

TEST_F(ScanPhasesTest, EndPhaseSkippedWhenNothingChanged) {
  auto world = TwoInterpreters();
  UseFakes(world);
  auto handle = beginSessionPackageScan({}, log.logger, profile, settings);
  ASSERT_TRUE(handle);
  EXPECT_FALSE(endSessionPackageScan({}, log.logger, handle, settings));  // nothing left running
  EXPECT_EQ(Phases(*world), (std::vector<std::string>{"session-start"}));
  EXPECT_EQ(server->Scans().size(), 1u);
  EXPECT_EQ(IntAttr(*log.recorder, "Package audit end scan skipped: no scanned location changed during the session",
                    "locations"),
            4);
}

TEST_F(ScanPhasesTest, EndPhaseRunsWhenALocationChanged) {
  auto world = TwoInterpreters();
  server->leased = std::vector<std::string>{"/lib/p1", "/lib/r1"};
  UseFakes(world);
  auto handle = beginSessionPackageScan({}, log.logger, profile, settings);
  ASSERT_TRUE(handle);
  ASSERT_TRUE(handle->done.WaitFor(5s));
  world->SetFingerprint("/lib/r2", 8);  // a declined location changed: still a change
  {
    std::lock_guard<std::mutex> l(world->mu);
    world->enumerated = {Loc("/lib/p1", "python")};
    world->gone = {"/lib/r1"};
  }
  endSessionPackageScan({}, log.logger, handle, settings);
  EXPECT_EQ(Phases(*world), (std::vector<std::string>{"session-start", "session-end"}));
  auto scans = server->Scans();
  ASSERT_EQ(scans.size(), 2u);
  EXPECT_EQ(scans[1].phase, "session-end");
  EXPECT_EQ(Paths(scans[1]), (std::vector<std::string>{"/lib/p1", "/lib/r1"}));  // r1 vanished
  EXPECT_EQ(*made, 1);                                                           // one scanner for both phases
}

TEST_F(ScanPhasesTest, FailedStartMeansEndScanWithoutPreviousKeys) {
  auto world = TwoInterpreters();
  server->fail_scan = true;
  UseFakes(world);
  auto handle = beginSessionPackageScan({}, log.logger, profile, settings);
  ASSERT_TRUE(handle->done.WaitFor(5s));
  EXPECT_FALSE(handle->mtimes);
  EXPECT_EQ(log.recorder->Attr("Package audit scan failed", "phase"), "session-start");
  EXPECT_EQ(log.recorder->Attr("Package audit scan failed", "error"), "scan refused");
  {
    std::lock_guard<std::mutex> l(world->mu);
    world->enumerated.clear();
    world->gone = {"/lib/p1"};  // would be reported if the start had passed its keys on
  }
  endSessionPackageScan({}, log.logger, handle, settings);
  EXPECT_EQ(Phases(*world), (std::vector<std::string>{"session-start", "session-end"}));
  EXPECT_EQ(server->Scans().size(), 1u);  // the end had nothing to report
}

TEST_F(ScanPhasesTest, NoScannerNoEndPhase) {
  settings.make_scanner = [](const slogger::Logger&, std::shared_ptr<const PackageAuditInputs>)
      -> base::Result<std::shared_ptr<PackageScanner>> { return base::Error::New("no Calderwyn RPC socket"); };
  auto handle = beginSessionPackageScan({}, log.logger, profile, settings);
  ASSERT_TRUE(handle);
  EXPECT_FALSE(endSessionPackageScan({}, log.logger, handle, settings));
  EXPECT_FALSE(handle->scanner);
  EXPECT_EQ(log.recorder->Attr("Package audit scan not started", "error"), "no Calderwyn RPC socket");
  EXPECT_THAT(log.recorder->messages(), ElementsAre("Package audit scan not started"));
}

TEST_F(ScanPhasesTest, PanicsAreCaughtAndLogged) {
  {
    SCOPED_TRACE("outside Scan");
    testutil::RecordingLogger rec;
    settings.make_scanner = [](const slogger::Logger&, std::shared_ptr<const PackageAuditInputs>)
        -> base::Result<std::shared_ptr<PackageScanner>> { throw std::runtime_error("setup broke"); };
    auto handle = beginSessionPackageScan({}, rec.logger, profile, settings);
    endSessionPackageScan({}, rec.logger, handle, settings);
    EXPECT_EQ(rec.recorder->Attr("Package audit scan setup panicked", "panic"), "setup broke");
    EXPECT_THAT(rec.recorder->Attr("Package audit scan setup panicked", "stack"), ::testing::Not(IsEmpty()));
  }
  {
    SCOPED_TRACE("inside Scan, both phases");
    testutil::RecordingLogger rec;
    auto world = TwoInterpreters();
    world->during_enumeration = [](const base::Context&) { throw inspector::config::MissingConfigError(); };
    UseFakes(world);
    auto handle = beginSessionPackageScan({}, rec.logger, profile, settings);
    endSessionPackageScan({}, rec.logger, handle, settings);
    int panics = 0;
    for (const auto& r : rec.recorder->records()) {
      if (r.message != "Package audit scan panicked") continue;
      ++panics;
      ASSERT_EQ(r.attrs.size(), 3u);
      EXPECT_EQ(r.attrs[0].value.str(), panics == 1 ? "session-start" : "session-end");
      EXPECT_EQ(r.attrs[1].value.str(), "context does not contain configuration");
      EXPECT_EQ(r.attrs[2].key, "stack");
    }
    EXPECT_EQ(panics, 2);  // no fingerprints from the start: the end scan runs
  }
}

// A scanner maker whose copy fails once the copies counted reach `fail_at`,
// as a copy fails when memory has run out.
struct CopyFailsMaker {
  std::shared_ptr<std::atomic<int>> copies = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> fail_at = std::make_shared<std::atomic<int>>(0);
  CopyFailsMaker() = default;
  CopyFailsMaker(const CopyFailsMaker& o) : copies(o.copies), fail_at(o.fail_at) {
    if (copies->fetch_add(1) + 1 == fail_at->load()) throw std::bad_alloc();
  }
  base::Result<std::shared_ptr<PackageScanner>> operator()(const slogger::Logger&,
                                                           std::shared_ptr<const PackageAuditInputs>) const {
    return base::Error::New("no scanner here");
  }
};

// Memory that runs out on the caller's side of the start (the inputs, the
// task's copy of them) leaves the session as it is: no exception reaches the
// session's driver, no handle is given and the end phase has nothing to wait
// for.
TEST_F(ScanPhasesTest, StartThatFailsOnTheCallersSideLeavesTheAuditOff) {
  CopyFailsMaker maker;
  settings.make_scanner = maker;
  // The copies the start makes, each failing in turn: into the task's
  // function, and that into the task.
  for (int fail_at : {1, 2}) {
    SCOPED_TRACE(fail_at);
    testutil::RecordingLogger rec;
    maker.copies->store(0);
    maker.fail_at->store(fail_at);
    std::shared_ptr<startPhaseResult> handle;
    EXPECT_NO_THROW(handle = beginSessionPackageScan({}, rec.logger, profile, settings));
    EXPECT_FALSE(handle);
    EXPECT_EQ(rec.recorder->Attr("Package audit scan setup panicked", "panic"), "std::bad_alloc");
    EXPECT_THAT(rec.recorder->Attr("Package audit scan setup panicked", "stack"), ::testing::Not(IsEmpty()));
    auto start = Clock::now();
    EXPECT_FALSE(endSessionPackageScan({}, rec.logger, handle, settings));
    EXPECT_LT(Clock::now() - start, 1s);
  }
  maker.fail_at->store(0);
  auto handle = beginSessionPackageScan({}, log.logger, profile, settings);
  ASSERT_TRUE(handle);
  EXPECT_FALSE(endSessionPackageScan({}, log.logger, handle, settings));
  EXPECT_EQ(log.recorder->Attr("Package audit scan not started", "error"), "no scanner here");
}

// Bytes the allocator holds in mapped chunks, the home of every allocation
// as large as the standard input below (beyond the largest mmap threshold).
size_t MappedBytes() { return ::mallinfo2().hblkhd; }

// The audit takes the environment, the context and the container user of
// the profile, never its standard input: with a 64 MiB stdInput, neither the
// begin call nor the start task holds anything of that size.
TEST_F(ScanPhasesTest, TakesNothingOfTheStandardInput) {
  constexpr size_t kStdin = 64 << 20;
  size_t before_stdin = MappedBytes();
  profile.config.stdin_text.assign(kStdin, 'x');
  if (MappedBytes() - before_stdin < kStdin) GTEST_SKIP() << "the allocator does not report mapped chunks";
  profile.context = SessionContext{"sess-1", "ana", "1234abcd", 1042};
  profile.session_run_as = inspector::pkgaudit::RunAs{1042, 1043, {27}};

  auto world = TwoInterpreters();
  auto gate = std::make_shared<base::Event>();
  profile.config.env->emplace("HOME", "/sent");
  profile.ApplyContainerUserHomeDir("/home/container");
  auto seen = std::make_shared<std::shared_ptr<const PackageAuditInputs>>();
  auto seen_set = std::make_shared<std::atomic<bool>>(false);
  settings.make_scanner =
      [world, srv = server, gate, seen, seen_set](
          const slogger::Logger& logger,
          std::shared_ptr<const PackageAuditInputs> inputs) -> base::Result<std::shared_ptr<PackageScanner>> {
    *seen = std::move(inputs);
    seen_set->store(true);
    gate->Wait();
    return FakeScanner(world, srv, logger);
  };
  size_t before = MappedBytes();
  auto handle = beginSessionPackageScan({}, log.logger, profile, settings);
  ASSERT_TRUE(handle);
  // While the start task runs, what it holds is still allocated.
  for (int i = 0; i < 500 && !seen_set->load(); ++i) std::this_thread::sleep_for(10ms);
  size_t during = MappedBytes();
  gate->Set();
  endSessionPackageScan({}, log.logger, handle, settings);
  EXPECT_LT(during - before, kStdin / 2);

  ASSERT_TRUE(*seen);
  const PackageAuditInputs& got = **seen;
  EXPECT_EQ(got.context.id, "sess-1");
  EXPECT_EQ(got.context.user_id, 1042u);
  EXPECT_EQ(got.context.project_id, "1234abcd");
  EXPECT_EQ(got.lookup("KTQ_PACKAGE_AUDIT"), "1");
  EXPECT_EQ(got.lookup("HOME"), "/home/container");  // the container user's, over the profile's
  ASSERT_TRUE(got.run_as);
  EXPECT_EQ(got.run_as->gid, 1043u);
  EXPECT_THAT(got.run_as->groups, ElementsAre(27u));
}

// The end phase returns at its budget while the start task is still running;
// the abandoned task finishes later on its own without touching the caller.
TEST_F(ScanPhasesTest, SlowStartSkipsEndPhaseWithinBudget) {
  auto world = TwoInterpreters();
  auto gate = std::make_shared<base::Event>();
  world->during_enumeration = [gate](const base::Context&) { gate->Wait(); };
  UseFakes(world);
  settings.end_budget = 100ms;
  std::weak_ptr<startPhaseResult> watch;
  {
    auto handle = beginSessionPackageScan({}, log.logger, profile, settings);
    watch = handle;
    auto started = Clock::now();
    EXPECT_TRUE(endSessionPackageScan({}, log.logger, handle, settings));  // reports the abandoned start
    EXPECT_LT(Clock::now() - started, 2s);
  }
  // (The start task may still be logging its own progress.)
  EXPECT_THAT(log.recorder->messages(),
              ::testing::Contains("Package audit start scan did not finish before session end; skipping end phase"));
  EXPECT_FALSE(watch.expired());  // the task still holds the handle
  gate->Set();
  for (int i = 0; i < 500 && !watch.expired(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(watch.expired());  // and lets go of it when done
  EXPECT_EQ(Phases(*world), (std::vector<std::string>{"session-start"}));
}

// The end task hangs in its first step, the change test (a fingerprint on a
// dead mount takes no context); the end phase abandons it at its budget.
// Released afterwards, the task runs on into a failing claim and a failed
// scan, and logs none of it.
TEST_F(ScanPhasesTest, HungEndScanIsAbandonedAtTheBudget) {
  auto world = TwoInterpreters();
  UseFakes(world);
  auto handle = beginSessionPackageScan({}, log.logger, profile, settings);
  ASSERT_TRUE(handle->done.WaitFor(5s));
  world->SetFingerprint("/lib/p1", 99);  // changed: once released, the end scan runs
  server->fail_claim = true;
  auto gate = std::make_shared<base::Event>();
  auto entered = std::make_shared<base::Event>();
  auto scanned = std::make_shared<base::Event>();
  {
    std::lock_guard<std::mutex> l(world->mu);
    world->on_fingerprint = [gate, entered] {
      entered->Set();
      gate->Wait();
    };
    world->on_roots = [scanned] { scanned->Set(); };
  }
  settings.end_budget = 200ms;
  auto started = Clock::now();
  EXPECT_TRUE(endSessionPackageScan({}, log.logger, handle, settings));  // reports the abandoned end scan
  EXPECT_LT(Clock::now() - started, 3s);
  EXPECT_TRUE(entered->IsSet());
  const size_t at_abandonment = log.recorder->records().size();
  EXPECT_EQ(log.recorder->messages().back(), "Package audit end scan did not finish within its budget; abandoning it");

  // Released after its caller has let go of everything, the abandoned task
  // finds its context ended and winds down on what it owns, silently.
  std::weak_ptr<startPhaseResult> watch = handle;
  handle.reset();
  gate->Set();
  for (int i = 0; i < 500 && !watch.expired(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(watch.expired());  // the task has ended
  EXPECT_TRUE(scanned->IsSet());  // and did run its scan
  EXPECT_EQ(server->Claims().size(), 2u);
  std::vector<std::string> after;
  auto records = log.recorder->records();
  for (size_t i = at_abandonment; i < records.size(); ++i) after.push_back(records[i].message);
  EXPECT_THAT(after, IsEmpty());
}

// An end scan whose step gives up as soon as the end budget is spent ends at
// the same moment as the wait for it: it has still not finished within the
// budget, and is reported as abandoned, never as a failed scan. (Which of
// the two sees the deadline first varies from run to run; hence the rounds.)
TEST_F(ScanPhasesTest, EndScanCutShortByTheBudgetIsReportedAsAbandoned) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    testutil::RecordingLogger log;
    auto world = TwoInterpreters();
    UseFakes(world);
    auto handle = beginSessionPackageScan({}, log.logger, profile, settings);
    ASSERT_TRUE(handle->done.WaitFor(5s));
    world->SetFingerprint("/lib/p1", 99);
    {
      std::lock_guard<std::mutex> l(world->mu);
      world->during_enumeration = [](const base::Context& ctx) { ctx.Wait(); };
    }
    settings.end_budget = 20ms;
    EXPECT_TRUE(endSessionPackageScan({}, log.logger, handle, settings));
    EXPECT_THAT(log.recorder->messages(), ::testing::Not(::testing::Contains("Package audit scan failed")));
    EXPECT_EQ(log.recorder->messages().back(),
              "Package audit end scan did not finish within its budget; abandoning it");
  }
}

}  // namespace
}  // namespace supervisor
