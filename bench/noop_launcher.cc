// The cheapest session launcher there can be, for bench/startup_cost_bench.cc:
// reads standard input to the end, as the real launcher reads the launch
// profile, and exits 0. Linked statically so that every starter in the
// benchmark pays the same small price for it.
//
// With NOOP_LAUNCHER_HOLD=DIR it then creates DIR/ready and waits until
// DIR/release exists, so that the benchmark can read its starter's memory
// while it runs.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

int main() {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0 && errno != EINTR) return 1;
  }
  const char* hold = std::getenv("NOOP_LAUNCHER_HOLD");
  if (hold == nullptr) return 0;
  const std::string dir = hold;
  int fd = ::open((dir + "/ready").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return 1;
  ::close(fd);
  const std::string release = dir + "/release";
  while (::access(release.c_str(), F_OK) != 0) ::usleep(1000);
  return 0;
}
