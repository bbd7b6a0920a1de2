// A stand-in for the session launcher, used by the integration tests. It
// records what it received into the directory named by FAKE_LAUNCHER_RECORD:
//   argv     the arguments after the program name, each followed by a NUL
//   stdin    its standard input, byte for byte
//   path     the value of PATH ("<unset>" when unset)
//   status   the SigBlk and SigIgn lines of /proc/self/status
//   signals  one line per SIGTERM received ("TERM")
//   ready    created once it has recorded everything
// FAKE_LAUNCHER_MODE chooses what it does next: "exit" (default) exits with
// FAKE_LAUNCHER_EXIT; "wait" waits for SIGTERM and dies of it; "ignore-term"
// records SIGTERM and keeps waiting (until SIGKILL); "raise" kills itself with
// signal FAKE_LAUNCHER_EXIT; "leave-stdin" reads nothing, starts a
// descendant that keeps standard input open unread (its pid goes to the file
// `descendant`; it ends by itself after a minute) and exits with
// FAKE_LAUNCHER_EXIT; "orphans" leaves five orphaned children, which end at
// once, waits for them to be reaped by process 1 (a few seconds at most),
// writes the number of zombies still in its PID namespace to `zombies` and
// exits with FAKE_LAUNCHER_EXIT.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace {

std::string g_dir;
char g_signals_path[4096];  // prepared before the handler is installed
volatile sig_atomic_t g_die_on_term = 0;

void Append(const char* name, const std::string& data) {
  std::ofstream out(g_dir + "/" + name, std::ios::app | std::ios::binary);
  out << data;
}

// Only async-signal-safe calls here.
void OnTerm(int) {
  int fd = ::open(g_signals_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) {
    ssize_t ignored = ::write(fd, "TERM\n", 5);
    (void)ignored;
    ::close(fd);
  }
  if (g_die_on_term) {
    ::signal(SIGTERM, SIG_DFL);
    ::raise(SIGTERM);
  }
}

// Leaves a child that holds standard input open without reading it.
void LeaveStdinOpen() {
  pid_t pid = ::fork();
  if (pid == 0) {
    // Not the output: whoever captures the launcher's output must not wait.
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::alarm(60);
    for (;;) ::pause();
  }
  Append("descendant", std::to_string(pid));
}

// Zombies in this PID namespace (the whole of /proc, under --mount-proc).
int CountZombies() {
  int zombies = 0;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return -1;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    // A process may end between the listing and the read (the read then
    // fails with ESRCH): it is no zombie of ours. Plain read(2), because a
    // stream would throw from the failed read.
    std::string text;
    int fd = ::open((std::string("/proc/") + e->d_name + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[1024];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n <= 0) continue;
    text.assign(buf, static_cast<size_t>(n));
    size_t paren = text.rfind(')');
    if (paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z') ++zombies;
  }
  ::closedir(d);
  return zombies;
}

// A middle child starts five grandchildren that end at once and exits, so
// they are orphans: their zombies go to process 1.
int LeaveOrphans() {
  pid_t middle = ::fork();
  if (middle == 0) {
    for (int i = 0; i < 5; ++i) {
      if (::fork() == 0) ::_exit(0);
    }
    ::_exit(0);
  }
  int status;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  int zombies = CountZombies();
  for (int i = 0; i < 500 && zombies != 0; ++i) {
    struct timespec ts = {0, 10 * 1000 * 1000};
    ::nanosleep(&ts, nullptr);
    zombies = CountZombies();
  }
  return zombies;
}

}  // namespace

int main(int argc, char** argv) {
  const char* dir = std::getenv("FAKE_LAUNCHER_RECORD");
  if (dir == nullptr) return 99;
  g_dir = dir;
  std::string mode = std::getenv("FAKE_LAUNCHER_MODE") ? std::getenv("FAKE_LAUNCHER_MODE") : "exit";
  int code = std::getenv("FAKE_LAUNCHER_EXIT") ? std::atoi(std::getenv("FAKE_LAUNCHER_EXIT")) : 0;

  // Read /proc/self/status before installing our own handler.
  std::ifstream status_file("/proc/self/status");
  std::string line, status;
  while (std::getline(status_file, line)) {
    if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigIgn:", 0) == 0) status += line + "\n";
  }
  Append("status", status);

  std::snprintf(g_signals_path, sizeof g_signals_path, "%s/signals", dir);
  g_die_on_term = mode != "ignore-term";
  struct sigaction sa {};
  sa.sa_handler = OnTerm;
  ::sigaction(SIGTERM, &sa, nullptr);

  std::string args;
  for (int i = 1; i < argc; ++i) {
    args += argv[i];
    args += '\0';
  }
  Append("argv", args);
  const char* path = std::getenv("PATH");
  Append("path", path ? path : "<unset>");

  if (mode == "leave-stdin") {
    LeaveStdinOpen();
    Append("ready", "");
    return code;
  }

  std::string input;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    input.append(buf, static_cast<size_t>(n));
  }
  Append("stdin", input);
  Append("ready", "");

  if (mode == "orphans") {
    Append("zombies", std::to_string(LeaveOrphans()));
    return code;
  }
  if (mode == "raise") {
    ::signal(code, SIG_DFL);
    ::raise(code);
    return 98;
  }
  if (mode == "wait" || mode == "ignore-term") {
    for (;;) ::pause();
  }
  return code;
}
