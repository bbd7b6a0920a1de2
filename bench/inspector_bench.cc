// Package enumeration through the inspection module, timed in process.
//
//   inspector_bench --print-r-expression
//   inspector_bench TYPE:EXECUTABLE...      (TYPE is r or python)
//
// Runs EnumeratePackages once over the given interpreters and prints one line
// "module_ms=<wall milliseconds> locations=<n> packages=<n>". The process's
// own start-up is outside the measured span; bench/inspector_bench.sh sets it
// beside the bare commands.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "inspector/config/config.h"
#include "inspector/discovery/packages.h"
#include "inspector/pkgaudit/r.h"

int main(int argc, char** argv) {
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
