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
// signal FAKE_LAUNCHER_EXIT.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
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
