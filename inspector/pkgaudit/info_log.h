// Where the inspector's few log lines go. The module itself never logs: the
// runner reports through this function, which the configuration carries and
// the supervisor routes into its own logger.
#ifndef INSPECTOR_PKGAUDIT_INFO_LOG_H_
#define INSPECTOR_PKGAUDIT_INFO_LOG_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace inspector::pkgaudit {

// One key/value attribute of a log line.
struct LogAttr {
  std::string key;
  std::string value;
};

// Receives one log line at info level; empty drops it.
using InfoLogFunc = std::function<void(std::string_view message, const std::vector<LogAttr>& attrs)>;

}  // namespace inspector::pkgaudit

#endif  // INSPECTOR_PKGAUDIT_INFO_LOG_H_
