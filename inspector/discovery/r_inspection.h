// R discovery: executables named R below the configured R paths (one level
// deep) or in the standard places, each confirmed by its "--version" output.
// It never fails: a candidate that cannot be confirmed is dropped.
#ifndef INSPECTOR_DISCOVERY_R_INSPECTION_H_
#define INSPECTOR_DISCOVERY_R_INSPECTION_H_

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/user_files.h"
#include "inspector/models/environment.h"
#include "inspector/utils/command_runner.h"

namespace inspector::discovery {

struct RPath {
  std::string Path;
  std::string Source;  // "global" or "linuxglobal"
};

class RInspector {
 public:
  RInspector(std::vector<std::string> paths, base::Context ctx,
             std::shared_ptr<const utils::CommandRunner> command_runner, int command_timeout);

  // The confirmed interpreters, in no defined order; the error is always
  // empty.
  base::Result<std::vector<models::InterpreterRef>> Inspect() const;

  // Candidates by path.
  std::map<std::string, RPath> collectAllRPaths() const;
  // "failed to run R --version: %w", "could not parse R version from output: %s".
  base::Result<std::string> getVersionWithR(const std::string& path) const;

 private:
  std::vector<models::InterpreterRef> inspectRPaths(const std::map<std::string, RPath>& candidates) const;
  void collectRPathsInto(const base::UserFiles& files, std::map<std::string, RPath>& candidates) const;

  std::vector<std::string> paths_;
  base::Context ctx_;
  std::shared_ptr<const utils::CommandRunner> commandRunner_;
  int commandTimeout_;
};

// An inspector configured from the context's Config.
std::unique_ptr<RInspector> NewRInspector(const base::Context& ctx);

// Exposed for the tests and the fuzz targets.
namespace internal {

// True when the last element of `path` is "R" and it is (or links to) a
// regular file with an execute bit, as seen through `files`.
bool isRExecutable(const base::UserFiles& files, const std::string& path);

// The candidates of one configured path, in search order.
std::vector<std::string> findRPathsInDirectory(const base::UserFiles& files, const std::string& dir);

std::vector<std::string> findRPathsInCommonLocations(const base::UserFiles& files);

// The version in R's "--version" output; nothing without a match. Linear in
// the output.
std::optional<std::string> ParseRVersion(std::string_view output);

}  // namespace internal

}  // namespace inspector::discovery

#endif  // INSPECTOR_DISCOVERY_R_INSPECTION_H_
