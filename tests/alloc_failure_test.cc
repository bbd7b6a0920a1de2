// Allocation failures, one at a time, on the thread that calls in: each
// allocation that a call makes on this thread fails in turn (std::bad_alloc,
// as under a memory limit), and the call must still end as its contract
// says. On the session's or the job's main thread an exception that escapes
// ends the supervisor, and with it a child's status.
//
// The program replaces the global operator new to inject the failures;
// ThreadSanitizer brings its own, so this program is not built under it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/file.h"
#include "base/process.h"
#include "rpc/testing/test_server.h"
#include "supervisor/job/adhoc_job.h"
#include "supervisor/job/credentials.h"
#include "supervisor/packagescan/scan_phases.h"
#include "tests/log_recorder.h"
#include "tests/test_util.h"

namespace {

// 0: off; n > 0: the nth allocation from now on this thread fails.
thread_local long fail_countdown = 0;
// Set when a failure was injected.
thread_local bool failed_one = false;

void* Allocate(std::size_t n) {
  if (fail_countdown > 0 && --fail_countdown == 0) {
    failed_one = true;
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

void* AllocateOrNull(std::size_t n) noexcept {
  try {
    return Allocate(n);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

void* operator new(std::size_t n) { return Allocate(n); }
void* operator new[](std::size_t n) { return Allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return AllocateOrNull(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return AllocateOrNull(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace supervisor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Calls `fn` with the nth allocation that it makes on this thread failing;
// true when it made that many.
template <class F>
bool WithAllocationFailing(long n, F fn) {
  failed_one = false;
  fail_countdown = n;
  fn();
  fail_countdown = 0;
  return failed_one;
}

// Runs `run` for n = 1, 2, ... until it reports that no failure was
// injected; returns the number of runs that had one.
template <class F>
long ForEachAllocation(F run) {
  constexpr long kMost = 100000;
  for (long n = 1; n <= kMost; ++n) {
    if (!run(n)) return n - 1;
  }
  ADD_FAILURE() << "no end to the allocations";
  return kMost;
}

// The children of this thread, from /proc.
std::string ChildrenOfThisThread() {
  auto text = base::ReadFile("/proc/thread-self/children");
  return text.ok() ? *text : "unreadable";
}

// A start either fails before the child exists or hands the child over: an
// allocation failing after the fork would leave a running child nobody waits
// for, and its status lost.
TEST(AllocationFailureTest, ProcessStartThrowsOnlyBeforeTheChildExists) {
  ASSERT_EQ(ChildrenOfThisThread(), "");
  for (base::StdinMode in : {base::StdinMode::kNull, base::StdinMode::kBuffer}) {
    base::Command cmd;
    cmd.path = "/bin/sh";
    cmd.args = {"sh", "-c", "exit 3"};
    cmd.stdin_mode = in;
    cmd.stdin_data = std::string(100, 'x');
    cmd.stdout_mode = base::OutputMode::kCapture;
    long runs = ForEachAllocation([&](long n) {
      std::unique_ptr<base::Process> started;
      bool threw = false;
      bool injected = WithAllocationFailing(n, [&] {
        try {
          base::Result<std::unique_ptr<base::Process>> result = base::Process::Start(cmd);
          if (result.ok()) started = std::move(result).value();
        } catch (const std::bad_alloc&) {
          threw = true;
        }
      });
      if (threw) {
        EXPECT_EQ(ChildrenOfThisThread(), "") << "allocation " << n << " failed after the fork";
      } else if (started) {
        base::Result<base::ExitStatus> st = started->Wait();
        EXPECT_TRUE(st.ok() && st->code == 3) << "allocation " << n;
      }
      return injected;
    });
    EXPECT_GT(runs, 0);
  }
}

// The package audit's calls on the session's thread: neither lets an
// exception out, and the end returns within its budget.
TEST(AllocationFailureTest, PackageAuditPhasesNeverThrowAtTheSession) {
  LaunchProfile profile;
  profile.context.id = "sess-1";
  profile.config.env = EnvMap{{"KTQ_PACKAGE_AUDIT", "1"}};
  PackageAuditSettings settings;
  settings.end_budget = 5s;
  settings.make_scanner = [](const slogger::Logger&, std::shared_ptr<const PackageAuditInputs>)
      -> base::Result<std::shared_ptr<PackageScanner>> { return base::Error::New("no scanner here"); };
  testutil::RecordingLogger log;

  long begins = ForEachAllocation([&](long n) {
    std::shared_ptr<startPhaseResult> handle;
    bool injected = WithAllocationFailing(
        n, [&] { EXPECT_NO_THROW(handle = beginSessionPackageScan({}, log.logger, profile, settings)) << n; });
    auto start = Clock::now();
    endSessionPackageScan({}, log.logger, handle, settings);
    EXPECT_LT(Clock::now() - start, 4s) << n;
    return injected;
  });
  EXPECT_GT(begins, 0);

  long ends = ForEachAllocation([&](long n) {
    std::shared_ptr<startPhaseResult> handle = beginSessionPackageScan({}, log.logger, profile, settings);
    EXPECT_TRUE(handle);
    auto start = Clock::now();
    bool injected = WithAllocationFailing(
        n, [&] { EXPECT_NO_THROW(endSessionPackageScan({}, log.logger, handle, settings)) << n; });
    EXPECT_LT(Clock::now() - start, 4s) << n;
    return injected;
  });
  EXPECT_GT(ends, 0);
}

// The credential manager's start on the job's thread: a failure is an error
// to report (the job then does not run), never an exception; a start that
// succeeds leaves a refresh task that Stop ends.
TEST(AllocationFailureTest, CredentialStartFailsAsAnError) {
  testutil::TempDir server_dir, dir;
  rpc::testing::TestServer server(server_dir.path());
  ASSERT_TRUE(server.started()) << server.error();
  rpc::Client client = rpc::testing::ClientFor(rpc::testing::Via::kUnix, server);
  Options options;
  options.aws_role_arn = "arn";
  options.runtime_dir = dir.path() + "/run";
  testutil::RecordingLogger log;
  int failed = 0;
  long runs = ForEachAllocation([&](long n) {
    base::Result<CredentialManager> m = NewCredentialManager(options);
    EXPECT_TRUE(m.ok());
    base::Error err;
    bool injected = WithAllocationFailing(
        n, [&] { EXPECT_NO_THROW(err = m->Start(base::Context(), log.logger, client, std::chrono::hours(1))) << n; });
    failed += !err.ok();
    m->Stop();
    return injected;
  });
  EXPECT_GT(runs, 0);
  EXPECT_GT(failed, 0);
}

// The job driver on the job's thread: once the job has started, its status
// is returned whatever allocation fails (for an audited job, 255 when the
// send is what failed); before, a failure ends the driver with no job run,
// as an exception for the entry point at worst. The audit's temporary
// directory goes in every case.
TEST(AllocationFailureTest, JobThatRanKeepsItsStatus) {
  testutil::TempDir dir, tmp;
  const std::string ran = dir.path() + "/ran";
  LaunchProfile profile;
  profile.context = {"s1", "", kAdhocJobProjectID, 0};
  profile.executable_path = "touch " + ran + "; exit 3";
  profile.config.env = EnvMap{{"HOME", dir.path()}, {"PATH", "/usr/bin:/bin"}};
  JobSettings settings = DefaultJobSettings();
  settings.environ = {"PATH=/usr/bin:/bin", "QZ_SESSION_RPC_COOKIE=c", "QZ_SERVER_ADDRESS=http://127.0.0.1:9",
                      "TMPDIR=" + tmp.path()};
  settings.grace = 1s;
  // The server accepts every audit.
  settings.audit.audit_details_sender = [](const base::Context&, const rpc::AuditDetailsRequestBody&) {
    return base::Error();
  };
  testutil::RecordingLogger log;
  for (bool audited : {false, true}) {
    SCOPED_TRACE(audited ? "audited" : "plain");
    Options options;
    options.working_dir = "";
    options.runtime_dir = dir.path() + "/run";
    options.user_defined_audit_details = audited;
    long runs = ForEachAllocation([&](long n) {
      fs::remove(ran);
      DriverResult r{-100, false, base::Error()};
      bool injected = WithAllocationFailing(n, [&] {
        try {
          r = StartAdhocJob(log.logger, options, profile, settings);
        } catch (const std::bad_alloc&) {
          r.status = -1000;  // before the job: the entry point's "Unexpected failure"
        }
      });
      if (fs::exists(ran)) {
        if (r.status == -1 && audited) {
          EXPECT_FALSE(r.error.ok()) << "allocation " << n;
        } else {
          EXPECT_EQ(r.status, 3) << "allocation " << n << ": the job ran";
        }
      }
      EXPECT_TRUE(fs::is_empty(tmp.path())) << "allocation " << n;
      if (!injected) {
        EXPECT_EQ(r.status, 3);  // the run that no failure reached is an ordinary one
      }
      return injected;
    });
    EXPECT_GT(runs, 0);
  }
}

}  // namespace
}  // namespace supervisor
