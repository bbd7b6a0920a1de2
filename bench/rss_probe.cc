// Peak RSS of one program, for bench/startup_cost_bench.cc:
//
//   rss_probe FD PROGRAM ARG...
//
// Forks, runs PROGRAM in the child with this process's standard streams and
// environment, waits for it and writes "STATUS MAXRSS_KIB MINFLT MAJFLT\n"
// (STATUS the raw wait status) to FD.
//
// Why a probe: the kernel starts a process's ru_maxrss at the resident size
// of the memory it had before exec. A posix_spawn child shares the spawner's
// memory, so the benchmark (megabytes of its own) would hide every smaller
// peak. Here the child is a fork of a process that has done almost nothing,
// so the floor is a few pages.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  int out = std::atoi(argv[1]);
  if (::fcntl(out, F_SETFD, FD_CLOEXEC) != 0) return 2;
  pid_t pid = ::fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    ::execve(argv[2], argv + 2, environ);
    _exit(127);
  }
  int status = 0;
  rusage ru{};
  while (::wait4(pid, &status, 0, &ru) < 0) {
    if (errno != EINTR) return 1;
  }
  char line[96];
  int n = std::snprintf(line, sizeof line, "%d %ld %ld %ld\n", status, ru.ru_maxrss, ru.ru_minflt, ru.ru_majflt);
  return ::write(out, line, static_cast<size_t>(n)) == n ? 0 : 1;
}
