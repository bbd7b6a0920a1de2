// The command runner of the discovery side. Discovery and enumeration run
// their commands in exactly the same way, so this side names the enumeration
// side's interface and real runner instead of keeping a copy of them.
#ifndef INSPECTOR_UTILS_COMMAND_RUNNER_H_
#define INSPECTOR_UTILS_COMMAND_RUNNER_H_

#include "inspector/pkgaudit/runner.h"

namespace inspector::utils {

using CommandOutput = pkgaudit::CommandOutput;
using CommandRunner = pkgaudit::CommandRunner;
using ExecCommandRunner = pkgaudit::ExecCommandRunner;
using pkgaudit::NewExecCommandRunnerAs;
using pkgaudit::WithOptionalTimeout;

}  // namespace inspector::utils

#endif  // INSPECTOR_UTILS_COMMAND_RUNNER_H_
