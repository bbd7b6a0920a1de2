// Directory fingerprints: a 64-bit FNV-1a hash of the names and metadata
// (size, modification and change time) of a directory's entries and of the
// entries of each of its subdirectories, linked ones included. No file
// contents are read and nothing deeper than two levels is looked at, so an
// unchanged library costs listings and lstat calls only.
//
// The end phase compares a location's fingerprint with the one taken at the
// start to decide whether anything changed. Neither a context nor a time-out
// bounds a fingerprint; the caller bounds the phase.
//
// The walk opens what it lists itself, relative to the descriptors it holds,
// with the calling thread's rights: on a session user's behalf it runs as one
// batch of that user's base::UserFiles.
//
// Thread safety: the functions keep no state and may be called from any
// thread.
#ifndef SUPERVISOR_PACKAGESCAN_DIR_FINGERPRINT_H_
#define SUPERVISOR_PACKAGESCAN_DIR_FINGERPRINT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/file.h"

namespace supervisor {

// A running 64-bit FNV-1a hash.
class Fnv1a64 {
 public:
  void Write(std::string_view bytes) {
    for (unsigned char c : bytes) {
      h_ ^= c;
      h_ *= kPrime;
    }
  }
  uint64_t Sum() const { return h_; }

 private:
  static constexpr uint64_t kOffsetBasis = 0xcbf29ce484222325ULL;
  static constexpr uint64_t kPrime = 0x100000001b3ULL;
  uint64_t h_ = kOffsetBasis;
};

// The fingerprint of the directory at `path` (a final link is not followed
// for the path's own status, but the listing follows it): 0 when the path
// does not exist, nullopt when it cannot be listed (not a directory,
// unreadable, or any other status failure).
std::optional<int64_t> dirFingerprint(const std::string& path);

// Feeds the digest of directory `dir` into `hash`: one line per entry in
// byte order of names, entries named like ".tolvane-<lower-case hex>" left
// out, and for depth > 1 each subdirectory's (or directory link's) digest
// after its own line. False, with nothing written, when `dir` cannot be
// listed; a subdirectory that cannot be listed writes nothing and does not
// fail this level.
bool writeDirDigest(Fnv1a64& hash, const std::string& dir, int depth);

// The status change time in nanoseconds since the epoch.
int64_t changeTimeNano(const base::FileInfo& info);

// True for names the IDE leaves in a library as scratch (".tolvane-3fa9").
bool IsExcludedFingerprintName(std::string_view name);

}  // namespace supervisor

#endif  // SUPERVISOR_PACKAGESCAN_DIR_FINGERPRINT_H_
