// Discovered interpreters and the result of environment discovery.
//
// Interpreters are shared by reference: discovery makes them and hands them
// to the caller, and the location listing and package enumeration refer to
// the very objects that the caller passes in, without copying or changing
// them. Once made, an Interpreter is never written again, so it may be read
// from any thread.
#ifndef INSPECTOR_MODELS_ENVIRONMENT_H_
#define INSPECTOR_MODELS_ENVIRONMENT_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "inspector/pkgaudit/location.h"

namespace inspector::models {

// "r" or "python"; the same values as pkgaudit::Language.
using InterpreterType = std::string;
inline constexpr std::string_view kTypeR = pkgaudit::kLanguageR;
inline constexpr std::string_view kTypePython = pkgaudit::kLanguagePython;

// Where an interpreter was found.
inline constexpr std::string_view kSourceGlobal = "global";            // a configured R path; Python's "unknown"
inline constexpr std::string_view kSourceLinuxGlobal = "linuxglobal";  // R in the standard places

struct Interpreter {
  InterpreterType type;
  // The path as discovered (R: the candidate that passed the checks; Python:
  // what the environment tool printed).
  std::string executable;
  // The path reached by following links from `executable`.
  std::string root_executable;
  // `executable` followed by every link target, in the order followed.
  std::vector<std::string> resolution_chain;
  std::string version;
  std::string source;
  std::string name;  // Python only

  bool operator==(const Interpreter&) const = default;
};

using InterpreterRef = std::shared_ptr<const Interpreter>;

struct Environments {
  std::vector<InterpreterRef> interpreters;   // Python ones first, then R ones
  std::vector<pkgaudit::Location> locations;  // only when enumeration was asked for
};

// One entry of the library location listing.
struct InterpreterLocations {
  InterpreterRef interpreter;  // the very object the caller passed in
  // Absolute, without repeats, ascending; absent when the listing failed.
  std::optional<std::vector<std::string>> locations;
};

// Returns the given interpreters and no locations.
Environments NewEnvironments(std::vector<InterpreterRef> interpreters);

// JSON forms. Interpreter: {"type", "executable", "root_executable",
// "resolution_chain" (left out when empty), "version", "source", "name" (left
// out when empty)}. Environments: {"interpreters": [...], "locations" (left out
// when empty)}. Absent interpreter references are written as null.
nlohmann::ordered_json ToJson(const Interpreter& i);
nlohmann::ordered_json ToJson(const Environments& e);
base::Result<Interpreter> InterpreterFromJson(const base::json::Json& j);

}  // namespace inspector::models

#endif  // INSPECTOR_MODELS_ENVIRONMENT_H_
