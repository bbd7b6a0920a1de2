// Option parsing: the input is the command line after the program name, one
// argument per line.
//
// Promises checked:
// - parsing is deterministic, and a failure maps to status 0 (help) or 2;
// - what the parser fills writes back as a command line that parses to the
//   same record (the log level's text form included);
// - arguments after the first non-option argument are not looked at;
// - the runtime directory is never empty;
// - each value reader (log level, integer, boolean) reads its own output
//   back, and log level names ignore ASCII letter case.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/flags.h"
#include "base/strings.h"
#include "fuzz/fuzz_checks.h"
#include "supervisor/options.h"

namespace {

using supervisor::Options;

// Each parse gets this same fixed session, so two results can differ only through their arguments.
const supervisor::LaunchProfile& Profile() {
  static const supervisor::LaunchProfile p = [] {
    supervisor::LaunchProfile profile;
    profile.context.id = "s1";
    profile.context.username = "alice";
    profile.context.project_id = "1234abcd";
    profile.context.user_id = 1000;
    return profile;
  }();
  return p;
}

// The determinism, rewrite and trailing-argument checks all compare records here. A field missing
// from this list could differ without any of them noticing, so a new option belongs both here and
// in Written.
bool Same(const Options& a, const Options& b) {
  return a.forward_env == b.forward_env && a.aws_role_arn == b.aws_role_arn &&
         a.aws_role_session_name == b.aws_role_session_name && a.databricks_instance == b.databricks_instance &&
         a.snowflake_account == b.snowflake_account && a.snowflake_role == b.snowflake_role &&
         a.snowflake_host == b.snowflake_host && a.runtime_dir == b.runtime_dir && a.working_dir == b.working_dir &&
         a.environment_audit_details == b.environment_audit_details &&
         a.user_defined_audit_details == b.user_defined_audit_details && a.log_level == b.log_level &&
         a.container_user_home_dir == b.container_user_home_dir && a.container_user_uid == b.container_user_uid &&
         a.container_user_gid == b.container_user_gid && a.container_user_groups == b.container_user_groups;
}

// Success is compared first, because the records may be read only when both sides hold one. Two
// failures are equal when their messages are.
bool Same(const base::Result<Options>& a, const base::Result<Options>& b) {
  if (a.ok() != b.ok()) return false;
  return a.ok() ? Same(*a, *b) : a.error().message() == b.error().message();
}

base::Result<Options> Parse(const std::vector<std::string>& args) {
  return supervisor::ParseOptions(args, base::ErrorHandling::kContinueOnError, Profile());
}

// The command line that gives `o`.
std::vector<std::string> Written(const Options& o) {
  auto b = [](bool v) { return std::string(v ? "true" : "false"); };
  // Name and value share one argument, joined by "=", so an empty value or one that begins with
  // "-" stays with its option: an empty role gives "--aws-role-arn=". The session name is written
  // with a single dash, so that form is parsed as well.
  return {
      "supervisor",
      "--forward-environment=" + o.forward_env.String(),
      "--aws-role-arn=" + o.aws_role_arn,
      "-aws-role-session-name=" + o.aws_role_session_name,
      "--databricks-instance=" + o.databricks_instance,
      "--snowflake-account=" + o.snowflake_account,
      "--snowflake-role=" + o.snowflake_role,
      "--snowflake-host=" + o.snowflake_host,
      "--runtime-dir=" + o.runtime_dir,
      "--working-dir=" + o.working_dir,
      "--log-level=" + supervisor::LogLevelString(o.log_level),
      "--audit-details-environment=" + b(o.environment_audit_details),
      "--audit-details-user-defined=" + b(o.user_defined_audit_details),
      "--container-user-home-dir=" + o.container_user_home_dir,
      "--container-user-uid=" + std::to_string(o.container_user_uid),
      "--container-user-gid=" + std::to_string(o.container_user_gid),
      "--container-user-groups=" + o.container_user_groups,
  };
}

bool IsAscii(std::string_view s) {
  for (char c : s) {
    // Where char is signed, a byte such as 0xC3 is negative and would pass as ASCII without the
    // cast.
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// The argument arrives whole, dashes and name included, whichever option it was meant for. A
// reader may refuse it; the round trips apply only to what was accepted.
void CheckValueReaders(const std::string& arg) {
  auto level = supervisor::ParseLogLevel(arg);
  if (level.ok()) {
    // Levels are compared, not texts, since spellings that differ in letter case give the same
    // level.
    auto back = supervisor::ParseLogLevel(supervisor::LogLevelString(*level));
    FUZZ_CHECK(back.ok() && *back == *level);
  }
  if (IsAscii(arg)) {
    auto lower = supervisor::ParseLogLevel(base::ToLower(arg));
    FUZZ_CHECK(lower.ok() == level.ok());
    if (lower.ok()) FUZZ_CHECK(*lower == *level);
  }
  auto n = base::ParseFlagInt64(arg);
  if (n.ok()) {
    auto back = base::ParseFlagInt64(std::to_string(*n));
    FUZZ_CHECK(back.ok() && *back == *n);
  } else {
    const std::string m = n.error().message();
    // The message is one of two fixed texts, so it cannot quote the argument.
    FUZZ_CHECK(m == "parse error" || m == "value out of range");
  }
  auto flag = base::ParseFlagBool(arg);
  if (flag.ok()) {
    auto back = base::ParseFlagBool(*flag ? "true" : "false");
    FUZZ_CHECK(back.ok() && *back == *flag);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args = {"supervisor"};
  // SplitAt would turn an empty input into one empty argument; skipping it lets the parser also
  // run with the program name alone. A single newline gives two empty arguments.
  if (!in.empty()) {
    for (std::string& a : fuzz::SplitAt(in, '\n')) args.push_back(std::move(a));
  }

  base::Result<Options> got = Parse(args);
  FUZZ_CHECK(Same(got, Parse(args)));
  if (!got.ok()) {
    const int status = base::FlagExitStatus(got.error());
    FUZZ_CHECK(status == (got.error().Is(base::ErrHelp()) ? 0 : 2));
  } else {
    FUZZ_CHECK(!got->runtime_dir.empty());
    // Written starts from the filled record, not from args, so values the command line left to
    // defaults are now passed explicitly and must be accepted too.
    base::Result<Options> rewritten = Parse(Written(*got));
    FUZZ_CHECK(rewritten.ok() && Same(*rewritten, *got));

    std::vector<std::string> longer = args;
    // The lone "-" is a non-option argument and ends option parsing, so the unknown option after
    // it must not cause an error. This is tried only after a success: a failed command line might
    // end in an option that lacks its value, and "-" would then supply it.
    longer.push_back("-");
    longer.push_back("--not-an-option=1");
    FUZZ_CHECK(Same(Parse(longer), got));
  }
  // Starts after the program name and takes at most three arguments, which bounds the work on
  // inputs with many lines. It also runs when the parse as a whole failed.
  for (size_t i = 1; i < args.size() && i < 4; ++i) CheckValueReaders(args[i]);
  return 0;
}
