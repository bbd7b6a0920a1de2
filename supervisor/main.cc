// The supervisor program: started by the IDE server once per interactive
// session or ad-hoc job.
#include <malloc.h>

#include <csignal>
#include <string>
#include <vector>

#include "supervisor/entry.h"

int main(int argc, char** argv) {
  // Writes to a child that stopped reading must fail with EPIPE instead of
  // killing the supervisor; children get the default disposition back.
  std::signal(SIGPIPE, SIG_IGN);
  // A few short-lived helper threads do not need arenas of their own; one
  // arena keeps start-up cheap and the resident set small.
  mallopt(M_ARENA_MAX, 1);
  std::vector<std::string> args(argv, argv + argc);
  return supervisor::RunSupervisor(args);
}
