// Small file helpers shared by the test binaries.
#ifndef TESTS_TEST_UTIL_H_
#define TESTS_TEST_UTIL_H_

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/file.h"

namespace testutil {

// Returns the whole file, empty when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes `data` to `path`, creating missing parent directories.
inline void WriteFile(const std::string& path, const std::string& data, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
  ::chmod(path.c_str(), mode);
}

// A private directory (mode 0700) under $TMPDIR or /tmp, removed with
// everything in it, however deep, without following links. A test that
// takes permissions away inside it must give them back unless it runs as
// root.
class TempDir {
 public:
  TempDir() {
    auto made = base::MakeTempDir("", "supervisor_test.*");
    // A throw from a fixture's member fails that test, not the whole binary.
    if (!made.ok()) throw std::runtime_error("cannot make a temporary directory: " + made.error().message());
    path_ = std::move(*made);
  }
  ~TempDir() {
    ::chmod(path_.c_str(), 0700);
    base::Error err = base::RemoveTree(path_);
    if (!err.ok()) std::fprintf(stderr, "cannot remove a temporary directory: %s\n", err.message().c_str());
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of `name` inside the directory.
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  // Writes `name` (a relative path) inside the directory; returns its path.
  std::string Write(const std::string& name, const std::string& data, mode_t mode = 0644) const {
    std::string p = path_ + "/" + name;
    WriteFile(p, data, mode);
    return p;
  }

 private:
  std::string path_;
};

// Lowers the soft descriptor limit so that at most about `extra` more
// descriptors can be opened than are open now; restores it at the end of the
// scope. Code under test that holds more fails with "too many open files".
class ScopedFdBudget {
 public:
  explicit ScopedFdBudget(int extra) {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    int highest = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
      while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] != '.') highest = std::max(highest, std::atoi(e->d_name));
      }
      ::closedir(d);
    }
    struct rlimit lim = old_;
    lim.rlim_cur = static_cast<rlim_t>(highest + 1 + extra);
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  ~ScopedFdBudget() { ::setrlimit(RLIMIT_NOFILE, &old_); }
  ScopedFdBudget(const ScopedFdBudget&) = delete;
  ScopedFdBudget& operator=(const ScopedFdBudget&) = delete;

 private:
  struct rlimit old_;
};

// Whether the sanitizers are built in: they reserve far more address space
// than a test's limit, so the address-space tests cannot run under them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

// Limits the address space of the calling process (a test's child, as in
// EXPECT_EXIT) to what it maps now plus `extra` bytes, so that code under
// test that needs more fails to allocate. Returns false when it cannot.
inline bool LimitAddressSpace(size_t extra) {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0;
  if (!(statm >> pages)) return false;
  struct rlimit lim;
  lim.rlim_cur = lim.rlim_max = static_cast<rlim_t>(pages * static_cast<size_t>(::sysconf(_SC_PAGESIZE)) + extra);
  return ::setrlimit(RLIMIT_AS, &lim) == 0;
}

// A JSON array of `element` repeated to about `bytes` bytes: [e,e,...,e].
inline std::string RepeatedList(const std::string& element, size_t bytes) {
  std::string out = "[" + element;
  out.reserve(bytes + element.size() + 2);
  while (out.size() < bytes) out += "," + element;
  return out + "]";
}

// A JSON object of about `bytes` bytes whose members, "0", "1", ..., all
// hold `value`.
inline std::string WideObject(const std::string& value, size_t bytes) {
  std::string out = "{";
  out.reserve(bytes + value.size() + 24);
  for (size_t i = 0; out.size() < bytes; ++i) {
    if (i > 0) out += ',';
    out += "\"" + std::to_string(i) + "\":" + value;
  }
  return out + "}";
}

// Makes `depth` nested directories "d" under the existing directory `root`,
// with a file and a small side tree every `every` levels. The full path goes
// far beyond PATH_MAX, so each level is made relative to the one above.
// Returns false when a step fails.
inline bool MakeDeepTree(const std::string& root, int depth, int every = 97) {
  base::Fd cur(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!cur.valid()) return false;
  for (int i = 0; i < depth; ++i) {
    if (i % every == 0) {
      base::Fd f(::openat(cur.get(), "file", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
      if (!f.valid() || ::mkdirat(cur.get(), "side", 0755) != 0 || ::mkdirat(cur.get(), "side/inner", 0755) != 0) {
        return false;
      }
    }
    if (::mkdirat(cur.get(), "d", 0755) != 0) return false;
    base::Fd next(::openat(cur.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!next.valid()) return false;
    cur = std::move(next);
  }
  return true;
}

// True once the process `pid` has ended within `within`: it is gone, or it
// is a zombie left for whoever inherited it.
inline bool ProcessEnded(pid_t pid, std::chrono::milliseconds within = std::chrono::seconds(2)) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (true) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t paren = stat.rfind(')');
    if (!in.is_open() || paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z') {
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace testutil

#endif  // TESTS_TEST_UTIL_H_
