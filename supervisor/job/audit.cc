#include "supervisor/job/audit.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <set>
#include <utility>

#include "base/base64.h"
#include "base/env.h"
#include "base/file.h"
#include "base/json.h"
#include "base/process.h"
#include "base/run_captured.h"
#include "base/strings.h"
#include "base/sysinfo.h"

namespace supervisor {
namespace {

// These expressions print with cat, which adds no quotes, index prefix or final newline, so the
// output can be stored as it is. Here major "4" and minor "3.1" give "4.3.1".
constexpr char kRVersionExpr[] = "cat(paste(version[['major']], version[['minor']], sep='.'))";
// drop=FALSE keeps a matrix even when a single package is installed; without it p[,1] would fail.
// The tab between name and version is what parseRPackages splits on.
constexpr char kRPackagesExpr[] =
    "p <- installed.packages()[, c('Package','Version'), drop=FALSE]; "
    "cat(paste(p[,1], p[,2], sep='\\t'), sep='\\n')";
constexpr char kRLibPathsExpr[] = "cat(.libPaths(), sep='\\n')";
constexpr char kRBlasExpr[] = "cat(sessionInfo()$BLAS)";
constexpr char kRLapackExpr[] = "cat(sessionInfo()$LAPACK)";

// Matches the last path component as a whole: "R" and "/usr/bin/R" match "R", while "/opt/myR"
// does not, and "python3" does not match "python".
bool EndsWithName(std::string_view exe, std::string_view name) {
  if (exe == name) return true;
  // The strict size comparison guarantees a character before the name, so the index used for the
  // '/' test cannot wrap below zero.
  return exe.size() > name.size() && exe.substr(exe.size() - name.size()) == name &&
         exe[exe.size() - name.size() - 1] == '/';
}

// The blank-separated fields of `s` (spaces, tabs, line ends).
std::vector<std::string> Fields(std::string_view s) {
  // For example, "Python 3.11.4\n" gives "Python" and "3.11.4".
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::string_view(" \t\r\n\v\f").find(s[i]) != std::string_view::npos) ++i;
    size_t j = i;
    while (j < s.size() && std::string_view(" \t\r\n\v\f").find(s[j]) == std::string_view::npos) ++j;
    // j equals i just when trailing blanks ran to the end of the text; the test keeps that from
    // adding an empty field.
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Decodes pip's JSON listing straight into packages: an array whose
// elements are null (an empty package) or objects whose "name" and
// "version" are read. The errors are those of a tree: the first element that
// does not fit, its name checked before its version, and a repeated member
// takes its last value.
class PipPackagesDecoder : public base::json::RecordHandler {
 public:
  // The packages; nullopt when the listing is null.
  std::optional<std::vector<Package>> Take() && { return std::move(packages_); }

 private:
  using Json = base::json::Json;

  bool OnScalar(Json v) override {
    if (depth_ == 0) return v.is_null() || Fail(NotAList(v));
    if (depth_ == 1) return v.is_null() ? Add(Package()) : Fail(base::json::ExpectObject(v, "package"));
    *member_ = std::move(v);
    return true;
  }
  bool OnStart(bool object) override {
    if (depth_ == 0 && object) {
      SkipContents();
      return Fail(NotAList(Json::object()));
    }
    if (depth_ == 0) {
      packages_.emplace();
    } else if (depth_ == 1 && !object) {
      SkipContents();
      return Fail(base::json::ExpectObject(Json::array(), "package"));
    } else if (depth_ == 1) {
      name_ = nullptr;
      version_ = nullptr;
    } else {
      // A container where text belongs: kept as its type for the error.
      *member_ = object ? Json::object() : Json::array();
      SkipContents();
      return true;
    }
    ++depth_;
    return true;
  }
  bool OnKey(std::string& key) override {
    member_ = key == "name" ? &name_ : key == "version" ? &version_ : nullptr;
    if (member_ == nullptr) SkipValue();
    return true;
  }
  bool OnEnd() override {
    if (--depth_ != 1) return true;
    Package p;
    base::Result<std::string> name = base::json::DecodeString(name_, "package.name");
    if (!name.ok()) return Fail(name.error());
    base::Result<std::string> version = base::json::DecodeString(version_, "package.version");
    if (!version.ok()) return Fail(version.error());
    p.name = std::move(name).value();
    p.version = std::move(version).value();
    return Add(std::move(p));
  }

  static base::Error NotAList(const Json& v) {
    return base::Error::New("cannot decode " + base::json::TypeName(v) + " into a package list");
  }
  bool Add(Package p) {
    // Twice the record: the list's spare capacity as it grows.
    if (!Charge(2 * sizeof(Package) + HeapBytes(p.name) + HeapBytes(p.version))) return false;
    packages_->push_back(std::move(p));
    return true;
  }

  std::optional<std::vector<Package>> packages_;
  int depth_ = 0;  // 1 inside the list, 2 inside an element
  Json name_, version_;
  Json* member_ = nullptr;  // the member whose value comes next
};

// The packages of pip's JSON listing; nullopt when the listing is null.
base::Result<std::optional<std::vector<Package>>> DecodePipPackages(std::string_view text) {
  PipPackagesDecoder decoder;
  RETURN_IF_ERROR(decoder.Decode(text, /*whole=*/true));
  return std::move(decoder).Take();
}

rpc::Json PackagesJSON(const std::optional<std::vector<Package>>& packages) {
  if (!packages) return nullptr;
  rpc::Json a = rpc::Json::array();
  for (const Package& p : *packages) a.push_back({{"name", p.name}, {"version", p.version}});
  return a;
}

// An object of the members whose text is not empty, in the given order.
rpc::Json NonEmptyMembers(std::initializer_list<std::pair<const char*, const std::string&>> members) {
  // Starts as an object, so that when every member is empty the result is {} and not null.
  rpc::Json obj = rpc::Json::object();
  for (const auto& [key, value] : members) {
    if (!value.empty()) obj[key] = value;
  }
  return obj;
}

class auditor : public Auditor {
 public:
  auditor(std::string sweep_dir, slogger::Logger lgr, const LaunchProfile& profile, AuditorSeams seams)
      : sweepDir_(std::move(sweep_dir)), lgr_(std::move(lgr)), profile_(profile), seams_(std::move(seams)) {}

  base::Result<EnvironmentSummary> SummarizeEnvironment(const base::Context& ctx) override;
  base::Error SendAuditDetails(const base::Context& ctx, const std::string& job_id,
                               const std::optional<EnvironmentSummary>& summary,
                               const std::string& user_defined_dir) override;

 private:
  base::Result<std::string> RunR(const base::Context& ctx, const std::string& exe, const char* expr) {
    // --vanilla keeps site and user startup files from running, and --quiet and --no-echo keep the
    // banner and the echoed code off the output. Startup text would otherwise end up in the
    // version or the package list.
    return seams_.cmd_runner(ctx, exe, {"-e", expr, "--quiet", "--no-echo", "--vanilla"});
  }
  base::Result<REnvironment> SummarizeR(const base::Context& ctx, const std::string& exe);
  base::Result<PythonEnvironment> SummarizePython(const base::Context& ctx, const std::string& exe);
  // The files below `root`, in walking order; none when it is not a
  // directory.
  base::Result<std::vector<rpc::UserDefinedAuditDetails>> Collect(const std::string& root);

  std::string sweepDir_;  // the job's temporary audit directory, for reference
  slogger::Logger lgr_;
  const LaunchProfile& profile_;
  AuditorSeams seams_;
};

base::Result<REnvironment> auditor::SummarizeR(const base::Context& ctx, const std::string& exe) {
  REnvironment r;
  base::Result<std::string> version = RunR(ctx, exe, kRVersionExpr);
  lgr_.Debug("R version found ", {slogger::String("version", version.ok() ? QuotedOutput(*version) : "")});
  if (!version.ok()) {
    lgr_.Error("Failed to get R version: ", {slogger::Err(version.error())});
    return version.error();
  }
  r.version = *version;

  base::Result<std::string> packages = RunR(ctx, exe, kRPackagesExpr);
  if (!packages.ok()) {
    lgr_.Error("Failed to get R packages: ", {slogger::Err(packages.error())});
    return packages.error();
  }
  r.packages = parseRPackages(lgr_, *packages);

  base::Result<std::string> lib_paths = RunR(ctx, exe, kRLibPathsExpr);
  if (!lib_paths.ok()) {
    lgr_.Error("Failed to get R library paths: ", {slogger::Err(lib_paths.error())});
    return lib_paths.error();
  }
  r.lib_paths = splitNonEmptyLines(*lib_paths);

  base::Result<std::string> blas = RunR(ctx, exe, kRBlasExpr);
  if (!blas.ok()) {
    lgr_.Error("Failed to get R BLAS library: ", {slogger::Err(blas.error())});
    return blas.error();
  }
  r.blas_lib = *blas;

  base::Result<std::string> lapack = RunR(ctx, exe, kRLapackExpr);
  if (!lapack.ok()) {
    lgr_.Error("Failed to get R LAPACK library: ", {slogger::Err(lapack.error())});
    return lapack.error();
  }
  r.lapack_lib = *lapack;
  return r;
}

base::Result<PythonEnvironment> auditor::SummarizePython(const base::Context& ctx, const std::string& exe) {
  PythonEnvironment py;
  base::Result<std::string> version = seams_.cmd_runner(ctx, exe, {"--version"});
  lgr_.Debug("Python version found ", {slogger::String("version", version.ok() ? QuotedOutput(*version) : "")});
  if (!version.ok()) {
    lgr_.Info("Failed to get Python version: ", {slogger::Err(version.error())});
    return version.error();
  }
  std::vector<std::string> fields = Fields(*version);
  py.version = fields.size() >= 2 ? fields[1] : "";

  base::Result<std::string> list = seams_.cmd_runner(ctx, exe, {"-m", "pip", "list", "--format", "json"});
  if (!list.ok()) {
    lgr_.Error("Failed to get Python packages: ", {slogger::Err(list.error())});
    return list.error();
  }
  base::Result<std::optional<std::vector<Package>>> packages = DecodePipPackages(*list);
  if (!packages.ok()) {
    lgr_.Error("Failed to parse Python packages: ",
               {slogger::Err(packages.error()), slogger::String("packages", QuotedOutput(*list))});
    return packages.error();
  }
  py.packages = std::move(packages).value();
  return py;
}

base::Result<EnvironmentSummary> auditor::SummarizeEnvironment(const base::Context& ctx) {
  EnvironmentSummary s;
  const std::string& exe = profile_.executable_path;
  bool use_r = EndsWithName(exe, "R");
  if (use_r) {
    lgr_.Debug("Using R from job exe ", {slogger::String("path", exe)});
  } else {
    lgr_.Debug("No R found.");
  }
  bool use_python = EndsWithName(exe, "python");
  if (use_python) {
    lgr_.Debug("Using python from job exe ", {slogger::String("path", exe)});
  } else {
    lgr_.Debug("No python found.");
  }
  if (use_r) {
    ASSIGN_OR_RETURN(s.r, SummarizeR(ctx, exe));
  }
  if (use_python) {
    ASSIGN_OR_RETURN(s.python, SummarizePython(ctx, exe));
  }

  static const std::set<std::string_view> kNames(std::begin(kAuditedVariables), std::end(kAuditedVariables));
  for (const std::string& entry : seams_.environ()) {
    size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string name = entry.substr(0, eq);
    if (kNames.count(name)) s.env.push_back({name, entry.substr(eq + 1)});
  }

  base::Result<std::string> locale = seams_.cmd_runner(ctx, "locale", {});
  if (!locale.ok()) {
    lgr_.Error("Failed to get locale: ", {slogger::Err(locale.error())});
    return locale.error();
  }
  s.locale = *locale;

  base::SystemInfo sys = seams_.system_info();
  s.kernel = std::move(sys.kernel);
  s.os = std::move(sys.os);
  return s;
}

// Reads at most `size` bytes of the regular file `name` in the open
// directory `dirfd`: what was sized is what is read, however the file grows
// meanwhile. A link or a special file put there since is refused, never
// opened for reading.
base::Result<std::string> ReadSizedAt(int dirfd, const std::string& name, const std::string& path, uint64_t size) {
  ASSIGN_OR_RETURN(base::Fd fd, base::OpenFileAt(dirfd, name, path));
  // Asks the open descriptor, not the name, so the check applies to the very file that is read
  // below.
  ASSIGN_OR_RETURN(base::FileInfo info, base::FStat(fd.get(), path));
  if (!info.IsRegular()) return base::Error::Wrap("read " + path, base::ErrNotRegularFile());
  std::string data;
  // The caller has already checked `size` against the byte limit, which bounds this allocation.
  data.resize(static_cast<size_t>(size));
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
    // A read interrupted by a signal has transferred nothing and is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::SysError("read", path, errno);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // Shorter than asked when the file shrank: one sized at 100 bytes and cut to 60 before the read
  // returns 60 bytes, without zero padding.
  data.resize(got);
  return data;
}

// Directories on the way down that keep their descriptor; the ones above
// are opened again through "..", checked by device and inode, on the way
// back up.
constexpr size_t kOpenWalkLevels = 4;

// The longest path the walk records: one byte less than PATH_MAX, which
// counts the terminating NUL.
constexpr size_t kLongestPath = PATH_MAX - 1;

base::Result<std::vector<rpc::UserDefinedAuditDetails>> auditor::Collect(const std::string& root) {
  std::vector<rpc::UserDefinedAuditDetails> details;
  const AuditLimits& lim = seams_.limits;
  auto access_failed = [this](const base::Error& err, const std::string& path) {
    lgr_.Error("Failed to access path: ", {slogger::Err(err), slogger::String("path", path)});
    return err;
  };
  // Whether `err` says that the entry at `path`, listed a moment ago, is gone
  // (the job may still be renaming its files): such an entry is passed over.
  auto vanished = [this](const base::Error& err, const std::string& path) {
    if (base::ErrnoOf(err) != ENOENT) return false;
    lgr_.Debug("User defined audit entry vanished before it was read, skipped", {slogger::String("path", path)});
    return true;
  };
  base::Result<base::FileInfo> root_info = base::Lstat(root);
  if (!root_info.ok()) return access_failed(root_info.error(), root);
  if (!root_info->IsDir()) return details;

  // Every entry is opened relative to its parent's descriptor and never
  // through a link, so a directory swapped for a link while the walk runs is
  // not followed, and no path length limits the walk.
  struct Level {
    base::Fd fd;  // closed while the level is far above the deepest one
    uint64_t dev = 0, ino = 0;
    std::vector<base::DirEntry> entries;
    size_t next = 0;
    size_t path_len = 0;  // the length of its path in `path`
  };
  // Opens the directory `name` in `parent` (shown as `shown`) as a level;
  // nullopt when it is no longer a directory (a link swapped in since it was
  // listed, say), which is passed over like any link, or no longer there.
  auto open_level = [&](int parent, const std::string& name,
                        const std::string& shown) -> base::Result<std::optional<Level>> {
    base::Result<base::Fd> fd = base::OpenDirAt(parent, name, shown);
    if (!fd.ok()) {
      const int e = base::ErrnoOf(fd.error());
      if (e == ELOOP || e == ENOTDIR) return std::optional<Level>();
      // The root was never listed: its loss fails the walk.
      if (parent != AT_FDCWD && vanished(fd.error(), shown)) return std::optional<Level>();
      return access_failed(fd.error(), shown);
    }
    base::Result<base::FileInfo> info = base::FStat(fd->get(), shown);
    if (!info.ok()) return access_failed(info.error(), shown);
    base::Result<std::vector<base::DirEntry>> entries = base::ListDirEntriesAt(fd->get(), shown);
    if (!entries.ok()) return access_failed(entries.error(), shown);
    Level level;
    level.fd = std::move(fd).value();
    level.dev = info->dev;
    level.ino = info->ino;
    level.entries = std::move(entries).value();
    level.path_len = shown.size();
    return std::optional<Level>(std::move(level));
  };

  std::vector<Level> stack;
  {
    ASSIGN_OR_RETURN(std::optional<Level> level, open_level(AT_FDCWD, root, root));
    if (!level) return access_failed(base::SysError("open", root, ENOTDIR), root);
    stack.push_back(std::move(*level));
  }
  size_t lowest_open = 0;  // the open levels are [lowest_open, stack.size())
  std::string path = root;
  uint64_t total = 0;  // never above lim.user_defined_bytes
  bool over = false;   // once the limit is passed, every later file is skipped
  size_t visited = 0, name_bytes = 0;
  while (!stack.empty()) {
    Level& top = stack.back();
    if (top.next == top.entries.size()) {
      // Back up to the parent, opening it again first when it was closed.
      if (stack.size() >= 2 && !stack[stack.size() - 2].fd.valid()) {
        Level& parent = stack[stack.size() - 2];
        const std::string parent_path = path.substr(0, parent.path_len);
        base::Result<base::Fd> up = base::OpenDirAt(top.fd.get(), "..", parent_path);
        if (!up.ok()) return access_failed(up.error(), parent_path);
        base::Result<base::FileInfo> info = base::FStat(up->get(), parent_path);
        if (!info.ok()) return access_failed(info.error(), parent_path);
        if (info->dev != parent.dev || info->ino != parent.ino) {
          return access_failed(base::Error::New("open " + parent_path + ": directory moved while it was walked"),
                               parent_path);
        }
        parent.fd = std::move(up).value();
        lowest_open = stack.size() - 2;
      }
      stack.pop_back();
      continue;
    }
    const std::string name = top.entries[top.next].name;
    const base::FileType type = top.entries[top.next].type;
    ++top.next;
    path.resize(top.path_len);
    path += '/';
    path += name;
    if (++visited > lim.walk_entries) {
      lgr_.Error("User defined audit data exceeds the limit on entries.",
                 {slogger::String("path", path), slogger::Uint("limit", lim.walk_entries)});
      break;
    }
    // Links and special files are skipped without being opened.
    if (type != base::FileType::kDirectory && type != base::FileType::kRegular) continue;
    // Too deep, or too long a path to record: passed over, like a file over
    // the byte limit. Nothing below a directory whose path is too long could
    // be recorded either.
    if (type == base::FileType::kDirectory && stack.size() > lim.walk_depth) {
      lgr_.Error("User defined audit data exceeds the limit on depth.",
                 {slogger::String("path", path), slogger::Uint("limit", lim.walk_depth)});
      continue;
    }
    if (path.size() > kLongestPath) {
      lgr_.Error("User defined audit data exceeds the limit on path length.",
                 {slogger::String("path", path), slogger::Uint("length", path.size()),
                  slogger::Uint("limit", kLongestPath)});
      continue;
    }
    if (type == base::FileType::kDirectory) {
      ASSIGN_OR_RETURN(std::optional<Level> level, open_level(top.fd.get(), name, path));
      if (!level) continue;
      if (stack.size() - lowest_open >= kOpenWalkLevels) stack[lowest_open++].fd.Reset();
      stack.push_back(std::move(*level));  // `top` is not used after this
      continue;
    }

    base::Result<base::FileInfo> info = base::LstatAt(top.fd.get(), name, path);
    if (!info.ok() && vanished(info.error(), path)) continue;
    if (!info.ok()) {
      lgr_.Error("Failed to stat file: ", {slogger::Err(info.error()), slogger::String("file", path)});
      return info.error();
    }
    if (!info->IsRegular()) continue;
    uint64_t size = info->size < 0 ? 0 : static_cast<uint64_t>(info->size);
    // Compared with what is left, so that no sum can wrap.
    if (over || size > lim.user_defined_bytes - total) {
      over = true;
      lgr_.Error("User defined audit data exceeds 1 MB limit.",
                 {slogger::String("file", path), slogger::Int("size", info->size)});
      continue;
    }
    total += size;
    std::string rel = path.substr(root.size() + 1);
    if (rel.size() > lim.name_bytes - name_bytes) {
      lgr_.Error("User defined audit data exceeds the limit on names.",
                 {slogger::String("file", path), slogger::Uint("limit", lim.name_bytes)});
      continue;
    }
    name_bytes += rel.size();
    base::Result<std::string> data = ReadSizedAt(top.fd.get(), name, path, size);
    if (!data.ok() && vanished(data.error(), path)) {
      total -= size;  // nothing of it is sent
      name_bytes -= rel.size();
      continue;
    }
    if (!data.ok()) {
      lgr_.Error("Failed to read file: ", {slogger::Err(data.error()), slogger::String("file", path)});
      return data.error();
    }
    details.push_back({std::move(rel), base::Base64Encode(*data)});
  }
  return details;
}

base::Error auditor::SendAuditDetails(const base::Context& ctx, const std::string& job_id,
                                      const std::optional<EnvironmentSummary>& summary,
                                      const std::string& user_defined_dir) {
  std::vector<rpc::UserDefinedAuditDetails> details;
  if (!user_defined_dir.empty()) {
    ASSIGN_OR_RETURN(details, Collect(user_defined_dir));
  }
  rpc::AuditDetailsRequestBody body;
  body.audited_job_id = job_id;
  body.environment_summary = summary ? EnvironmentSummaryJSON(*summary) : rpc::Json(nullptr);
  body.user_defined_audit_details = std::move(details);
  base::CancelContext send = base::WithTimeout(ctx, seams_.limits.send_limit);
  base::Error err = seams_.audit_details_sender(send.ctx(), body);
  if (err) {
    lgr_.Error("Failed to send audit details: ", {slogger::Err(err)});
    return err;
  }
  return base::Error();
}

}  // namespace

// Both interpreter sections are written whether or not one was inspected; an unused one has empty
// strings and null lists.
rpc::Json EnvironmentSummaryJSON(const EnvironmentSummary& s) {
  rpc::Json j = rpc::Json::object();
  j["python_environment"] = {{"version", s.python.version}, {"packages", PackagesJSON(s.python.packages)}};
  rpc::Json lib_paths = nullptr;
  if (s.r.lib_paths) lib_paths = *s.r.lib_paths;
  j["r_environment"] = {{"version", s.r.version},
                        {"lib_paths", lib_paths},
                        {"blas_lib", s.r.blas_lib},
                        {"lapack_lib", s.r.lapack_lib},
                        {"packages", PackagesJSON(s.r.packages)}};
  rpc::Json env = rpc::Json::array();
  // A list of name and value pairs keeps the order of the environment, and keeps both entries if a
  // name occurs twice.
  for (const EnvironmentVariable& v : s.env) env.push_back({{"name", v.name}, {"value", v.value}});
  j["env"] = std::move(env);
  // Kernel and OS details leave out what is unknown, whereas the interpreter sections above keep
  // their empty strings.
  j["kernel"] = NonEmptyMembers(
      {{"release", s.kernel.release}, {"version", s.kernel.version}, {"architecture", s.kernel.architecture}});
  j["os"] = NonEmptyMembers({{"name", s.os.name},
                             {"vendor", s.os.vendor},
                             {"version", s.os.version},
                             {"release", s.os.release},
                             {"architecture", s.os.architecture}});
  j["locale"] = s.locale;
  return j;
}

base::Result<std::string> runCommand(const base::Context& ctx, const std::string& program,
                                     const std::vector<std::string>& args, const base::CaptureLimits& limits) {
  auto fail = [](const std::string& why, std::string_view stderr_text) {
    return base::Error::New("failed to run command: " + why + ", stderr: " + QuotedOutput(stderr_text));
  };
  // The supervisor's own identity, environment and working directory: a
  // bare name is looked up in the supervisor's PATH when it starts.
  base::Command cmd;
  cmd.path = program;
  cmd.args.reserve(args.size() + 1);
  cmd.args.push_back(program);
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.stdin_mode = base::StdinMode::kNull;
  base::CapturedRun run = base::RunCaptured(ctx, std::move(cmd), limits);
  if (!run.error.ok()) return fail(run.error.message(), run.err_out);
  return std::move(run.out);
}

std::vector<std::string> splitNonEmptyLines(std::string_view text) { return base::SplitTrimmed(text, "\n"); }

std::vector<Package> parseRPackages(const slogger::Logger& logger, std::string_view text) {
  std::vector<Package> out;
  size_t bad = 0;
  for (const std::string& line : splitNonEmptyLines(text)) {
    size_t tab = line.find('\t');
    if (tab == std::string::npos || tab == 0 || tab + 1 == line.size()) {
      if (++bad <= kLoggedBadLines) {
        logger.Error("Failed to parse R package line: ", {slogger::String("line", QuotedOutput(line))});
      }
      continue;
    }
    out.push_back({line.substr(0, tab), line.substr(tab + 1)});
  }
  if (bad > kLoggedBadLines) {
    logger.Error("Failed to parse more R package lines, not logged", {slogger::Uint("count", bad - kLoggedBadLines)});
  }
  return out;
}

std::string QuotedOutput(std::string_view output) {
  if (output.size() <= kQuotedOutputBytes) return std::string(output);
  // Back to the start of a UTF-8 sequence (at most three bytes: output that
  // is no UTF-8 is cut where it is), so that the cut splits none.
  size_t cut = kQuotedOutputBytes;
  while (cut > kQuotedOutputBytes - 3 && (static_cast<unsigned char>(output[cut]) & 0xC0) == 0x80) --cut;
  return std::string(output.substr(0, cut)) + "... [" + std::to_string(output.size()) + " bytes in all]";
}

base::Result<std::unique_ptr<Auditor>> NewAuditor(const std::string& temp_dir, const slogger::Logger& logger,
                                                  const LaunchProfile& profile, AuditorSeams seams) {
  if (!seams.environ) seams.environ = base::Environ;
  if (!seams.audit_details_sender) {
    const std::vector<std::string> environ = seams.environ();
    base::EnvLookup lookup = [&environ](const std::string& name) { return base::LookupEntry(environ, name); };
    ASSIGN_OR_RETURN(rpc::Client client, rpc::ClientFromEnv(lookup));
    seams.audit_details_sender = [client](const base::Context& ctx, const rpc::AuditDetailsRequestBody& body) {
      return client.SendAuditDetails(ctx, body);
    };
  }
  if (!seams.cmd_runner) {
    seams.cmd_runner = [limits = seams.limits.command](const base::Context& ctx, const std::string& program,
                                                       const std::vector<std::string>& args) {
      return runCommand(ctx, program, args, limits);
    };
  }
  if (!seams.system_info) seams.system_info = [] { return base::ReadSystemInfo(); };
  return std::unique_ptr<Auditor>(new auditor(temp_dir, logger, profile, std::move(seams)));
}

base::Result<std::unique_ptr<Auditor>> NewAuditor(const std::string& temp_dir, const slogger::Logger& logger,
                                                  const LaunchProfile& profile) {
  return NewAuditor(temp_dir, logger, profile, AuditorSeams{});
}

}  // namespace supervisor
