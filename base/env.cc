#include "base/env.h"

#include <stdlib.h>
#include <unistd.h>

namespace base {

std::string Getenv(const std::string& name) {
  const char* v = ::getenv(name.c_str());
  return v ? std::string(v) : std::string();
}

EnvLookup ProcessEnvLookup() {
  return [](const std::string& name) { return Getenv(name); };
}

std::vector<std::string> Environ() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

}  // namespace base
