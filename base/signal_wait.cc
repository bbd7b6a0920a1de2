#include "base/signal_wait.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "base/file.h"
#include "base/standard_streams.h"

namespace base {
namespace internal {
namespace {

constexpr int kCaught[] = {SIGINT, SIGTERM};

// The handler's word: the count in the low 48 bits, the first signal of the
// open intake in the next 8, and whether the intake is closed in the top
// bit. One word, so that the handler counts a signal and sees whether the
// intake is still open in one step.
constexpr uint64_t kCountMask = (uint64_t{1} << 48) - 1;
constexpr int kFirstShift = 48;
constexpr uint64_t kFirstMask = uint64_t{0xff} << kFirstShift;
constexpr uint64_t kClosed = uint64_t{1} << 63;
std::atomic<uint64_t> signal_word{kClosed};
static_assert(std::atomic<uint64_t>::is_always_lock_free, "the handler may only use lock-free atomics");

SignalCount CountOf(uint64_t word) {
  return {word & kCountMask, static_cast<int>((word & kFirstMask) >> kFirstShift)};
}

// The self-pipe is made once and kept for the life of the process: a handler
// that is still running on another thread when an intake closes can then
// never write into a descriptor that was closed and reused.
std::atomic<int> signal_write_fd{-1};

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

// What the default disposition does with `sig`: the process ends (or, as
// the first process of a PID namespace, the kernel ignores it and this
// returns). Async-signal-safe calls only.
void ActAsDefault(int sig) {
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(sig);
}

void OnTerminationSignal(int sig) {
  int saved = errno;
  uint64_t word = signal_word.load(std::memory_order_acquire);
  for (;;) {
    if ((word & kClosed) != 0) {
      // Taken after the intake closed: no one would handle it any more.
      ActAsDefault(sig);
      errno = saved;
      return;
    }
    uint64_t next = word + 1;
    if ((word & kFirstMask) == 0) next |= static_cast<uint64_t>(sig & 0xff) << kFirstShift;
    if (signal_word.compare_exchange_weak(word, next, std::memory_order_acq_rel)) break;
  }
  int fd = signal_write_fd.load(std::memory_order_acquire);
  if (fd >= 0) {
    // A full pipe already holds enough wake-ups; the byte may be dropped.
    unsigned char b = static_cast<unsigned char>(sig);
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

sigset_t CaughtSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kCaught) sigaddset(&set, sig);
  return set;
}

void DrainPipe() {
  const int fd = GetSignalPipe().read_fd;
  if (fd < 0) return;
  unsigned char buf[64];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    return;  // EAGAIN: empty
  }
}

// The open intake's dispatch. The lock guards only these fields and is never
// held while the dispatch runs: a dispatch cancels contexts, whose callbacks
// may wait, signal children, or wait for other threads that wait.
std::atomic<bool> intake_open{false};
std::mutex dispatch_mu;
std::condition_variable dispatch_cv;
void (*dispatch_fn)(void*) = nullptr;  // guarded by dispatch_mu
void* dispatch_arg = nullptr;          // guarded by dispatch_mu
int dispatching = 0;                   // guarded by dispatch_mu: dispatches running
thread_local int dispatching_here = 0;  // of them, on this thread

void Dispatch() {
  void (*fn)(void*);
  void* arg;
  {
    std::lock_guard<std::mutex> l(dispatch_mu);
    if (dispatch_fn == nullptr) return;
    fn = dispatch_fn;
    arg = dispatch_arg;
    ++dispatching;
  }
  ++dispatching_here;
  fn(arg);  // never throws (TerminationWatch catches what its contexts throw)
  --dispatching_here;
  {
    std::lock_guard<std::mutex> l(dispatch_mu);
    --dispatching;
  }
  dispatch_cv.notify_all();
}

void TakeNow() {
  DrainPipe();
  Dispatch();
}

}  // namespace

bool OpenSignalIntake(void (*dispatch)(void* arg), void* arg) {
  if (GetSignalPipe().read_fd < 0) return false;
  // Bytes left by a signal that raced with an earlier intake's close belong
  // to that one; the count tells what is new.
  DrainPipe();
  {
    std::lock_guard<std::mutex> l(dispatch_mu);
    dispatch_fn = dispatch;
    dispatch_arg = arg;
  }
  // Open before the handler is in place: each signal is then either the
  // previous disposition's or counted here.
  uint64_t word = signal_word.load();
  while (!signal_word.compare_exchange_weak(word, word & kCountMask)) {
  }
  intake_open.store(true, std::memory_order_release);
  SetDisposition(OnTerminationSignal);
  return true;
}

SignalCount CloseSignalIntake() {
  // Closed before the default is back: a handler that still runs finds it
  // closed and ends the process, as the default would have; every signal
  // counted before this point is in the count returned.
  const uint64_t word = signal_word.fetch_or(kClosed, std::memory_order_acq_rel);
  SetDisposition(SIG_DFL);
  intake_open.store(false, std::memory_order_release);
  std::unique_lock<std::mutex> l(dispatch_mu);
  dispatch_fn = nullptr;
  dispatch_arg = nullptr;
  dispatch_cv.wait(l, [] { return dispatching == dispatching_here; });
  return CountOf(word);
}

SignalCount CountedSignals() { return CountOf(signal_word.load(std::memory_order_acquire)); }

bool SignalIntakeOpen() { return intake_open.load(std::memory_order_acquire); }

void TakePendingSignals() {
  if (!SignalIntakeOpen()) return;
  // A signal pending while this thread blocks it is delivered before the
  // unblocking call returns.
  sigset_t caught = CaughtSet(), old;
  pthread_sigmask(SIG_UNBLOCK, &caught, &old);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  TakeNow();
}

int PollTakingSignals(pollfd* fds, nfds_t n, const struct timespec* timeout) {
  const int signal_fd = GetSignalPipe().read_fd;
  if (!SignalIntakeOpen() || signal_fd < 0 || n >= 8) return ::ppoll(fds, n, timeout, nullptr);
  pollfd all[8];
  for (nfds_t i = 0; i < n; ++i) all[i] = fds[i];
  all[n] = {signal_fd, POLLIN, 0};
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  for (int sig : kCaught) sigdelset(&mask, sig);
  int r = ::ppoll(all, n + 1, timeout, &mask);
  const int poll_errno = errno;
  for (nfds_t i = 0; i < n; ++i) fds[i].revents = all[i].revents;
  const bool woken = all[n].revents != 0;
  if ((r < 0 && poll_errno == EINTR) || (r > 0 && woken)) {
    // The signal acts now, before anything else (a cancellation signals a
    // child, ends a call).
    TakeNow();
    if (r > 0 && woken && --r == 0) {
      errno = EINTR;
      return -1;
    }
  }
  errno = poll_errno;
  return r;
}

SignalsTakenHere::SignalsTakenHere() {
  if (!SignalIntakeOpen()) return;
  fd_ = GetSignalPipe().read_fd;
  if (fd_ < 0) return;
  sigset_t caught = CaughtSet();
  pthread_sigmask(SIG_UNBLOCK, &caught, &old_);
}

SignalsTakenHere::~SignalsTakenHere() {
  if (fd_ >= 0) pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

void SignalsTakenHere::Take() { TakeNow(); }

}  // namespace internal
}  // namespace base
