/*
 * Binds the package scanner's abstract operations to one session: its inputs, its user's file
 * rights and the server client. Settings reach the inspector through the context: each operation
 * builds a config, attaches it to a derived context and passes that on, so the run_as identity in
 * the inputs travels with every inspector call. A scan phase first resolves its roots, which then
 * feed discovery; the interpreters found there are the input for location listing and package
 * enumeration. Apart from resolving roots, which is repeated on each call, the session state is
 * fixed at construction and shared by const methods.
 */
#include "supervisor/packagescan/session_seams.h"

#include <set>
#include <utility>

#include "base/strings.h"
#include "inspector/discovery/inspection.h"
#include "inspector/discovery/languages.h"
#include "inspector/discovery/locations.h"
#include "inspector/discovery/packages.h"
#include "supervisor/build_settings.h"
#include "supervisor/packagescan/dir_fingerprint.h"
#include "supervisor/packagescan/shared_storage.h"

namespace supervisor {
namespace {

// The common base of all three configurations: inspector defaults plus the executable path from
// the build settings and the identity. A setting that every operation needs belongs here; an empty
// `run_as` is passed on as it is.
inspector::config::Config BaseConfig(const std::optional<inspector::pkgaudit::RunAs>& run_as) {
  inspector::config::Config cfg = inspector::config::Default();
  cfg.pet_executable_path = build::PetExecutablePath();
  cfg.run_as = run_as;
  return cfg;
}

// Returns a derived context and leaves the caller's alone, so consecutive passes can each carry a
// different configuration. The context shares ownership of an immutable copy, which therefore
// outlives this call.
base::Context WithConfig(const base::Context& ctx, inspector::config::Config cfg) {
  return inspector::config::WithConfig(ctx, std::make_shared<const inspector::config::Config>(std::move(cfg)));
}

// Adapts the concrete client to the scanner's interface by forwarding; results and errors pass
// through unchanged.
class RPCScanClient : public packageScanClient {
 public:
  explicit RPCScanClient(rpc::Client client) : client_(std::move(client)) {}
  // `body` is a non-const reference, so anything the client changes in it is visible to the
  // caller.
  base::Error SendPackageScan(const base::Context& ctx, rpc::PackageScanRequestBody& body) const override {
    return client_.SendPackageScan(ctx, body);
  }
  base::Result<std::vector<std::string>> SendPackageScanClaim(
      const base::Context& ctx, const rpc::PackageScanClaimRequestBody& body) const override {
    return client_.SendPackageScanClaim(ctx, body);
  }

 private:
  rpc::Client client_;
};

}  // namespace

// ---- Inspector configurations and the discovery passes.

inspector::config::Config discoveryConfig(const std::optional<inspector::pkgaudit::RunAs>& run_as,
                                          std::vector<std::string> languages, std::vector<std::string> r_paths,
                                          std::vector<std::string> python_paths) {
  inspector::config::Config cfg = BaseConfig(run_as);
  cfg.languages = std::move(languages);
  cfg.r_paths = std::move(r_paths);
  cfg.python_paths = std::move(python_paths);
  // Discovery only has to find interpreters; listing their packages is left to enumerateConfig.
  cfg.enumerate_packages = false;
  return cfg;
}

// Leaves the languages at the inspector's defaults, so one call serves interpreters of both R and
// Python.
inspector::config::Config probeConfig(const std::optional<inspector::pkgaudit::RunAs>& run_as) {
  inspector::config::Config cfg = BaseConfig(run_as);
  cfg.enumerate_packages = false;
  return cfg;
}

inspector::config::Config enumerateConfig(const std::optional<inspector::pkgaudit::RunAs>& run_as) {
  inspector::config::Config cfg = BaseConfig(run_as);
  cfg.enumerate_packages = true;
  return cfg;
}

const std::vector<DiscoveryPass>& sessionDiscoveryPasses() {
  // Allocated once and never freed, so references to the table stay valid even during process
  // exit. The order matters: "r-system" runs without session paths before "r-session", so its
  // record is kept when both report the same executable.
  static const auto* passes = new std::vector<DiscoveryPass>{
      {"r-system", std::string(inspector::pkgaudit::kLanguageR), false},
      {"r-session", std::string(inspector::pkgaudit::kLanguageR), true},
      {"python", std::string(inspector::pkgaudit::kLanguagePython), true},
  };
  return *passes;
}

base::Result<InterpreterList> discoverSessionInterpreters(
    const base::Context& ctx, const slogger::Logger& logger, const std::optional<inspector::pkgaudit::RunAs>& run_as,
    const SessionScanRoots& roots,
    const std::function<base::Result<inspector::models::Environments>(const base::Context&)>& discover_environment) {
  InterpreterList out;
  std::set<std::string> seen;
  size_t failed = 0;
  for (const DiscoveryPass& pass : sessionDiscoveryPasses()) {
    inspector::config::Config cfg = discoveryConfig(run_as, {pass.language}, {}, {});
    // Path lists start empty and are filled only for passes that take session paths.
    // `config_paths` is a pointer to the config member for that language, r_paths for "r" for
    // instance. Both lookups are dereferenced directly, so a pass added with `session_paths` must
    // name a language known to FindLanguage and PathsOf.
    if (pass.session_paths) {
      cfg.*inspector::discovery::FindLanguage(pass.language)->config_paths = *roots.PathsOf(pass.language);
    }
    base::Result<inspector::models::Environments> env = discover_environment(WithConfig(ctx, std::move(cfg)));
    if (!env.ok()) {
      logger.Info("Package audit discovery pass failed",
                  {slogger::String("pass", pass.name), slogger::Err(env.error())});
      // A failed pass costs only its own interpreters; the remaining passes still run.
      ++failed;
      continue;
    }
    for (const inspector::models::InterpreterRef& i : env->interpreters) {
      // Skips null entries and executables already seen. If the first pass reports /usr/bin/R and
      // the second /usr/bin/R, null and /opt/r/bin/R, the list holds the first pass's /usr/bin/R
      // and then /opt/r/bin/R.
      if (i && seen.insert(i->executable).second) out.push_back(i);
    }
  }
  // Passes that succeed but find nothing do not count as failed, so an empty list can be a
  // successful result.
  if (failed == sessionDiscoveryPasses().size()) return base::Error::New("every package audit discovery pass failed");
  return out;
}

namespace {

// The session as the scanner sees it, from inputs resolved once.
class SessionSeams : public ScanSeams {
 public:
  SessionSeams(slogger::Logger logger, std::shared_ptr<const PackageAuditInputs> inputs, base::UserFiles files,
                   rpc::Client client, std::chrono::milliseconds properties_budget)
      : logger_(std::move(logger)),
        inputs_(std::move(inputs)),
        files_(std::move(files)),
        reader_(RPCSessionPropertyReader(client)),
        client_(std::move(client)),
        properties_budget_(properties_budget) {}

  // Nothing is cached between calls: each phase reads the property files and scans the home again,
  // and so sees changes made since the previous one.
  SessionScanRoots Roots(const base::Context& ctx, const std::string& phase) const override {
    return PhaseScanRoots(ctx, logger_, *inputs_, files_, reader_, properties_budget_, phase);
  }
  base::Result<InterpreterList> Discover(const base::Context& ctx, const SessionScanRoots& roots) const override {
    return discoverSessionInterpreters(ctx, logger_, inputs_->run_as, roots, inspector::discovery::DiscoverEnvironment);
  }
  std::vector<inspector::models::InterpreterLocations> Probe(const base::Context& ctx,
                                                             const InterpreterList& interpreters) const override {
    return inspector::discovery::DiscoverLocations(WithConfig(ctx, probeConfig(inputs_->run_as)),
                                                   interpreters);
  }
  std::vector<inspector::pkgaudit::Location> Enumerate(const base::Context& ctx,
                                                       const InterpreterList& interpreters) const override {
    return inspector::discovery::EnumeratePackages(WithConfig(ctx, enumerateConfig(inputs_->run_as)),
                                                   interpreters);
  }
  const packageScanClient& Client() const override { return client_; }
  std::optional<int64_t> DirFingerprint(const std::string& path) const override {
    // Stays empty unless the batch runs, so refused rights and a missing fingerprint look the same
    // to the caller.
    std::optional<int64_t> fp;
    // The walk is relative to descriptors it opens itself: all of it runs
    // in one batch with the user's rights.
    if (!files_.Run([&](const base::UserFiles&) { fp = supervisor::dirFingerprint(path); }).ok()) return std::nullopt;
    return fp;
  }
  bool Vanished(const std::string& path) const override {
    // The check may be abandoned: it owns its copy of the rights.
    return locationVanished(path, kStorageProbeTimeout,
                            [files = files_](const std::string& p) { return files.Stat(p).error(); });
  }
  base::Result<base::FileInfo> Stat(const std::string& path) const override { return files_.Stat(path); }
  base::WallTime Now() const override { return base::WallNow(); }

 private:
  slogger::Logger logger_;
  std::shared_ptr<const PackageAuditInputs> inputs_;
  base::UserFiles files_;
  // Declared before `client_` on purpose of initialization order: members are initialized as
  // declared, so the reader copies the client before the constructor moves it into `client_`.
  sessionPropertyReader reader_;
  RPCScanClient client_;
  std::chrono::milliseconds properties_budget_;
};

}  // namespace

std::shared_ptr<const ScanSeams> SessionScanSeams(const slogger::Logger& logger,
                                                  std::shared_ptr<const PackageAuditInputs> inputs,
                                                  base::UserFiles files, rpc::Client client,
                                                  std::chrono::milliseconds properties_budget) {
  return std::make_shared<SessionSeams>(logger, std::move(inputs), std::move(files), std::move(client),
                                            properties_budget);
}

SessionScanRoots PhaseScanRoots(const base::Context& ctx, const slogger::Logger& logger,
                                  const PackageAuditInputs& inputs, const base::UserFiles& files,
                                  const sessionPropertyReader& reader, std::chrono::milliseconds properties_budget,
                                  const std::string& phase) {
  // May wait for the server, up to `properties_budget`, when the property files do not settle the
  // path. The result can name a file: "~/proj/analysis.Rproj" ends up as the project directory
  // "proj" below home.
  std::string project_path =
      SessionProjectPath(ctx, logger, files, reader, inputs.lookup, inputs.context, properties_budget);
  SessionScanRoots r =
      ResolveSessionScanRoots(ctx, logger, files, inputs.lookup, inputs.context.project_id, project_path);
  // Gives the Python paths only as a count, since the home scan alone can contribute up to
  // kMaxHomeRoots of them; the full list goes to the Debug line below.
  logger.Info("Package audit scan roots resolved",
              {slogger::String("phase", phase), slogger::String("projectID", inputs.context.project_id),
               slogger::String("projectDir", r.ProjectDir), slogger::String("rPaths", base::Join(r.RPaths, ",")),
               slogger::Int("pythonPathCount", static_cast<int64_t>(r.PythonPaths.size())),
               slogger::Bool("homeRootsTruncated", r.HomeRootsTruncated)});
  logger.Debug("Package audit Python scan roots",
               {slogger::String("phase", phase), slogger::String("pythonPaths", base::Join(r.PythonPaths, ","))});
  return r;
}

}  // namespace supervisor
