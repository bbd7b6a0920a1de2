// The launch profile: the JSON document the IDE server writes to the
// supervisor's standard input, and the session identity inside it.
//
// A LaunchProfile is a plain value: not synchronised, owned by the entry
// point and handed to the drivers by const reference. Once the entry point
// has applied the container user it is not changed again: the job's
// environment (job_command.h) and the package audit's lookup are built from
// it, each in one place, without writing back. The free functions keep no
// state; getentHomeDir starts a child process.
#ifndef SUPERVISOR_LAUNCH_PROFILE_H_
#define SUPERVISOR_LAUNCH_PROFILE_H_

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "base/json.h"
#include "base/passwd.h"
#include "base/run_captured.h"
#include "inspector/pkgaudit/run_as.h"

namespace supervisor {

// The most standard input (the launch profile) that is read; anything
// larger is an error rather than a bottomless read.
inline constexpr size_t kMaxInputBytes = size_t{2} << 30;

using EnvMap = std::map<std::string, std::string>;

// Returns the five lowercase hex digits that hide `user_id` (modulo 2^20).
std::string EncodeUserID(uint32_t user_id);
// Decodes five hex digits (either case); nullopt when they are not all hex.
std::optional<uint32_t> DecodeUserID(std::string_view digits);

struct SessionContext {
  std::string id;
  std::string username;
  std::string project_id;
  uint32_t user_id = 0;

  // id + five-digit encoded user id ("00000" for 0) + project id.
  std::string SessionID() const;
};

// Writes the {"id","username","project"} form, members in that order.
nlohmann::ordered_json EncodeSessionContext(const SessionContext& c);

namespace internal {
// Reads the "context" member ({"id","username","project"}); null gives four
// empty fields.
base::Result<SessionContext> DecodeSessionContext(const base::json::Json& v);
// The {"id","username","project"} form as JSON text, members in that order.
std::string SessionContextJSON(const SessionContext& c);
}  // namespace internal

struct ProcessConfig {
  std::vector<std::string> args;   // "args"
  std::optional<EnvMap> env;       // "environment"; absent when not sent
  std::string stdin_text;          // "stdInput"; see StdinWanted
  std::string dir;                 // not in the JSON form; left empty
};

struct LaunchProfile {
  SessionContext context;          // "context"
  std::string encryption_key;      // "encryptionKey"
  std::string password;            // "password"
  std::string executable_path;     // "executablePath"
  ProcessConfig config;            // "config"
  std::optional<inspector::pkgaudit::RunAs> session_run_as;  // set by ApplyContainerUser
  // The container user's home directory; not in the JSON form. Its HOME
  // wins over the environment's for the job and for the package audit.
  std::string container_home_dir;  // set by ApplyContainerUserHomeDir

  // Sets SessionRunAs when uid and gid are both at least 1 (and fit in 32
  // bits: a larger id would wrap, possibly to root, so it is ignored too),
  // with the environment's HOME and USER as the identity's account; call it
  // after ApplyContainerUserHomeDir.
  void ApplyContainerUser(int64_t uid, int64_t gid, std::string_view groups);
  // Records `home` as the container user's home when it is not empty. The
  // environment map stays as it was read: HOME is layered over it by its
  // readers.
  void ApplyContainerUserHomeDir(const std::string& home);
};

// Returns `env` with the NAME=VALUE entries whose names it lacks added (an
// entry without "=" is a name with an empty value); names it holds keep their
// values.
EnvMap ForwardEnv(EnvMap env, const std::vector<std::string>& entries);

// Where ReadLaunchProfile reads from.
struct ProfileSource {
  std::string_view data;  // the bytes to decode
  // When >= 0, the open standard-input descriptor the bytes came from; it must
  // be a named pipe. The entry point passes an in-memory copy (-1).
  int stdin_fd = -1;
};

// Whether the profile of a context keeps the decoded "stdInput" in
// config.stdin_text. When it does not, the member is still checked and
// nothing of it is kept: a session's launcher is fed the input itself, only
// a job's command reads the decoded text.
using StdinWanted = std::function<bool(const SessionContext&)>;

// Host facts that ReadLaunchProfile consults; replaceable in tests.
struct ProfileHost {
  base::EnvLookup lookup;
  std::function<uid_t()> real_uid;
  std::string passwd_path = base::kPasswdPath;
  // Returns the home directory reported by the name service.
  std::function<base::Result<std::string>(const std::string& user)> getent_home;
};
ProfileHost DefaultProfileHost(base::EnvLookup lookup);

// Decodes and normalises the launch profile; "stdInput" is kept when
// `stdin_wanted` is unset or says so.
base::Result<LaunchProfile> ReadLaunchProfile(const ProfileSource& source, const ProfileHost& host,
                                              const StdinWanted& stdin_wanted = nullptr);

// Splits "name=gid,..." into the non-zero gids, in input order.
std::vector<uint32_t> parseContainerUserGroups(std::string_view groups);

// The map as NAME=VALUE entries in ascending byte order; absent gives none.
std::vector<std::string> environ(const std::optional<EnvMap>& env);
std::vector<std::string> environ(const EnvMap& env);

// Bounds of one getent run, passed to base::RunCaptured as they are. Inside
// a session container the name service behind getent is the IDE server's:
// when it hangs, getent hangs, and the session would never start. Only its
// standard output is read; it is killed with SIGKILL after 10 s or once it
// has printed more than 64 KiB (an entry is one line), and its output is
// read for 1 s more after it ended, so a descendant holding the pipe does
// not keep us waiting longer.
inline constexpr base::CaptureLimits kGetentLimits{.mode = base::CaptureMode::kSplit,
                                                   .time_limit = std::chrono::seconds(10),
                                                   .output_limit = 64 * 1024,
                                                   .io_wait_after_exit = std::chrono::seconds(1)};

// Runs "getent passwd USER" within kGetentLimits and returns the sixth
// field.
base::Result<std::string> getentHomeDir(const std::string& user);
// The same, with "getent" looked up in `path_env` instead of the PATH of the
// supervisor's environment. Killed at the time limit, it fails with a cause
// that Is base::ErrDeadlineExceeded(); the child is always reaped.
base::Result<std::string> getentHomeDir(const std::string& user, std::string_view path_env,
                                        const base::CaptureLimits& limits = kGetentLimits);
// The whole entry of "getent passwd USER" (its first line naming USER), with
// "getent" looked up in `path_env`, within `limits`. Errors as getentHomeDir.
base::Result<base::PasswdEntry> getentPasswd(const std::string& user, std::string_view path_env,
                                             const base::CaptureLimits& limits = kGetentLimits);

}  // namespace supervisor

#endif  // SUPERVISOR_LAUNCH_PROFILE_H_
