// Start-up cost of the supervisor against the init programs it stands in for.
//
//   ninja -C build startup_cost_bench
//   taskset -c 2-14 build/supervisor_module/startup_cost_bench --cpus 4-5
//       [--rounds N] [--warmup N] [--memory-rounds N] [--supervisor PATH]
//       [--launcher PATH] [--tini-static PATH] [--dumb-init PATH]
//   (defaults: 300 rounds, 10 to warm up, 20 for the memory; the programs of
//   this build, tini-static and dumb-init from PATH)
//
// Starts each case the way the IDE server does: posix_spawn with standard
// input a pipe already holding the launch profile (written and closed before
// the clock starts), output to /dev/null, then wait4. The cases:
//   1. tini-static -s -- LAUNCHER          (the reference of the ratio column)
//   2. the supervisor, a session whose launcher is LAUNCHER
//   3. dumb-init LAUNCHER
//   4. bash -l -c /bin/true
//   5. tini-static -s -- bash -l -c /bin/true
//   6. the supervisor, the trivial job /bin/true (project f468a750)
// LAUNCHER is a static no-op that reads its input to the end. The supervisor
// and the launcher are copied into a scratch directory, where the session
// finds the launcher next to its executable; the job's home and its server
// socket are there too, and the directory is removed at the end.
//
// Every round runs each case once, starting one case later than the round
// before, so that no case always follows the same one. The paired ratio of a
// case is the median over the rounds of its time divided by the reference's
// time in the same round, which cancels most of the drift of a shared machine.
// The table gives the median and p10/p90 of the wall time, the paired ratios
// (against case 1 and, for the cases that run bash, against bash alone) and
// the medians of the page faults that wait4 reports for those runs (they
// include the case's waited-for descendants: the launcher, bash's children).
//
// For the cases that start the launcher, a pass of its own reads the
// starter's anonymous memory (the "Anonymous:" line of
// /proc/PID/smaps_rollup) while the launcher runs (it waits, told so by
// NOOP_LAUNCHER_HOLD): the memory each running session costs on its own. A
// peak RSS would count the program's text pages too, which every process
// started from the same file shares.
//
// --cpus pins the benchmark, and so every case, to those CPUs (taskset's list
// form: "4-5", "2,4,6-7"); without it the cases run wherever they may.
// A few rounds (--rounds 3 --warmup 1) make a smoke test.
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr const char kSessionProfile[] = R"({"context":{"id":"bench","username":"","project":"1234abcd"}})";

struct Case {
  std::string name;
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::string input;  // the bytes waiting in its standard input
  bool runs_bash = false;
};

struct Sample {
  double ms = 0;
  long minflt = 0;
  long majflt = 0;
};

struct Options {
  int rounds = 300;
  int warmup = 10;
  int memory_rounds = 20;
  std::string cpus;
  std::string supervisor = SUPERVISOR_BIN;
  std::string launcher = NOOP_LAUNCHER_BIN;
  std::string tini;
  std::string dumb_init;
};

double NowMs() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Returns the first executable NAME in PATH, or "".
std::string FindInPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

// Parses taskset's list form ("4-5", "2,4,6-7") into SET. Returns false if
// the text is not such a list.
bool ParseCpuList(const std::string& text, cpu_set_t* set) {
  CPU_ZERO(set);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find(',', pos);
    if (end == std::string::npos) end = text.size();
    std::string item = text.substr(pos, end - pos);
    char* rest = nullptr;
    long first = std::strtol(item.c_str(), &rest, 10);
    long last = first;
    if (rest == item.c_str()) return false;
    if (*rest == '-') {
      char* after = nullptr;
      last = std::strtol(rest + 1, &after, 10);
      if (after == rest + 1 || *after != '\0') return false;
    } else if (*rest != '\0') {
      return false;
    }
    if (first < 0 || last < first || last >= CPU_SETSIZE) return false;
    for (long cpu = first; cpu <= last; ++cpu) CPU_SET(static_cast<int>(cpu), set);
    pos = end + 1;
  }
  return CPU_COUNT(set) > 0;
}

// Starts cases the way the IDE server does.
class Spawner {
 public:
  Spawner() { devnull_ = ::open("/dev/null", O_RDWR | O_CLOEXEC); }
  ~Spawner() {
    if (devnull_ >= 0) ::close(devnull_);
  }
  Spawner(const Spawner&) = delete;
  Spawner& operator=(const Spawner&) = delete;

  // Runs C once: returns its time and page faults, or nothing (the reason
  // printed) if it could not start or did not exit 0. SHOW_ERRORS leaves its
  // standard error on the benchmark's.
  std::optional<Sample> Time(const Case& c, bool show_errors = false) {
    int status = 0;
    rusage ru{};
    pid_t pid = Start(c, c.env, show_errors);
    if (pid < 0) return std::nullopt;
    if (!Reap(c, pid, &status, &ru) || !Succeeded(c, status)) return std::nullopt;
    return Sample{NowMs() - started_ms_, ru.ru_minflt, ru.ru_majflt};
  }

  // Runs C (a case that starts the no-op launcher) once with the launcher
  // held in HOLD_DIR: returns the starter's anonymous memory in KiB while
  // the launcher runs, or nothing.
  std::optional<long> AnonymousKiB(const Case& c, const std::string& hold_dir) {
    const std::string ready = hold_dir + "/ready", release = hold_dir + "/release";
    ::unlink(ready.c_str());
    ::unlink(release.c_str());
    std::vector<std::string> env = c.env;
    env.push_back("NOOP_LAUNCHER_HOLD=" + hold_dir);
    pid_t pid = Start(c, env, false);
    if (pid < 0) return std::nullopt;
    std::optional<long> kib;
    for (int i = 0; i < 10000 && ::access(ready.c_str(), F_OK) != 0; ++i) ::usleep(1000);
    if (::access(ready.c_str(), F_OK) == 0) kib = Anonymous(pid);
    int fd = ::open(release.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
    int status = 0;
    rusage ru{};
    if (!Reap(c, pid, &status, &ru) || !Succeeded(c, status)) return std::nullopt;
    if (!kib) std::fprintf(stderr, "startup_cost_bench: %s: no anonymous memory read\n", c.name.c_str());
    return kib;
  }

 private:
  // The "Anonymous:" figure of PID's smaps_rollup, in KiB.
  static std::optional<long> Anonymous(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/smaps_rollup";
    FILE* f = std::fopen(path.c_str(), "re");
    if (f == nullptr) return std::nullopt;
    char line[256];
    std::optional<long> kib;
    while (std::fgets(line, sizeof line, f) != nullptr) {
      long v = 0;
      if (std::sscanf(line, "Anonymous: %ld kB", &v) == 1) kib = v;
    }
    std::fclose(f);
    return kib;
  }

  // Starts C's argv with ENV and C's input; returns its pid, or -1 (the
  // reason printed). started_ms_ is when posix_spawn was called.
  pid_t Start(const Case& c, const std::vector<std::string>& env, bool show_errors) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(c, "pipe", errno), -1;
    // The profile fits in the pipe, so the write never waits for the child.
    size_t done = 0;
    while (done < c.input.size()) {
      ssize_t n = ::write(fds[1], c.input.data() + done, c.input.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        int err = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        return Fail(c, "write", err), -1;
      }
      done += static_cast<size_t>(n);
    }
    ::close(fds[1]);

    std::vector<char*> argv, envp;
    for (const std::string& a : c.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, devnull_, STDOUT_FILENO);
    if (!show_errors) posix_spawn_file_actions_adddup2(&actions, devnull_, STDERR_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t empty;
    sigemptyset(&empty);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);

    pid_t pid;
    started_ms_ = NowMs();
    int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    ::close(fds[0]);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return Fail(c, "posix_spawn", rc), -1;
    return pid;
  }

  static bool Reap(const Case& c, pid_t pid, int* status, rusage* ru) {
    while (::wait4(pid, status, 0, ru) < 0) {
      if (errno != EINTR) return Fail(c, "wait4", errno);
    }
    return true;
  }

  static bool Succeeded(const Case& c, int status) {
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
    std::fprintf(stderr, "startup_cost_bench: %s: %s %d\n", c.name.c_str(),
                 WIFEXITED(status) ? "exited with status" : "killed by signal",
                 WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
    return false;
  }

  static bool Fail(const Case& c, const char* what, int err) {
    std::fprintf(stderr, "startup_cost_bench: %s: %s: %s\n", c.name.c_str(), what, std::strerror(err));
    return false;
  }

  int devnull_ = -1;
  double started_ms_ = 0;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The nearest-rank percentile P (0..100) of V.
double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t rank = static_cast<size_t>(p / 100 * static_cast<double>(v.size()) + 0.999999);
  return v[std::clamp<size_t>(rank, 1, v.size()) - 1];
}

// The median over the rounds of A's time over B's.
double PairedRatio(const std::vector<Sample>& a, const std::vector<Sample>& b) {
  std::vector<double> r;
  for (size_t i = 0; i < a.size(); ++i) r.push_back(a[i].ms / b[i].ms);
  return Median(r);
}

template <typename F>
double MedianOf(const std::vector<Sample>& v, F field) {
  std::vector<double> x;
  for (const Sample& s : v) x.push_back(static_cast<double>(field(s)));
  return Median(x);
}

// A scratch directory removed, with what it holds, when this goes.
class Scratch {
 public:
  Scratch() {
    std::string tmpl = (fs::temp_directory_path() / "startup_cost_bench.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

int Usage() {
  std::fprintf(stderr,
               "usage: startup_cost_bench [--cpus LIST] [--rounds N] [--warmup N] [--memory-rounds N]\n"
               "                          [--supervisor PATH] [--launcher PATH] [--tini-static PATH]\n"
               "                          [--dumb-init PATH]\n");
  return 2;
}

bool ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; i += 2) {
    std::string flag = argv[i];
    if (i + 1 >= argc) return false;
    std::string value = argv[i + 1];
    if (flag == "--rounds") {
      o->rounds = std::atoi(value.c_str());
    } else if (flag == "--warmup") {
      o->warmup = std::atoi(value.c_str());
    } else if (flag == "--memory-rounds") {
      o->memory_rounds = std::atoi(value.c_str());
    } else if (flag == "--cpus") {
      o->cpus = value;
    } else if (flag == "--supervisor") {
      o->supervisor = value;
    } else if (flag == "--launcher") {
      o->launcher = value;
    } else if (flag == "--tini-static") {
      o->tini = value;
    } else if (flag == "--dumb-init") {
      o->dumb_init = value;
    } else {
      return false;
    }
  }
  return o->rounds >= 1 && o->warmup >= 0 && o->memory_rounds >= 1;
}

bool CopyExecutable(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::permissions(to, fs::perms(0755), ec);
  if (ec) std::fprintf(stderr, "startup_cost_bench: copy %s: %s\n", from.c_str(), ec.message().c_str());
  return !ec;
}

// Binds a Unix socket at PATH without listening: the trivial job only checks
// that the server's socket is there, and a job that did call would be
// refused at once instead of waiting for an answer.
int BindSocket(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (!ParseOptions(argc, argv, &opt)) return Usage();
  if (opt.tini.empty()) opt.tini = FindInPath("tini-static");
  if (opt.dumb_init.empty()) opt.dumb_init = FindInPath("dumb-init");
  if (opt.tini.empty() || opt.dumb_init.empty()) {
    std::fprintf(stderr, "startup_cost_bench: tini-static or dumb-init not found (Debian packages tini and dumb-init; "
                         "scripts/install_deps.sh installs them)\n");
    return 1;
  }

  if (!opt.cpus.empty()) {
    cpu_set_t set;
    if (!ParseCpuList(opt.cpus, &set)) return Usage();
    if (::sched_setaffinity(0, sizeof set, &set) != 0) {
      std::fprintf(stderr, "startup_cost_bench: pin to CPUs %s: %s\n", opt.cpus.c_str(), std::strerror(errno));
      return 1;
    }
  }

  Scratch scratch;
  if (scratch.path().empty()) {
    std::fprintf(stderr, "startup_cost_bench: no scratch directory: %s\n", std::strerror(errno));
    return 1;
  }
  const std::string dir = scratch.path();
  const std::string sup = dir + "/supervisor";
  const std::string launcher = dir + "/vexhost-launcher";
  const std::string home = dir + "/home";
  const std::string socket_path = dir + "/rpc.sock";
  if (!CopyExecutable(opt.supervisor, sup) || !CopyExecutable(opt.launcher, launcher)) return 1;
  if (::mkdir(home.c_str(), 0700) != 0) {
    std::fprintf(stderr, "startup_cost_bench: mkdir %s: %s\n", home.c_str(), std::strerror(errno));
    return 1;
  }
  int sock = BindSocket(socket_path);
  if (sock < 0) {
    std::fprintf(stderr, "startup_cost_bench: socket %s: %s\n", socket_path.c_str(), std::strerror(errno));
    return 1;
  }

  // The job's profile, as bench/job_bench.py sends it; the scratch path holds
  // nothing that JSON would have to escape.
  const std::string job_profile =
      R"({"context": {"id": "bench", "username": "", "project": "f468a750"}, "executablePath": "/bin/true", )"
      R"("config": {"args": [], "environment": {"PATH": "/usr/bin:/bin", "HOME": ")" +
      home + R"(", "LANG": "C"}}})";
  const std::vector<std::string> session_env = {"PATH=/usr/bin:/bin"};
  const std::vector<std::string> job_env = {"PATH=/usr/bin:/bin", "HOME=" + home, "LANG=C"};
  std::vector<std::string> sup_job_env = job_env;
  sup_job_env.push_back("QZ_SESSION_RPC_COOKIE=bench-cookie");
  sup_job_env.push_back("QZ_SERVER_RPC_SOCKET_PATH=" + socket_path);
  std::vector<std::string> bash_env = job_env;
  bash_env.push_back("PWD=" + home);
  const std::vector<std::string> bash = {"/bin/bash", "-l", "-c", "/bin/true"};
  std::vector<std::string> tini_bash = {opt.tini, "-s", "--"};
  tini_bash.insert(tini_bash.end(), bash.begin(), bash.end());

  const std::vector<Case> cases = {
      {"tini-static, no-op launcher", {opt.tini, "-s", "--", launcher}, session_env, kSessionProfile},
      {"supervisor session, same launcher", {sup}, session_env, kSessionProfile},
      {"dumb-init, same launcher", {opt.dumb_init, launcher}, session_env, kSessionProfile},
      {"bash -l -c /bin/true", bash, bash_env, job_profile, true},
      {"tini-static -s -- bash -l -c /bin/true", tini_bash, bash_env, job_profile, true},
      {"supervisor job /bin/true", {sup}, sup_job_env, job_profile, true},
  };
  const size_t kBash = 3, kTiniBash = 4, kSession = 1, kJob = 5;

  Spawner spawner;
  const size_t n = cases.size();
  std::vector<std::vector<Sample>> samples(n);
  for (int round = -opt.warmup; round < opt.rounds; ++round) {
    size_t first = static_cast<size_t>(round + opt.warmup) % n;
    for (size_t k = 0; k < n; ++k) {
      size_t i = (first + k) % n;
      std::optional<Sample> s = spawner.Time(cases[i]);
      if (!s) {
        std::fprintf(stderr, "startup_cost_bench: running it once more with its errors shown:\n");
        spawner.Time(cases[i], true);
        ::close(sock);
        return 1;
      }
      if (round >= 0) samples[i].push_back(*s);
    }
  }
  // The starters' own memory while the launcher runs: the cases before bash.
  const std::string hold_dir = dir + "/hold";
  ::mkdir(hold_dir.c_str(), 0755);
  std::vector<std::vector<double>> anon(n);
  for (int round = 0; round < opt.memory_rounds; ++round) {
    for (size_t k = 0; k < kBash; ++k) {
      size_t i = (static_cast<size_t>(round) + k) % kBash;
      std::optional<long> kib = spawner.AnonymousKiB(cases[i], hold_dir);
      if (!kib) {
        ::close(sock);
        return 1;
      }
      anon[i].push_back(static_cast<double>(*kib));
    }
  }
  ::close(sock);

  std::printf("%d rounds after %d to warm up, order rotated every round, %s%s\n", opt.rounds, opt.warmup,
              opt.cpus.empty() ? "not pinned" : "pinned to CPUs ", opt.cpus.c_str());
  std::printf("anonymous: median of %d runs of the starter's own memory (smaps_rollup) while the launcher runs;\n"
              "faults include reaped descendants\n\n",
              opt.memory_rounds);
  std::printf("%-40s %8s %8s %8s %7s %7s %10s %7s %6s\n", "case", "median", "p10", "p90", "ratio", "x bash",
              "anonymous", "minflt", "majflt");
  for (size_t i = 0; i < n; ++i) {
    std::vector<double> ms;
    for (const Sample& s : samples[i]) ms.push_back(s.ms);
    char vs_bash[16] = "";
    if (cases[i].runs_bash) std::snprintf(vs_bash, sizeof vs_bash, "%.2f", PairedRatio(samples[i], samples[kBash]));
    char anon_kib[24] = "-";
    if (!anon[i].empty()) std::snprintf(anon_kib, sizeof anon_kib, "%.0f KiB", Median(anon[i]));
    std::printf("%-40s %5.2f ms %5.2f ms %5.2f ms %7.2f %7s %10s %7.0f %6.0f\n", cases[i].name.c_str(), Median(ms),
                Percentile(ms, 10), Percentile(ms, 90), PairedRatio(samples[i], samples[0]), vs_bash, anon_kib,
                MedianOf(samples[i], [](const Sample& s) { return s.minflt; }),
                MedianOf(samples[i], [](const Sample& s) { return s.majflt; }));
  }

  double session_ratio = PairedRatio(samples[kSession], samples[0]);
  double session_anon = Median(anon[kSession]);
  double job_ratio = PairedRatio(samples[kJob], samples[kTiniBash]);
  std::printf("\nsession / tini-static:                 paired ratio %.3f (goal <= 1.10), anonymous %.0f KiB "
              "(goal <= 128)\n",
              session_ratio, session_anon);
  std::printf("job / tini-static -s -- bash -l -c ...: paired ratio %.3f (goal <= 1.10)\n", job_ratio);
  return 0;
}
