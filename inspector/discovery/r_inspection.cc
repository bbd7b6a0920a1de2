/*
 * Finds R installations in two phases. Inspect first gathers candidate paths into a map, from the
 * configured paths or else from PATH and two fixed places, and then runs each candidate with
 * "--version", keeping those whose output holds a version. File lookups and commands both go
 * through the one command runner, so they share the identity set by run_as. The map removes
 * duplicates and fixes the order in which candidates are run. Failures along the way shorten the
 * result and are not reported.
 */
#include "inspector/discovery/r_inspection.h"

#include <re2/re2.h>

#include <utility>

#include "base/env.h"
#include "base/file.h"
#include "base/path.h"
#include "base/process.h"
#include "base/strings.h"
#include "inspector/config/config.h"
#include "inspector/utils/symlink.h"

namespace inspector::discovery {

RInspector::RInspector(std::vector<std::string> paths, base::Context ctx,
                       std::shared_ptr<const utils::CommandRunner> command_runner, int command_timeout)
    : paths_(std::move(paths)),
      ctx_(std::move(ctx)),
      commandRunner_(std::move(command_runner)),
      commandTimeout_(command_timeout) {}

// The paths, identity and time limit are read from the Config here, once. The link depth is read
// later, from the stored context, so that context must keep carrying a Config.
std::unique_ptr<RInspector> NewRInspector(const base::Context& ctx) {
  std::shared_ptr<const config::Config> cfg = config::FromContext(ctx);
  return std::make_unique<RInspector>(cfg->r_paths, ctx, utils::NewExecCommandRunnerAs(cfg->run_as),
                                      cfg->command_timeout);
}

// The name is checked before any file access. The test for a trailing slash is separate because
// "/opt/R/" can still have the base name "R". For a link, its own name counts and not that of its
// target.
bool internal::isRExecutable(const base::UserFiles& files, const std::string& path) {
  if (base::BasePath(path) != "R" || path.empty() || path.back() == '/') return false;
  base::Result<base::FileInfo> info = files.Lstat(path);
  if (!info.ok()) return false;
  if (info->IsSymlink()) {
    // Lstat succeeds on a dangling link, so the target is looked up as well and replaces the
    // link's own type and mode.
    info = files.Stat(path);
    if (!info.ok()) return false;
  }
  // One execute bit for anyone is enough, so this does not prove that the current user may run the
  // file. Such a candidate falls out later, when its version run fails.
  return info->IsRegular() && (info->mode & 0111) != 0;
}

std::vector<std::string> internal::findRPathsInDirectory(const base::UserFiles& files, const std::string& dir) {
  // A configured path may name the R executable itself. A directory called R, such as /opt/R,
  // fails this test and is searched below.
  if (internal::isRExecutable(files, dir)) return {dir};
  base::Result<base::FileInfo> info = files.Stat(dir);
  if (!info.ok() || !info->IsDir()) return {};
  std::vector<std::string> found;
  auto consider = [&](const std::string& p) {
    if (internal::isRExecutable(files, p)) found.push_back(p);
  };
  consider(base::JoinPath(dir, "R"));
  consider(base::JoinPath({dir, "bin", "R"}));
  base::Result<std::vector<std::string>> names = files.ListDir(dir);
  // A directory that can be entered but not listed still yields the candidates already found at
  // fixed names.
  if (!names.ok()) return found;
  // Entries are not checked for being directories, since a path below a plain file fails in
  // isRExecutable. The entry "bin" leads to dir/bin/R a second time, so callers must cope with
  // duplicates.
  for (const std::string& name : *names) {
    consider(base::JoinPath({dir, name, "R"}));
    consider(base::JoinPath({dir, name, "bin", "R"}));
  }
  return found;
}

std::vector<std::string> internal::findRPathsInCommonLocations(const base::UserFiles& files) {
  std::vector<std::string> found;
  // Starts as an error, so that a refused Run, which never calls the lambda, counts as R not being
  // on PATH.
  base::Result<std::string> on_path = base::ErrNoUserRights();
  (void)files.Run([&](const base::UserFiles&) { on_path = base::LookPath("R", base::Getenv("PATH")); });
  // With /usr/bin on PATH, /usr/bin/R can be added here and again by the loop. The candidate map
  // keeps it once.
  if (on_path.ok() && !on_path->empty()) found.push_back(*on_path);
  for (const char* p : {"/usr/bin/R", "/usr/local/bin/R"}) {
    if (internal::isRExecutable(files, p)) found.push_back(p);
  }
  return found;
}

std::map<std::string, RPath> RInspector::collectAllRPaths() const {
  std::map<std::string, RPath> candidates;
  // The configured paths come from the session: they are searched with the
  // user's rights, so a link into a directory the user may not enter finds
  // nothing (a refusal finds nothing too).
  (void)commandRunner_->Files().Run([&](const base::UserFiles& files) { collectRPathsInto(files, candidates); });
  return candidates;
}

// Configured paths replace the standard places entirely: if they hold no R, PATH and /usr/bin are
// still not searched.
void RInspector::collectRPathsInto(const base::UserFiles& files, std::map<std::string, RPath>& candidates) const {
  if (!paths_.empty()) {
    for (const std::string& dir : paths_) {
      for (std::string& p : internal::findRPathsInDirectory(files, dir)) {
        candidates.try_emplace(p, RPath{p, std::string(models::kSourceGlobal)});
      }
    }
  } else {
    for (std::string& p : internal::findRPathsInCommonLocations(files)) {
      candidates.try_emplace(p, RPath{p, std::string(models::kSourceLinuxGlobal)});
    }
  }
}

std::optional<std::string> internal::ParseRVersion(std::string_view output) {
  // Compiled once, on the first call, and kept for the life of the process. Latin-1 makes each
  // byte one character, so output that is not valid UTF-8 can still be searched.
  static const RE2* re = [] {
    RE2::Options opts;
    opts.set_encoding(RE2::Options::EncodingLatin1);
    return new RE2("R version (\\d+\\.\\d+\\.\\d+)", opts);
  }();
  std::string_view trimmed = base::TrimSpace(output);
  re2::StringPiece version;
  if (!RE2::PartialMatch(re2::StringPiece(trimmed.data(), trimmed.size()), *re, &version)) return std::nullopt;
  return std::string(version.data(), version.size());
}

base::Result<std::string> RInspector::getVersionWithR(const std::string& path) const {
  // The limit starts anew for each candidate, and candidates run one after another, so several
  // hanging ones add up their limits.
  base::CancelContext limited = utils::WithOptionalTimeout(ctx_, commandTimeout_);
  utils::CommandOutput out = commandRunner_->Run(limited.ctx(), path, {"--version"});
  // A failed run is rejected even when its output holds a version line.
  if (!out.err.ok()) return base::Error::Wrap("failed to run R --version", out.err);
  std::optional<std::string> version = internal::ParseRVersion(out.output);
  if (!version) {
    return base::Error::New("could not parse R version from output: " + std::string(base::TrimSpace(out.output)));
  }
  return *version;
}

std::vector<models::InterpreterRef> RInspector::inspectRPaths(const std::map<std::string, RPath>& candidates) const {
  std::vector<models::InterpreterRef> found;
  for (const auto& [path, candidate] : candidates) {
    base::Result<std::string> version = getVersionWithR(path);
    if (!version.ok()) continue;
    utils::ResolvedPath resolved;
    const std::string& exe = path;  // a structured binding cannot be captured
    base::Error refused = commandRunner_->Files().Run([&](const base::UserFiles& files) {
      resolved = utils::ResolveSymlink(files, exe, config::FromContext(ctx_)->max_symlink_depth);
    });
    // After a refusal the lambda has not run, and the untouched result would carry an empty path.
    // Recording the error makes the root executable fall back to the candidate's own path.
    if (!refused.ok()) resolved.err = refused;
    auto interp = std::make_shared<models::Interpreter>();
    interp->type = std::string(models::kTypeR);
    interp->executable = path;
    interp->root_executable = resolved.err.ok() ? resolved.path : path;
    // The chain is kept even when resolving failed, so it can show the links followed up to that
    // point.
    interp->resolution_chain = std::move(resolved.chain);
    interp->version = std::move(*version);
    interp->source = candidate.Source;
    found.push_back(std::move(interp));
  }
  return found;
}

base::Result<std::vector<models::InterpreterRef>> RInspector::Inspect() const {
  return inspectRPaths(collectAllRPaths());
}

}  // namespace inspector::discovery
