#include "supervisor/packagescan/package_scan.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>

#include "base/file.h"
#include "base/strings.h"
#include "base/sysinfo.h"
#include "base/task.h"
#include "inspector/discovery/inspection.h"
#include "inspector/discovery/languages.h"
#include "inspector/discovery/locations.h"
#include "inspector/discovery/packages.h"
#include "supervisor/build_settings.h"
#include "supervisor/packagescan/dir_fingerprint.h"
#include "supervisor/packagescan/session_project.h"

namespace supervisor {
namespace {

using Identity = std::pair<std::string, std::string>;

// The log attributes of a caught exception (base::CatchPanic's error).
std::vector<slogger::Attr> PanicAttrsOf(const base::Error& panic) {
  const auto* node = panic.As<base::PanicNode>();
  std::string value = node != nullptr ? node->value() : "unknown exception";
  return {slogger::String("panic", std::move(value)), slogger::String("stack", base::StackTrace())};
}

// The log attributes of the exception being handled.
// REQUIRES: called inside a catch block.
std::vector<slogger::Attr> PanicAttrs() { return PanicAttrsOf(base::CurrentPanicOrSentinel()); }

inspector::config::Config BaseConfig(const std::optional<inspector::pkgaudit::RunAs>& run_as) {
  inspector::config::Config cfg = inspector::config::Default();
  cfg.pet_executable_path = build::PetExecutablePath();
  cfg.run_as = run_as;
  return cfg;
}

base::Context WithConfig(const base::Context& ctx, inspector::config::Config cfg) {
  return inspector::config::WithConfig(ctx, std::make_shared<const inspector::config::Config>(std::move(cfg)));
}

class RPCScanClient : public packageScanClient {
 public:
  explicit RPCScanClient(rpc::Client client) : client_(std::move(client)) {}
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

base::EnvLookup profileEnvLookup(const LaunchProfile* profile) {
  // The profile's environment as the job sees it: the container user's home
  // over the environment's HOME.
  auto env = std::make_shared<EnvMap>();
  if (profile != nullptr) {
    if (profile->config.env) *env = *profile->config.env;
    if (!profile->container_home_dir.empty()) (*env)["HOME"] = profile->container_home_dir;
  }
  return [env = std::shared_ptr<const EnvMap>(std::move(env))](const std::string& name) {
    if (auto it = env->find(name); it != env->end() && !it->second.empty()) return it->second;
    return base::Getenv(name);
  };
}

bool PackageAuditOn(const LaunchProfile& profile) {
  // As profileEnvLookup would answer, without its copy of the environment.
  const std::string name = "KTQ_PACKAGE_AUDIT";
  if (profile.config.env) {
    if (auto it = profile.config.env->find(name); it != profile.config.env->end() && !it->second.empty()) {
      return it->second == "1";
    }
  }
  return base::Getenv(name) == "1";
}

PackageAuditInputs PackageAuditInputsOf(const LaunchProfile& profile) {
  PackageAuditInputs out;
  out.context = profile.context;
  out.run_as = profile.session_run_as;
  out.lookup = profileEnvLookup(&profile);
  return out;
}

std::shared_ptr<const PackageAuditInputs> WithAuditIdentity(const slogger::Logger& logger,
                                                            std::shared_ptr<const PackageAuditInputs> inputs,
                                                            const IdentitySources& sources) {
  AuditIdentity identity =
      ChooseAuditIdentity(inputs->run_as, inputs->context.username, inputs->lookup("HOME"), sources);
  LogAuditIdentity(logger, identity);
  auto resolved = std::make_shared<PackageAuditInputs>(*inputs);
  resolved->run_as = std::move(identity.run_as);
  return resolved;
}

base::UserFiles SessionUserFiles(const std::optional<inspector::pkgaudit::RunAs>& run_as) {
  if (!run_as) return base::UserFiles(std::nullopt);
  return base::UserFiles(run_as->credentials());
}

// ---- Inspector configurations and the discovery passes.

inspector::config::Config discoveryConfig(const std::optional<inspector::pkgaudit::RunAs>& run_as,
                                          std::vector<std::string> languages, std::vector<std::string> r_paths,
                                          std::vector<std::string> python_paths) {
  inspector::config::Config cfg = BaseConfig(run_as);
  cfg.languages = std::move(languages);
  cfg.r_paths = std::move(r_paths);
  cfg.python_paths = std::move(python_paths);
  cfg.enumerate_packages = false;
  return cfg;
}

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
    if (pass.session_paths) {
      cfg.*inspector::discovery::FindLanguage(pass.language)->config_paths = *roots.PathsOf(pass.language);
    }
    base::Result<inspector::models::Environments> env = discover_environment(WithConfig(ctx, std::move(cfg)));
    if (!env.ok()) {
      logger.Info("Package audit discovery pass failed",
                  {slogger::String("pass", pass.name), slogger::Err(env.error())});
      ++failed;
      continue;
    }
    for (const inspector::models::InterpreterRef& i : env->interpreters) {
      if (i && seen.insert(i->executable).second) out.push_back(i);
    }
  }
  if (failed == sessionDiscoveryPasses().size()) return base::Error::New("every package audit discovery pass failed");
  return out;
}

InterpreterList claimedInterpreters(const InterpreterList& found,
                                    const std::vector<inspector::models::InterpreterLocations>& probed,
                                    const std::optional<std::set<std::string>>& leased) {
  if (!leased) return found;
  std::map<std::string, std::vector<std::string>> paths;
  for (const auto& entry : probed) {
    if (!entry.interpreter) continue;
    paths[entry.interpreter->executable] = entry.locations.value_or(std::vector<std::string>{});
  }
  InterpreterList out;
  for (const inspector::models::InterpreterRef& i : found) {
    if (!i) continue;
    auto it = paths.find(i->executable);
    bool keep = it == paths.end() || it->second.empty() ||
                std::any_of(it->second.begin(), it->second.end(), [&](const auto& p) { return leased->count(p) > 0; });
    if (keep) out.push_back(i);
  }
  return out;
}

bool rLibraryCoveredUnderAnotherSpelling(const ScanSeams& seams, const std::string& path,
                                         const std::vector<base::FileInfo>& statuses) {
  base::Result<base::FileInfo> st = seams.Stat(path);
  if (!st.ok()) return false;
  return std::any_of(statuses.begin(), statuses.end(),
                     [&](const base::FileInfo& s) { return s.dev == st->dev && s.ino == st->ino; });
}

// ---- One phase.

namespace {

struct Claim {
  std::optional<std::set<std::string>> leased;
  FingerprintMap fingerprints;
};

Claim claimLocations(const PackageScanner& s, const base::Context& ctx, const std::string& phase,
                     const std::vector<inspector::models::InterpreterLocations>& probed) {
  Claim claim;
  rpc::PackageScanClaimRequestBody body{s.session, s.image, s.host, phase, {}};
  for (const auto& entry : probed) {
    if (!entry.locations) continue;
    for (const std::string& path : *entry.locations) {
      if (claim.fingerprints.count(path)) continue;
      claim.fingerprints[path] = s.seams->DirFingerprint(path);
      body.locations.push_back({path, s.shared.IsShared(ctx, path), "", "", ""});
    }
  }
  if (body.locations.empty()) return claim;
  base::Result<std::vector<std::string>> granted = s.seams->Client().SendPackageScanClaim(ctx, body);
  if (!granted.ok()) {
    s.lgr.Info("Package audit claim failed; scanning every location",
               {slogger::String("phase", phase), slogger::Err(granted.error())});
    return claim;
  }
  claim.leased.emplace(granted->begin(), granted->end());
  s.lgr.Info("Package audit claim completed",
             {slogger::String("phase", phase), slogger::Int("offered", static_cast<int64_t>(body.locations.size())),
              slogger::Int("claimed", static_cast<int64_t>(claim.leased->size()))});
  return claim;
}

// The submitted record of the location `key`: what enumeration found there
// (`loc`), or, without it, an empty package list (a location that vanished).
rpc::PackageScanLocation reportedLocation(const LocationKey& key, const inspector::pkgaudit::Location* loc) {
  rpc::PackageScanLocation out;
  out.location = key.Location;
  out.language = key.Language;
  out.shared = key.Shared;
  out.packages.emplace();
  if (loc == nullptr) return out;
  out.owner_uid = loc->owner_uid;
  out.language_version = loc->language_version;
  out.packages->reserve(loc->packages.size());
  for (const inspector::pkgaudit::Package& p : loc->packages) out.packages->push_back({p.name, p.version, p.modified});
  return out;
}

void logUncoveredRLibraries(const PackageScanner& s, const base::Context& ctx, const std::string& phase,
                            const std::vector<inspector::models::InterpreterLocations>& probed,
                            const std::set<std::string>& declined, const std::set<Identity>& reported) {
  std::vector<std::string> candidates;
  for (const auto& entry : probed) {
    if (!entry.interpreter || entry.interpreter->type != inspector::pkgaudit::kLanguageR || !entry.locations) continue;
    for (const std::string& path : *entry.locations) {
      if (declined.count(path) || reported.count({path, std::string(inspector::pkgaudit::kLanguageR)})) continue;
      candidates.push_back(path);
    }
  }
  if (candidates.empty() || ctx.Done()) return;
  std::vector<base::FileInfo> statuses;
  for (const auto& [path, language] : reported) {
    if (language != inspector::pkgaudit::kLanguageR) continue;
    if (ctx.Done()) return;
    if (auto st = s.seams->Stat(path); st.ok()) statuses.push_back(*st);
  }
  std::set<std::string> missing;
  for (const std::string& path : candidates) {
    if (ctx.Done()) return;
    if (!rLibraryCoveredUnderAnotherSpelling(*s.seams, path, statuses)) missing.insert(path);
  }
  if (missing.empty()) return;
  s.lgr.Info("Package audit scan could not read every R library it was leased; their existing rows are left alone",
             {slogger::String("phase", phase), slogger::Int("count", static_cast<int64_t>(missing.size())),
              slogger::String("locations", base::Join({missing.begin(), missing.end()}, ","))});
}

}  // namespace

base::Result<ScanResult> PackageScanner::Scan(const base::Context& parent, const std::string& phase,
                                              const std::vector<LocationKey>& previous) const {
  base::CancelContext scan = base::WithTimeout(parent, budget);
  const base::Context& ctx = scan.ctx();

  SessionScanRoots r = seams->Roots(ctx, phase);
  base::Result<InterpreterList> found = seams->Discover(ctx, r);
  if (!found.ok()) return found.error();
  std::vector<inspector::models::InterpreterLocations> probed = seams->Probe(ctx, *found);

  Claim claim = claimLocations(*this, ctx, phase, probed);
  std::set<std::string> declined;
  if (claim.leased) {
    for (const auto& [path, fp] : claim.fingerprints) {
      if (!claim.leased->count(path)) declined.insert(path);
    }
  }

  InterpreterList selected = claimedInterpreters(*found, probed, claim.leased);
  if (claim.leased && selected.empty()) {
    lgr.Info("Package audit scan skipped: no location was leased to this session", {slogger::String("phase", phase)});
    return ScanResult{{}, std::move(claim.fingerprints)};
  }

  std::vector<inspector::pkgaudit::Location> enumerated = seams->Enumerate(ctx, selected);
  if (ctx.Done()) return ctx.Err();

  rpc::PackageScanRequestBody body{session, image, host, phase, base::FormatRFC3339Seconds(seams->Now()), {}};
  body.locations.emplace();
  std::vector<LocationKey> keys;
  std::set<Identity> reported;
  for (const inspector::pkgaudit::Location& loc : enumerated) {
    if (declined.count(loc.location)) continue;
    LocationKey key{loc.location, loc.language, shared.IsShared(ctx, loc.location)};
    if (!reported.insert(key.identity()).second) continue;
    keys.push_back(key);
    body.locations->push_back(reportedLocation(key, &loc));
  }
  for (const LocationKey& key : previous) {
    if (reported.count(key.identity()) || declined.count(key.Location)) continue;
    if (!seams->Vanished(key.Location)) continue;
    reported.insert(key.identity());
    body.locations->push_back(reportedLocation(key, nullptr));
  }

  if (body.locations->empty()) {
    logUncoveredRLibraries(*this, ctx, phase, probed, declined, reported);
    return ScanResult{{}, std::move(claim.fingerprints)};
  }
  if (base::Error err = seams->Client().SendPackageScan(ctx, body); !err.ok()) return err;
  for (const LocationKey& key : keys) {
    if (!claim.fingerprints.count(key.Location)) {
      claim.fingerprints[key.Location] = seams->DirFingerprint(key.Location);
    }
  }
  logUncoveredRLibraries(*this, ctx, phase, probed, declined, reported);
  return ScanResult{std::move(keys), std::move(claim.fingerprints)};
}

bool PackageScanner::anyLocationChanged(const FingerprintMap& fingerprints) const {
  for (const auto& [path, fp] : fingerprints) {
    if (!fp) return true;
    std::optional<int64_t> again = seams->DirFingerprint(path);
    if (!again || *again != *fp) return true;
  }
  return false;
}

base::Result<std::shared_ptr<PackageScanner>> NewPackageScanner(const slogger::Logger& logger,
                                                                const PackageAuditInputs& inputs,
                                                                std::shared_ptr<const ScanSeams> seams) {
  auto s = std::make_shared<PackageScanner>();
  s->runAs = inputs.run_as;
  s->image = inputs.lookup("KTQ_SESSION_CONTAINER_IMAGE");
  base::UserFiles files = SessionUserFiles(inputs.run_as);
  s->shared = SharedStorageProbe(
      [files](const std::string& path) -> base::Result<int64_t> {
        base::Result<int64_t> type = base::ErrNoUserRights();
        if (base::Error refused = files.Run([&](const base::UserFiles&) { type = SystemStatfsType(path); }); !refused.ok()) return refused;
        return type;
      },
      kStorageProbeTimeout);
  s->lgr = logger;
  s->session = inputs.context.id;
  s->seams = std::move(seams);
  if (s->image.empty()) {
    s->host = base::HostName();
    if (s->host.empty()) return base::Error::New("package audit scan has neither an image nor a host to key rows by");
  }
  return s;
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

// ---- The phases around the session.

PackageAuditSettings DefaultPackageAuditSettings() { return PackageAuditSettings(); }

ScanResult runScanPhase(const base::Context& ctx, const slogger::Logger& logger, const PackageScanner& scanner,
                        const std::string& phase, const std::vector<LocationKey>& previous) {
  try {
    base::Result<ScanResult> result = scanner.Scan(ctx, phase, previous);
    if (!result.ok()) {
      logger.Error("Package audit scan failed", {slogger::String("phase", phase), slogger::Err(result.error())});
      return {};
    }
    return std::move(result).value();
  } catch (...) {
    std::vector<slogger::Attr> attrs = {slogger::String("phase", phase)};
    for (auto& a : PanicAttrs()) attrs.push_back(std::move(a));
    logger.Error("Package audit scan panicked", std::move(attrs));
    return {};
  }
}

namespace {

// The production scanner. What is left to resolve is resolved here, once for
// both phases: the RPC client, the identity the audit acts with and, in
// NewPackageScanner, the image or host.
base::Result<std::shared_ptr<PackageScanner>> MakeScanner(const slogger::Logger& logger,
                                                          std::shared_ptr<const PackageAuditInputs> inputs,
                                                          std::chrono::milliseconds properties_budget) {
  ASSIGN_OR_RETURN(rpc::Client client, rpc::ClientFromEnv(inputs->lookup, "Package audit"));
  inputs = WithAuditIdentity(logger, std::move(inputs), DefaultIdentitySources());
  base::UserFiles files = SessionUserFiles(inputs->run_as);
  auto seams = SessionScanSeams(logger, inputs, std::move(files), std::move(client), properties_budget);
  return NewPackageScanner(logger, *inputs, std::move(seams));
}

}  // namespace

// Once closed, a gated logger drops every line. The gate's lock is held
// while a line is written, so after Close returns no gated line can appear.
struct LogGate {
  std::mutex mu;
  bool closed = false;

  void Close() {
    std::lock_guard<std::mutex> l(mu);
    closed = true;
  }
};

namespace {

class GatedHandler : public slogger::Handler {
 public:
  GatedHandler(std::shared_ptr<slogger::Handler> inner, std::shared_ptr<LogGate> gate)
      : inner_(std::move(inner)), gate_(std::move(gate)) {}
  bool Enabled(slogger::Level level) const override { return inner_->Enabled(level); }
  base::Error Handle(const slogger::Record& record) override {
    std::lock_guard<std::mutex> l(gate_->mu);
    if (gate_->closed) return base::Error();
    return inner_->Handle(record);
  }
  slogger::Level level() const override { return inner_->level(); }
  std::shared_ptr<slogger::Handler> WithAttrs(std::vector<slogger::Attr> attrs) const override {
    return std::make_shared<GatedHandler>(inner_->WithAttrs(std::move(attrs)), gate_);
  }
  std::shared_ptr<slogger::Handler> WithGroup(std::string name) const override {
    return std::make_shared<GatedHandler>(inner_->WithGroup(std::move(name)), gate_);
  }

 private:
  std::shared_ptr<slogger::Handler> inner_;
  std::shared_ptr<LogGate> gate_;
};

slogger::Logger gated(const slogger::Logger& logger, const std::shared_ptr<LogGate>& gate) {
  return slogger::Logger(std::make_shared<GatedHandler>(logger.handler(), gate));
}

// Sets the event when it goes out of scope, on every way out.
class SetOnExit {
 public:
  explicit SetOnExit(base::Event& e) : e_(e) {}
  ~SetOnExit() { e_.Set(); }
  SetOnExit(const SetOnExit&) = delete;
  SetOnExit& operator=(const SetOnExit&) = delete;

 private:
  base::Event& e_;
};

}  // namespace

startPhaseResult::startPhaseResult() : gate(std::make_shared<LogGate>()) {}

SessionScanRoots PhaseScanRoots(const base::Context& ctx, const slogger::Logger& logger,
                                  const PackageAuditInputs& inputs, const base::UserFiles& files,
                                  const sessionPropertyReader& reader, std::chrono::milliseconds properties_budget,
                                  const std::string& phase) {
  std::string project_path =
      SessionProjectPath(ctx, logger, files, reader, inputs.lookup, inputs.context, properties_budget);
  SessionScanRoots r =
      ResolveSessionScanRoots(ctx, logger, files, inputs.lookup, inputs.context.project_id, project_path);
  logger.Info("Package audit scan roots resolved",
              {slogger::String("phase", phase), slogger::String("projectID", inputs.context.project_id),
               slogger::String("projectDir", r.ProjectDir), slogger::String("rPaths", base::Join(r.RPaths, ",")),
               slogger::Int("pythonPathCount", static_cast<int64_t>(r.PythonPaths.size())),
               slogger::Bool("homeRootsTruncated", r.HomeRootsTruncated)});
  logger.Debug("Package audit Python scan roots",
               {slogger::String("phase", phase), slogger::String("pythonPaths", base::Join(r.PythonPaths, ","))});
  return r;
}

std::shared_ptr<startPhaseResult> beginSessionPackageScan(const base::Context& ctx, const slogger::Logger& logger,
                                                          const LaunchProfile& profile) {
  return beginSessionPackageScan(ctx, logger, profile, DefaultPackageAuditSettings());
}

namespace {

std::shared_ptr<startPhaseResult> BeginScan(const base::Context& ctx, const slogger::Logger& logger,
                                            const LaunchProfile& profile, const PackageAuditSettings& settings) {
  // The switch is read in place: with the audit off nothing of the profile
  // is copied (its environment may be large). When it is on, the inputs are
  // taken once, here; they hold a copy of the environment and leave the
  // standard input alone.
  if (!PackageAuditOn(profile)) return nullptr;
  auto inputs = std::make_shared<const PackageAuditInputs>(PackageAuditInputsOf(profile));
  auto handle = std::make_shared<startPhaseResult>();
  // The task owns everything it touches: the handle, the inputs, the logger
  // handle, the context handle and the settings.
  auto body = [handle, inputs, logger = gated(logger, handle->gate), ctx, settings] {
    SetOnExit done(handle->done);
    try {
      base::Result<std::shared_ptr<PackageScanner>> scanner =
          settings.make_scanner ? settings.make_scanner(logger, inputs)
                                : MakeScanner(logger, inputs, settings.session_properties_budget);
      if (!scanner.ok()) {
        logger.Error("Package audit scan not started", {slogger::Err(scanner.error())});
        return;
      }
      (*scanner)->budget = settings.scan_budget;
      handle->scanner = *scanner;
      ScanResult start = runScanPhase(ctx, logger, *handle->scanner, kPhaseSessionStart, {});
      handle->keys = std::move(start.keys);
      handle->mtimes = std::move(start.fingerprints);
    } catch (...) {
      logger.Error("Package audit scan setup panicked", PanicAttrs());
    }
  };
  base::Task<void> task = base::Task<void>::Start(body);
  // A task that could not start has set nothing: the end phase must not wait
  // for it.
  if (task.Done()) {
    base::Error err = task.Take();
    if (!err.ok()) {
      logger.Error("Package audit scan not started", {slogger::Err(err)});
      handle->done.Set();
    }
  }
  return handle;
}

bool EndScan(const base::Context& ctx, const slogger::Logger& logger, const std::shared_ptr<startPhaseResult>& start,
             const PackageAuditSettings& settings) {
  if (!start) return false;
  base::CancelContext end = base::WithTimeout(ctx, settings.end_budget);
  if (start->done.WaitWithContext(end.ctx()) != base::Event::WaitResult::kSet) {
    logger.Error("Package audit start scan did not finish before session end; skipping end phase");
    return true;
  }
  if (!start->scanner) return false;

  // The end task holds the handle (and through it the scanner) and its own
  // copy of the end context; abandoned at the budget it sees that context
  // ended and winds down by itself.
  base::Context end_ctx = end.ctx();
  // A scan that fails because the end budget ran out has not finished within
  // it, whichever of the task and this wait sees the deadline first: the task
  // then leaves the report to the wait below instead of logging the failure.
  auto ran_out = std::make_shared<std::atomic<bool>>(false);
  base::Task<void> task = base::Task<void>::Start([start, logger = gated(logger, start->gate), end_ctx, ran_out] {
    try {
      if (start->mtimes && !start->mtimes->empty() && !start->scanner->anyLocationChanged(*start->mtimes)) {
        logger.Info("Package audit end scan skipped: no scanned location changed during the session",
                    {slogger::Int("locations", static_cast<int64_t>(start->mtimes->size()))});
        return;
      }
      base::Result<ScanResult> result = start->scanner->Scan(end_ctx, kPhaseSessionEnd, start->keys);
      if (result.ok()) return;
      if (end_ctx.Done()) {
        ran_out->store(true);
        return;
      }
      logger.Error("Package audit scan failed",
                   {slogger::String("phase", kPhaseSessionEnd), slogger::Err(result.error())});
    } catch (...) {
      std::vector<slogger::Attr> attrs = {slogger::String("phase", kPhaseSessionEnd)};
      for (auto& a : PanicAttrs()) attrs.push_back(std::move(a));
      logger.Error("Package audit scan panicked", std::move(attrs));
    }
  });
  if (!task.Wait(end.ctx()) || ran_out->load()) {
    // From here on the abandoned task is silent: whatever it still finds
    // (its ended context, a late answer) is no news to anyone.
    start->gate->Close();
    logger.Error("Package audit end scan did not finish within its budget; abandoning it");
    return true;
  }
  if (base::Error err = task.Take(); !err.ok()) {
    logger.Error("Package audit scan failed", {slogger::String("phase", kPhaseSessionEnd), slogger::Err(err)});
  }
  return false;
}

}  // namespace

// Neither phase may change how the session starts or ends: an exception on
// the caller's side (memory exhausted while the inputs are copied or a task
// is made) is logged, and the audit is skipped from there on.

std::shared_ptr<startPhaseResult> beginSessionPackageScan(const base::Context& ctx, const slogger::Logger& logger,
                                                          const LaunchProfile& profile,
                                                          const PackageAuditSettings& settings) {
  std::shared_ptr<startPhaseResult> handle;
  base::Error panic = base::CatchPanic([&] { handle = BeginScan(ctx, logger, profile, settings); });
  if (panic.ok()) return handle;
  // Nothing throws once the start task runs, so none was started: without
  // a handle the end phase has nothing to wait for.
  (void)base::CatchPanic([&] { logger.Error("Package audit scan setup panicked", PanicAttrsOf(panic)); });
  return nullptr;
}

bool endSessionPackageScan(const base::Context& ctx, const slogger::Logger& logger,
                           std::shared_ptr<startPhaseResult> start) {
  return endSessionPackageScan(ctx, logger, std::move(start), DefaultPackageAuditSettings());
}

bool endSessionPackageScan(const base::Context& ctx, const slogger::Logger& logger,
                           std::shared_ptr<startPhaseResult> start, const PackageAuditSettings& settings) {
  bool abandoned = false;
  base::Error panic = base::CatchPanic([&] { abandoned = EndScan(ctx, logger, start, settings); });
  if (panic.ok()) return abandoned;
  // A task of either phase may still run: it is abandoned, silenced like one
  // abandoned at the budget.
  if (start) start->gate->Close();
  (void)base::CatchPanic([&] {
    std::vector<slogger::Attr> attrs = {slogger::String("phase", kPhaseSessionEnd)};
    for (auto& a : PanicAttrsOf(panic)) attrs.push_back(std::move(a));
    logger.Error("Package audit scan panicked", std::move(attrs));
  });
  return true;
}

}  // namespace supervisor
