/*
 * Runs whole scans over a fake world and a fake server, then checks what was offered, enumerated,
 * submitted, logged and returned. The world supplies interpreters, locations, packages and
 * fingerprints; the server decides the lease and records each claim and scan body it receives.
 * Both must be set up before Scan is called, because one call goes through discovery, claim,
 * enumeration and submission in a row. The last test leaves the fakes aside and checks change
 * detection on real directories through the production seams.
 */
#include "supervisor/packagescan/package_scan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "supervisor/packagescan/fake_scan_seams_test_util.h"
#include "supervisor/packagescan/session_seams.h"
#include "tests/log_recorder.h"
#include "tests/matchers.h"
#include "tests/test_util.h"

namespace supervisor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using fakes::FakeScanner;
using fakes::FakeSeams;
using fakes::FakeServer;
using fakes::FakeWorld;
using fakes::IntAttr;
using fakes::Interp;
using fakes::Loc;
using fakes::Paths;
using fakes::TwoInterpreters;
using testutil::HasMessage;
using testutil::IsOk;

constexpr int64_t kNFS = 0x6969;

// GoogleTest builds a new fixture for each test, so claims, scans and log records start empty.
// Tests that run several scans and count calls make a server of their own per scan.
class PackageScannerTest : public ::testing::Test {
 protected:
  testutil::RecordingLogger log;
  std::shared_ptr<FakeServer> server = std::make_shared<FakeServer>();
};

TEST_F(PackageScannerTest, ClaimsThenReportsTheLeasedLocations) {
  auto world = TwoInterpreters();
  // A location without a fingerprint must still be offered and must keep its entry in the returned
  // map.
  world->SetFingerprint("/lib/p2", std::nullopt);
  // Declines /lib/p2 and /lib/r2 by leaving them out, and adds a path the scan never offered,
  // which must not reach the report.
  server->leased = {"/lib/p1", "/lib/r1", "/never/offered"};
  auto statfs = [](const std::string& path) -> base::Result<int64_t> { return path == "/lib/r1" ? kNFS : 0; };
  auto scanner = FakeScanner(world, server, log.logger, statfs);

  auto result = scanner->Scan({}, kPhaseSessionStart, {});
  ASSERT_THAT(result.error(), IsOk());

  ASSERT_EQ(server->Claims().size(), 1u);
  const auto claim = server->Claims()[0];
  // Comparing the encoded text pins field names, field order and location order along with the
  // values. A claim entry carries no language, since a lease is given per path.
  EXPECT_EQ(rpc::EncodeJSON(claim), R"({"session":"sess-1","image":"img:1","phase":"session-start","locations":[)"
                                    R"({"location":"/lib/p1","shared":false},{"location":"/lib/p2","shared":false},)"
                                    R"({"location":"/lib/r1","shared":true},{"location":"/lib/r2","shared":false}]})");
  EXPECT_EQ(IntAttr(log.recorder->records(), "Package audit claim completed", "offered"), 4);
  // A path that was never offered still counts.
  EXPECT_EQ(IntAttr(log.recorder->records(), "Package audit claim completed", "claimed"), 3);

  // Only leased locations, their packages without the hash, the scan time in
  // UTC to whole seconds.
  ASSERT_EQ(server->Scans().size(), 1u);
  // Both interpreters are enumerated, yet only one location of each is submitted. The key
  // "modified" is left out for beta, while its empty version is still written.
  EXPECT_EQ(rpc::EncodeJSON(server->Scans()[0]),
            R"({"session":"sess-1","image":"img:1","phase":"session-start","scan_time":"2025-03-14T09:26:53Z",)"
            R"("locations":[{"location":"/lib/p1","language":"python","owner_uid":1000,"language_version":"3.11.2",)"
            R"("shared":false,"packages":[{"name":"alpha","version":"1.0","modified":"2024-01-02T03:04:05Z"}]},)"
            R"({"location":"/lib/r1","language":"r","owner_uid":1000,"language_version":"4.3.1","shared":true,)"
            R"("packages":[{"name":"alpha","version":"1.0","modified":"2024-01-02T03:04:05Z"},)"
            R"({"name":"beta","version":""}]}]})");
  // The defaulted equality of LocationKey compares the Shared flag too, so this also checks the
  // flag, although identity() ignores it.
  EXPECT_THAT(result->keys, ElementsAre(LocationKey{"/lib/p1", "python", false}, LocationKey{"/lib/r1", "r", true}));
  ASSERT_TRUE(result->fingerprints);
  // The map covers the four offered locations, not just the two leased. The nullopt of /lib/p2
  // counts as a change in anyLocationChanged, so the end phase would scan again.
  EXPECT_EQ(*result->fingerprints,
            (FingerprintMap{{"/lib/p1", 7}, {"/lib/p2", std::nullopt}, {"/lib/r1", 7}, {"/lib/r2", 7}}));
  // The leased R library /lib/r1 was reported; /lib/r2 was declined.
  EXPECT_THAT(log.recorder->messages(),
              ::testing::Not(::testing::Contains(HasSubstr("could not read every R library"))));
}

// Each case goes through two filters: the lease first picks interpreters, then picks among the
// locations these yield. With a lease of /lib/r2, python3 is dropped, R stays because one of its
// libraries is leased, and R-empty stays because it lists none. R also yields /lib/r1, which the
// second filter removes.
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
    // An empty list, unlike nullopt, means that locations were listed and none was found. Such an
    // interpreter cannot be matched to a lease, so it is always enumerated.
    world->locations.push_back({empty, std::vector<std::string>{}});
    if (c.no_locations) {
      // Without any list there is nothing to offer, so no claim is sent. The empty lease set on
      // the server then never takes effect and everything is reported.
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
    // When nothing is left to report, no request is sent at all, not one with an empty location
    // list.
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
    // Four in each case: the four offered locations where a claim was made, the four reported ones
    // where none was.
    EXPECT_EQ(result->fingerprints->size(), 4u);
    // A refused claim is logged and widens the scan to every location; it does not fail the scan.
    if (c.fail_claim) {
      EXPECT_EQ(rec.recorder->Attr("Package audit claim failed; scanning every location", "error"), "claim refused");
    }
  }
}

// Unlike the empty lease above, no interpreter here lacks locations, so none is left to enumerate
// and the scan stops before that step.
TEST_F(PackageScannerTest, NothingLeasedSkipsTheScan) {
  auto world = TwoInterpreters();
  server->leased = std::vector<std::string>{"/elsewhere"};
  auto result = FakeScanner(world, server, log.logger)->Scan({}, kPhaseSessionStart, {});
  ASSERT_THAT(result.error(), IsOk());
  EXPECT_THAT(world->enumerated_for, IsEmpty());
  EXPECT_THAT(server->Scans(), IsEmpty());
  EXPECT_EQ(log.recorder->Attr("Package audit scan skipped: no location was leased to this session", "phase"),
            "session-start");
  // The fingerprints are still returned, so the end phase can tell whether anything changed.
  EXPECT_EQ(result->fingerprints->size(), 4u);
}

// Three interpreters share one path. Claims and fingerprints go by path alone and give one entry;
// the report goes by path and language and gives two, with the second "r" dropped.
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
  // /old/declined has vanished too but is not among the previous keys, so it must not be reported.
  world->gone = {"/old/gone", "/lib/p2", "/old/declined"};
  // /lib/p2 is offered again in this phase and not leased, so it stays out of the report even
  // though it has vanished. /old/gone is no longer offered, so the lease has no say over it.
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
  // Nothing can be read from a vanished location: the owner is null, the language version is left
  // out and the package list is an empty array. The flag comes from the start key.
  EXPECT_EQ(rpc::EncodeJSON((*body.locations)[1]),
            R"({"location":"/old/gone","language":"r","owner_uid":null,"shared":true,"packages":[]})");
  // Only locations reported with their packages become keys, so /old/gone is absent.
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
    // Discovery comes before the claim, so its failure must leave the server untouched.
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
    // Blocks until the scan's own context ends, so the 50 ms budget set below is what stops the
    // enumeration.
    world->during_enumeration = [](const base::Context& ctx) { ctx.Wait(); };
    auto srv = std::make_shared<FakeServer>();
    auto scanner = FakeScanner(world, srv, log.logger);
    scanner->budget = 50ms;
    auto result = scanner->Scan({}, kPhaseSessionStart, {});
    EXPECT_TRUE(result.error().Is(base::ErrDeadlineExceeded())) << result.error().message();
    // A scan cut short submits nothing, so a partial package list never reaches the server.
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
  // All three paths are leased but only /real is enumerated. /link resolves to the same device and
  // inode and counts as read, which leaves /other as the one to log. Real directories are needed
  // for that comparison.
  world->locations = {{r, std::vector<std::string>{dir.path() + "/link", dir.path() + "/other", dir.path() + "/real"}}};
  world->enumerated = {Loc(dir.path() + "/real", "r")};
  auto result = FakeScanner(world, server, log.logger)->Scan({}, kPhaseSessionStart, {});
  ASSERT_THAT(result.error(), IsOk());
  EXPECT_EQ(log.recorder->Attr("Package audit scan could not read every R library it was leased; their existing "
                               "rows are left alone",
                               "locations"),
            dir.path() + "/other");
  // The path does not exist and there is no status to match, so the answer must be a plain false.
  EXPECT_FALSE(rLibraryCoveredUnderAnotherSpelling(FakeSeams(world, server), dir.path() + "/missing", {}));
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
  // An empty map has no entry that could differ. EndScan checks for emptiness itself, so this
  // answer alone does not make it skip the end scan.
  EXPECT_FALSE(s.anyLocationChanged({}));
  EXPECT_FALSE(s.anyLocationChanged({{lib, fp}, {missing, 0}}));  // missing both times: unchanged
  EXPECT_TRUE(s.anyLocationChanged({{lib, std::nullopt}}));       // unknown at the start
  // Any difference counts, also a current value lower than the recorded one.
  EXPECT_TRUE(s.anyLocationChanged({{lib, *fp + 1}}));
  // The file does not exist yet, so a recorded 5 stands for a location that has vanished since.
  EXPECT_TRUE(s.anyLocationChanged({{dir.path() + "/file", 5}}));
  fs::create_directories(lib + "/pkg2");
  // fp was taken while the library held only pkg; adding a second package directory must change
  // it.
  EXPECT_TRUE(s.anyLocationChanged({{lib, fp}}));
  fs::create_directories(missing);
  EXPECT_TRUE(s.anyLocationChanged({{missing, 0}}));  // came into existence
  testutil::WriteFile(dir.path() + "/file", "x");
  // Nothing touches the file between recording and checking, so true can only come from a
  // fingerprint that could not be computed: the path is not a directory.
  EXPECT_TRUE(s.anyLocationChanged({{dir.path() + "/file", s.seams->DirFingerprint(dir.path() + "/file")}}));
}

}  // namespace
}  // namespace supervisor
