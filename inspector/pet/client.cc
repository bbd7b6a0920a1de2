/*
 * Runs the environment tool as a child command and turns its text report into Interpreter records.
 * Listing and resolving share one path: a time limit, one run through the command runner, then
 * parseEnvironments on the output. Listing returns the records as parsed, while resolving keeps
 * one record and fills in its link target and chain through the runner's file access.
 */
#include "inspector/pet/client.h"

#include <re2/re2.h>

#include <utility>

#include "base/strings.h"
#include "inspector/config/config.h"

namespace inspector::pet {
namespace {

// Built on first use and kept for the life of the process. The group is greedy and the match
// covers the whole line, so "Environment (Pyenv (virtualenv))" yields "Pyenv (virtualenv)".
const RE2& HeaderPattern() {
  // Byte-wise, so that text that is not UTF-8 still matches like any other.
  static const RE2* re = [] {
    RE2::Options opts;
    opts.set_encoding(RE2::Options::EncodingLatin1);
    return new RE2("Environment \\((.*)\\)", opts);
  }();
  return *re;
}

}  // namespace

Client::Client(std::vector<std::string> workspace_paths, std::string pet_executable_path, int command_timeout,
               base::Context ctx, std::shared_ptr<const utils::CommandRunner> command_runner,
               utils::SymlinkResolverFunc symlink_resolver, int max_symlink_depth)
    : workspacePaths_(std::move(workspace_paths)),
      petExecutablePath_(std::move(pet_executable_path)),
      commandTimeout_(command_timeout),
      ctx_(std::move(ctx)),
      commandRunner_(std::move(command_runner)),
      symlinkResolver_(std::move(symlink_resolver)),
      maxSymlinkDepth_(max_symlink_depth) {}

base::Result<std::vector<models::Interpreter>> Client::DiscoverEnvironments() const {
  base::CancelContext limited = utils::WithOptionalTimeout(ctx_, commandTimeout_);
  std::vector<std::string> args = {"find", "--list"};
  // The tool searches these and runs what it finds in them, with the
  // runner's identity.
  args.insert(args.end(), workspacePaths_.begin(), workspacePaths_.end());
  utils::CommandOutput out = commandRunner_->Run(limited.ctx(), petExecutablePath_, args);
  // The run's error is checked before the output is read, so whatever a failed or timed-out
  // command printed is dropped.
  if (!out.err.ok()) return base::Error::Wrap("failed to execute PET find command", out.err);
  ASSIGN_OR_RETURN(std::vector<models::Interpreter> envs, internal::parseEnvironments(out.output),
                   "failed to parse environments");
  return envs;
}

base::Result<models::Interpreter> Client::ResolveEnvironment(const std::string& executable) const {
  base::CancelContext limited = utils::WithOptionalTimeout(ctx_, commandTimeout_);
  utils::CommandOutput out = commandRunner_->Run(limited.ctx(), petExecutablePath_, {"resolve", executable});
  if (!out.err.ok()) return base::Error::Wrap("failed to execute PET resolve command", out.err);
  ASSIGN_OR_RETURN(std::vector<models::Interpreter> envs, internal::parseEnvironments(out.output),
                   "failed to parse environment details");
  // A report without any header parses successfully to no records; front() below relies on this
  // check.
  if (envs.empty()) return base::Error::New("no environment information returned for " + executable);
  models::Interpreter env = std::move(envs.front());
  utils::ResolvedPath resolved;
  // Two failures can occur here: the runner may refuse to run the callback, or the resolver may
  // fail inside it. A refusal is copied into resolved.err so that the one check below covers both.
  base::Error refused =
      commandRunner_->Files().Run([&](const base::UserFiles& files) {
        // Follows the path that the tool printed, which may differ from the executable the caller
        // asked about.
        resolved = symlinkResolver_(files, env.executable, maxSymlinkDepth_);
      });
  if (!refused.ok()) resolved.err = refused;
  if (!resolved.err.ok()) return base::Error::Wrap("failed to resolve symlinks for " + env.executable, resolved.err);
  env.root_executable = std::move(resolved.path);
  env.resolution_chain = std::move(resolved.chain);
  return env;
}

std::unique_ptr<Client> NewClientWithContext(const base::Context& ctx) {
  std::shared_ptr<const config::Config> cfg = config::FromContext(ctx);
  return std::make_unique<Client>(internal::resolveWorkspacePaths(cfg->python_paths), cfg->pet_executable_path,
                                  cfg->command_timeout, ctx, utils::NewExecCommandRunnerAs(cfg->run_as),
                                  utils::ResolveSymlink, cfg->max_symlink_depth);
}

std::vector<std::string> internal::resolveWorkspacePaths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const std::string& p : paths) {
    if (!p.empty() && p[0] == '/') {
      out.push_back(p);
      continue;
    }
    // A bare name is a relative path too; make it "./name" for the resolver.
    base::Result<std::string> abs = pkgaudit::resolveExecutablePath(p.find('/') == std::string::npos ? "./" + p : p);
    // A path that cannot be made absolute is still passed on, so the result keeps the length and
    // order of the input.
    out.push_back(abs.ok() ? *abs : p);
  }
  return out;
}

// Works as a small state machine: `current` is the open record, and `in_details` tells whether
// "Key: value" lines still belong to it. An empty line ends the details but leaves the record
// open; it is stored when the next header or the end of the output arrives.
base::Result<std::vector<models::Interpreter>> internal::parseEnvironments(std::string_view output) {
  std::vector<models::Interpreter> result;
  std::optional<models::Interpreter> current;
  bool in_details = false;
  size_t start = 0;
  while (start < output.size()) {
    size_t nl = output.find('\n', start);
    size_t end = nl == std::string_view::npos ? output.size() : nl;
    std::string_view line = output.substr(start, end - start);
    // Without a final line feed this becomes size + 1, which ends the loop after the last line.
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Measured after the carriage return is dropped but before trimming, so leading and trailing
    // blanks count. The error discards the records already read.
    if (line.size() >= kMaxLineBytes) {
      return base::Error::Wrap("error scanning output", base::Error::New("token too long"));
    }
    line = base::TrimSpace(line);
    re2::StringPiece kind;
    // Tested before the state is looked at, so a header opens a new record even when no empty line
    // closed the one before.
    if (RE2::FullMatch(re2::StringPiece(line.data(), line.size()), HeaderPattern(), &kind)) {
      if (current) result.push_back(std::move(*current));
      // Starts from a fresh record, so a field missing from this block stays empty instead of
      // keeping a value from the previous one.
      current.emplace();
      current->type = std::string(models::kTypePython);
      current->source = base::ToLower(std::string_view(kind.data(), kind.size()));
      if (current->source == "unknown") current->source = std::string(models::kSourceGlobal);
      in_details = true;
      continue;
    }
    if (!current || !in_details) continue;
    if (line.empty()) {
      in_details = false;
      continue;
    }
    // Splits at the first colon only: "Executable: C:/Python/python.exe" keeps
    // "C:/Python/python.exe" as its value.
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = base::TrimSpace(line.substr(0, colon));
    std::string value(base::TrimSpace(line.substr(colon + 1)));
    if (key == "Name") {
      current->name = std::move(value);
    } else if (key == "Version") {
      current->version = std::move(value);
    } else if (key == "Executable") {
      current->executable = std::move(value);
    }
  }
  // No header follows the last record, so it is stored here.
  if (current) result.push_back(std::move(*current));
  return result;
}

}  // namespace inspector::pet
