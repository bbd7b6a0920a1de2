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

// find with its output on the null device; false (and a message) when it
// could not run or failed.
bool RunFind(const std::string& lib) {
  base::Command cmd;
  cmd.path = "find";  // found through PATH
  cmd.args = {"find", lib, "-maxdepth", "2", "-printf", "%f %s %T@ %C@\\n"};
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

}  // namespace

int main(int argc, char** argv) {
  int packages = argc > 1 ? std::atoi(argv[1]) : 2000;
  int entries = argc > 2 ? std::atoi(argv[2]) : 10;
  int rounds = argc > 3 ? std::atoi(argv[3]) : 31;
  base::Result<std::string> made = base::MakeTempDir("", "fingerprint_bench.*");
  if (!made.ok()) {
    std::fprintf(stderr, "%s\n", made.error().message().c_str());
    return 1;
  }
  const std::string root = *made;
  std::string lib = root + "/library";
  MakeLibrary(lib, packages, entries);

  std::optional<int64_t> start_value = supervisor::dirFingerprint(lib);  // warms the cache
  if (!RunFind(lib)) return 1;
  // The end phase's own change test over the start phase's map.
  supervisor::PackageScanner scanner;
  scanner.seams = supervisor::SessionScanSeams(slogger::Logger(),
                                               std::make_shared<const supervisor::PackageAuditInputs>(),
                                               base::UserFiles(std::nullopt), rpc::NewClient("http://127.0.0.1:9", "c"),
                                               std::chrono::seconds(1));
  supervisor::FingerprintMap start_map = {{lib, start_value}};
  std::vector<double> fp, find, change;
  bool changed = false, find_ok = true;
  for (int r = 0; r < rounds && find_ok; ++r) {
    fp.push_back(Seconds([&] { (void)supervisor::dirFingerprint(lib); }));
    find.push_back(Seconds([&] { find_ok = RunFind(lib); }));
    change.push_back(Seconds([&] { changed |= scanner.anyLocationChanged(start_map); }));
  }
  (void)base::RemoveTree(root);
  if (!find_ok) return 1;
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
