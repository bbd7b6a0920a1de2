// Package enumeration through the inspection module, timed in process.
//
//   inspector_bench --print-r-expression
//   inspector_bench TYPE:EXECUTABLE...      (TYPE is r or python)
//   inspector_bench --stand-ins N SECONDS
//
// Runs EnumeratePackages once over the given interpreters and prints one line
// "module_ms=<wall milliseconds> locations=<n> packages=<n>". The process's
// own start-up is outside the measured span; bench/inspector_bench.sh sets it
// beside the bare commands.
//
// --stand-ins makes N stand-in R interpreters whose listing takes SECONDS
// each (each its own library) and lists them side by side, as the module
// does, and one after the other, printing both wall times and their ratio.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "inspector/config/config.h"
#include "inspector/discovery/packages.h"
#include "inspector/pkgaudit/r.h"
#include "inspector/pkgaudit/runner.h"

namespace {

// N stand-ins of SECONDS each, listed with `parallel` listings at most.
int StandIns(int n, double seconds) {
  char tmpl[] = "/tmp/inspector_bench.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  std::vector<inspector::models::InterpreterRef> interpreters;
  for (int i = 0; i < n; ++i) {
    const std::string exe = dir + "/R" + std::to_string(i), lib = dir + "/lib" + std::to_string(i);
    FILE* f = std::fopen(exe.c_str(), "w");
    if (f == nullptr) return 1;
    std::fprintf(f, "#!/bin/sh\nsleep %.3f\nprintf '__KTQ_LIBPATHS__\\n%s\\n__KTQ_PKGS__\\n%s\\037pkg\\0371.0\\n'\n",
                 seconds, lib.c_str(), lib.c_str());
    std::fclose(f);
    ::chmod(exe.c_str(), 0755);
    ::mkdir(lib.c_str(), 0755);
    auto interp = std::make_shared<inspector::models::Interpreter>();
    interp->type = "r";
    interp->executable = exe;
    interp->root_executable = exe;
    interp->version = "4.3.1";
    interpreters.push_back(std::move(interp));
  }
  auto cfg = std::make_shared<inspector::config::Config>(inspector::config::Default());
  base::Context ctx = inspector::config::WithConfig(base::Context(), cfg);
  // A root runner runs nothing without an identity: the bench's own.
  std::optional<inspector::pkgaudit::RunAs> self;
  if (::geteuid() == 0) self = inspector::pkgaudit::RunAs{0, 0, {}};
  auto time = [&](size_t parallel, size_t* locations) {
    inspector::discovery::PackageEnumerator e(
        ctx, inspector::pkgaudit::NewEnumeratorWith(inspector::pkgaudit::NewExecCommandRunnerAs(self), 120),
        parallel);
    auto start = std::chrono::steady_clock::now();
    *locations = e.Enumerate(interpreters).size();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  size_t side_locations = 0, one_locations = 0;
  const size_t parallel = inspector::discovery::DefaultParallelListings();
  const double side = time(parallel, &side_locations);
  const double one = time(1, &one_locations);
  std::printf("%d stand-ins of %.2f s: side by side (%zu at once) %.2f s, one after the other %.2f s, ratio %.2f; "
              "locations %zu and %zu\n",
              n, seconds, parallel, side, one, side / one, side_locations, one_locations);
  std::filesystem::remove_all(dir);
  return side_locations == static_cast<size_t>(n) && one_locations == side_locations ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--stand-ins") == 0) return StandIns(std::atoi(argv[2]), std::atof(argv[3]));
  if (argc == 2 && std::strcmp(argv[1], "--print-r-expression") == 0) {
    std::printf("%s\n", inspector::pkgaudit::internal::REnumerationExpression().c_str());
    return 0;
  }
  std::vector<inspector::models::InterpreterRef> interpreters;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    size_t colon = arg.find(':');
    if (colon == std::string::npos) {
      std::fprintf(stderr, "usage: inspector_bench TYPE:EXECUTABLE...\n");
      return 2;
    }
    auto interp = std::make_shared<inspector::models::Interpreter>();
    interp->type = arg.substr(0, colon);
    interp->executable = arg.substr(colon + 1);
    interp->root_executable = interp->executable;
    interpreters.push_back(std::move(interp));
  }
  auto cfg = std::make_shared<inspector::config::Config>(inspector::config::Default());
  base::Context ctx = inspector::config::WithConfig(base::Context(), cfg);

  auto start = std::chrono::steady_clock::now();
  std::vector<inspector::pkgaudit::Location> locations = inspector::discovery::EnumeratePackages(ctx, interpreters);
  auto took = std::chrono::steady_clock::now() - start;

  size_t packages = 0;
  for (const inspector::pkgaudit::Location& l : locations) packages += l.packages.size();
  std::printf("module_ms=%.3f locations=%zu packages=%zu\n", std::chrono::duration<double, std::milli>(took).count(),
              locations.size(), packages);
  return locations.empty() ? 1 : 0;
}
