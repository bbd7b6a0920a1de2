// Directory fingerprint against find(1) doing the same metadata walk.
//
//   ninja -C build fingerprint_bench
//   build/supervisor_module/fingerprint_bench [PACKAGES [ENTRIES [ROUNDS]]]
//                                             (default 2000 10 31)
//
// Generates a library of PACKAGES package directories with ENTRIES entries
// each (files and subdirectories, as an installed R library has), walks it
// once to warm the cache, then alternates, ROUNDS times,
//   1. dirFingerprint(library), and
//   2. find LIBRARY -maxdepth 2 -printf '%f %s %T@ %C@\n' >/dev/null,
// and prints the median wall time of each and the ratio fingerprint/find.
// It also times the change test of an unchanged session's end phase for that
// library: the scanner's anyLocationChanged over the start phase's map (no
// interpreter is started). find's figure includes starting its process,
// which is what running it costs.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "supervisor/packagescan/dir_fingerprint.h"
#include "supervisor/packagescan/package_scan.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void MakeLibrary(const std::string& lib, int packages, int entries) {
  static const char* kDirs[] = {"R", "help", "html", "Meta", "doc", "data"};
  static const char* kFiles[] = {"DESCRIPTION", "NAMESPACE", "INDEX", "LICENSE", "NEWS.md", "CITATION"};
  for (int p = 0; p < packages; ++p) {
    std::string pkg = lib + "/pkg" + std::to_string(p);
    fs::create_directories(pkg);
    for (int e = 0; e < entries; ++e) {
      // About four in ten entries are directories, each holding a file that
      // the walk must not descend to.
      if (e % 5 < 2) {
        std::string d = pkg + "/" + kDirs[e % 6] + std::to_string(e);
        fs::create_directories(d);
        std::ofstream(d + "/inner") << "x";
      } else {
        std::ofstream(pkg + "/" + kFiles[e % 6] + std::to_string(e)) << "Package: pkg" << p << "\n";
      }
    }
  }
}

double Seconds(const std::function<void()>& fn) {
  auto start = Clock::now();
  fn();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void RunFind(const std::string& lib) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::string format = "%f %s %T@ %C@\\n";
  std::vector<std::string> args = {"find", lib, "-maxdepth", "2", "-printf", format};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, "find", &actions, nullptr, argv.data(), environ) != 0) {
    std::perror("find");
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "find failed\n");
    std::exit(1);
  }
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int packages = argc > 1 ? std::atoi(argv[1]) : 2000;
  int entries = argc > 2 ? std::atoi(argv[2]) : 10;
  int rounds = argc > 3 ? std::atoi(argv[3]) : 31;
  char tmpl[] = "/tmp/fingerprint_bench.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  std::string root = tmpl;
  std::string lib = root + "/library";
  MakeLibrary(lib, packages, entries);

  std::optional<int64_t> start_value = supervisor::dirFingerprint(lib);  // warms the cache
  RunFind(lib);
  // The end phase's own change test over the start phase's map.
  supervisor::PackageScanner scanner;
  scanner.dirFingerprint = [](const std::string& path) { return supervisor::dirFingerprint(path); };
  supervisor::FingerprintMap start_map = {{lib, start_value}};
  std::vector<double> fp, find, change;
  bool changed = false;
  for (int r = 0; r < rounds; ++r) {
    fp.push_back(Seconds([&] { (void)supervisor::dirFingerprint(lib); }));
    find.push_back(Seconds([&] { RunFind(lib); }));
    change.push_back(Seconds([&] { changed |= scanner.anyLocationChanged(start_map); }));
  }
  fs::remove_all(root);
  if (changed || !start_value) {
    std::fprintf(stderr, "fingerprint of an unchanged library changed\n");
    return 1;
  }

  double fp_ms = Median(fp) * 1e3, find_ms = Median(find) * 1e3, change_ms = Median(change) * 1e3;
  std::printf("library: %d packages x %d entries, %d rounds, warm cache\n", packages, entries, rounds);
  std::printf("dirFingerprint       median %8.2f ms\n", fp_ms);
  std::printf("find -maxdepth 2     median %8.2f ms\n", find_ms);
  std::printf("ratio fingerprint/find      %8.2f (goal <= 1)\n", fp_ms / find_ms);
  std::printf("end-phase change test, unchanged session: median %.2f ms\n", change_ms);
  return 0;
}
