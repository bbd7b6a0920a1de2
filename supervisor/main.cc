// The supervisor program: started by the IDE server once per interactive
// session or ad-hoc job.
#include <malloc.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "base/reaper.h"
#include "base/standard_streams.h"
#include "base/task.h"
#include "supervisor/entry.h"

int main(int argc, char** argv) {
  // Before anything opens a descriptor: a closed 0..2 would otherwise be
  // taken by a pipe or file of ours, and log lines would be written into it.
  if (base::Error err = base::EnsureStandardStreams(); !err.ok()) {
    std::fprintf(stderr, "Unable to open standard streams: %s\n", err.message().c_str());
    return 1;
  }
  // Writes to a child that stopped reading must fail with EPIPE instead of
  // killing the supervisor; children get the default disposition back.
  std::signal(SIGPIPE, SIG_IGN);
  // A few short-lived helper threads do not need arenas of their own; one
  // arena keeps start-up cheap and the resident set small.
  mallopt(M_ARENA_MAX, 1);
  // As a container's first process, every orphan of the session becomes our
  // child; its zombie would stay forever unless someone reaps it. Best
  // effort: without the thread, the session itself still runs.
  if (::getpid() == 1) (void)base::StartReaper();
  int status = 1;
  base::Error panic = base::CatchPanic([&] {
    std::vector<std::string> args(argv, argv + argc);
    status = supervisor::RunSupervisor(args);
  });
  if (panic.ok()) return status;
  // The drivers keep every exception away from a child's status; one that
  // still gets here ends the run as a failure, without the static
  // destructors (a background task may still use them).
  base::Error shown = base::CatchPanic([&] {
    std::string line = "Unexpected failure: " + panic.message() + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
  });
  if (!shown.ok()) {
    static constexpr char kBare[] = "Unexpected failure\n";
    (void)!::write(STDERR_FILENO, kBare, sizeof kBare - 1);
  }
  std::fflush(nullptr);
  ::_exit(1);
}
