// Child processes: start, feed, capture, signal, wait, and exec in place.
//
// Every descriptor the supervisor opens is close-on-exec; a child sees only
// its three standard streams. Children start with an empty signal mask and
// default dispositions for every signal, whatever the supervisor blocks or
// ignores (SIGPIPE in particular, which the supervisor ignores).
//
// Every child is kept from the reaper (base/reaper.h) from fork until its
// Process reaps it, so that a reaper collecting orphans never takes its
// status; Wait reaps a child as soon as it has ended, even while it still
// collects output, because an unreaped child of ours hides ended orphans
// from the reaper. No lock is held while a child is before its exec (which
// may hang on a dead file system): other starts, waits and signals go on.
//
// REQUIRES: SIGPIPE is ignored in the calling process (feeding a child that
// closed its input must give EPIPE, not kill the supervisor).
//
// Thread safety: Start, Run, and LookPath may be called from
// any thread. A Process is driven by one thread (Wait, the output accessors);
// only Signal may be called concurrently with it.
#ifndef BASE_PROCESS_H_
#define BASE_PROCESS_H_

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/credentials.h"
#include "base/env.h"
#include "base/error.h"
#include "base/helper_processes.h"

namespace base {

enum class StdinMode {
  kInherit,  // the supervisor's own standard input
  kNull,     // the null device
  kBuffer,   // `stdin_view` or `stdin_data`, fed through a pipe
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
  // Working directory; empty keeps the supervisor's. A relative `path` is
  // resolved inside it (the child enters it before exec).
  std::string dir;
  StdinMode stdin_mode = StdinMode::kInherit;
  std::string stdin_data;
  // Borrowed input for kBuffer: when it points anywhere (data() != nullptr)
  // it is fed instead of stdin_data, without a copy. The bytes must stay
  // valid and unchanged until Wait returns.
  std::string_view stdin_view;
  OutputMode stdout_mode = OutputMode::kInherit;
  OutputMode stderr_mode = OutputMode::kInherit;
  std::optional<Credentials> credentials;
  // How long Wait keeps collecting output after the child has exited (a
  // descendant may hold the pipes open). nullopt: until the pipes close,
  // however long that takes. Input is never fed past the child's exit.
  std::optional<std::chrono::nanoseconds> io_wait_after_exit;
  // Most bytes kept of captured output, standard output and error together.
  // A child that prints more is killed with SIGKILL and Wait fails with
  // ErrOutputLimitExceeded(), keeping the first `capture_limit` bytes. nullopt:
  // no limit.
  std::optional<size_t> capture_limit;
  // The child leads a process group of its own (a helper program, see
  // base/helper_processes.h): Signal reaches the whole group, and whatever
  // is left in the group when the child has ended is killed (SIGKILL) before
  // the child is reaped, also when its Process is destroyed unwaited. The
  // group is listed for EndHelperProcesses until then; after that the start
  // fails with ErrHelpersEnded().
  bool own_process_group = false;
};

struct ExitStatus {
  bool signaled = false;
  int code = 0;    // exit code when !signaled
  int signal = 0;  // terminating signal when signaled
  bool success() const { return !signaled && code == 0; }
};

// Returns the error of Signal or Wait on a child that was already reaped:
// "process already finished".
const Error& ErrProcessFinished();
// Returns the error of Wait when the pipes were still open once
// `io_wait_after_exit` had passed after the child's exit: "process exited but
// its standard streams were left open". Output read until then is kept.
const Error& ErrIOLeftOpen();
// Returns the error of Wait when the captured output passed the command's
// `capture_limit`: "captured output exceeded its size limit".
const Error& ErrOutputLimitExceeded();
// Returns the cause of LookPath's not-found error: "executable file not found
// in $PATH".
const Error& ErrExecNotFound();

// A started child. Signal may be called from any thread while another thread
// is in Wait; it never signals a process id after the child was reaped.
// Destroying a Process that was never waited for closes its pipes but leaves
// the child running (unless it leads its own group), and unreaped once it
// ends unless a reaper runs (it is handed over to it).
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
  // child; call once. The child is always reaped before Wait returns. Feeding
  // ends when the child has exited, whether or not it read everything (a
  // descendant may still hold the pipe without reading it). Returns an error
  // when feeding input failed for another reason than the child closing it
  // (EPIPE is not a failure), or when reading output failed; exit_status()
  // then still holds how the child ended.
  Result<ExitStatus> Wait();

  // The child's status once Wait has reaped it, also when Wait returned an
  // error about the streams; nullopt before, or when reaping itself failed.
  const std::optional<ExitStatus>& exit_status() const { return exit_status_; }

  const std::string& stdout_data() const { return stdout_data_; }
  const std::string& stderr_data() const { return stderr_data_; }

 private:
  Process() = default;
  // Reaps the child, waiting for it to end; records exit_status_.
  Error Reap();

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  // Readable once the child has exited; what Signal sends through. Open until
  // destruction; -1 where the kernel has no pidfds.
  int pidfd_ = -1;
  std::optional<std::chrono::nanoseconds> io_wait_after_exit_;
  std::optional<size_t> capture_limit_;
  bool group_ = false;  // leads its own process group (own_process_group)
  internal::GroupSlot* group_slot_ = nullptr;  // listed while unreaped; under mu_
  std::string stdin_owned_;  // the copy of Command::stdin_data, when fed from it
  std::string_view stdin_;    // what is fed
  std::string stdout_data_;
  std::string stderr_data_;
  std::optional<ExitStatus> exit_status_;
  bool waited_ = false;
  std::mutex mu_;  // held by Reap and, without a pidfd, by Signal
  std::atomic<bool> reaped_{false};  // set under mu_
};

// Runs the command to its end; a convenience over Start and Wait. The
// pointers, when given, receive what was captured (the command's modes decide
// what is captured).
Result<ExitStatus> Run(const Command& command, std::string* stdout_data = nullptr, std::string* stderr_data = nullptr);

// Finds `name` in the directories of `path_env` (":"-separated): the first
// file that is not a directory and that the caller may execute; the result is
// the directory and name joined. Only absolute elements are searched: an empty
// or relative element (which would mean the working directory, or a path below
// it) is skipped, so an empty `path_env` finds nothing. A program is never
// picked up from wherever the supervisor happens to run. A name containing "/"
// is checked as it is, without a search. Errors:
// "exec: %q: executable file not found in $PATH" (cause ErrExecNotFound()), or
// for a name with "/", "exec: %q: " followed by the reason.
Result<std::string> LookPath(std::string_view name, std::string_view path_env);

// Replaces the process image: execve(path, args, env) with the signal mask
// emptied and dispositions reset first; `path` is used as written (no PATH
// search). Returns only on failure ("exec <path>: <reason>"), with the mask
// and dispositions as they were before the call.
Error ExecReplace(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env);


namespace internal {
// Test seam: replaces the write(2) that feeds a child's standard input, so a
// test can make feeding fail in ways a real pipe cannot; nullptr restores it.
using StdinWriteFn = ssize_t (*)(int fd, const void* buf, size_t count);
void SetStdinWriteForTesting(StdinWriteFn fn);
// Test seam: the child of the next Start waits `delay` before its execve, as
// an exec from a hung network mount does.
void DelayNextExecForTesting(std::chrono::nanoseconds delay);
}  // namespace internal

}  // namespace base

#endif  // BASE_PROCESS_H_
