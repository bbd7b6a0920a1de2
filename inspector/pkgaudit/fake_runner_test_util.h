// Test doubles for the command runner (tests only).
#ifndef INSPECTOR_PKGAUDIT_FAKE_RUNNER_TEST_UTIL_H_
#define INSPECTOR_PKGAUDIT_FAKE_RUNNER_TEST_UTIL_H_

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/file.h"
#include "inspector/pkgaudit/runner.h"

namespace inspector::fakes {

// The identity a test's real runner acts with: as root, root's own (a root
// runner without one runs nothing); otherwise the process's own.
inline std::optional<pkgaudit::RunAs> OwnIdentity() {
  if (::geteuid() == 0) return pkgaudit::RunAs{0, 0, {}};
  return std::nullopt;
}

inline std::string JoinArgs(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

// Answers each run with the next scripted output, records "program args",
// and runs an optional hook first (given the call's index and context).
class ScriptedRunner {
 public:
  using Hook = std::function<void(size_t call, const base::Context& ctx)>;

  explicit ScriptedRunner(std::vector<pkgaudit::CommandOutput> answers, Hook hook = {})
      : impl_(std::make_shared<Impl>()) {
    impl_->answers = std::move(answers);
    impl_->hook = std::move(hook);
  }

  std::shared_ptr<const pkgaudit::CommandRunner> runner() const { return impl_; }
  pkgaudit::Enumerator enumerator(int timeout = 120) const { return pkgaudit::NewEnumeratorWith(impl_, timeout); }
  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> l(impl_->mu);
    return impl_->calls;
  }

 private:
  struct Impl : pkgaudit::CommandRunner {
    pkgaudit::CommandOutput Run(const base::Context& ctx, const std::string& program,
                                const std::vector<std::string>& args) const override {
      size_t n;
      {
        std::lock_guard<std::mutex> l(mu);
        n = calls.size();
        calls.push_back(args.empty() ? program : program + " " + JoinArgs(args));
      }
      if (hook) hook(n, ctx);
      if (n >= answers.size()) return {"", base::Error::New("unexpected call")};
      return answers[n];
    }
    std::vector<pkgaudit::CommandOutput> answers;
    Hook hook;
    mutable std::mutex mu;
    mutable std::vector<std::string> calls;
  };
  std::shared_ptr<Impl> impl_;
};

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    if (const char* old = ::getenv(name_.c_str())) old_ = old;
    ::setenv(name_.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A virtual environment made offline once per test binary with Debian's
// python3 (pip and setuptools inside, the system's packages such as requests
// visible); empty when that fails. Removed when the binary exits.
inline const std::string& RealVenv() {
  static const std::string* path = [] {
    base::Result<std::string> dir = base::MakeTempDir("", "inspector_venv.*");
    if (!dir.ok()) return new std::string();
    // Removed when the test binary exits.
    static const std::string* keep = new std::string(*dir);
    std::atexit([] { (void)base::RemoveTree(*keep); });
    std::string venv = *dir + "/venv";
    std::string cmd = "/usr/bin/python3 -m venv --system-site-packages " + venv + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return new std::string();
    return new std::string(venv);
  }();
  return *path;
}

}  // namespace inspector::fakes

#endif  // INSPECTOR_PKGAUDIT_FAKE_RUNNER_TEST_UTIL_H_
