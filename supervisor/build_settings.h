// The settings fixed when the program is built, other than the installation
// paths (install_paths.h). Only build_config.cc and install_paths.cc read the
// generated header, so only they are compiled once per set of settings.
#ifndef SUPERVISOR_BUILD_SETTINGS_H_
#define SUPERVISOR_BUILD_SETTINGS_H_

#include <chrono>
#include <cstdint>
#include <string>

namespace supervisor::build {

// Odd multiplier below 2^20 that scrambles the user id in a session id.
uint32_t UserIdMultiplier();
// Its inverse modulo 2^20 (computed at compile time).
uint32_t UserIdInverse();
// Time a supervised child gets between SIGTERM and SIGKILL.
std::chrono::milliseconds GracePeriod();
// The Python environment tool (PET) that the package audit runs.
std::string PetExecutablePath();
// Bound of the package audit's end phase, the wait for the start phase
// included.
std::chrono::milliseconds PackageAuditEndBudget();

}  // namespace supervisor::build

#endif  // SUPERVISOR_BUILD_SETTINGS_H_
