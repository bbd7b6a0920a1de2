// The supervisor's command-line options.
//
// The whole command line is also handed on to the session launcher, so the
// parser accepts a larger set of options than the supervisor acts on: those
// it acts on fill Options, the rest (kept for compatibility) are parsed and
// thrown away so that they never fail the parse.
//
// Thread safety: Options is a plain value; ParseOptions keeps no state.
#ifndef SUPERVISOR_OPTIONS_H_
#define SUPERVISOR_OPTIONS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "slogger/logger.h"
#include "base/flags.h"
#include "supervisor/launch_profile.h"

namespace supervisor {

// A boolean read and written as text: only the text "1" reads as true
// (true, yes and the empty text all read as false); it writes as "1" or "0".
// Reading never fails.
class numericBool {
 public:
  constexpr numericBool() = default;
  constexpr explicit numericBool(bool v) : v_(v) {}

  constexpr bool value() const { return v_; }
  constexpr explicit operator bool() const { return v_; }
  friend constexpr bool operator==(numericBool a, numericBool b) { return a.v_ == b.v_; }

  std::string String() const { return v_ ? "1" : "0"; }
  void Set(std::string_view s) { v_ = s == "1"; }

 private:
  bool v_ = false;
};

// A runtime directory derived from the launch profile:
// ROOT/USER/ostra-calderwyn/SESSION, USER left out when empty. The one place
// that spells its layout: ParseOptions derives the option's value from it and
// the credential manager creates it element by element, checking each.
struct DerivedRuntimeDir {
  std::string root = "/tmp";
  std::string username;
  std::string session_id;

  // The directories below root, in order: USER (when not empty),
  // "ostra-calderwyn", SESSION.
  std::vector<std::string> Elements() const;
  // The path, joined and cleaned lexically ("/tmp/alice/ostra-calderwyn/S").
  std::string Path() const;
};

struct Options {
  numericBool forward_env;             // forward-environment
  std::string aws_role_arn;            // aws-role-arn
  std::string aws_role_session_name;   // aws-role-session-name
  std::string databricks_instance;     // databricks-instance
  std::string snowflake_account;       // snowflake-account
  std::string snowflake_role;          // snowflake-role
  std::string snowflake_host;          // snowflake-host
  std::string runtime_dir;             // runtime-dir, else derived by ParseOptions
  // Set by ParseOptions when runtime_dir is the directory derived from the
  // profile (also when "runtime-dir" named that same directory): it lies in
  // a directory everybody can write to, so it is created with checks.
  std::optional<DerivedRuntimeDir> derived_runtime_dir;
  std::string working_dir = "~";       // working-dir
  bool environment_audit_details = false;   // audit-details-environment
  bool user_defined_audit_details = false;  // audit-details-user-defined
  slogger::Level log_level = slogger::kInfo;  // log-level
  std::string container_user_home_dir;  // container-user-home-dir
  int64_t container_user_uid = 0;       // container-user-uid
  int64_t container_user_gid = 0;       // container-user-gid
  std::string container_user_groups;    // container-user-groups

  // Registers every option on `fs` (the table of options.cc, fixed at
  // compile time: the ignored ones are parsed, checked and dropped) and sets
  // each field to its default, the one the usage summary shows. The record
  // must outlive the parse.
  void AddFlags(base::FlagSet* fs);
};

// Parses a log level: DEBUG, INFO, WARN or ERROR in any letter case (compared
// after Unicode upper-casing, so "ınfo" with a dotless i is INFO), optionally
// followed by a signed decimal offset ("DEBUG-2" is -6, "info+1" is 1). A
// level beyond the range of int is an error, not a wrapped value.
base::Result<slogger::Level> ParseLogLevel(std::string_view s);
// The level's text form: the nearest name at or below it plus the offset
// ("INFO", "DEBUG-2", "WARN+1").
std::string LogLevelString(slogger::Level level);

// Builds the options from `args` (program name first). A bad option or a
// help request is returned as the error (base::ErrHelp() for help). In
// kContinueOnError mode the parser's messages are discarded; in kExitOnError
// mode they go to standard error, and the caller exits with
// base::FlagExitStatus(error): 2 after a bad option, 0 after a help request.
// Without "runtime-dir", runtime_dir becomes
// /tmp/USER/ostra-calderwyn/SESSIONID from the profile's context, and
// derived_runtime_dir records those parts.
// `output`, when set, receives the parser's messages and the usage summary
// in place of standard error (kExitOnError mode only).
base::Result<Options> ParseOptions(const std::vector<std::string>& args, base::ErrorHandling mode,
                                   const LaunchProfile& profile, base::FlagSet::Output output = {});

// The help of `supervisor --help`: the run modes, the options (those kept
// for compatibility and ignored under a heading of their own), the
// environment and the exit statuses. `program` is the name it was run as.
std::string HelpText(std::string_view program);

}  // namespace supervisor

#endif  // SUPERVISOR_OPTIONS_H_
