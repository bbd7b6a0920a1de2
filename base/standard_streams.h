// The standard streams of the supervisor itself.
//
// A program started with one of the descriptors 0..2 closed gets that number
// from the next open, pipe or socket: a log line meant for standard error
// then lands in a configuration file, or in the signal self-pipe, where it
// reads as a termination request. EnsureStandardStreams, called first thing
// in main, makes the three numbers taken before anything else opens a
// descriptor; MoveAboveStandardStreams keeps a descriptor that must never be
// one of them out of that range in code that cannot rely on the start-up.
//
// Thread safety: EnsureStandardStreams is meant for start-up, before other
// threads exist (a concurrent open could take a number it checked).
// MoveAboveStandardStreams may be called from any thread.
#ifndef BASE_STANDARD_STREAMS_H_
#define BASE_STANDARD_STREAMS_H_

#include "base/error.h"
#include "base/file.h"

namespace base {

// Opens the null device on each of 0, 1 and 2 that is closed (for reading and
// writing, inherited by children like any standard stream); open descriptors
// are left alone. Errors: the null device cannot be opened
// ("open /dev/null: ...").
Error EnsureStandardStreams();

// When `fd` is 0, 1 or 2, replaces it by a close-on-exec duplicate above 2
// and closes the original; a higher descriptor is left as it is.
Error MoveAboveStandardStreams(Fd& fd);

}  // namespace base

#endif  // BASE_STANDARD_STREAMS_H_
