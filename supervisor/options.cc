/*
 * Turns the supervisor's arguments and launch profile into an Options record, and builds the help
 * text from the same flag table. The table ties a flag to an Options member, or to none when the
 * flag is accepted and dropped. ParseOptions binds the table to a local record, parses what
 * follows args[0], and then works out the runtime directory from the profile if the parse left it
 * empty. ParseLogLevel and LogLevelString convert between a level's number and its text, and serve
 * the log-level flag as its parse and format callbacks. HelpText reads the table again, so a new
 * entry reaches both the parser and the help.
 */
#include "supervisor/options.h"

#include <climits>
#include <string>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/path.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace supervisor {
namespace {

// A signed decimal offset: a sign, then one or more digits.
bool parseOffset(std::string_view s, int64_t* out) {
  // The length test comes first, so s[0] is not read from an empty view; it also refuses a lone
  // sign. On failure *out keeps its old value.
  if (s.size() < 2 || (s[0] != '+' && s[0] != '-')) return false;
  int64_t n = 0;
  for (char c : s.substr(1)) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
    // Tested after each digit, so n never exceeds 21474836489 and a long run of digits cannot
    // overflow it. The limit is one above INT_MAX to let "-2147483648" through; "+2147483648"
    // passes too and is left to the caller's range check.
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
    // A decoded character may span several bytes, so the index moves by its width, not by one.
    i += r.width;
    if (r.value >= 'a' && r.value <= 'z') {
      out += static_cast<char>(r.value - 'a' + 'A');
    } else if (r.value >= 0 && r.value < 0x80) {
      // Digits, spaces and capitals are copied as they are. Nothing is trimmed, so " info" becomes
      // " INFO" and matches no level.
      out += static_cast<char>(r.value);
    } else if (r.value == 0x131) {
      // With this mapping, "info" spelled with a dotless i still reads as INFO.
      out += 'I';
    } else if (r.value == 0x17F) {
      out += 'S';
    } else {
      // The letters gathered so far are dropped; returning them would let "info" followed by an
      // accented letter pass as INFO.
      return std::string();
    }
  }
  return out;
}

}  // namespace

// Splits the text at its first sign: "warn+2" gives the name "warn" and the offset 2, so the
// result is kWarn + 2. The case of the name does not matter, and the offset may be left out but
// the name may not: "+3" fails with "unknown name".
base::Result<slogger::Level> ParseLogLevel(std::string_view s) {
  std::string_view name = s;
  int64_t offset = 0;
  size_t sign = s.find_first_of("+-");
  if (sign != std::string_view::npos) {
    name = s.substr(0, sign);
    // The sign goes along with the digits, since parseOffset requires it. The offset is checked
    // before the name, so a text with both wrong reports the offset.
    if (!parseOffset(s.substr(sign), &offset)) {
      return base::Error::New("level string " + base::Quote(s) + ": bad offset " + base::Quote(s.substr(sign)));
    }
  }
  const std::string upper = upperLevelName(name);
  // Held in 64 bits so that adding the offset cannot wrap before the range check below.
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
  // An offset of +2147483648 gets this far, and fits only when added to a level below zero.
  if (level < INT_MIN || level > INT_MAX) {
    return base::Error::New("level string " + base::Quote(s) + ": offset out of range");
  }
  return static_cast<slogger::Level>(level);
}

// Names the highest of the four levels that is not above the value and adds the distance to it:
// kError + 3 gives "ERROR+3". Values under kDebug have no lower name, so DEBUG alone can carry a
// negative offset, as in "DEBUG-1". The text may differ from what was parsed: "WARN-1" comes back
// counted up from INFO, with the same number.
std::string LogLevelString(slogger::Level level) {
  auto str = [](const char* name, int64_t offset) {
    std::string s = name;
    if (offset > 0) s += "+" + std::to_string(offset);
    // std::to_string writes the minus itself, whereas the plus has to be added by hand. A zero
    // offset leaves the bare name.
    if (offset < 0) s += std::to_string(offset);
    return s;
  };
  const int64_t l = level;
  // The tests run upwards and rely on kDebug < kInfo < kWarn < kError.
  if (l < slogger::kInfo) return str("DEBUG", l - slogger::kDebug);
  if (l < slogger::kWarn) return str("INFO", l - slogger::kInfo);
  if (l < slogger::kError) return str("WARN", l - slogger::kWarn);
  return str("ERROR", l - slogger::kError);
}

namespace {

// Also a marker: HelpText compares a flag's usage with this text to pick its group, so giving a
// dropped option its own wording would list it among the options in use.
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

// Unlike kNumericBool, this type can refuse its text, and the error from ParseLogLevel becomes the
// flag's error.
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
// Evaluated at compile time, so a misplaced or repeated entry stops the build.
static_assert(base::CheckFlagTable(kFlags).ok(), "the options must be sorted by name, each name once");

}  // namespace

// Parsing later writes through this pointer, so the record must stay where it is until the flag
// set has finished.
void Options::AddFlags(base::FlagSet* fs) { fs->Bind(kFlags, this); }

// The directory between the user's and the session's.
constexpr char kRuntimeDirName[] = "ostra-calderwyn";

// The directories below root, outermost first: user "ann" and session "s1" give "ann",
// "ostra-calderwyn", "s1". Without a username the list has two entries, not three.
std::vector<std::string> DerivedRuntimeDir::Elements() const {
  std::vector<std::string> elements;
  if (!username.empty()) elements.push_back(username);
  elements.push_back(kRuntimeDirName);
  elements.push_back(session_id);
  return elements;
}

// Joins the same parts in the same order as Elements(), after root; a change to the layout belongs
// in both. An empty username is handed to JoinPath here, not left out.
std::string DerivedRuntimeDir::Path() const { return base::JoinPath({root, username, kRuntimeDirName, session_id}); }

base::Result<Options> ParseOptions(const std::vector<std::string>& args, base::ErrorHandling mode,
                                   const LaunchProfile& profile, base::FlagSet::Output output) {
  base::FlagSet fs(args.empty() ? std::string_view() : std::string_view(args[0]), mode);
  // In this mode the caller gets the error as a return value, and nothing is printed even if an
  // output was passed in.
  if (mode == base::ErrorHandling::kContinueOnError) {
    fs.SetOutput(base::FlagSet::Discard());
  } else if (output) {
    fs.SetOutput(std::move(output));
  }
  Options o;
  o.AddFlags(&fs);
  std::span<const std::string> rest(args);
  // args[0] is the program's name, not an option. An empty list is passed on whole, because
  // subspan(1) of it would be undefined. On an error the half-filled record is dropped.
  RETURN_IF_ERROR(fs.Parse(rest.empty() ? rest : rest.subspan(1)));
  // Derived after the parse, so an explicit runtime-dir always wins.
  DerivedRuntimeDir derived;
  derived.username = profile.context.username;
  derived.session_id = profile.context.SessionID();
  // An empty runtime-dir on the command line counts as not given.
  if (o.runtime_dir.empty()) o.runtime_dir = derived.Path();
  // Compares paths instead of remembering who set them, so an explicit runtime-dir that spells the
  // derived path is recorded as derived too. Any other leaves the field alone. The move comes last
  // because Path() still needs the parts.
  if (o.runtime_dir == derived.Path()) o.derived_runtime_dir = std::move(derived);
  return o;
}

namespace {

// HelpText puts the program's name in place of each "%s". It is not a printf format, so other
// percent signs need no doubling.
constexpr std::string_view kHelpModes = R"(Usage:
  %s [OPTIONS] [LAUNCHER ARGUMENTS...] < LAUNCH-PROFILE
      Runs an interactive session: links the session components, writes the
      in-session NSS configuration, reads the launch profile (JSON) from
      standard input, starts the session launcher for this platform with the
      same standard input and every argument, and exits with its status. A
      profile of the ad-hoc project id f468a750 runs the job's command in
      bash instead.
  %s --print-platform
      Prints the platform name that picks the launcher directory.
  %s --version
      Prints the version, the commit and the linking.
  %s --link-components PROGRAM [ARGS...]
      Links the session components, then runs PROGRAM in place of itself.
  %s --check [OPTIONS] [< LAUNCH-PROFILE]
      Checks what a start needs (the launcher, the volumes, the NSS directory,
      the server, the package audit's interpreters, the options and a profile
      given on standard input) without starting anything or writing a file;
      one line per check, "ok", "warn" or "fail"; exits 1 when one failed.
  %s --help
      Prints this help.

Options (one or two dashes; -name=value or -name value; booleans take no
separate value; parsing stops at the first argument that is not an option):
)";

// Appended as it stands, with no replacement of "%s".
constexpr std::string_view kHelpEnvironment = R"(
Environment:
  QZ_SESSION_RPC_COOKIE      the session's cookie for server calls; without it none is made
  QZ_SERVER_ADDRESS          the server's base URL (http:// or https://); wins over the socket
  QZ_SERVER_RPC_SOCKET_PATH  the server's Unix socket
                             (default /run/tolvane-server/tolvane-vexhost/session-server-rpc.socket)
  CALDERWYN_NSS_SERVER_ADDRESS, CALDERWYN_NSS_USER_TOKEN
                             both set: the in-session NSS configuration is written
  CALDERWYN_NSS_VERIFY_SSL_CERTS, CALDERWYN_NSS_CACHE_ENABLED, CALDERWYN_NSS_CACHE_TTL_SECS
                             its certificate check and cache settings
  KTQ_PACKAGE_AUDIT          1 (in the profile's environment, else this one): the
                             session's R and Python packages are reported
  KTQ_AUDITED_JOB_ID         the audit id of an audited ad-hoc job
  SUPERVISOR_LOG_FORMAT      json: every line on standard error is a JSON object
  The launch profile's environment is the job's (TOLVANE_R_MODULE and
  TOLVANE_R_MODULE_SCRIPT among it), and where the package audit looks up its
  own variables first (KTQ_PACKAGE_AUDIT_R_PATHS, KTQ_PACKAGE_AUDIT_PYTHON_PATHS,
  KTQ_PACKAGE_AUDIT_HOME_DEPTH, HOME, ...).

Exit status:
  0    success, --print-platform, --version, or help
  1    a failure before or around the launcher or job (a line on standard error says which)
  2    a bad option
  255  an audited job whose audit failed
  N    otherwise the launcher's or job's own status; 128+S when signal S ended it
)";

}  // namespace

std::string HelpText(std::string_view program) {
  std::string out;
  for (std::string_view rest = kHelpModes; !rest.empty();) {
    const size_t at = rest.find("%s");
    // When no "%s" is left, at is npos and this appends the whole remaining text before the loop
    // ends.
    out += rest.substr(0, at);
    if (at == std::string_view::npos) break;
    out += program;
    rest.remove_prefix(at + 2);
  }
  // The same entries the parser reads, split by whether the supervisor acts
  // on them; the usage summary prints each group.
  std::vector<base::Flag> used, ignored;
  // Both groups keep the table's order, so each stays sorted by name.
  for (const base::Flag& f : kFlags) (f.usage == kIgnored ? ignored : used).push_back(f);
  // Gives the flags something to bind to; nothing is parsed into it. It has to outlive both print
  // calls.
  Options record;
  auto print = [&out, &record](const std::vector<base::Flag>& flags) {
    base::FlagSet fs(std::string_view(), base::ErrorHandling::kContinueOnError, flags, &record);
    fs.SetOutput([&out](std::string_view s) { out += s; });
    fs.PrintDefaults();
  };
  print(used);
  out += "\nAccepted for compatibility with the launcher's command line, and ignored:\n";
  std::vector<std::string> names;
  for (const base::Flag& f : ignored) names.push_back("-" + std::string(f.name));
  std::string line = " ";
  for (const std::string& name : names) {
    // The 1 is the space before the name: at 70 characters a name of 7 still fits, making 78, and
    // one of 8 starts a new line. Starting from " " gives each line a two-space indent.
    if (line.size() + name.size() + 1 > 78) {
      out += line + "\n";
      line = " ";
    }
    line += " " + name;
  }
  // The loop writes a line only when the next name does not fit, so the last one is still pending
  // here.
  out += line + "\n";
  out += kHelpEnvironment;
  return out;
}

}  // namespace supervisor
