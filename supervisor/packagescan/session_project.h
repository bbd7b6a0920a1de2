// The session's project path, from the session's "project" property and,
// failing that, its "working_directory" property: read from the session
// property files in the user's scratch directory when their directory
// exists, otherwise asked of the server.
//
// Nothing here fails; the worst outcome is an empty path. Property files
// belong to the user, so they are read with the user's rights (UserFiles:
// as root, a link the user placed there leads only where the user could read
// anyway), each as a regular file, without blocking, under a 64 KiB cap; a
// refused read, a file over the cap, a FIFO or a device counts as unreadable
// (with an Info line) and its key is left out.
//
// Thread safety: the functions keep no state; the reader is called on the
// caller's thread.
#ifndef SUPERVISOR_PACKAGESCAN_SESSION_PROJECT_H_
#define SUPERVISOR_PACKAGESCAN_SESSION_PROJECT_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "base/user_files.h"
#include "rpc/rpc.h"
#include "slogger/logger.h"
#include "supervisor/launch_profile.h"

namespace supervisor {

using SessionProperties = std::map<std::string, std::string>;

// Asks the server for properties `keys` of session `id` owned by `user_id`.
using sessionPropertyReader = std::function<base::Result<SessionProperties>(
    const base::Context& ctx, uint32_t user_id, const std::string& id, const std::vector<std::string>& keys)>;

// The reader that asks through `client`.
sessionPropertyReader RPCSessionPropertyReader(rpc::Client client);

// The property keys, in order of preference.
inline const std::vector<std::string> kProjectPropertyKeys = {"project", "working_directory"};
// A property file larger than this is unreadable.
inline constexpr size_t kMaxPropertyFileBytes = 64 << 10;
// How long the server may take to answer.
inline constexpr std::chrono::seconds kSessionPropertiesBudget{15};

// The project path of `session` (its id and user id), empty when none is
// known. The property files are read through `files`; `reader` may be empty
// (the server is then never asked); `budget` bounds the server's answer.
std::string SessionProjectPath(const base::Context& ctx, const slogger::Logger& logger,
                               const base::UserFiles& files, const sessionPropertyReader& reader,
                               const base::EnvLookup& lookup, const SessionContext& session,
                               std::chrono::milliseconds budget = kSessionPropertiesBudget);

// The file that holds property `key`.
std::string sessionPropertyFileName(const std::string& key);

// The properties of session `session_id` from the files below `scratch`, or
// nullopt when their directory does not exist (or is not a directory).
std::optional<SessionProperties> readSessionPropertyFiles(const slogger::Logger& logger,
                                                          const base::UserFiles& files, const std::string& scratch,
                                                          const std::string& session_id);

// The properties from the server, or nullopt (with an Info line) when it
// fails or does not answer within `budget`.
std::optional<SessionProperties> fetchSessionProperties(const base::Context& ctx, const slogger::Logger& logger,
                                                        const sessionPropertyReader& reader,
                                                        const SessionContext& session,
                                                        std::chrono::milliseconds budget = kSessionPropertiesBudget);

}  // namespace supervisor

#endif  // SUPERVISOR_PACKAGESCAN_SESSION_PROJECT_H_
