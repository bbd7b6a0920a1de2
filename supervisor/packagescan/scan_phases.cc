#include "supervisor/packagescan/scan_phases.h"

#include <atomic>
#include <utility>

#include "base/task.h"
#include "supervisor/packagescan/session_seams.h"

namespace supervisor {
namespace {

// The log attributes of a caught exception (base::CatchPanic's error).
std::vector<slogger::Attr> PanicAttrsOf(const base::Error& panic) {
  const auto* node = panic.As<base::PanicNode>();
  std::string value = node != nullptr ? node->value() : "unknown exception";
  return {slogger::String("panic", std::move(value)), slogger::String("stack", base::StackTrace())};
}

// The log attributes of the exception being handled.
// REQUIRES: called inside a catch block.
std::vector<slogger::Attr> PanicAttrs() { return PanicAttrsOf(base::CurrentPanicOrSentinel()); }

}  // namespace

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
  auto body = [handle, inputs, logger = GatedLogger(logger, handle->gate), ctx, settings] {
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
  base::Task<void> task = base::Task<void>::Start([start, logger = GatedLogger(logger, start->gate), end_ctx, ran_out] {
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
