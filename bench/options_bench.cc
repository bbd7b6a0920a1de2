// Option parsing time against the number of arguments.
//
//   options_bench [COUNT...]     (default 0 1000 10000 100000)
//
// Parses a command line of COUNT accepted options (repeated ignored ones)
// followed by a launcher argument, and prints the best time per parse and per
// argument. Linear parsing keeps the time per argument flat as COUNT grows;
// COUNT 0 is the fixed cost every start pays (the options the IDE server
// passes are few), warm.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "supervisor/launch_profile.h"
#include "supervisor/options.h"

int main(int argc, char** argv) {
  std::vector<size_t> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::strtoul(argv[i], nullptr, 10));
  if (counts.empty()) counts = {0, 1000, 10000, 100000};
  supervisor::LaunchProfile profile;
  for (size_t count : counts) {
    std::vector<std::string> args = {"supervisor"};
    for (size_t i = 0; i < count; ++i) {
      args.push_back(i % 2 == 0 ? "--stdin=false" : "--vexhost-tcp-port");
      if (i % 2 == 1) args.push_back("8787");
    }
    args.push_back("launcher-arg");
    // Short command lines take too little time for a few rounds to find the
    // best one.
    const int rounds = count >= 100000 ? 3 : count >= 1000 ? 10 : 2000;
    double best = 1e300;
    for (int r = 0; r < rounds; ++r) {
      auto start = std::chrono::steady_clock::now();
      auto opts = supervisor::ParseOptions(args, base::ErrorHandling::kContinueOnError, profile);
      double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (!opts.ok()) {
        std::fprintf(stderr, "parse failed: %s\n", opts.error().message().c_str());
        return 1;
      }
      if (s < best) best = s;
    }
    std::printf("%8zu options: %10.4f ms per parse, %7.1f ns per argument\n", count, best * 1e3,
                best * 1e9 / static_cast<double>(args.size()));
  }
  return 0;
}
