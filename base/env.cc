/*
 * Reads variables from the process environment or from a list of entries; an unset name and an
 * empty value both come back as empty text.
 */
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

std::string LookupEntry(const std::vector<std::string>& entries, std::string_view name) {
  for (const std::string& entry : entries) {
    // The size test keeps the index in range, and the '=' test stops PATH from matching
    // "PATHX=no".
    if (entry.size() > name.size() && entry[name.size()] == '=' && entry.compare(0, name.size(), name) == 0) {
      return entry.substr(name.size() + 1);
    }
  }
  return "";
}

}  // namespace base
