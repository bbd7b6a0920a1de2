#include "base/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "base/file.h"
#include "base/helper_processes.h"
#include "base/standard_streams.h"
#include "base/task.h"

namespace base {
namespace {

constexpr int kCaught[] = {SIGINT, SIGTERM};

// The self-pipe is made once and kept for the life of the process: a handler
// that is still running on another thread when a watch stops can then never
// write into a descriptor that was closed and reused.
std::atomic<int> signal_write_fd{-1};

// Every signal the handler has taken, counted before its byte is written: a
// watcher that reads the count after draining the pipe has seen every signal
// the count holds.
std::atomic<uint64_t> signals_caught{0};
static_assert(std::atomic<uint64_t>::is_always_lock_free, "the handler may only use lock-free atomics");

struct SignalPipe {
  int read_fd = -1;
  int write_fd = -1;
};

const SignalPipe& GetSignalPipe() {
  static const SignalPipe pipe = [] {
    SignalPipe p;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return p;
    // Never one of 0..2, even when the start-up could not fill them: log
    // lines written there would read as signals.
    Fd read_end(fds[0]), write_end(fds[1]);
    if (!MoveAboveStandardStreams(read_end).ok() || !MoveAboveStandardStreams(write_end).ok()) return p;
    p.read_fd = read_end.release();
    p.write_fd = write_end.release();
    signal_write_fd.store(p.write_fd, std::memory_order_release);
    return p;
  }();
  return pipe;
}

void OnTerminationSignal(int sig) {
  int saved = errno;
  int fd = signal_write_fd.load(std::memory_order_acquire);
  unsigned char b = static_cast<unsigned char>(sig);
  signals_caught.fetch_add(1, std::memory_order_acq_rel);
  if (fd >= 0) {
    // A full pipe already holds enough wake-ups; the byte may be dropped.
    ssize_t n;
    do {
      n = ::write(fd, &b, 1);
    } while (n < 0 && errno == EINTR);
  }
  errno = saved;
}

void SetDisposition(void (*handler)(int)) {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  for (int sig : kCaught) sigaddset(&sa.sa_mask, sig);
  sa.sa_flags = handler == SIG_DFL ? 0 : SA_RESTART;
  for (int sig : kCaught) ::sigaction(sig, &sa, nullptr);
}

// Empties the pipe; returns the first signal number read, 0 when it was
// empty.
int DrainSignals(int fd) {
  int first = 0;
  unsigned char buf[64];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      if (first == 0) first = buf[0];
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return first;  // EAGAIN: empty
  }
}

// Whether the early handler runs in the first process of a PID namespace;
// set before the handler is installed.
std::atomic<bool> early_end_as_init{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the handler may only use lock-free atomics");

// The handler before the first watch: ends the process. Async-signal-safe
// calls only.
void EndOnSignal(int sig) {
  // Nothing started for the supervisor outlives it: a getent of the profile
  // lookup, say (only signals and atomics, safe here).
  KillHelperGroups();
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  if (!early_end_as_init.load(std::memory_order_relaxed)) {
    // Unblocked, the raised signal is delivered before raise returns, and
    // its default action ends the process.
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(sig);
  }
  // The kernel ignores the default action for a namespace's first process.
  ::_exit(128 + sig);
}

sigset_t CaughtSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kCaught) sigaddset(&set, sig);
  return set;
}

// The watch whose signals its making thread takes in its waits, and that
// thread. The lock keeps the watch alive while a wait dispatches its signals.
std::mutex in_wait_mu;
TerminationWatch* in_wait_watch = nullptr;  // guarded by in_wait_mu
std::thread::id in_wait_thread;             // guarded by in_wait_mu

}  // namespace

void EndOnTerminationSignals() {
  early_end_as_init.store(::getpid() == 1, std::memory_order_relaxed);
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = EndOnSignal;
  sa.sa_mask = CaughtSet();
  for (int sig : kCaught) {
    struct sigaction old;
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &sa, nullptr);
  }
}

namespace internal {

int InWaitSignalFd() {
  std::lock_guard<std::mutex> l(in_wait_mu);
  if (in_wait_watch == nullptr || in_wait_thread != std::this_thread::get_id()) return -1;
  return GetSignalPipe().read_fd;
}

void DispatchInWaitSignals() {
  std::lock_guard<std::mutex> l(in_wait_mu);
  if (in_wait_watch == nullptr || in_wait_thread != std::this_thread::get_id()) return;
  if (int sig = DrainSignals(GetSignalPipe().read_fd); sig != 0) in_wait_watch->Caught(sig);
}

}  // namespace internal

TerminationWatch::TerminationWatch(const Context& parent, Delivery delivery) : cancel_(WithCancel(parent)) {
  sigemptyset(&blocked_by_us_);
  const SignalPipe& pipe = GetSignalPipe();
  if (pipe.read_fd < 0) return;
  // Bytes left by a signal that raced with an earlier watch's Stop belong to
  // that watch, not to this one.
  DrainSignals(pipe.read_fd);
  {
    std::lock_guard<std::mutex> l(mu_);
    if (delivery == Delivery::kInWait) {
      in_wait_ = true;
    } else if (!StartThread()) {
      return;
    }
  }
  SetDisposition(OnTerminationSignal);
  owner_ = std::this_thread::get_id();
  sigset_t caught = CaughtSet(), old;
  pthread_sigmask(SIG_BLOCK, &caught, &old);
  for (int sig : kCaught) {
    if (!sigismember(&old, sig)) sigaddset(&blocked_by_us_, sig);
  }
  if (delivery == Delivery::kInWait) {
    std::lock_guard<std::mutex> l(in_wait_mu);
    in_wait_watch = this;
    in_wait_thread = owner_;
  }
}

bool TerminationWatch::StartThread() {
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (stop_fd_ < 0) return false;
  Result<std::thread> thread = base::StartThread([this] { Watch(); });
  if (!thread.ok()) {
    ::close(stop_fd_);
    stop_fd_ = -1;
    return false;
  }
  thread_ = std::move(*thread);
  return true;
}

void TerminationWatch::WatchOnThread() {
  std::lock_guard<std::mutex> l(mu_);
  // Without a thread the waits and Stop still take the signals.
  if (stopped_ || !in_wait_ || !StartThread()) return;
  in_wait_ = false;
  // The thread unblocks the signals, so one still pending goes to it, and
  // it drains what the handler wrote before.
  std::lock_guard<std::mutex> w(in_wait_mu);
  if (in_wait_watch == this) in_wait_watch = nullptr;
}

TerminationWatch::~TerminationWatch() { Stop(); }

uint64_t TerminationWatch::SignalsCaught() const { return signals_caught.load(std::memory_order_acquire); }

CancelContext TerminationWatch::CancelOnSignalAfter(const Context& parent, uint64_t mark) {
  CancelContext next = WithCancel(parent);
  {
    // Checked and registered under the lock that Caught takes after reading
    // the count: a signal counted after the check finds the registration.
    std::lock_guard<std::mutex> l(next_mu_);
    if (signals_caught.load(std::memory_order_acquire) <= mark) {
      next_.push_back({mark, next.Canceler()});
      return next;
    }
  }
  next.Cancel();
  return next;
}

void TerminationWatch::Caught(int sig) {
  int none = 0;
  signal_.compare_exchange_strong(none, sig, std::memory_order_acq_rel);
  // A callback of the context that throws (no memory left for a child's
  // grace timer) has had its turn; it must not end the watcher thread, nor
  // unwind a wait for a child out of that wait.
  (void)CatchPanic([this] { cancel_.Cancel(); });
  const uint64_t caught = signals_caught.load(std::memory_order_acquire);
  std::vector<std::function<void()>> due;
  {
    std::lock_guard<std::mutex> l(next_mu_);
    for (auto it = next_.begin(); it != next_.end();) {
      if (it->caught_before < caught) {
        due.push_back(std::move(it->cancel));
        it = next_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& cancel : due) (void)CatchPanic(cancel);
}

void TerminationWatch::Stop() {
  std::lock_guard<std::mutex> l(mu_);
  if (stopped_) return;
  stopped_ = true;
  if (in_wait_) {
    // A signal pending while every thread blocks it runs the handler here,
    // while the handler is still ours; then what it wrote is handled, the
    // same as the watcher thread would have done.
    sigset_t caught = CaughtSet(), mask;
    pthread_sigmask(SIG_UNBLOCK, &caught, &mask);
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    {
      std::lock_guard<std::mutex> w(in_wait_mu);
      if (in_wait_watch == this) in_wait_watch = nullptr;
    }
    if (int sig = DrainSignals(GetSignalPipe().read_fd); sig != 0) Caught(sig);
    SetDisposition(SIG_DFL);
    if (std::this_thread::get_id() == owner_) pthread_sigmask(SIG_UNBLOCK, &blocked_by_us_, nullptr);
    return;
  }
  if (!thread_.joinable()) return;  // never caught anything
  SetDisposition(SIG_DFL);
  uint64_t one = 1;
  while (::write(stop_fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
  thread_.join();
  ::close(stop_fd_);
  stop_fd_ = -1;
  // A signal that came after the watcher ended is pending here and, with the
  // default disposition back, ends the process once unblocked.
  if (std::this_thread::get_id() == owner_) pthread_sigmask(SIG_UNBLOCK, &blocked_by_us_, nullptr);
}

void TerminationWatch::Watch() {
  // Keep the signals deliverable here, whatever the thread that made the
  // watch blocks (a new thread inherits its mask).
  sigset_t caught = CaughtSet();
  pthread_sigmask(SIG_UNBLOCK, &caught, nullptr);

  const int signal_fd = GetSignalPipe().read_fd;
  for (;;) {
    pollfd fds[2] = {{signal_fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    // Signals first: one that came in just before Stop still counts.
    if (int sig = DrainSignals(signal_fd); sig != 0) Caught(sig);
    if (r < 0 || fds[1].revents != 0) return;
  }
}

}  // namespace base
