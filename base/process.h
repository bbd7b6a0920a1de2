// Child processes: start, feed, capture, signal, wait, and exec in place.
//
// Every descriptor the supervisor opens is close-on-exec; a child sees only
// its three standard streams. Children start with an empty signal mask and
// default dispositions for every signal, whatever the supervisor blocks or
// ignores (SIGPIPE in particular, which the supervisor ignores).
//
// REQUIRES: SIGPIPE is ignored in the calling process (feeding a child that
// closed its input must give EPIPE, not kill the supervisor).
#ifndef BASE_PROCESS_H_
#define BASE_PROCESS_H_

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

// Identity the child switches to before exec (only possible as root).
struct Credentials {
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::vector<uint32_t> groups;  // exactly the supplementary groups
};

enum class StdinMode {
  kInherit,  // the supervisor's own standard input
  kNull,     // the null device
  kBuffer,   // `stdin_data`, fed through a pipe
};

enum class OutputMode {
  kInherit,   // the supervisor's own stream
  kNull,      // the null device
  kCapture,   // collected in memory (stdout_data / stderr_data)
  kToStdout,  // standard error only: into the same destination as stdout
};

struct Command {
  // Program to run. A path without "/" is looked up in the supervisor's PATH
  // (LookPath); a path with "/" is used as written.
  std::string path;
  // Argument vector, the first element included (as the caller wrote it).
  std::vector<std::string> args;
  // NAME=VALUE entries; nullopt inherits the supervisor's environment.
  std::optional<std::vector<std::string>> env;
  // Working directory; empty keeps the supervisor's.
  std::string dir;
  StdinMode stdin_mode = StdinMode::kInherit;
  std::string stdin_data;
  OutputMode stdout_mode = OutputMode::kInherit;
  OutputMode stderr_mode = OutputMode::kInherit;
  std::optional<Credentials> credentials;
};

struct ExitStatus {
  bool signaled = false;
  int code = 0;    // exit code when !signaled
  int signal = 0;  // terminating signal when signaled
  bool success() const { return !signaled && code == 0; }
};

// A started child. Signal may be called from any thread while another thread
// is in Wait; it never signals a process id after the child was reaped.
class Process {
 public:
  // Starts the command. Errors: the program cannot be found or executed, the
  // working directory cannot be entered, the identity cannot be taken; the
  // message names the failing step ("fork/exec /bin/x: no such file or
  // directory", "chdir /nope: ...").
  static Result<std::unique_ptr<Process>> Start(const Command& command);

  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // Sends `sig`. After the child has been reaped: the error "process already
  // finished".
  Error Signal(int sig);

  // Feeds standard input (kBuffer), collects captured output, and reaps the
  // child; call once. The child is always reaped before Wait returns. Returns
  // an error when feeding input failed for another reason than the child
  // closing it (EPIPE is not a failure), or when reading output failed.
  Result<ExitStatus> Wait();

  const std::string& stdout_data() const { return stdout_data_; }
  const std::string& stderr_data() const { return stderr_data_; }

 private:
  Process() = default;

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::string stdin_data_;
  std::string stdout_data_;
  std::string stderr_data_;
  std::mutex mu_;
  bool reaped_ = false;
};

// Runs the command to its end; a convenience over Start and Wait.
Result<ExitStatus> Run(const Command& command, std::string* stdout_data = nullptr, std::string* stderr_data = nullptr);

// Finds `name` in the directories of `path_env` (":"-separated, an empty
// element meaning "."): the first regular file with an execute bit. Error:
// "exec: %q: executable file not found in $PATH".
Result<std::string> LookPath(std::string_view name, std::string_view path_env);

// Replaces the process image: execve(path, args, env) with the signal mask
// emptied and dispositions reset first. Returns only on failure.
Error ExecReplace(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env);

// The supervisor's own environment as NAME=VALUE entries, in order.
std::vector<std::string> Environ();
// The value of an environment variable, empty when unset.
std::string Getenv(const char* name);

}  // namespace base

#endif  // BASE_PROCESS_H_
