// The supervisor's entry point: run mode, start-up order and fatal messages.
#ifndef SUPERVISOR_ENTRY_H_
#define SUPERVISOR_ENTRY_H_

#include <string>
#include <vector>

namespace supervisor {

// Runs the program with its command line (program name first) and returns
// the process's exit status. Some paths end the process themselves: wrapper
// mode replaces it, and a bad option or a help request exits from the option
// parser.
int RunSupervisor(const std::vector<std::string>& args);

}  // namespace supervisor

#endif  // SUPERVISOR_ENTRY_H_
