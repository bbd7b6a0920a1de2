/*
 * Turns the supervisor's argument list into an Options record. ParseOptions binds flags to the
 * record's own fields, runs the parser, and only then fills in a runtime directory if the parse
 * left it empty. Two small adapters teach the parser to read and print numericBool and log levels;
 * the second goes through the same ParseLogLevel and LogLevelString that other callers can use
 * directly. The flags hold raw pointers into the record, so it must stay in place until the parse
 * has ended.
 */
#include "supervisor/options.h"

#include <climits>
#include <memory>
#include <utility>

#include "base/path.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace supervisor {
namespace {

constexpr const char* kIgnored = "For compatibility; ignored";

class numericBoolValue : public base::FlagValue {
 public:
  // Stores the default through the pointer at once, so the target holds it even if the option
  // never appears. The pointer is borrowed and must stay valid for as long as values are set or
  // printed.
  numericBoolValue(numericBool* p, numericBool v) : p_(p) { *p_ = v; }
  std::string String() const override { return p_->String(); }
  base::Error Set(const std::string& s) override {
    // No text is refused: --forward-environment=true parses without an error and stores false.
    p_->Set(s);
    return base::Error();
  }
  // Usage output leaves out a default that equals this text, so the false default of
  // forward-environment is not shown.
  std::string ZeroString() const override { return "0"; }

 private:
  numericBool* p_;
};

class logLevelValue : public base::FlagValue {
 public:
  logLevelValue(slogger::Level* p, slogger::Level v) : p_(p) { *p_ = v; }
  std::string String() const override { return LogLevelString(*p_); }
  base::Error Set(const std::string& s) override {
    // Parsed into a local result first, so a bad level leaves the target as it was.
    auto level = ParseLogLevel(s);
    if (!level.ok()) return level.error();
    *p_ = *level;
    return base::Error();
  }

 private:
  slogger::Level* p_;
};

// A signed decimal offset: a sign, then one or more digits.
bool parseOffset(std::string_view s, int64_t* out) {
  if (s.size() < 2 || (s[0] != '+' && s[0] != '-')) return false;
  int64_t n = 0;
  for (char c : s.substr(1)) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
    // Tested after each digit, so n is at most 2147483648 when it is next multiplied by ten and
    // the 64-bit arithmetic cannot overflow, however long the digit string is.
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
      // The empty string equals no level name, so ParseLogLevel reports an unknown name.
      return std::string();
    }
  }
  return out;
}

}  // namespace

base::Result<slogger::Level> ParseLogLevel(std::string_view s) {
  std::string_view name = s;
  int64_t offset = 0;
  // The first sign ends the name. "info++1" splits into "info" and "++1", whose second sign is not
  // a digit; "+1" leaves an empty name, which is refused below.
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
  // Added in 64 bits so that the range test sees the true sum: debug-2147483645 gives -2147483649,
  // one below INT_MIN.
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
    // A negative number brings its own minus sign, and a zero offset adds nothing to the name.
    if (offset < 0) s += std::to_string(offset);
    return s;
  };
  const int64_t l = level;
  // Levels under DEBUG have no lower name and end up here with a negative offset: -6 becomes
  // "DEBUG-2", while -1 becomes "DEBUG+3".
  if (l < slogger::kInfo) return str("DEBUG", l - slogger::kDebug);
  if (l < slogger::kWarn) return str("INFO", l - slogger::kInfo);
  if (l < slogger::kError) return str("WARN", l - slogger::kWarn);
  return str("ERROR", l - slogger::kError);
}

void Options::AddFlags(base::FlagSet* fs) {
  // Registered through Var, this option needs a value; a bare --forward-environment is an error,
  // whereas the BoolVar options below can stand alone.
  fs->Var(std::make_unique<numericBoolValue>(&forward_env, numericBool(false)), "forward-environment",
          "Whether or not to forward environment variables when launching the session");
  fs->StringVar(&aws_role_arn, "aws-role-arn", "", "The AWS role ARN to assume for the session, if any");
  fs->StringVar(&aws_role_session_name, "aws-role-session-name", "",
                "The AWS role session name to assume for the session, if any");
  fs->StringVar(&databricks_instance, "databricks-instance", "",
                "The Databricks Workspace URL to use for the session, if any");
  fs->StringVar(&snowflake_account, "snowflake-account", "", "The Snowflake account ID to use for the session, if any");
  fs->StringVar(&snowflake_role, "snowflake-role", "", "The Snowflake role to use for the session, if any");
  fs->StringVar(&snowflake_host, "snowflake-host", "", "The Snowflake host to use for the session, if any");
  fs->StringVar(&runtime_dir, "runtime-dir", "", "A path to a runtime directory for session data");
  fs->StringVar(&working_dir, "working-dir", "~", "Working directory for the session or job");
  fs->Var(std::make_unique<logLevelValue>(&log_level, slogger::kInfo), "log-level", "Logging level");
  fs->BoolVar(&environment_audit_details, "audit-details-environment", false,
              "Capture audit details about the jobs environment");
  fs->BoolVar(&user_defined_audit_details, "audit-details-user-defined", false, "Capture user defined audit details");

  // The values are dropped, but they are still checked against the type: --vexhost-tcp-port=abc
  // fails the parse. Changing a type here changes which command lines are accepted.
  fs->Int64("vexhost-tcp-port", 8787, kIgnored);
  fs->String("vexhost-address", "", kIgnored);
  fs->Int64("vexhost-verify-ssl-certs", 1, kIgnored);
  fs->Int64("vexhost-connection-timeout", 10, kIgnored);
  fs->String("server-user", "", kIgnored);
  fs->String("pam-profile", "", kIgnored);
  fs->Int64("pam-sessions-close", 0, kIgnored);
  fs->Int64("pam-sessions-enabled", 0, kIgnored);
  fs->Int64("pam-sessions-require-password-prompt", 1, kIgnored);
  fs->String("server-shared-storage-path", "", kIgnored);
  fs->Int64("server-project-sharing", 0, kIgnored);
  fs->Bool("stdin", true, kIgnored);
  fs->Bool("log-stderr", true, kIgnored);
  fs->Int64("create-container-user", 0, kIgnored);

  fs->Int64Var(&container_user_uid, "container-user-uid", 0,
               "The session user's uid, as resolved by the Kubernetes launcher");
  fs->Int64Var(&container_user_gid, "container-user-gid", 0,
               "The session user's primary gid, as resolved by the Kubernetes launcher");
  fs->StringVar(&container_user_groups, "container-user-groups", "",
                "The session user's supplemental groups as name=gid pairs, as resolved by the Kubernetes launcher");
  fs->StringVar(&container_user_home_dir, "container-user-home-dir", "",
                "The session user's home directory, as resolved by the Kubernetes launcher");
  fs->String("container-user-shell", "", kIgnored);
  fs->Int64("session-use-file-storage", 1, kIgnored);
  fs->String("exec-path", "", kIgnored);
}

base::Result<Options> ParseOptions(const std::vector<std::string>& args, base::ErrorHandling mode,
                                   const LaunchProfile& profile) {
  base::FlagSet fs(args.empty() ? std::string() : args[0], mode);
  if (mode == base::ErrorHandling::kContinueOnError) fs.SetOutput(base::FlagSet::Discard());
  Options o;
  o.AddFlags(&fs);
  std::vector<std::string> rest;
  // An empty argument list has no program name to skip; rest stays empty and every option keeps
  // its default.
  if (!args.empty()) rest.assign(args.begin() + 1, args.end());
  RETURN_IF_ERROR(fs.Parse(rest));
  // Derived after the parse, so an explicit runtime-dir always wins.
  if (o.runtime_dir.empty()) {
    // The test is for an empty value, not a missing option, so "--runtime-dir=" also gets the
    // derived path. An empty user name drops out of the join.
    o.runtime_dir =
        base::JoinPath({"/tmp", profile.context.username, "ostra-calderwyn", profile.context.SessionID()});
  }
  return o;
}

}  // namespace supervisor
