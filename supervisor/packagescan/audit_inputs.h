// The package audit's inputs: what it takes of the launch profile, and the
// identity and rights it acts with.
//
// The audit reads only three things of the launch profile: its environment,
// its session context and the container user (PackageAuditInputs), taken
// once. It never holds the rest, so a large standard-input text in the
// profile costs the audit nothing and the launcher's start is not delayed by
// it.
//
// As root, the audit acts with one identity, the session user's, chosen
// once per session (audit_identity.h): the programs it starts run as that
// user with that user's HOME, USER and LOGNAME, and the session user's files
// (property files, the project-id mappings file, the home scan) are read
// with that user's rights, so that a link or a planted file leads only where
// the user could go anyway.
//
// Thread safety: the inputs are read-only once made and may be shared by
// every task of the audit.
#ifndef SUPERVISOR_PACKAGESCAN_AUDIT_INPUTS_H_
#define SUPERVISOR_PACKAGESCAN_AUDIT_INPUTS_H_

#include <memory>
#include <optional>

#include "base/env.h"
#include "base/user_files.h"
#include "inspector/pkgaudit/run_as.h"
#include "slogger/logger.h"
#include "supervisor/launch_profile.h"
#include "supervisor/packagescan/audit_identity.h"

namespace supervisor {

// The audit's inputs from the launch profile, taken once when the session
// starts and read-only afterwards: its session context, the container user
// and the one environment lookup every step of the audit uses. Everything
// else of the profile (the standard-input text above all) stays with the
// entry point.
struct PackageAuditInputs {
  SessionContext context;
  std::optional<inspector::pkgaudit::RunAs> run_as;
  // The launch profile's process environment when it has a non-empty value
  // (HOME: the container user's home first), else the supervisor's own
  // (empty when unset). Owns a copy of the profile's environment.
  base::EnvLookup lookup;
};
// Copies the context, the container user and the environment, nothing else.
PackageAuditInputs PackageAuditInputsOf(const LaunchProfile& profile);
// Whether KTQ_PACKAGE_AUDIT is exactly "1" (looked up as PackageAuditInputs'
// lookup would), reading the profile in place.
bool PackageAuditOn(const LaunchProfile& profile);

// The lookup of PackageAuditInputs for `profile`; without a profile only the
// supervisor's own environment.
base::EnvLookup profileEnvLookup(const LaunchProfile* profile);

// `inputs` with the container user replaced by the identity the audit acts
// with (ChooseAuditIdentity over the container user, the profile's user and
// HOME, see audit_identity.h), logged once. Called once per session, before
// anything of the session is run or read.
std::shared_ptr<const PackageAuditInputs> WithAuditIdentity(const slogger::Logger& logger,
                                                            std::shared_ptr<const PackageAuditInputs> inputs,
                                                            const IdentitySources& sources);

// The session user's files with the audit's identity `run_as` (absent: the
// process's own rights, which as root reads nothing).
base::UserFiles SessionUserFiles(const std::optional<inspector::pkgaudit::RunAs>& run_as);

}  // namespace supervisor

#endif  // SUPERVISOR_PACKAGESCAN_AUDIT_INPUTS_H_
