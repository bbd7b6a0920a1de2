#include "supervisor/packagescan/shared_storage.h"

#include <errno.h>
#include <sys/vfs.h>

#include <array>
#include <map>
#include <mutex>
#include <utility>

#include "base/event.h"
#include "base/file.h"
#include "base/task.h"

namespace supervisor {
namespace {

// The published Linux magic numbers of the network file systems.
constexpr std::array<int64_t, 9> kSharedTypes = {
    0x6969,      // NFS_SUPER_MAGIC
    0x517B,      // SMB_SUPER_MAGIC
    0xFE534D42,  // SMB2_SUPER_MAGIC
    0xFF534D42,  // CIFS_SUPER_MAGIC
    0x564C,      // NCP_SUPER_MAGIC
    0x73757245,  // CODA_SUPER_MAGIC
    0x5346414F,  // AFS_SUPER_MAGIC
    0x6B414653,  // AFS_FS_MAGIC (kAFS)
    0x01021997,  // V9FS_MAGIC
};

}  // namespace

base::Result<int64_t> SystemStatfsType(const std::string& path) {
  struct statfs st;
  int rc;
  do {
    rc = ::statfs(path.c_str(), &st);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return base::SysError("statfs", path, errno);
  return static_cast<int64_t>(st.f_type);
}

bool IsSharedFileSystemType(int64_t type) {
  for (int64_t t : kSharedTypes) {
    if (t == type) return true;
  }
  return false;
}

// One probe of one path, shared by the task that settles it and every
// caller waiting for it. `shared` is written under State::mu before `done`
// is set and read only after it has been seen set.
struct InFlightProbe {
  base::Event done;
  bool settled = false;  // guarded by State::mu
  bool shared = false;
};

struct SharedStorageProbe::State {
  StatfsFunc statfs;
  std::chrono::steady_clock::duration timeout;
  std::mutex mu;
  std::map<std::string, bool> cache;                                // guarded by mu
  std::map<std::string, std::shared_ptr<InFlightProbe>> in_flight;  // guarded by mu

  // Runs statfs off this thread and waits for it at most `timeout`.
  bool Probe(const std::string& path) const {
    base::Task<bool> call = base::Task<bool>::Start([statfs = statfs, path] {
      base::Result<int64_t> type = statfs(path);
      return type.ok() && IsSharedFileSystemType(*type);
    });
    if (!call.WaitFor(timeout)) return false;  // abandoned: its answer is dropped
    base::Result<bool> answer = call.Take();
    return answer.ok() && *answer;
  }

  // Records the answer once; later calls for the same record do nothing.
  void Settle(const std::string& path, const std::shared_ptr<InFlightProbe>& probe, bool shared) {
    {
      std::lock_guard<std::mutex> l(mu);
      if (probe->settled) return;
      probe->settled = true;
      probe->shared = shared;
      cache.emplace(path, shared);
      in_flight.erase(path);
    }
    probe->done.Set();
  }
};

SharedStorageProbe::SharedStorageProbe(StatfsFunc statfs, std::chrono::steady_clock::duration timeout)
    : state_(std::make_shared<State>()) {
  state_->statfs = std::move(statfs);
  state_->timeout = timeout;
}

SharedStorageProbe NewSharedStorageProbe() { return SharedStorageProbe(); }

bool SharedStorageProbe::IsShared(const base::Context& ctx, const std::string& path) const {
  std::shared_ptr<InFlightProbe> probe;
  bool start = false;
  {
    std::lock_guard<std::mutex> l(state_->mu);
    if (auto it = state_->cache.find(path); it != state_->cache.end()) return it->second;
    auto& slot = state_->in_flight[path];
    if (!slot) {
      slot = std::make_shared<InFlightProbe>();
      start = true;
    }
    probe = slot;
  }
  if (start) {
    // The task holds the state and the record, never this object.
    base::Task<void> run =
        base::Task<void>::Start([state = state_, path, probe] { state->Settle(path, probe, state->Probe(path)); });
    // A task that could not start (or died) settles as "cannot tell", so its
    // waiters are not left waiting for their contexts.
    if (run.Done() && !run.Take().ok()) state_->Settle(path, probe, false);
  }
  if (probe->done.WaitWithContext(ctx) != base::Event::WaitResult::kSet) return false;
  return probe->shared;
}

bool locationVanished(const std::string& path, std::chrono::steady_clock::duration timeout, StatFunc stat) {
  base::Task<bool> check = base::Task<bool>::Start([path, stat = std::move(stat)] {
    base::Error err = stat ? stat(path) : base::Stat(path).error();
    return base::IsNotExist(err);
  });
  if (!check.WaitFor(timeout)) return false;  // abandoned: its answer is dropped
  base::Result<bool> gone = check.Take();
  return gone.ok() && *gone;
}

}  // namespace supervisor
