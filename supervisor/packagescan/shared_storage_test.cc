#include "supervisor/packagescan/shared_storage.h"

#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/event.h"
#include "tests/test_util.h"

namespace supervisor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int64_t kNFS = 0x6969;

// A statfs stand-in: answers `type` (or fails with `err`), optionally only
// once `gate` is set, and counts its calls per path. Shared by pointer, so
// it may outlive the test's frame while a call is abandoned.
struct FakeStatfs {
  std::mutex mu;
  std::map<std::string, int> calls;
  int64_t type = kNFS;
  int err = 0;
  base::Event gate;
  base::Event entered;   // set when a call has started
  base::Event returned;  // set when a call has ended

  static StatfsFunc Func(const std::shared_ptr<FakeStatfs>& fake) {
    return [fake](const std::string& path) -> base::Result<int64_t> {
      {
        std::lock_guard<std::mutex> l(fake->mu);
        ++fake->calls[path];
      }
      fake->entered.Set();
      fake->gate.Wait();
      fake->returned.Set();
      if (fake->err != 0) return base::SysError("statfs", path, fake->err);
      return fake->type;
    };
  }
  int Calls(const std::string& path) {
    std::lock_guard<std::mutex> l(mu);
    return calls[path];
  }
};

std::shared_ptr<FakeStatfs> OpenFake(int64_t type = kNFS) {
  auto fake = std::make_shared<FakeStatfs>();
  fake->type = type;
  fake->gate.Set();
  return fake;
}

TEST(SharedStorageTest, FileSystemTypes) {
  struct Case {
    int64_t type;
    bool shared;
  };
  const Case cases[] = {
      {0x6969, true},
      {0x517B, true},
      {0xFE534D42, true},
      {0xFF534D42, true},
      {0x564C, true},
      {0x73757245, true},
      {0x5346414F, true},
      {0x6B414653, true},
      {0x01021997, true},
      {0xEF53, false},                                                  // ext4
      {0x01021994, false},                                              // tmpfs
      {0x794C7630, false},                                              // overlay
      {0x65735546, false},                                              // FUSE
      {0x58465342, false},                                              // XFS
      {static_cast<int64_t>(static_cast<int32_t>(0xFE534D42)), false},  // no sign folding
  };
  for (const Case& c : cases) {
    SharedStorageProbe probe(FakeStatfs::Func(OpenFake(c.type)));
    EXPECT_EQ(probe.IsShared(base::Context(), "/lib"), c.shared) << std::hex << c.type;
  }
  auto failing = OpenFake();
  failing->err = EACCES;
  EXPECT_FALSE(SharedStorageProbe(FakeStatfs::Func(failing)).IsShared(base::Context(), "/lib"));
}

TEST(SharedStorageTest, SystemStatfs) {
  testutil::TempDir dir;
  SharedStorageProbe probe = NewSharedStorageProbe();
  EXPECT_FALSE(probe.IsShared(base::Context(), dir.path()));
  EXPECT_FALSE(probe.IsShared(base::Context(), dir.path() + "/missing"));
  EXPECT_TRUE(SystemStatfsType(dir.path()).ok());
  EXPECT_EQ(base::ErrnoOf(SystemStatfsType(dir.path() + "/missing").error()), ENOENT);
}

// Every answer is kept for the probe's life, a failure's too, and two
// spellings of one directory are two paths.
TEST(SharedStorageTest, OneCallPerPathString) {
  testutil::TempDir dir;
  const std::string later = dir.path() + "/later";
  auto fake = OpenFake(kNFS);
  // Fails while the path is missing, like the real call.
  StatfsFunc statfs = [fake, inner = FakeStatfs::Func(fake)](const std::string& path) -> base::Result<int64_t> {
    auto r = inner(path);
    if (!fs::exists(path)) return base::SysError("statfs", path, ENOENT);
    return r;
  };
  SharedStorageProbe probe(statfs);
  EXPECT_FALSE(probe.IsShared(base::Context(), later));
  fs::create_directory(later);
  EXPECT_FALSE(probe.IsShared(base::Context(), later)) << "a failure is cached too";
  EXPECT_EQ(fake->Calls(later), 1);

  EXPECT_TRUE(probe.IsShared(base::Context(), dir.path()));
  EXPECT_TRUE(probe.IsShared(base::Context(), dir.path() + "/"));
  EXPECT_TRUE(probe.IsShared(base::Context(), dir.path()));
  EXPECT_EQ(fake->Calls(dir.path()), 1);
  EXPECT_EQ(fake->Calls(dir.path() + "/"), 1);

  SharedStorageProbe copy = probe;
  EXPECT_TRUE(copy.IsShared(base::Context(), dir.path()));
  EXPECT_EQ(fake->Calls(dir.path()), 1) << "copies share the cache";
}

TEST(SharedStorageTest, ConcurrentCallersShareOneCall) {
  auto fake = std::make_shared<FakeStatfs>();
  SharedStorageProbe probe(FakeStatfs::Func(fake), 30s);
  constexpr int kCallers = 16;
  std::atomic<int> yes{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&] { yes += probe.IsShared(base::Context(), "/shared/lib") ? 1 : 0; });
  }
  fake->entered.Wait();
  fake->gate.Set();
  for (auto& t : callers) t.join();
  EXPECT_EQ(yes, kCallers);
  EXPECT_EQ(fake->Calls("/shared/lib"), 1);
}

TEST(SharedStorageTest, EndedContextAnswersFalseAndTheProbeStillSettles) {
  auto fake = std::make_shared<FakeStatfs>();
  SharedStorageProbe probe(FakeStatfs::Func(fake), 30s);
  base::CancelContext ended = base::WithCancel(base::Context());
  ended.Cancel();
  EXPECT_FALSE(probe.IsShared(ended.ctx(), "/lib"));

  base::CancelContext short_lived = base::WithTimeout(base::Context(), 20ms);
  EXPECT_FALSE(probe.IsShared(short_lived.ctx(), "/lib"));

  std::thread release([&] {
    fake->entered.Wait();
    fake->gate.Set();
  });
  EXPECT_TRUE(probe.IsShared(base::Context(), "/lib"));
  release.join();
  EXPECT_TRUE(probe.IsShared(ended.ctx(), "/lib")) << "a cached answer needs no live context";
  EXPECT_EQ(fake->Calls("/lib"), 1);
}

// A statfs that hangs costs the time-out once; the blocked call is left
// behind, may outlive the probe, and its late answer is dropped.
TEST(SharedStorageTest, HungStatfsTimesOutOnce) {
  auto fake = std::make_shared<FakeStatfs>();
  {
    SharedStorageProbe probe(FakeStatfs::Func(fake), 50ms);
    auto start = Clock::now();
    EXPECT_FALSE(probe.IsShared(base::Context(), "/hung"));
    EXPECT_GE(Clock::now() - start, 50ms);
    start = Clock::now();
    EXPECT_FALSE(probe.IsShared(base::Context(), "/hung"));
    EXPECT_LT(Clock::now() - start, 50ms) << "answered from the cache";
    EXPECT_EQ(fake->Calls("/hung"), 1);
  }
  // The probe is gone; the call now returns into state that must still be
  // there.
  fake->gate.Set();
  fake->returned.Wait();
}

// A call blocked in the kernel must not hold the process at exit.
TEST(SharedStorageTest, BlockedProbeDoesNotDelayExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto fake = std::make_shared<FakeStatfs>();  // never opened
        SharedStorageProbe probe(FakeStatfs::Func(fake), 10ms);
        bool shared = probe.IsShared(base::Context(), "/hung");
        std::exit(shared ? 1 : 42);
      },
      ::testing::ExitedWithCode(42), "");
}

TEST(SharedStorageTest, LocationVanished) {
  testutil::TempDir dir;
  fs::create_symlink(dir.path() + "/missing", dir.path() + "/dangling");
  EXPECT_TRUE(locationVanished(dir.path() + "/missing"));
  EXPECT_TRUE(locationVanished(dir.path() + "/dangling"));
  EXPECT_FALSE(locationVanished(dir.path()));

  auto fails = [](int err) { return [err](const std::string& path) { return base::SysError("stat", path, err); }; };
  EXPECT_FALSE(locationVanished("/x", 1s, fails(EACCES)));
  EXPECT_FALSE(locationVanished("/x", 1s, fails(ENOTDIR)));
  EXPECT_TRUE(locationVanished("/x", 1s, fails(ENOENT)));

  // A check that hangs answers false after its time-out and is left behind.
  auto gate = std::make_shared<base::Event>();
  auto returned = std::make_shared<base::Event>();
  auto start = Clock::now();
  EXPECT_FALSE(locationVanished("/hung", 30ms, [gate, returned](const std::string& path) {
    gate->Wait();
    returned->Set();
    return base::SysError("stat", path, ENOENT);
  }));
  EXPECT_GE(Clock::now() - start, 30ms);
  gate->Set();
  returned->Wait();
}

}  // namespace
}  // namespace supervisor
