// Whether a library location lies on shared network storage, and whether a
// location has disappeared, each answered within a bound even when the file
// system behind the path hangs.
//
// SharedStorageProbe asks the operating system (statfs) at most once per path
// string for its life and caches every answer, failures and time-outs
// included. Concurrent callers for one path share one probe; each waits at
// most the probe's time-out, or less when its own context ends first. The
// system call runs on a task of its own: a call that never returns leaves
// that task blocked, abandoned, and nobody waits for it again. Paths are
// used as given, without normalisation.
//
// Tasks share state through reference-counted handles only, so a probe may
// be destroyed while its tasks still run; a replaceable statfs function must
// likewise own what it uses (capture by value or shared pointer), since it
// may outlive its caller.
//
// Thread safety: IsShared may be called from any number of threads at once.
// locationVanished keeps no state.
#ifndef SUPERVISOR_PACKAGESCAN_SHARED_STORAGE_H_
#define SUPERVISOR_PACKAGESCAN_SHARED_STORAGE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace supervisor {

// How long one probe or existence check waits for the file system.
inline constexpr std::chrono::seconds kStorageProbeTimeout{2};

// Returns the file-system type number (statfs f_type) of the file system
// holding `path`, or the failure.
using StatfsFunc = std::function<base::Result<int64_t>(const std::string& path)>;
// The system's statfs.
base::Result<int64_t> SystemStatfsType(const std::string& path);

// True for NFS, SMB, SMB2, CIFS, NCP, Coda, AFS, kAFS and 9P.
bool IsSharedFileSystemType(int64_t type);

class SharedStorageProbe {
 public:
  // An empty cache over the system's statfs with the 2-second time-out; tests
  // pass their own function and a short time-out.
  explicit SharedStorageProbe(StatfsFunc statfs = SystemStatfsType,
                              std::chrono::steady_clock::duration timeout = kStorageProbeTimeout);
  // Copies share one cache.
  SharedStorageProbe(const SharedStorageProbe&) = default;
  SharedStorageProbe& operator=(const SharedStorageProbe&) = default;

  // True when `path` lies on a shared file-system type. Never fails: a
  // failed or timed-out statfs gives false (cached like any answer), and so
  // does an ended `ctx` while the probe runs on, settling the path for later
  // callers.
  bool IsShared(const base::Context& ctx, const std::string& path) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// An empty probe over the system's statfs with the 2-second time-out.
SharedStorageProbe NewSharedStorageProbe();

// Takes the file status of `path` (following links) and returns its failure,
// empty on success.
using StatFunc = std::function<base::Error(const std::string& path)>;

// True only when the file status of `path` (following links) says within
// `timeout` that it does not exist. A time-out, a success or any other
// failure gives false; a check that outlives the time-out is abandoned and
// its answer dropped. An empty `stat` is the system's.
bool locationVanished(const std::string& path, std::chrono::steady_clock::duration timeout = kStorageProbeTimeout,
                      StatFunc stat = nullptr);

}  // namespace supervisor

#endif  // SUPERVISOR_PACKAGESCAN_SHARED_STORAGE_H_
