// Writes each of its arguments to standard output, each followed by a NUL
// byte, so that a test can compare the words a shell passed byte for byte.
#include <unistd.h>

#include <cerrno>
#include <cstring>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const char* p = argv[i];
    size_t left = std::strlen(p) + 1;  // the NUL included
    while (left > 0) {
      ssize_t n = ::write(STDOUT_FILENO, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return 1;
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  return 0;
}
