// The cheapest session launcher there can be, for bench/startup_cost_bench.cc:
// reads standard input to the end, as the real launcher reads the launch
// profile, and exits 0. Linked statically so that every starter in the
// benchmark pays the same small price for it.
#include <unistd.h>

#include <cerrno>

int main() {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n == 0) return 0;
    if (n < 0 && errno != EINTR) return 1;
  }
}
