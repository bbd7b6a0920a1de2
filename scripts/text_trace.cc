// Records the instructions a program runs, for scripts/startup_order.sh.
//
//   text_trace OUT PROGRAM [ARGS...]
//
// Runs PROGRAM (standard streams inherited) single-stepped under ptrace,
// following its threads but not its children, and writes to OUT every
// distinct instruction address it executed in its own image, in the order
// of first execution, one hexadecimal address a line. A thread that execs
// another program is no longer followed. The exit status is PROGRAM's.
// Slow (a few microseconds a step): meant for one start of the supervisor.
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_set>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: text_trace OUT PROGRAM [ARGS...]\n");
    return 2;
  }
  pid_t child = ::fork();
  if (child < 0) {
    std::perror("fork");
    return 1;
  }
  if (child == 0) {
    ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    ::raise(SIGSTOP);
    ::execv(argv[2], argv + 2);
    std::perror("execv");
    ::_exit(127);
  }
  int st;
  if (::waitpid(child, &st, 0) != child || !WIFSTOPPED(st)) return 1;
  ::ptrace(PTRACE_SETOPTIONS, child, nullptr,
           reinterpret_cast<void*>(PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL));
  // Up to the exec of PROGRAM the addresses are this tracer's: not recorded.
  bool started = false;
  std::unordered_set<unsigned long long> seen;
  std::vector<unsigned long long> order;
  int status = 1;
  ::ptrace(PTRACE_CONT, child, nullptr, nullptr);
  for (;;) {
    pid_t tid = ::waitpid(-1, &st, __WALL);
    if (tid < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (WIFEXITED(st) || WIFSIGNALED(st)) {
      if (tid == child) status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      continue;
    }
    if (!WIFSTOPPED(st)) continue;
    int sig = WSTOPSIG(st);
    int event = st >> 16;
    int deliver = 0;
    if (event == PTRACE_EVENT_EXEC) {
      if (started) {
        ::ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
        continue;
      }
      started = true;
    } else if (event != 0) {
      // A new thread (it starts stopped and is seen on its own).
    } else if (sig == SIGTRAP) {
      if (started) {
        user_regs_struct regs;
        if (::ptrace(PTRACE_GETREGS, tid, nullptr, &regs) == 0 && seen.insert(regs.rip).second) {
          order.push_back(regs.rip);
        }
      }
    } else if (sig != SIGSTOP) {
      deliver = sig;
    }
    ::ptrace(started ? PTRACE_SINGLESTEP : PTRACE_CONT, tid, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver)));
  }
  FILE* out = std::fopen(argv[1], "w");
  if (out == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  for (unsigned long long a : order) std::fprintf(out, "%llx\n", a);
  std::fclose(out);
  return status;
}
