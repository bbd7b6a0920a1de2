#include "supervisor/options.h"

#include <climits>
#include <span>
#include <string_view>

#include "base/path.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace supervisor {
namespace {

// A signed decimal offset: a sign, then one or more digits.
bool parseOffset(std::string_view s, int64_t* out) {
  if (s.size() < 2 || (s[0] != '+' && s[0] != '-')) return false;
  int64_t n = 0;
  for (char c : s.substr(1)) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
    if (n > int64_t{INT_MAX} + 1) return false;
  }
  *out = s[0] == '-' ? -n : n;
  return true;
}

// The name upper-cased by Unicode's simple case mapping, as far as it can
// matter: only two non-ASCII letters map to ASCII ones (dotless i to I, long
// s to S). Any other non-ASCII text cannot name a level and gives "".
std::string upperLevelName(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size();) {
    base::utf8::Rune r = base::utf8::Decode(name, i);
    i += r.width;
    if (r.value >= 'a' && r.value <= 'z') {
      out += static_cast<char>(r.value - 'a' + 'A');
    } else if (r.value >= 0 && r.value < 0x80) {
      out += static_cast<char>(r.value);
    } else if (r.value == 0x131) {
      out += 'I';
    } else if (r.value == 0x17F) {
      out += 'S';
    } else {
      return std::string();
    }
  }
  return out;
}

}  // namespace

base::Result<slogger::Level> ParseLogLevel(std::string_view s) {
  std::string_view name = s;
  int64_t offset = 0;
  size_t sign = s.find_first_of("+-");
  if (sign != std::string_view::npos) {
    name = s.substr(0, sign);
    if (!parseOffset(s.substr(sign), &offset)) {
      return base::Error::New("level string " + base::Quote(s) + ": bad offset " + base::Quote(s.substr(sign)));
    }
  }
  const std::string upper = upperLevelName(name);
  int64_t level;
  if (upper == "DEBUG") {
    level = slogger::kDebug;
  } else if (upper == "INFO") {
    level = slogger::kInfo;
  } else if (upper == "WARN") {
    level = slogger::kWarn;
  } else if (upper == "ERROR") {
    level = slogger::kError;
  } else {
    return base::Error::New("level string " + base::Quote(s) + ": unknown name");
  }
  level += offset;
  if (level < INT_MIN || level > INT_MAX) {
    return base::Error::New("level string " + base::Quote(s) + ": offset out of range");
  }
  return static_cast<slogger::Level>(level);
}

std::string LogLevelString(slogger::Level level) {
  auto str = [](const char* name, int64_t offset) {
    std::string s = name;
    if (offset > 0) s += "+" + std::to_string(offset);
    if (offset < 0) s += std::to_string(offset);
    return s;
  };
  const int64_t l = level;
  if (l < slogger::kInfo) return str("DEBUG", l - slogger::kDebug);
  if (l < slogger::kWarn) return str("INFO", l - slogger::kInfo);
  if (l < slogger::kError) return str("WARN", l - slogger::kWarn);
  return str("ERROR", l - slogger::kError);
}

namespace {

constexpr std::string_view kIgnored = "For compatibility; ignored";

// Only the text "1" reads as true; never fails.
constexpr base::FlagValueType kNumericBool = {
    .parse = [](std::string_view s) -> base::Result<base::FlagValue> {
      numericBool b;
      b.Set(s);
      return base::FlagValue{.number = b.value() ? 1 : 0};
    },
    .format = [](base::FlagValue v) { return numericBool(v.number != 0).String(); },
    .zero = "0",
};

constexpr base::FlagValueType kLogLevel = {
    .parse = [](std::string_view s) -> base::Result<base::FlagValue> {
      auto level = ParseLogLevel(s);
      if (!level.ok()) return level.error();
      return base::FlagValue{.number = *level};
    },
    .format = [](base::FlagValue v) { return LogLevelString(static_cast<slogger::Level>(v.number)); },
};

// Every option the supervisor accepts, sorted by name. The whole command line
// goes on to the session launcher, so the options kept for compatibility are
// parsed and checked like the others, and their values dropped.
constexpr base::Flag kFlags[] = {
    base::BoolFlag<&Options::environment_audit_details>("audit-details-environment", false,
                                                        "Capture audit details about the jobs environment"),
    base::BoolFlag<&Options::user_defined_audit_details>("audit-details-user-defined", false,
                                                         "Capture user defined audit details"),
    base::StringFlag<&Options::aws_role_arn>("aws-role-arn", "", "The AWS role ARN to assume for the session, if any"),
    base::StringFlag<&Options::aws_role_session_name>("aws-role-session-name", "",
                                                      "The AWS role session name to assume for the session, if any"),
    base::IntFlag<&Options::container_user_gid>(
        "container-user-gid", 0, "The session user's primary gid, as resolved by the Kubernetes launcher"),
    base::StringFlag<&Options::container_user_groups>(
        "container-user-groups", "",
        "The session user's supplemental groups as name=gid pairs, as resolved by the Kubernetes launcher"),
    base::StringFlag<&Options::container_user_home_dir>(
        "container-user-home-dir", "", "The session user's home directory, as resolved by the Kubernetes launcher"),
    base::StringFlag("container-user-shell", "", kIgnored),
    base::IntFlag<&Options::container_user_uid>("container-user-uid", 0,
                                                "The session user's uid, as resolved by the Kubernetes launcher"),
    base::IntFlag("create-container-user", 0, kIgnored),
    base::StringFlag<&Options::databricks_instance>("databricks-instance", "",
                                                    "The Databricks Workspace URL to use for the session, if any"),
    base::StringFlag("exec-path", "", kIgnored),
    base::ValueFlag<&Options::forward_env>(
        "forward-environment", kNumericBool, {.number = 0},
        "Whether or not to forward environment variables when launching the session"),
    base::ValueFlag<&Options::log_level>("log-level", kLogLevel, {.number = slogger::kInfo}, "Logging level"),
    base::BoolFlag("log-stderr", true, kIgnored),
    base::StringFlag("pam-profile", "", kIgnored),
    base::IntFlag("pam-sessions-close", 0, kIgnored),
    base::IntFlag("pam-sessions-enabled", 0, kIgnored),
    base::IntFlag("pam-sessions-require-password-prompt", 1, kIgnored),
    base::StringFlag<&Options::runtime_dir>("runtime-dir", "", "A path to a runtime directory for session data"),
    base::IntFlag("server-project-sharing", 0, kIgnored),
    base::StringFlag("server-shared-storage-path", "", kIgnored),
    base::StringFlag("server-user", "", kIgnored),
    base::IntFlag("session-use-file-storage", 1, kIgnored),
    base::StringFlag<&Options::snowflake_account>("snowflake-account", "",
                                                  "The Snowflake account ID to use for the session, if any"),
    base::StringFlag<&Options::snowflake_host>("snowflake-host", "",
                                               "The Snowflake host to use for the session, if any"),
    base::StringFlag<&Options::snowflake_role>("snowflake-role", "",
                                               "The Snowflake role to use for the session, if any"),
    base::BoolFlag("stdin", true, kIgnored),
    base::StringFlag("vexhost-address", "", kIgnored),
    base::IntFlag("vexhost-connection-timeout", 10, kIgnored),
    base::IntFlag("vexhost-tcp-port", 8787, kIgnored),
    base::IntFlag("vexhost-verify-ssl-certs", 1, kIgnored),
    base::StringFlag<&Options::working_dir>("working-dir", "~", "Working directory for the session or job"),
};
static_assert(base::CheckFlagTable(kFlags).ok(), "the options must be sorted by name, each name once");

}  // namespace

void Options::AddFlags(base::FlagSet* fs) { fs->Bind(kFlags, this); }

base::Result<Options> ParseOptions(const std::vector<std::string>& args, base::ErrorHandling mode,
                                   const LaunchProfile& profile) {
  base::FlagSet fs(args.empty() ? std::string_view() : std::string_view(args[0]), mode);
  if (mode == base::ErrorHandling::kContinueOnError) fs.SetOutput(base::FlagSet::Discard());
  Options o;
  o.AddFlags(&fs);
  std::span<const std::string> rest(args);
  RETURN_IF_ERROR(fs.Parse(rest.empty() ? rest : rest.subspan(1)));
  // Derived after the parse, so an explicit runtime-dir always wins.
  if (o.runtime_dir.empty()) {
    o.runtime_dir = base::JoinPath({"/tmp", profile.context.username, "ostra-calderwyn", profile.context.SessionID()});
  }
  return o;
}

}  // namespace supervisor
