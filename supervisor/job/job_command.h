// The ad-hoc job's command: one bash command line built from the launch
// profile's executable and arguments, run as "/bin/bash [--rcfile INIT] -l -c
// COMMAND" in the job's environment and working directory.
//
// Arguments are expanded ("~" and $NAME from the job environment), then
// quoted so that bash gives each non-empty one back to the program as exactly
// one word, byte for byte. The executable is inserted as written: the server
// may pass a small shell snippet there.
//
// bash reads --rcfile only when it is interactive, so for "-l -c" the start-up
// file (the module script or ~/.bashrc) is inert, and the arguments are
// exactly "--rcfile INIT -l -c COMMAND". Only a job whose environment has
// TOLVANE_R_MODULE needs it: "module load" calls the function the file
// defines. For that job the file is sourced at the start of the -c text, by
// the job's own shell, after the login profile (which may read it as well)
// and before the command. A relative path is sourced as it was found, from
// the supervisor's working directory. Nothing is added to the environment for
// it (BASH_ENV would make every bash below the job read it again, and a
// start-up file that runs a bash program would start itself without end); a
// BASH_ENV of the job environment passes through untouched.
//
// The job's environment is built here once, from read-only inputs, in this
// order; each step sets its names over the earlier ones unless it says
// otherwise:
//   1. the profile's environment as ReadLaunchProfile left it (the profile's
//      own values, under USER, LOGNAME, PATH, LANG and HOME of the host for a
//      profile with a user name);
//   2. the container user: HOME = the container user's home directory, when
//      one was given;
//   3. the forwarded environment (forward-environment): the supervisor's own
//      entries, only for names that steps 1 and 2 left unset;
//   4. the credential variables of the job's managed credentials;
//   5. AUDIT_DETAILS_PATH, for a job with a user-defined audit;
//   6. PWD = the expanded working directory, when that is not empty.
// The working directory is expanded against the environment of steps 1-5, the
// arguments and the start-up file's search against all six. When the result
// is empty the job inherits the supervisor's environment instead.
//
// Thread safety: plain functions over values; AdhocJobCommand reads the file
// system (whether start-up files exist) and changes none of its inputs.
#ifndef SUPERVISOR_JOB_JOB_COMMAND_H_
#define SUPERVISOR_JOB_JOB_COMMAND_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/process.h"
#include "slogger/logger.h"
#include "supervisor/launch_profile.h"
#include "supervisor/options.h"

namespace supervisor {

// The program every job runs.
inline constexpr char kJobShell[] = "/bin/bash";

// The supervisor's side of a job's start.
struct JobHost {
  // The supervisor's own environment, NAME=VALUE: forwarded on request, and
  // the job's when the job's own is empty.
  std::vector<std::string> environ;
};

// What the job driver adds to the job's environment (steps 4 and 5 above).
struct JobAdditions {
  EnvMap credential_vars;
  std::string audit_details_path;  // empty: no user-defined audit
};

// Prepares the job's child process, ready for RunChildCmd: "/bin/bash
// [--rcfile INIT] -l -c COMMAND" with the environment above, the expanded
// options.working_dir as its directory (the supervisor's own when empty) and
// the arguments expanded. With a start-up file and TOLVANE_R_MODULE the -c
// text is SourceStartupFile's, of INIT made absolute. Standard input reads profile.config.stdin_text when it
// is not empty (borrowed: the profile must outlive the child), else the null
// device; standard output and error are the supervisor's.
base::Command AdhocJobCommand(const slogger::Logger& logger, const LaunchProfile& profile, const Options& options,
                              const JobHost& host, const JobAdditions& additions);

// Returns an error when a text that the job's command is made of holds a NUL
// byte, which execve would cut short there: the executable, an argument, a
// name or value of the job environment, the container user's home directory
// or the working directory. The message says which one (a variable by name,
// an argument by its position from 1), never a value. Call it before
// anything of the job runs.
base::Error CheckJobCommandInputs(const LaunchProfile& profile, const Options& options);

// The bash command text: "EXE ARGS" or, when the job environment has
// TOLVANE_R_MODULE, "module load MODULE && exec EXE ARGS".
std::string buildAdhocJobCommand(const slogger::Logger& logger, const EnvMap& env, const std::string& executable,
                                 const std::vector<std::string>& args);

// The bash start-up file: TOLVANE_R_MODULE_SCRIPT when that file exists, else
// $HOME/.bashrc when it exists, else empty text.
std::string findInitScript(const slogger::Logger& logger, const EnvMap& env);

// Quotes each argument for the command line; the result has the same length.
// An empty argument stays empty (bash sees no word for it). Otherwise every
// character of the shell-special set "!$&'()*,:;<=>?@[\]^|{}~" gets a
// backslash and a result holding a blank is put in double quotes, wherever
// that gives bash the argument back unchanged; an argument for which it would
// not (a double quote, a backquote, a tab or line feed, a leading "#", or a
// blank together with a special character other than $ and \) is put in
// single quotes instead, each ' written as '\''.
std::vector<std::string> escapeBashArgs(const std::vector<std::string>& args);

// Expands a leading "~" to HOME (when HOME is not empty; "~user" becomes
// HOME + "user") and then $NAME, ${NAME} and the one-character names
// ($*, $#, $$, $@, $!, $?, $-, $0..$9) from `env`, empty when absent. "${}"
// is dropped, an unclosed "${" loses those two characters, and any other
// "$" stays as it is.
std::string expandAndResolve(std::string_view text, const EnvMap& env);

// The -c text that sources `init` and then runs `command`: ". -- 'INIT'",
// single-quoted (so blanks, quotes and $ in the path stay literal), then a
// line feed, so that the file's last status does not decide whether the
// command runs and the command is read only after the file has run (aliases
// it defines apply to it only when the file turns on expand_aliases: the
// shell is not interactive). The command starts on line 2. A name without a
// slash gets "./" (no PATH search).
std::string SourceStartupFile(std::string_view init, std::string_view command);

}  // namespace supervisor

#endif  // SUPERVISOR_JOB_JOB_COMMAND_H_
