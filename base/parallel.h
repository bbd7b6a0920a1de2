// Sharing a list of independent pieces of work out over a few threads.
//
// Thread safety: ForEachShared may be called from any thread; `fn` runs on
// several threads at once and must be safe for that.
#ifndef BASE_PARALLEL_H_
#define BASE_PARALLEL_H_

#include <cstddef>
#include <functional>

namespace base {

// The CPUs this process may run on (its affinity mask); 1 when that cannot
// be told.
size_t UsableCpus();

// Runs `fn(i)` once for every i in [0, n), on the calling thread and up to
// `threads` - 1 helper threads, each taking the next index until none is
// left, and returns when all are done. A helper that cannot be started
// leaves its share to the others. An exception from `fn` does not stop the
// other indexes: the first one is rethrown here once every index has been
// run and every helper has ended.
//
// The helpers are started from the calling thread and so act with its
// file-system identity: Linux gives a new thread the credentials of the
// thread that starts it, the fsuid, fsgid and groups that base::UserFiles
// sets for one thread included.
void ForEachShared(size_t n, size_t threads, const std::function<void(size_t i)>& fn);

}  // namespace base

#endif  // BASE_PARALLEL_H_
