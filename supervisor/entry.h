// The supervisor's entry point: run mode, start-up order and fatal messages.
#ifndef SUPERVISOR_ENTRY_H_
#define SUPERVISOR_ENTRY_H_

#include <cstddef>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/file.h"

namespace supervisor {

// Reads `fd` to its end: all of it, or an error when it holds more than
// `limit` bytes (base::ErrFileTooLarge), when reading fails, or when memory runs
// out. A non-blocking descriptor is waited for. The bytes are held once, in
// a buffer only the reads write (base::ReadAllToBuffer).
base::Result<base::ReadBuffer> ReadInput(int fd, size_t limit);

// Runs the program with its command line (program name first) and returns
// the process's exit status. Wrapper mode replaces the process when it
// succeeds. When the driver abandoned a background task, the process ends
// here with that status instead, without static destructors (the task may
// still be using those objects).
int RunSupervisor(const std::vector<std::string>& args);

}  // namespace supervisor

#endif  // SUPERVISOR_ENTRY_H_
