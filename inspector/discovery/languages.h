// The interpreter languages the module knows, one row each: how its
// interpreters are found, how their library directories and packages are
// listed, and where its search paths come from. The entry points and the
// package audit look a language up here instead of testing its name.
//
// Thread safety: the rows are constant; read them from any thread.
#ifndef INSPECTOR_DISCOVERY_LANGUAGES_H_
#define INSPECTOR_DISCOVERY_LANGUAGES_H_

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "inspector/config/config.h"
#include "inspector/models/environment.h"
#include "inspector/pkgaudit/location.h"
#include "inspector/pkgaudit/runner.h"

namespace inspector::discovery {

struct InterpreterLanguage {
  // The language value: the Type of its interpreters, the Language of its
  // locations.
  std::string_view language;
  // The interpreters under the context's configuration; an error fails the
  // whole environment discovery.
  base::Result<std::vector<models::InterpreterRef>> (*discover)(const base::Context& ctx);
  // The library directories of the interpreter at `executable`.
  base::Result<std::vector<std::string>> (*library_paths)(const pkgaudit::Enumerator& e, const base::Context& ctx,
                                                          const std::string& executable);
  // The packages of one interpreter, by library directory.
  base::Result<std::vector<pkgaudit::Location>> (*enumerate)(const pkgaudit::Enumerator& e, const base::Context& ctx,
                                                             const models::Interpreter& interpreter);
  // The configuration's search paths of the language.
  std::vector<std::string> config::Config::*config_paths;
};

// Python, then R: the order in which environment discovery runs them.
std::span<const InterpreterLanguage> Languages();

// The row of `language`; nullptr for any other value (exact comparison).
const InterpreterLanguage* FindLanguage(std::string_view language);

}  // namespace inspector::discovery

#endif  // INSPECTOR_DISCOVERY_LANGUAGES_H_
