// The client of PET, the outside Python environment tool: "find --list
// [workspace paths]" lists the environments it knows, "resolve EXE" confirms
// one, both as plain-text reports of "Environment (Kind)" headers followed by
// "Key: value" lines.
//
// Thread safety: a Client is immutable once built; each call runs one command
// on the caller's thread.
#ifndef INSPECTOR_PET_CLIENT_H_
#define INSPECTOR_PET_CLIENT_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "inspector/models/environment.h"
#include "inspector/utils/command_runner.h"
#include "inspector/utils/symlink.h"

namespace inspector::pet {

// Longest report line read; a longer one makes the report unreadable.
inline constexpr size_t kMaxLineBytes = 64 * 1024;

class IPetClient {
 public:
  virtual ~IPetClient() = default;
  // Errors: "failed to execute PET find command: %w", "failed to parse
  // environments: %w".
  virtual base::Result<std::vector<models::Interpreter>> DiscoverEnvironments() const = 0;
  // Errors: "failed to execute PET resolve command: %w", "failed to parse
  // environment details: %w", "no environment information returned for %s",
  // "failed to resolve symlinks for %s: %w".
  virtual base::Result<models::Interpreter> ResolveEnvironment(const std::string& executable) const = 0;
};

// The tool searches the workspace paths and runs what it finds, and runs
// the executable it is asked to resolve, all with the runner's identity.
class Client : public IPetClient {
 public:
  Client(std::vector<std::string> workspace_paths, std::string pet_executable_path, int command_timeout,
         base::Context ctx, std::shared_ptr<const utils::CommandRunner> command_runner,
         utils::SymlinkResolverFunc symlink_resolver, int max_symlink_depth);

  base::Result<std::vector<models::Interpreter>> DiscoverEnvironments() const override;
  base::Result<models::Interpreter> ResolveEnvironment(const std::string& executable) const override;

  const std::vector<std::string>& workspacePaths() const { return workspacePaths_; }

 private:
  std::vector<std::string> workspacePaths_;
  std::string petExecutablePath_;
  int commandTimeout_;
  base::Context ctx_;
  std::shared_ptr<const utils::CommandRunner> commandRunner_;
  utils::SymlinkResolverFunc symlinkResolver_;
  int maxSymlinkDepth_;
};

// A client configured from the context's Config (throws
// config::MissingConfigError without one).
std::unique_ptr<Client> NewClientWithContext(const base::Context& ctx);

// Exposed for the tests and the fuzz targets.
namespace internal {

// Reads a report: records of type "python" with Source, Name, Version and
// Executable set; no RootExecutable or chain. A line of kMaxLineBytes or more
// is "error scanning output: token too long".
base::Result<std::vector<models::Interpreter>> parseEnvironments(std::string_view output);

// Each path made absolute against the current directory; one that cannot be
// stays as it was.
std::vector<std::string> resolveWorkspacePaths(const std::vector<std::string>& paths);

}  // namespace internal

}  // namespace inspector::pet

#endif  // INSPECTOR_PET_CLIENT_H_
