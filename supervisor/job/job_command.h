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
// file (the module script or ~/.bashrc) is sourced at the start of the -c
// text: read once, by the job's own shell, after the login profile and before
// the command. Nothing is added to the environment for it (BASH_ENV would make
// every bash below the job read it again, and a start-up file that runs a bash
// program would start itself without end); a BASH_ENV of the job environment
// passes through untouched.
//
// Thread safety: plain functions over values; AdhocJobCommand changes the
// profile it is given and reads the file system (whether start-up files
// exist).
#ifndef SUPERVISOR_JOB_JOB_COMMAND_H_
#define SUPERVISOR_JOB_JOB_COMMAND_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"
#include "slogger/logger.h"
#include "supervisor/launch_profile.h"

namespace supervisor {

// The program every job runs.
inline constexpr char kJobShell[] = "/bin/bash";

// Prepares the job's child process from `profile`; ready for RunChildCmd.
// Sets PWD in the job environment to the expanded `working_dir` (when not
// empty) and replaces profile.config.args by their expansions. The child's
// environment is the job environment sorted by byte order, or
// `supervisor_env` (the supervisor's own) when the job environment is empty.
// With a start-up file the -c text is sourceStartupFile's. Standard input
// reads profile.config.stdin_text when it is not empty (borrowed: the profile
// must outlive the child), else the null device; standard output and error
// are the supervisor's.
base::Command AdhocJobCommand(const slogger::Logger& logger, LaunchProfile& profile, const std::string& working_dir,
                              const std::vector<std::string>& supervisor_env);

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
// line feed, so that aliases the file defines apply to the command as in an
// interactive shell and its last status does not decide whether the command
// runs. A name without a slash gets "./" (no PATH search).
std::string sourceStartupFile(std::string_view init, std::string_view command);

}  // namespace supervisor

#endif  // SUPERVISOR_JOB_JOB_COMMAND_H_
