// Directory fingerprint against find(1) doing the same metadata walk.
//
//   ninja -C build fingerprint_bench
//   build/supervisor_module/fingerprint_bench [ROUNDS [ENTRIES...]]
//                                             (default 31 rounds; 1000 10000 100000)
//
// For each size, generates a library of ENTRIES/10 package directories with
// ten entries each (files and subdirectories, as an installed R library has),
// walks it once with each side, so that both find the page and dentry caches
// warm, then alternates, ROUNDS times,
//   1. dirFingerprint(library), and
//   2. find LIBRARY -maxdepth 2 -printf '%p %s %T@\n' >/dev/null,
// and prints the median wall time of each, the ratio fingerprint/find and the
// fingerprint's cost per entry (which should not grow with the library). It
// also times the change test of an unchanged session's end phase for that
// library: the scanner's anyLocationChanged over the start phase's map (no
// interpreter is started). find's figure includes starting its process,
// which is what running it costs. The fingerprint shares a large directory's
// entries out over up to four threads; its figure is wall time, and the CPU
// time of all threads is shown beside it.
#include <time.h>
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

#include "base/file.h"
#include "base/process.h"
#include "supervisor/packagescan/dir_fingerprint.h"
#include "supervisor/packagescan/package_scan.h"
#include "supervisor/packagescan/session_seams.h"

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

// The CPU time of all of this process's threads.
double ProcessCpuSeconds() {
  struct timespec ts;
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double Seconds(const std::function<void()>& fn) {
  auto start = Clock::now();
  fn();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// find with its output on the null device; false (and a message) when it
// could not run or failed.
bool RunFind(const std::string& lib) {
  base::Command cmd;
  cmd.path = "find";  // found through PATH
  cmd.args = {"find", lib, "-maxdepth", "2", "-printf", "%p %s %T@\\n"};
  cmd.stdout_mode = base::OutputMode::kNull;
  base::Result<base::ExitStatus> st = base::Run(cmd);
  if (!st.ok() || st->signaled || st->code != 0) {
    std::fprintf(stderr, "find failed: %s\n", st.ok() ? "non-zero status" : st.error().message().c_str());
    return false;
  }
  return true;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One size: 0 when it ran, else the failure was printed.
int RunSize(int entries_total, int rounds) {
  const int packages = std::max(1, entries_total / 10);
  const int entries = 10;
  base::Result<std::string> made = base::MakeTempDir("", "fingerprint_bench.*");
  if (!made.ok()) {
    std::fprintf(stderr, "%s\n", made.error().message().c_str());
    return 1;
  }
  const std::string root = *made;
  std::string lib = root + "/library";
  MakeLibrary(lib, packages, entries);

  // One walk of each side warms the caches for both.
  std::optional<int64_t> start_value = supervisor::dirFingerprint(lib);
  if (!RunFind(lib)) return 1;
  // The end phase's own change test over the start phase's map.
  supervisor::PackageScanner scanner;
  scanner.seams = supervisor::SessionScanSeams(slogger::Logger(),
                                               std::make_shared<const supervisor::PackageAuditInputs>(),
                                               base::UserFiles(base::Credentials{::geteuid(), ::getegid(), {}}),
                                               rpc::NewClient("http://127.0.0.1:9", "c"),
                                               std::chrono::seconds(1));
  supervisor::FingerprintMap start_map = {{lib, start_value}};
  std::vector<double> fp, fp_cpu, find, change;
  bool changed = false, find_ok = true;
  for (int r = 0; r < rounds && find_ok; ++r) {
    const double cpu_before = ProcessCpuSeconds();
    fp.push_back(Seconds([&] { (void)supervisor::dirFingerprint(lib); }));
    fp_cpu.push_back(ProcessCpuSeconds() - cpu_before);
    find.push_back(Seconds([&] { find_ok = RunFind(lib); }));
    change.push_back(Seconds([&] { changed |= scanner.anyLocationChanged(start_map); }));
  }
  (void)base::RemoveTree(root);
  if (!find_ok) return 1;
  if (changed || !start_value) {
    std::fprintf(stderr, "fingerprint of an unchanged library changed\n");
    return 1;
  }

  // The entries the walk looks at: the packages and their entries.
  const double walked = packages * (1.0 + entries);
  double fp_ms = Median(fp) * 1e3, cpu_ms = Median(fp_cpu) * 1e3, find_ms = Median(find) * 1e3,
         change_ms = Median(change) * 1e3;
  std::printf("%8.0f entries  fingerprint %8.2f ms (%.2f us/entry, cpu %.2f ms)  find %8.2f ms  ratio %5.2f "
              "(goal <= 0.35)  change test %.2f ms\n",
              walked, fp_ms, fp_ms * 1e3 / walked, cpu_ms, find_ms, fp_ms / find_ms, change_ms);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 31;
  std::vector<int> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {1000, 10000, 100000};
  std::printf("%d rounds each, warm cache\n", rounds);
  for (int size : sizes) {
    if (int rc = RunSize(size, rounds); rc != 0) return rc;
  }
  return 0;
}
