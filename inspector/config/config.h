// The inspection module's configuration and how it travels with a
// cancellation context.
//
// Every operation of the module reads its Config from the context it is
// given (FromContext); the caller attaches it with WithConfig. A context that
// carries none is a programming error: FromContext throws MissingConfigError,
// which the package audit catches like any escaped exception.
//
// Thread safety: a Config is read-only once attached; any number of
// operations may read it at once.
#ifndef INSPECTOR_CONFIG_CONFIG_H_
#define INSPECTOR_CONFIG_CONFIG_H_

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "inspector/pkgaudit/run_as.h"

namespace inspector::config {

inline constexpr std::string_view kDefaultPetExecutablePath =
    "/usr/lib/tolvane-server/bin/meridane-server/bundled/extensions/meridane-python/python-env-tools/pet";

struct Config {
  int verbose = 0;  // read by no operation of this module
  // Languages to inspect; empty means every language.
  std::vector<std::string> languages;
  // Workspace paths handed to the Python environment tool.
  std::vector<std::string> python_paths;
  // Directories searched for R; empty means the standard places.
  std::vector<std::string> r_paths;
  int max_symlink_depth = 0;
  std::string pet_executable_path;
  // Seconds for each discovery command; 0 or less: no limit of its own.
  int command_timeout = 0;
  // Whether environment discovery also enumerates packages.
  bool enumerate_packages = false;
  // Seconds for each library-path or package listing command.
  int package_command_timeout = 0;
  // Identity for every command the module runs (applied only when the
  // supervisor is root).
  std::optional<pkgaudit::RunAs> run_as;

  // True when `languages` is empty or holds `language` exactly.
  bool ShouldInspectLanguage(std::string_view language) const;
};

// Returns the defaults: languages "python" and "r", symlink depth 20, the
// bundled PET path, 10 s per discovery command, 120 s per listing command,
// no enumeration, no run-as identity.
Config Default();

// Thrown by FromContext when the context carries no configuration.
class MissingConfigError : public std::logic_error {
 public:
  MissingConfigError() : std::logic_error("context does not contain configuration") {}
};

// Returns a context derived from `ctx` (same cancellation and deadline) that
// carries `cfg`. The configuration is shared, not copied: it must not change
// while operations run under the returned context.
base::Context WithConfig(const base::Context& ctx, std::shared_ptr<const Config> cfg);

// Returns the configuration attached to `ctx` or to one of its parents.
// Throws MissingConfigError when there is none.
std::shared_ptr<const Config> FromContext(const base::Context& ctx);

}  // namespace inspector::config

#endif  // INSPECTOR_CONFIG_CONFIG_H_
