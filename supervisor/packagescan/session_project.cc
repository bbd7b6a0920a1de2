/*
 * Turns a session into one project path in two stages: first a source is chosen, then a value is
 * picked from it. SessionProjectPath uses the property files as soon as readSessionPropertyFiles
 * returns a map, even an empty one, and calls fetchSessionProperties only on nullopt, so the two
 * sources are never merged. Both return a map keyed by property name, which lets one loop over
 * kProjectPropertyKeys serve either.
 */
#include "supervisor/packagescan/session_project.h"

#include "base/path.h"
#include "base/strings.h"
#include "supervisor/packagescan/scan_roots.h"

namespace supervisor {

// The client is moved into the closure, so the reader owns it and does not depend on the caller's
// variable.
sessionPropertyReader RPCSessionPropertyReader(rpc::Client client) {
  return [client = std::move(client)](const base::Context& ctx, uint32_t user_id, const std::string& id,
                                      const std::vector<std::string>& keys) {
    return client.SessionProperties(ctx, user_id, id, keys);
  };
}

std::string sessionPropertyFileName(const std::string& key) { return key == "working_directory" ? "working-dir" : key; }

std::optional<SessionProperties> readSessionPropertyFiles(const slogger::Logger& logger,
                                                          const base::UserFiles& files, const std::string& scratch,
                                                          const std::string& session_id) {
  // An empty id would otherwise name the directory "session-", which belongs to no session.
  if (scratch.empty() || session_id.empty()) return std::nullopt;
  // "properites" is how the IDE spells it on disk.
  std::string dir = base::JoinPath({scratch, "sessions/active", "session-" + session_id, "properites"});
  auto info = files.Stat(dir);
  // A Stat that fails for whatever reason, not just a missing directory, ends here and sends the
  // caller to the server.
  if (!info.ok() || !info->IsDir()) return std::nullopt;
  SessionProperties props;
  for (const std::string& key : kProjectPropertyKeys) {
    std::string path = base::JoinPath(dir, sessionPropertyFileName(key));
    auto data =
        files.ReadFile(path, {.max_bytes = kMaxPropertyFileBytes, .require_regular = true, .nonblocking = true});
    if (data.ok()) {
      props[key] = std::string(base::TrimSpace(*data));
    } else if (!base::IsNotExist(data.error())) {
      // A missing file only means the property is not set, so it is skipped silently.
      logger.Info("Package audit could not read a session property file",
                  {slogger::String("path", path), slogger::Err(data.error())});
    }
  }
  return props;
}

std::optional<SessionProperties> fetchSessionProperties(const base::Context& ctx, const slogger::Logger& logger,
                                                        const sessionPropertyReader& reader,
                                                        const SessionContext& session,
                                                        std::chrono::milliseconds budget) {
  if (!reader || session.id.empty()) return std::nullopt;
  // The budget acts only through the context: the reader runs on this thread, and one that ignores
  // its context is not cut short.
  base::CancelContext bounded = base::WithTimeout(ctx, budget);
  auto props = reader(bounded.ctx(), session.user_id, session.id, kProjectPropertyKeys);
  if (!props.ok()) {
    logger.Info("Package audit could not read the session's project properties",
                {slogger::String("session", session.id), slogger::Err(props.error())});
    return std::nullopt;
  }
  return std::move(props).value();
}

std::string SessionProjectPath(const base::Context& ctx, const slogger::Logger& logger,
                               const base::UserFiles& files, const sessionPropertyReader& reader,
                               const base::EnvLookup& lookup, const SessionContext& session,
                               std::chrono::milliseconds budget) {
  std::string scratch = UserScratchPath(lookup, lookup("HOME"));
  std::optional<SessionProperties> props = readSessionPropertyFiles(logger, files, scratch, session.id);
  if (!props) props = fetchSessionProperties(ctx, logger, reader, session, budget);
  if (!props) return "";
  for (const std::string& key : kProjectPropertyKeys) {
    auto it = props->find(key);
    if (it == props->end()) continue;
    std::string_view value = base::TrimSpace(it->second);
    // The word "none" counts as unset, like a blank value: project "none" with working_directory
    // "~/analysis" gives "~/analysis", its tilde left as it is.
    if (!value.empty() && value != "none") return std::string(value);
  }
  return "";
}

}  // namespace supervisor
