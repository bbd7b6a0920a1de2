#include "base/process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/file.h"
#include "base/path.h"
#include "base/reaper.h"
#include "base/signal_wait.h"
#include "base/standard_streams.h"
#include "base/strings.h"

extern char** environ;

namespace base {

BASE_DEFINE_SENTINEL(ErrProcessFinished, "process already finished")

BASE_DEFINE_SENTINEL(ErrIOLeftOpen, "process exited but its standard streams were left open")

BASE_DEFINE_SENTINEL(ErrOutputLimitExceeded, "captured output exceeded its size limit")

BASE_DEFINE_SENTINEL(ErrExecNotFound, "executable file not found in $PATH")

namespace internal {
namespace {
std::atomic<StdinWriteFn> stdin_write{nullptr};
std::atomic<int64_t> exec_delay_ns{0};
}  // namespace
void SetStdinWriteForTesting(StdinWriteFn fn) { stdin_write.store(fn); }
void DelayNextExecForTesting(std::chrono::nanoseconds delay) { exec_delay_ns.store(delay.count()); }
}  // namespace internal

namespace {

using Clock = std::chrono::steady_clock;

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

Error MakePipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return SysError("pipe2", "", errno);
  read_end = Fd(fds[0]);
  write_end = Fd(fds[1]);
  RETURN_IF_ERROR(MoveAboveStandardStreams(read_end));
  return MoveAboveStandardStreams(write_end);
}

Result<Fd> OpenNull(int flags) {
  int fd;
  do {
    fd = ::open("/dev/null", flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return SysError("open", "/dev/null", errno);
  Fd f(fd);
  RETURN_IF_ERROR(MoveAboveStandardStreams(f));
  return f;
}

Error SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return SysError("fcntl", "", errno);
  return Error();
}

// Blocks every signal in the calling thread while alive and restores the
// previous mask afterwards. Around fork, this keeps the supervisor's signal
// handlers from running in the child before it has reset them.
class BlockAllSignals {
 public:
  BlockAllSignals() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old_);
  }
  ~BlockAllSignals() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  BlockAllSignals(const BlockAllSignals&) = delete;
  BlockAllSignals& operator=(const BlockAllSignals&) = delete;

 private:
  sigset_t old_;
};

// What the child reports through the error pipe when a step before exec fails.
enum ChildStep : int32_t {
  kStepDup = 1,
  kStepChdir,
  kStepSetgroups,
  kStepSetgid,
  kStepSetuid,
  kStepExec,
  kStepSetpgid,
  kStepHelpersEnded,
};
struct ChildFailure {
  int32_t step;
  int32_t err;
};

// Everything the child needs, prepared before fork so that the child only
// makes async-signal-safe calls.
struct ChildPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* dir = nullptr;  // nullptr: stay
  int stdio[3] = {-1, -1, -1};  // source for fd 0..2; -1 keeps the inherited one
  bool stderr_to_stdout = false;
  bool set_ids = false;
  uid_t uid = 0;
  gid_t gid = 0;
  const gid_t* groups = nullptr;
  size_t ngroups = 0;
  int error_fd = -1;
  struct timespec exec_delay = {0, 0};  // test seam: a slow execve
  internal::GroupSlot* group_slot = nullptr;  // leads its own group, listed there
};

[[noreturn]] void ChildFail(int error_fd, ChildStep step, int err) {
  ChildFailure f{step, err};
  const char* p = reinterpret_cast<const char*>(&f);
  size_t left = sizeof f;
  while (left > 0) {
    ssize_t n = ::write(error_fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::_exit(127);
}

// Sets every disposition to the default. With `old` and `saved` (NSIG
// entries each), records the previous actions so they can be put back.
void ResetSignals(struct sigaction* old = nullptr, bool* saved = nullptr) {
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    // Fails harmlessly for signals the C library reserves.
    bool ok = ::sigaction(sig, &dfl, old != nullptr ? &old[sig] : nullptr) == 0;
    if (saved != nullptr) saved[sig] = ok;
  }
}

// Runs in the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void RunChild(const ChildPlan& plan) {
  // Dispositions first, while every signal is still blocked (inherited from
  // the forking thread), then an empty mask.
  ResetSignals();
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);

  // The group first, before any step that can hang (chdir, exec on a dead
  // file system): a vforked child lists itself, so that the end of the
  // helpers reaches it while its parent is still suspended.
  if (plan.group_slot != nullptr) {
    if (::setpgid(0, 0) != 0) ChildFail(plan.error_fd, kStepSetpgid, errno);
    if (!internal::ListGroup(plan.group_slot, ::getpid())) ChildFail(plan.error_fd, kStepHelpersEnded, 0);
  }

  // Every source descriptor is above 2 (MoveAboveStandardStreams), so no dup2
  // overwrites one.
  for (int i = 0; i < 3; ++i) {
    if (plan.stdio[i] < 0) continue;
    if (::dup2(plan.stdio[i], i) < 0) ChildFail(plan.error_fd, kStepDup, errno);
  }
  if (plan.stderr_to_stdout && ::dup2(1, 2) < 0) ChildFail(plan.error_fd, kStepDup, errno);

  if (plan.dir != nullptr && ::chdir(plan.dir) != 0) ChildFail(plan.error_fd, kStepChdir, errno);
  if (plan.set_ids) {
    if (::setgroups(plan.ngroups, plan.groups) != 0) ChildFail(plan.error_fd, kStepSetgroups, errno);
    if (::setgid(plan.gid) != 0) ChildFail(plan.error_fd, kStepSetgid, errno);
    if (::setuid(plan.uid) != 0) ChildFail(plan.error_fd, kStepSetuid, errno);
  }
  if (plan.exec_delay.tv_sec != 0 || plan.exec_delay.tv_nsec != 0) {
    struct timespec left = plan.exec_delay;
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
  }
  ::execve(plan.path, plan.argv, plan.envp);
  ChildFail(plan.error_fd, kStepExec, errno);
}

Error ChildError(const ChildFailure& f, const std::string& path, const std::string& dir) {
  switch (f.step) {
    case kStepChdir:
      return SysError("chdir", dir, f.err);
    case kStepSetgroups:
      return SysError("setgroups", "", f.err);
    case kStepSetgid:
      return SysError("setgid", "", f.err);
    case kStepSetuid:
      return SysError("setuid", "", f.err);
    case kStepDup:
      return SysError("dup2", "", f.err);
    case kStepSetpgid:
      return SysError("setpgid", "", f.err);
    case kStepHelpersEnded:
      return ErrHelpersEnded();
    default:
      return SysError("fork/exec", path, f.err);
  }
}

// execve and chdir take C strings: a NUL byte inside one would end it there
// and the child would run with the rest dropped. Returns an error, "OP PATH:
// ...", naming the first such text by its place (argv[N], an environment
// entry by its name), never by its value, which may be a secret.
Error CheckNoNulBytes(std::string_view op, const std::string& path, const std::vector<std::string>& args,
                      const std::vector<std::string>& env, const std::string& dir) {
  auto has_nul = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
  std::string what;
  if (has_nul(path)) what = "the program path";
  for (size_t i = 0; what.empty() && i < args.size(); ++i) {
    if (has_nul(args[i])) what = "argv[" + std::to_string(i) + "]";
  }
  for (size_t i = 0; what.empty() && i < env.size(); ++i) {
    if (!has_nul(env[i])) continue;
    std::string_view name = std::string_view(env[i]).substr(0, env[i].find('='));
    what = has_nul(name) ? "environment entry " + std::to_string(i) : "environment variable " + Quote(name);
  }
  if (what.empty() && has_nul(dir)) what = "the working directory";
  if (what.empty()) return Error();
  std::string shown(op);
  if (!has_nul(path)) shown += " " + path;
  return Error::New(shown + ": " + what + " holds a NUL byte, which cannot be passed to a program");
}

// Null-terminated char* views of strings that outlive the views.
std::vector<char*> CStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (std::string& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

ssize_t RetryRead(int fd, void* buf, size_t n) {
  ssize_t r;
  do {
    r = ::read(fd, buf, n);
  } while (r < 0 && errno == EINTR);
  return r;
}

ssize_t WriteStdin(int fd, const void* buf, size_t n) {
  if (auto fn = internal::stdin_write.load()) return fn(fd, buf, n);
  return ::write(fd, buf, n);
}

// A pidfd (always close-on-exec) for a child of ours that has not been
// reaped, above the standard streams; -1 where the kernel has none.
int PidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return -1;
  Fd f(fd);
  if (!MoveAboveStandardStreams(f).ok()) return -1;
  return f.release();
#else
  (void)pid;
  return -1;
#endif
}

// Signals the process behind `pidfd`; unlike kill, never another process
// that was given its pid after it was reaped. Returns 0 or an errno value.
int PidfdSendSignal(int pidfd, int sig) {
#ifdef SYS_pidfd_send_signal
  if (::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0) return 0;
  return errno;
#else
  (void)pidfd;
  (void)sig;
  return ENOSYS;
#endif
}

// Waits until `pid` has ended, without reaping it.
int AwaitExit(pid_t pid) {
  siginfo_t info;
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  } while (rc != 0 && errno == EINTR);
  return rc != 0 ? errno : 0;
}

ExitStatus StatusOf(int wstatus) {
  ExitStatus s;
  if (WIFSIGNALED(wstatus)) {
    s.signaled = true;
    s.signal = WTERMSIG(wstatus);
  } else {
    s.code = WEXITSTATUS(wstatus);
  }
  return s;
}

// What ForkChild made of the plan.
struct Forked {
  pid_t pid = -1;  // -1: fork failed, with `err`
  int err = 0;
  int pidfd = -1;
  bool helpers_ended = false;  // listed too late: the group was killed
};

// Forks the child of `plan`, which goes on to exec; in the parent, lists it
// with the reaper and, for a helper, its group.
// `start`, made before, lists the child.
Forked ForkChild(const ChildPlan& plan, internal::ChildStart& start) {
  BlockAllSignals blocked;
  // No lock is held here: until the child has exec'd, this thread is
  // suspended (vfork), and an exec can hang. The start's ticket keeps the
  // reaper from taking the child, however soon it ends, until it is listed.
  // Without an identity change the child only resets signals, moves
  // descriptors and execs, all plain system calls, so it can share the
  // parent's memory until exec instead of copying its page tables. The
  // identity calls of libc must not run in such a child (they coordinate
  // with the parent's threads), so that case forks.
  const pid_t pid = plan.set_ids ? ::fork() : ::vfork();
  if (pid == 0) RunChild(plan);
  Forked f;
  f.pid = pid;
  f.err = errno;
  if (pid < 0) return f;
  // Still unreapable by anyone but us, so the pidfd is the child's.
  f.pidfd = PidfdOpen(pid);
  if (plan.group_slot != nullptr) {
    // A forked child may not have made its group yet; one that has exec'd
    // did (EACCES). Listed only once the group exists.
    (void)::setpgid(pid, pid);
    if (!internal::ListGroup(plan.group_slot, pid)) {
      f.helpers_ended = true;
      ::kill(-pid, SIGKILL);
    }
  }
  start.Listed(pid);
  return f;
}

// Go's findExecutable: not a directory, and executable for the effective ids
// (falling back to the mode bits where faccessat cannot tell).
int CheckExecutable(const std::string& file) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (::faccessat(AT_FDCWD, file.c_str(), X_OK, AT_EACCESS) == 0) return 0;
  int err = errno;
  if (err != ENOSYS && err != EPERM) return err;
  return (st.st_mode & 0111) != 0 ? 0 : EACCES;
}

}  // namespace

Result<std::string> LookPath(std::string_view name, std::string_view path_env) {
  std::string file(name);
  if (file.find('/') != std::string::npos) {
    int err = CheckExecutable(file);
    if (err == 0) return file;
    return Error::WithCause("exec: " + Quote(file) + ": " + ErrnoText(err), SysError("exec", file, err));
  }
  if (!file.empty()) {
    for (const std::string& dir : Split(path_env, ":")) {
      if (dir.empty() || dir.front() != '/') continue;
      std::string candidate = JoinPath(dir, file);
      if (CheckExecutable(candidate) == 0) return candidate;
    }
  }
  return Error::WithCause("exec: " + Quote(file) + ": " + ErrExecNotFound().message(), ErrExecNotFound());
}

Result<std::unique_ptr<Process>> Process::Start(const Command& command) {
  if (command.stdout_mode == OutputMode::kToStdout) return Error::New("standard output cannot go to itself");

  std::string path = command.path;
  if (path.find('/') == std::string::npos) {
    ASSIGN_OR_RETURN(path, LookPath(path, Getenv("PATH")));
  }
  std::vector<std::string> args = command.args;
  std::vector<std::string> env = command.env ? *command.env : Environ();
  RETURN_IF_ERROR(CheckNoNulBytes("fork/exec", path, args, env, command.dir));
  std::vector<char*> argv = CStrings(args);
  std::vector<char*> envp = CStrings(env);
  std::vector<gid_t> groups;

  ChildPlan plan;
  plan.path = path.c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.dir = command.dir.empty() ? nullptr : command.dir.c_str();
  if (command.credentials) {
    plan.set_ids = true;
    plan.uid = command.credentials->uid;
    plan.gid = command.credentials->gid;
    groups.assign(command.credentials->groups.begin(), command.credentials->groups.end());
    plan.groups = groups.data();
    plan.ngroups = groups.size();
  }

  // Child ends are closed in the parent once the child has its copies; parent
  // ends move into the Process.
  Fd child_in, child_out, child_err, parent_in, parent_out, parent_err;
  switch (command.stdin_mode) {
    case StdinMode::kInherit:
      break;
    case StdinMode::kNull: {
      ASSIGN_OR_RETURN(child_in, OpenNull(O_RDONLY));
      break;
    }
    case StdinMode::kBuffer:
      RETURN_IF_ERROR(MakePipe(child_in, parent_in));
      RETURN_IF_ERROR(SetNonBlocking(parent_in.get()));
      break;
  }
  auto output = [](OutputMode mode, Fd& child, Fd& parent) -> Error {
    switch (mode) {
      case OutputMode::kNull: {
        ASSIGN_OR_RETURN(child, OpenNull(O_WRONLY));
        return Error();
      }
      case OutputMode::kCapture:
        RETURN_IF_ERROR(MakePipe(parent, child));
        return SetNonBlocking(parent.get());
      default:
        return Error();
    }
  };
  RETURN_IF_ERROR(output(command.stdout_mode, child_out, parent_out));
  if (command.stderr_mode == OutputMode::kToStdout) {
    plan.stderr_to_stdout = true;
  } else {
    RETURN_IF_ERROR(output(command.stderr_mode, child_err, parent_err));
  }
  plan.stdio[0] = child_in.get();
  plan.stdio[1] = child_out.get();
  plan.stdio[2] = child_err.get();

  Fd err_read, err_write;
  RETURN_IF_ERROR(MakePipe(err_read, err_write));
  plan.error_fd = err_write.get();
  if (int64_t delay = internal::exec_delay_ns.exchange(0); delay > 0) {
    plan.exec_delay.tv_sec = static_cast<time_t>(delay / 1000000000);
    plan.exec_delay.tv_nsec = static_cast<long>(delay % 1000000000);
  }

  // Everything the Process holds is made before the fork: once the child
  // runs, an allocation that fails would leave it running with no owner to
  // wait for its status.
  std::unique_ptr<Process> p(new Process());
  if (command.stdin_mode == StdinMode::kBuffer) {
    if (command.stdin_view.data() != nullptr) {
      p->stdin_ = command.stdin_view;
    } else {
      p->stdin_owned_ = command.stdin_data;
      p->stdin_ = p->stdin_owned_;
    }
  }

  internal::ChildStart start;

  // Taken last, so that only the fork's own failures release it below.
  internal::GroupSlot* group_slot = nullptr;
  if (command.own_process_group) {
    ASSIGN_OR_RETURN(group_slot, internal::ReserveGroupSlot());
    plan.group_slot = group_slot;
  }

  const Forked forked = ForkChild(plan, start);
  const pid_t pid = forked.pid;
  const int pidfd = forked.pidfd;
  if (pid < 0) {
    if (group_slot != nullptr) internal::ReleaseGroupSlot(group_slot);
    return SysError("fork/exec", path, forked.err);
  }

  err_write.Reset();
  child_in.Reset();
  child_out.Reset();
  child_err.Reset();

  // The error pipe closes on a successful exec; otherwise it carries the
  // failing step before the child exits.
  ChildFailure failure{};
  size_t got = 0;
  while (got < sizeof failure) {
    ssize_t n = RetryRead(err_read.get(), reinterpret_cast<char*>(&failure) + got, sizeof failure - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  // A helper whose start the end of the helpers overtook (a forked child
  // is listed before its exec) does not run on.
  const bool helpers_ended =
      forked.helpers_ended || (group_slot != nullptr && !internal::ListGroup(group_slot, pid));
  if (got > 0 || helpers_ended) {
    if (helpers_ended) ::kill(-pid, SIGKILL);
    if (pidfd >= 0) ::close(pidfd);
    (void)AwaitExit(pid);
    if (group_slot != nullptr) internal::ReleaseGroupSlot(group_slot);
    int wstatus;
    internal::StartedChildren children;
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    children.Remove(pid);
    if (helpers_ended) return ErrHelpersEnded();
    if (got < sizeof failure) return SysError("fork/exec", path, EIO);
    return ChildError(failure, path, command.dir);
  }

  p->pid_ = pid;
  p->stdin_fd_ = parent_in.release();
  p->stdout_fd_ = parent_out.release();
  p->stderr_fd_ = parent_err.release();
  p->io_wait_after_exit_ = command.io_wait_after_exit;
  p->capture_limit_ = command.capture_limit;
  p->group_ = group_slot != nullptr;
  p->group_slot_ = group_slot;
  p->pidfd_ = pidfd;  // -1: Wait polls for the exit where it must, Signal uses kill
  return p;
}

Process::~Process() {
  {
    // Never waited for: from now on its status is no one's, so the reaper
    // may collect it.
    std::lock_guard<std::mutex> l(mu_);
    if (pid_ > 0 && !reaped_.load()) {  // no pid: its start failed
      // A helper's group ends with its owner; the pid is still ours.
      if (group_) ::kill(-pid_, SIGKILL);
      if (group_slot_ != nullptr) internal::ReleaseGroupSlot(group_slot_);
      internal::StartedChildren children;
      children.Remove(pid_);
    }
  }
  CloseFd(stdin_fd_);
  CloseFd(stdout_fd_);
  CloseFd(stderr_fd_);
  CloseFd(pidfd_);
}

Error Process::Signal(int sig) {
  if (reaped_.load()) return ErrProcessFinished();
  if (group_) {
    // The whole group, by its id, which is safe while the leader is not
    // reaped (see below).
    std::lock_guard<std::mutex> l(mu_);
    if (reaped_.load()) return ErrProcessFinished();
    if (::kill(-pid_, sig) != 0) return errno == ESRCH ? ErrProcessFinished() : SysError("kill", "", errno);
    return Error();
  }
  if (pidfd_ >= 0) {
    // No lock: a signal never waits for a reap in progress.
    int err = PidfdSendSignal(pidfd_, sig);
    if (err == 0) return Error();
    if (err == ESRCH) return ErrProcessFinished();
    if (err != ENOSYS) return SysError("pidfd_send_signal", "", err);
  }
  std::lock_guard<std::mutex> l(mu_);
  // Until reaped_ is set the child is at worst a zombie, so the pid cannot
  // belong to another process yet; Reap holds the lock only briefly, once
  // the child has ended.
  if (reaped_.load()) return ErrProcessFinished();
  if (::kill(pid_, sig) != 0) return SysError("kill", "", errno);
  return Error();
}

Result<ExitStatus> Process::Wait() {
  if (waited_) return ErrProcessFinished();
  waited_ = true;

  Error io_err;
  auto note = [&io_err](Error e) {
    if (io_err.ok()) io_err = std::move(e);
  };

  // Feed input and collect output until every pipe is closed, or until the
  // time allowed after the child's exit has passed. Input is fed only while
  // the child lives: once it has ended, a descendant that inherited the pipe
  // and never reads it must not hold up the wait.
  size_t written = 0;
  if (stdin_fd_ >= 0 && stdin_.empty()) CloseFd(stdin_fd_);
  // While a termination watch is open the wait takes its signals (see
  // base/signal_wait.h), and so it also lasts until the child's exit rather
  // than block in the reap.
  const bool take_signals = internal::SignalIntakeOpen();
  bool exited = false;
  std::optional<Error> reap_err;  // set once Reap has run
  std::optional<Clock::time_point> io_deadline;
  char buf[64 * 1024];
  while (stdin_fd_ >= 0 || stdout_fd_ >= 0 || stderr_fd_ >= 0 || (take_signals && !exited)) {
    // With a pidfd the exit is always seen, so that the child is reaped at
    // once (a zombie of ours hides ended orphans from the reaper); without
    // one, it is looked for only while it matters: input is fed, or a time
    // after it is allowed.
    const bool watch_exit = !exited && (pidfd_ >= 0 || stdin_fd_ >= 0 || io_wait_after_exit_ || take_signals);
    pollfd fds[4];
    nfds_t n = 0;
    int in_idx = -1, out_idx = -1, err_idx = -1, pid_idx = -1;
    if (stdin_fd_ >= 0) {
      in_idx = static_cast<int>(n);
      fds[n++] = {stdin_fd_, POLLOUT, 0};
    }
    if (stdout_fd_ >= 0) {
      out_idx = static_cast<int>(n);
      fds[n++] = {stdout_fd_, POLLIN, 0};
    }
    if (stderr_fd_ >= 0) {
      err_idx = static_cast<int>(n);
      fds[n++] = {stderr_fd_, POLLIN, 0};
    }
    int timeout = -1;
    if (watch_exit && pidfd_ >= 0) {
      pid_idx = static_cast<int>(n);
      fds[n++] = {pidfd_, POLLIN, 0};
    } else if (watch_exit) {
      timeout = 10;  // no pidfd: look for the exit now and then
    } else if (io_deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*io_deadline - Clock::now());
      timeout = left.count() <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30));
    }
    struct timespec ts, *tsp = nullptr;
    if (timeout >= 0) {
      ts = {timeout / 1000, static_cast<long>(timeout % 1000) * 1000000};
      tsp = &ts;
    }
    const int r = internal::PollTakingSignals(fds, n, tsp);
    if (r < 0) {
      if (errno == EINTR) continue;
      note(SysError("poll", "", errno));
      break;
    }
    if (watch_exit) {
      bool gone = false;
      if (pid_idx >= 0) {
        gone = fds[pid_idx].revents != 0;
      } else {
        siginfo_t info;
        info.si_pid = 0;
        gone = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0;
      }
      if (gone) {
        exited = true;
        // What the child left unread is no one's to read.
        CloseFd(stdin_fd_);
        in_idx = -1;
        if (io_wait_after_exit_) io_deadline = Clock::now() + *io_wait_after_exit_;
        reap_err = Reap();
      }
    } else if (io_deadline && Clock::now() >= *io_deadline) {
      note(ErrIOLeftOpen());
      break;
    }
    if (in_idx >= 0 && fds[in_idx].revents != 0) {
      if (fds[in_idx].revents & POLLOUT) {
        ssize_t w = WriteStdin(stdin_fd_, stdin_.data() + written, stdin_.size() - written);
        if (w > 0) {
          written += static_cast<size_t>(w);
          if (written == stdin_.size()) CloseFd(stdin_fd_);
        } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
          // EPIPE: the child stopped reading, which is its right.
          if (errno != EPIPE) note(SysError("write", "stdin", errno));
          CloseFd(stdin_fd_);
        }
      } else {
        CloseFd(stdin_fd_);  // POLLERR: the read end is gone
      }
    }
    auto drain = [&](int idx, int& fd, std::string& into) {
      if (idx < 0 || fd < 0 || fds[idx].revents == 0) return;
      ssize_t got = RetryRead(fd, buf, sizeof buf);
      if (got > 0) {
        into.append(buf, static_cast<size_t>(got));
        size_t kept = stdout_data_.size() + stderr_data_.size();
        if (capture_limit_ && kept > *capture_limit_) {
          // Stop reading before the child exhausts our memory; the kill makes
          // it end, the closed pipes end the loop.
          into.resize(into.size() - (kept - *capture_limit_));
          note(ErrOutputLimitExceeded());
          (void)Signal(SIGKILL);
          CloseFd(stdout_fd_);
          CloseFd(stderr_fd_);
        }
      } else if (got == 0) {
        CloseFd(fd);
      } else if (errno != EAGAIN) {
        note(SysError("read", "", errno));
        CloseFd(fd);
      }
    };
    drain(out_idx, stdout_fd_, stdout_data_);
    drain(err_idx, stderr_fd_, stderr_data_);
  }
  CloseFd(stdin_fd_);
  CloseFd(stdout_fd_);
  CloseFd(stderr_fd_);
  // pidfd_ stays open: Signal may still be called on another thread.

  if (!reap_err) reap_err = Reap();
  if (!reap_err->ok()) return *reap_err;
  if (!io_err.ok()) return io_err;
  return *exit_status_;
}

Error Process::Reap() {
  // See the exit without reaping, then reap under the locks, so that a kill
  // never goes to a pid that may have been given to another process, and
  // the pid is not reused before it leaves the table. Neither lock is held
  // while the child runs.
  const int wait_err = AwaitExit(pid_);
  std::lock_guard<std::mutex> l(mu_);
  if (group_slot_ != nullptr) {
    // What the helper left in its group ends with it, while the leader's
    // zombie still holds the group's id.
    if (wait_err == 0) ::kill(-pid_, SIGKILL);
    internal::ReleaseGroupSlot(group_slot_);
    group_slot_ = nullptr;
  }
  internal::StartedChildren children;
  children.Remove(pid_);
  reaped_.store(true);  // also on failure: the pid is no longer known to be ours
  if (wait_err != 0) return SysError("waitid", "", wait_err);
  int wstatus = 0;
  pid_t w;
  do {
    w = ::waitpid(pid_, &wstatus, 0);
  } while (w < 0 && errno == EINTR);
  if (w < 0) return SysError("waitpid", "", errno);
  exit_status_ = StatusOf(wstatus);
  return Error();
}

Result<ExitStatus> Run(const Command& command, std::string* stdout_data, std::string* stderr_data) {
  ASSIGN_OR_RETURN(std::unique_ptr<Process> p, Process::Start(command));
  Result<ExitStatus> status = p->Wait();
  if (stdout_data) *stdout_data = p->stdout_data();
  if (stderr_data) *stderr_data = p->stderr_data();
  return status;
}

Error ExecReplace(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env) {
  RETURN_IF_ERROR(CheckNoNulBytes("exec", path, args, env, ""));
  std::vector<std::string> a = args, e = env;
  std::vector<char*> argv = CStrings(a);
  std::vector<char*> envp = CStrings(e);

  // Block everything, reset the dispositions, then open the mask just before
  // exec; keep the old state to put back if exec fails.
  sigset_t all, empty, old_mask;
  sigfillset(&all);
  sigemptyset(&empty);
  pthread_sigmask(SIG_SETMASK, &all, &old_mask);
  struct sigaction old_actions[NSIG];
  bool saved[NSIG] = {};
  ResetSignals(old_actions, saved);
  pthread_sigmask(SIG_SETMASK, &empty, nullptr);
  ::execve(path.c_str(), argv.data(), envp.data());
  int err = errno;

  pthread_sigmask(SIG_SETMASK, &all, nullptr);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (saved[sig]) ::sigaction(sig, &old_actions[sig], nullptr);
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  return SysError("exec", path, err);
}

}  // namespace base
