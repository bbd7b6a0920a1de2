/*
 * Supplies the default configuration and carries a Config through a context as a shared pointer
 * stored under one file-local key. WithConfig writes under that key and FromContext reads it back.
 */
#include "inspector/config/config.h"

#include <algorithm>
#include <utility>

namespace inspector::config {
namespace {

const base::ContextKey<std::shared_ptr<const Config>> configKey("inspector.config");

}  // namespace

bool Config::ShouldInspectLanguage(std::string_view language) const {
  return languages.empty() || std::find(languages.begin(), languages.end(), language) != languages.end();
}

Config Default() {
  Config c;
  c.verbose = 0;
  c.languages = {"python", "r"};
  c.max_symlink_depth = 20;
  c.pet_executable_path = std::string(kDefaultPetExecutablePath);
  c.command_timeout = 10;
  c.enumerate_packages = false;
  c.package_command_timeout = 120;
  return c;
}

base::Context WithConfig(const base::Context& ctx, std::shared_ptr<const Config> cfg) {
  return base::WithValue(ctx, configKey, std::move(cfg));
}

std::shared_ptr<const Config> FromContext(const base::Context& ctx) {
  const std::shared_ptr<const Config>* cfg = ctx.Value(configKey);
  // A null pointer attached through WithConfig counts as missing too, so callers can dereference
  // the returned pointer without a check.
  if (cfg == nullptr || *cfg == nullptr) throw MissingConfigError();
  return *cfg;
}

}  // namespace inspector::config
