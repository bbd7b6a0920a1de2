// The process environment: one lookup type for everything that reads
// variables, so that a test or a caller can put another source (a launch
// profile's environment, a fixed map) in front of the process's own.
//
// Thread safety: the functions read the environment; nothing in the program
// writes it after start-up.
#ifndef BASE_ENV_H_
#define BASE_ENV_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// Looks a variable up; empty text when it is not set.
using EnvLookup = std::function<std::string(const std::string&)>;

// The value of a variable of this process, empty when unset.
std::string Getenv(const std::string& name);
// Getenv as an EnvLookup.
EnvLookup ProcessEnvLookup();
// The process environment as NAME=VALUE entries, in order.
std::vector<std::string> Environ();
// The value of `name` in a list of NAME=VALUE entries (the first entry wins,
// as for getenv), empty when it is not there.
std::string LookupEntry(const std::vector<std::string>& entries, std::string_view name);

}  // namespace base

#endif  // BASE_ENV_H_
