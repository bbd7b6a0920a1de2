// The supervisor program: started by the IDE server once per interactive
// session or ad-hoc job.
#include <csignal>
#include <string>
#include <vector>

#include "supervisor/entry.h"

int main(int argc, char** argv) {
  // Writes to a child that stopped reading must fail with EPIPE instead of
  // killing the supervisor; children get the default disposition back.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  return supervisor::RunSupervisor(args);
}
