#include "supervisor/packagescan/scan_phases.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/event.h"
#include "inspector/config/config.h"
#include "supervisor/build_settings.h"
#include "supervisor/packagescan/fake_scan_seams_test_util.h"
#include "tests/log_recorder.h"
#include "tests/matchers.h"
#include "tests/test_util.h"

namespace supervisor {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using fakes::FakeScanner;
using fakes::FakeServer;
using fakes::FakeWorld;
using fakes::IntAttr;
using fakes::Loc;
using fakes::Paths;
using fakes::TwoInterpreters;
using testutil::HasMessage;
using testutil::IsOk;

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
  EXPECT_EQ(IntAttr(log.recorder->records(),
                    "Package audit end scan skipped: no scanned location changed during the session", "locations"),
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
