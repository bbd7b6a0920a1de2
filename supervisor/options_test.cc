/*
 * Tests command-line parsing into Options, the text form of log levels, and the usage summary.
 * Most tests go through two helpers that parse in kContinueOnError mode against a fixed profile:
 * one returns the options and records a test failure on error, the other returns the error. A
 * single table pairs Options fields with their default text, a sample argument and the resulting
 * text; the default, single-option and all-options tests loop over it. The exit-on-error mode is
 * exercised in child processes, where the exit status and standard error can be observed.
 */
#include "supervisor/options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace supervisor {
namespace {

using ::testing::HasSubstr;

// The expected runtime directories below depend on these values: their last element,
// s1000001234abcd, is the id "s1", five zeros and the project id "1234abcd". Changing a value here
// means changing those paths too.
LaunchProfile Profile(std::string user = "alice") {
  LaunchProfile p;
  p.context.id = "s1";
  p.context.username = std::move(user);
  p.context.project_id = "1234abcd";
  p.context.user_id = 0;
  return p;
}

// Takes args by value because the program name is put in front, so callers list options only. A
// failed parse is recorded without stopping the test, and a default Options comes back, so later
// checks in the same test may fail as a consequence.
Options MustParse(std::vector<std::string> args, const LaunchProfile& profile = Profile()) {
  args.insert(args.begin(), "/usr/lib/tolvane-server/bin/supervisor");
  auto o = ParseOptions(args, base::ErrorHandling::kContinueOnError, profile);
  EXPECT_TRUE(o.ok()) << ::testing::PrintToString(args) << ": " << o.error().message();
  return o.ok() ? *o : Options();
}

// A parse that unexpectedly succeeds is not reported here: it yields a default base::Error, and
// the caller's comparison with the wanted message or with ErrHelp has to catch it.
base::Error ParseError(std::vector<std::string> args) {
  args.insert(args.begin(), "supervisor");
  auto o = ParseOptions(args, base::ErrorHandling::kContinueOnError, Profile());
  return o.ok() ? base::Error() : o.error();
}

// A field of Options as text, so that one table can hold fields of every type.
using FieldText = std::function<std::string(const Options&)>;
std::string Text(const std::string& s) { return s; }
std::string Text(bool b) { return b ? "true" : "false"; }
// The conversion of numericBool to bool is explicit, so Text(bool) cannot accept one; this
// overload also keeps its text at "1" or "0" rather than "true" or "false".
std::string Text(numericBool b) { return b ? "1" : "0"; }
std::string Text(int64_t n) { return std::to_string(n); }
// Needed for log levels: an int converts equally well to bool and to int64_t, so without this
// exact match the call would be ambiguous.
std::string Text(int n) { return std::to_string(n); }
// Keeps only the member pointer and reads the field when called, so one getter works on any
// Options record. The Text overload is picked at compile time from the field's type; one for a
// built-in type must be declared above this template to be found.
template <class T>
FieldText Get(T Options::*member) {
  return [member](const Options& o) { return Text(o.*member); };
}

// Every field of Options: its value when no option names it, and an option
// (in one of the forms the parser takes) with the value it sets.
struct Field {
  const char* name;
  FieldText get;
  // The value after a parse with Profile() and no options, so for runtime_dir it is the derived
  // path and not the empty string of a fresh Options.
  std::string default_value;
  // One element for the "--name=value" form, two when the value is an argument of its own.
  std::vector<std::string> args;
  // The field's text after parsing, which can differ from the argument: "0x3e8" for the gid is
  // 3*256 + 14*16 + 8, so "1000".
  std::string set_value;
};
// A new option that fills a field needs a row here, or the loops over this table will not notice
// it. derived_runtime_dir has no row; the RuntimeDir test checks it. The table is static, so its
// rows keep their addresses, which EachFieldFromItsOptionAlone relies on to tell rows apart.
const std::vector<Field>& Fields() {
  static const std::vector<Field> fields = {
      {"forward_env", Get(&Options::forward_env), "0", {"--forward-environment=1"}, "1"},
      {"aws_role_arn",
       Get(&Options::aws_role_arn),
       "",
       {"--aws-role-arn=arn:aws:iam::1:role/r"},
       "arn:aws:iam::1:role/r"},
      {"aws_role_session_name", Get(&Options::aws_role_session_name), "", {"--aws-role-session-name", "sess"}, "sess"},
      {"databricks_instance",
       Get(&Options::databricks_instance),
       "",
       {"--databricks-instance=https://db.example"},
       "https://db.example"},
      {"snowflake_account", Get(&Options::snowflake_account), "", {"--snowflake-account=acct"}, "acct"},
      {"snowflake_role", Get(&Options::snowflake_role), "", {"--snowflake-role=role"}, "role"},
      {"snowflake_host", Get(&Options::snowflake_host), "", {"-snowflake-host=sf.example"}, "sf.example"},
      {"runtime_dir",
       Get(&Options::runtime_dir),
       "/tmp/alice/ostra-calderwyn/s1000001234abcd",
       {"--runtime-dir=/run/x"},
       "/run/x"},
      {"working_dir", Get(&Options::working_dir), "~", {"--working-dir=/work"}, "/work"},
      {"log_level", Get(&Options::log_level), Text(slogger::kInfo), {"--log-level=error"}, Text(slogger::kError)},
      {"environment_audit_details",
       Get(&Options::environment_audit_details),
       "false",
       {"--audit-details-environment"},
       "true"},
      {"user_defined_audit_details",
       Get(&Options::user_defined_audit_details),
       "false",
       {"-audit-details-user-defined=true"},
       "true"},
      {"container_user_home_dir",
       Get(&Options::container_user_home_dir),
       "",
       {"--container-user-home-dir=/home/u"},
       "/home/u"},
      {"container_user_uid", Get(&Options::container_user_uid), "0", {"--container-user-uid=1000"}, "1000"},
      {"container_user_gid", Get(&Options::container_user_gid), "0", {"--container-user-gid", "0x3e8"}, "1000"},
      {"container_user_groups",
       Get(&Options::container_user_groups),
       "",
       {"--container-user-groups=wheel=10,docker=999"},
       "wheel=10,docker=999"},
  };
  return fields;
}

// Expects a record whose runtime_dir was derived for user alice; a record made without a parse
// must have that field filled in first.
void ExpectDefaults(const Options& o) {
  for (const Field& f : Fields()) EXPECT_EQ(f.get(o), f.default_value) << f.name;
}

TEST(NumericBoolTest, OnlyOneIsTrue) {
  numericBool b;
  for (const char* falsy : {"", "0", "true", "yes", "TRUE", "t", "11", " 1", "1 "}) {
    // Starts each round from true, so that a Set which left the old value alone on unknown text
    // would be caught.
    b = numericBool(true);
    b.Set(falsy);
    EXPECT_FALSE(b) << falsy;
    EXPECT_EQ(b.String(), "0");
  }
  b.Set("1");
  EXPECT_TRUE(b);
  EXPECT_EQ(b.String(), "1");
}

TEST(OptionsTest, Defaults) {
  ExpectDefaults(MustParse({}));
  // A record made without a parse starts from the same defaults (only the
  // runtime directory is derived by the parse).
  Options plain;
  EXPECT_EQ(plain.runtime_dir, "");
  // Borrows the derived directory so the shared table can check the remaining fields of the
  // unparsed record.
  plain.runtime_dir = MustParse({}).runtime_dir;
  ExpectDefaults(plain);
  // --stdin=false and the other ignored options change nothing.
  ExpectDefaults(MustParse({"--stdin=false", "--log-stderr=false", "--vexhost-tcp-port=1", "--vexhost-address", "h",
                            "--vexhost-verify-ssl-certs=0", "--vexhost-connection-timeout", "5", "--server-user=u",
                            "--pam-profile=p", "--pam-sessions-close=1", "--pam-sessions-enabled=1",
                            "--pam-sessions-require-password-prompt=0", "--server-shared-storage-path=/s",
                            "--server-project-sharing=1", "--create-container-user=1", "--container-user-shell=/bin/sh",
                            "--session-use-file-storage=0", "--exec-path=/x"}));
}

// Each option alone sets its own field and no other.
TEST(OptionsTest, EachFieldFromItsOptionAlone) {
  for (const Field& set : Fields()) {
    SCOPED_TRACE(set.name);
    Options o = MustParse(set.args);
    // Compares row addresses, not names, to find the one field that should have changed; all
    // others must still show their default.
    for (const Field& f : Fields()) EXPECT_EQ(f.get(o), &f == &set ? f.set_value : f.default_value) << f.name;
  }
}

// Joins all sample arguments into one command line. This also shows that each option takes exactly
// its own arguments: a leftover value would count as a non-option and end the parse, leaving later
// fields at their defaults.
TEST(OptionsTest, EveryFieldFromItsOptionTogether) {
  std::vector<std::string> args;
  for (const Field& f : Fields()) args.insert(args.end(), f.args.begin(), f.args.end());
  Options o = MustParse(args);
  for (const Field& f : Fields()) EXPECT_EQ(f.get(o), f.set_value) << f.name;
}

TEST(OptionsTest, ForwardEnvironment) {
  // The text "true" is accepted but reads as false, since the option is a numericBool. In the last
  // case the option is repeated and the later value, 0, replaces the 1.
  const std::pair<std::vector<std::string>, bool> cases[] = {
      {{"--forward-environment=true"}, false},
      {{"--forward-environment=1"}, true},
      {{"--forward-environment", "1"}, true},
      {{"--forward-environment", "true"}, false},
      {{"--forward-environment="}, false},
      {{"--forward-environment=1", "--forward-environment=0"}, false},
  };
  for (const auto& [args, want] : cases) {
    EXPECT_EQ(MustParse(args).forward_env.value(), want) << ::testing::PrintToString(args);
  }
  // It always needs a value, unlike a boolean.
  EXPECT_EQ(ParseError({"--forward-environment"}).message(), "flag needs an argument: -forward-environment");
}

TEST(OptionsTest, LogLevelForms) {
  // The result is the name's level plus the offset: "DEBUG-2" is -4 - 2 = -6. The last two rows
  // land exactly on the limits of int: -4 - 2147483644 = -2147483648 and 8 + 2147483639 =
  // 2147483647.
  const std::pair<const char*, slogger::Level> good[] = {
      {"debug", -4},
      {"DEBUG", -4},
      {"Info", 0},
      {"WARN", 4},
      {"error", 8},
      {"WARN+2", 6},
      {"DEBUG-2", -6},
      {"info+1", 1},
      {"INFO-10", -10},
      {"ERROR+0", 8},
      {"warn-4", 0},
      // Unicode upper-casing: a dotless i is an I.
      {"\xc4\xb1nfo", 0},
      {"\xc4\xb1NFO+2", 2},
      {"debug-2147483644", INT_MIN},
      {"error+2147483639", INT_MAX},
  };
  for (const auto& [text, want] : good) {
    EXPECT_EQ(MustParse({std::string("--log-level=") + text}).log_level, want) << text;
    auto direct = ParseLogLevel(text);
    // Must stop the test here, because the next line dereferences the result.
    ASSERT_TRUE(direct.ok()) << text;
    EXPECT_EQ(*direct, want);
  }
  EXPECT_EQ(MustParse({"-log-level", "warn"}).log_level, slogger::kWarn);
  // Offsets need a sign, decimal digits and a name before them. In "error+2147483647" the offset
  // itself fits an int but the sum, 2147483655, does not; "debug-2147483645" falls one below the
  // minimum. The last two use the limits of int64_t as offsets.
  for (const char* bad :
       {"verbose", "", "WARNING", "info+", "info+x", "info+0x1", "+1", "-1", "info++1", "info+1_0", "debug-99999999999",
        "error+2147483647", "debug-2147483645", "info+9223372036854775807", "info-9223372036854775808"}) {
    base::Error err = ParseError({std::string("--log-level=") + bad});
    // Checks the message only up to the colon, leaving the wording of the reason free.
    EXPECT_THAT(err.message(), HasSubstr("invalid value \"" + std::string(bad) + "\" for flag -log-level: "))
        << bad;
  }
}

// Only letters whose upper case is ASCII can spell a name; a dotted
// capital I, an invalid byte or another letter cannot.
TEST(OptionsTest, LogLevelNamesBeyondAscii) {
  // The third-from-last byte sequences matter as UTF-8: a long s upper-cases to S, giving
  // "DESBUG", which is no name. That literal is split because the b of "bug" is a hex digit and
  // would otherwise be read as part of the \xbf escape.
  for (const char* bad : {"\xc4\xb0nfo", "\xffinfo", "inf\xc3\xb6", "\xc4\xb1nfo\xcc\x87",
                          "de\xc5\xbf"
                          "bug"}) {
    EXPECT_FALSE(ParseLogLevel(bad).ok()) << bad;
  }
}

TEST(OptionsTest, LogLevelText) {
  // The offset counts up from the nearest name at or below the level: 7 is WARN (4) plus 3, and -1
  // is DEBUG (-4) plus 3. Below DEBUG there is no lower name, so -6 becomes "DEBUG-2". Each text
  // must also parse back to the same level.
  const std::pair<slogger::Level, const char*> cases[] = {
      {-6, "DEBUG-2"}, {-4, "DEBUG"}, {-1, "DEBUG+3"}, {0, "INFO"},  {1, "INFO+1"},
      {4, "WARN"},     {7, "WARN+3"}, {8, "ERROR"},    {12, "ERROR+4"},
  };
  for (const auto& [level, want] : cases) {
    EXPECT_EQ(LogLevelString(level), want);
    auto back = ParseLogLevel(want);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, level);
  }
}

TEST(OptionsTest, BadValues) {
  // Options that are otherwise ignored still have their values checked, as the port and stdin rows
  // show. The uid is one more than the int64_t maximum. Names are case-sensitive, and messages
  // show a single dash even when two were typed.
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"--vexhost-tcp-port=abc"}, "invalid value \"abc\" for flag -vexhost-tcp-port: parse error"},
      {{"--container-user-uid", "9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -container-user-uid: value out of range"},
      {{"--stdin=maybe"}, "invalid boolean value \"maybe\" for -stdin: parse error"},
      {{"--no-such-option"}, "flag provided but not defined: -no-such-option"},
      {{"--Log-Level=info"}, "flag provided but not defined: -Log-Level"},
      {{"--print-platform"}, "flag provided but not defined: -print-platform"},
      {{"--working-dir"}, "flag needs an argument: -working-dir"},
  };
  for (const auto& [args, want] : cases) EXPECT_EQ(ParseError(args).message(), want);
  EXPECT_TRUE(ParseError({"--help"}).Is(base::ErrHelp()));
  EXPECT_TRUE(ParseError({"-h"}).Is(base::ErrHelp()));
}

TEST(OptionsTest, NonOptionStopsParsing) {
  // Parsing ends at "run", so the second log level is not applied and the unknown option and bad
  // port after it raise no error. A bare "--" ends it as well, leaving the level at its default.
  const std::pair<std::vector<std::string>, slogger::Level> cases[] = {
      {{"--log-level=debug", "run", "--log-level=error", "--no-such-option", "--vexhost-tcp-port=x"}, slogger::kDebug},
      {{"--", "--log-level=error"}, slogger::kInfo},
  };
  for (const auto& [args, want] : cases) EXPECT_EQ(MustParse(args).log_level, want) << ::testing::PrintToString(args);
}

// The directory, and whether it counts as derived (then recorded with the
// parts it came from, the user name as the profile gave it).
TEST(OptionsTest, RuntimeDir) {
  struct Case {
    const char* name;
    std::string user;
    std::vector<std::string> args;
    std::string want;
    bool derived;
  };
  // The path is cleaned as text, so ".." in a user name removes the element before it:
  // /tmp/../bob/ becomes /bob, and /tmp/../../root becomes /root because ".." cannot climb above
  // the root. Whether a directory counts as derived depends on the resulting path, not on whether
  // the option was given.
  const Case cases[] = {
      {"derived from the user and the session", "alice", {}, "/tmp/alice/ostra-calderwyn/s1000001234abcd", true},
      {"no user name", "", {}, "/tmp/ostra-calderwyn/s1000001234abcd", true},
      {"the join cleans what the user name brings in", "../bob/", {}, "/bob/ostra-calderwyn/s1000001234abcd", true},
      {"an explicit value wins", "alice", {"--runtime-dir=/r"}, "/r", false},
      {"an explicitly empty one is still derived",
       "alice",
       {"--runtime-dir="},
       "/tmp/alice/ostra-calderwyn/s1000001234abcd",
       true},
      // It lies where the derived one does, so it is checked like it.
      {"an explicit value naming the derived directory",
       "alice",
       {"--runtime-dir=/tmp/alice/ostra-calderwyn/s1000001234abcd"},
       "/tmp/alice/ostra-calderwyn/s1000001234abcd",
       true},
      {"an explicit value naming the cleaned hostile one",
       "../../root",
       {"--runtime-dir=/root/ostra-calderwyn/s1000001234abcd"},
       "/root/ostra-calderwyn/s1000001234abcd",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = MustParse(c.args, Profile(c.user));
    EXPECT_EQ(o.runtime_dir, c.want);
    // Fatal on mismatch, since the checks below dereference the optional.
    ASSERT_EQ(o.derived_runtime_dir.has_value(), c.derived);
    if (!c.derived) continue;
    EXPECT_EQ(o.derived_runtime_dir->root, "/tmp");
    EXPECT_EQ(o.derived_runtime_dir->username, c.user);
    EXPECT_EQ(o.derived_runtime_dir->session_id, "s1000001234abcd");
    // The recorded parts alone must rebuild the same path, so that creating the directory from
    // them and using runtime_dir refer to one place.
    EXPECT_EQ(o.derived_runtime_dir->Path(), c.want);
  }
}

TEST(OptionsTest, EmptyCommandLine) {
  // Calls ParseOptions directly because MustParse would add a program name; here the vector is
  // truly empty, so there is no first element to read.
  auto o = ParseOptions({}, base::ErrorHandling::kContinueOnError, Profile());
  ASSERT_TRUE(o.ok());
  ExpectDefaults(*o);
}

TEST(OptionsTest, UsageListsEveryOption) {
  struct Row {
    const char* name;
    const char* type;  // "" for booleans
    const char* help;
    // Written as the summary prints it: the string default of working-dir carries quotes, while
    // the level shows as plain INFO.
    const char* shown_default;  // "" when the default is the zero value
  };
  // The rows hold pointers into this string, so it must stay alive and unchanged while they are
  // used.
  const std::string ignored = "For compatibility; ignored";
  // Sorted by option name, which matters because the whole summary is compared as one string.
  const Row rows[] = {
      {"audit-details-environment", "", "Capture audit details about the jobs environment", ""},
      {"audit-details-user-defined", "", "Capture user defined audit details", ""},
      {"aws-role-arn", "string", "The AWS role ARN to assume for the session, if any", ""},
      {"aws-role-session-name", "string", "The AWS role session name to assume for the session, if any", ""},
      {"container-user-gid", "int", "The session user's primary gid, as resolved by the Kubernetes launcher", ""},
      {"container-user-groups", "string",
       "The session user's supplemental groups as name=gid pairs, as resolved by the Kubernetes launcher", ""},
      {"container-user-home-dir", "string", "The session user's home directory, as resolved by the Kubernetes launcher",
       ""},
      {"container-user-shell", "string", ignored.c_str(), ""},
      {"container-user-uid", "int", "The session user's uid, as resolved by the Kubernetes launcher", ""},
      {"create-container-user", "int", ignored.c_str(), ""},
      {"databricks-instance", "string", "The Databricks Workspace URL to use for the session, if any", ""},
      {"exec-path", "string", ignored.c_str(), ""},
      {"forward-environment", "value", "Whether or not to forward environment variables when launching the session",
       ""},
      {"log-level", "value", "Logging level", "INFO"},
      {"log-stderr", "", ignored.c_str(), "true"},
      {"pam-profile", "string", ignored.c_str(), ""},
      {"pam-sessions-close", "int", ignored.c_str(), ""},
      {"pam-sessions-enabled", "int", ignored.c_str(), ""},
      {"pam-sessions-require-password-prompt", "int", ignored.c_str(), "1"},
      {"runtime-dir", "string", "A path to a runtime directory for session data", ""},
      {"server-project-sharing", "int", ignored.c_str(), ""},
      {"server-shared-storage-path", "string", ignored.c_str(), ""},
      {"server-user", "string", ignored.c_str(), ""},
      {"session-use-file-storage", "int", ignored.c_str(), "1"},
      {"snowflake-account", "string", "The Snowflake account ID to use for the session, if any", ""},
      {"snowflake-host", "string", "The Snowflake host to use for the session, if any", ""},
      {"snowflake-role", "string", "The Snowflake role to use for the session, if any", ""},
      {"stdin", "", ignored.c_str(), "true"},
      {"vexhost-address", "string", ignored.c_str(), ""},
      {"vexhost-connection-timeout", "int", ignored.c_str(), "10"},
      {"vexhost-tcp-port", "int", ignored.c_str(), "8787"},
      {"vexhost-verify-ssl-certs", "int", ignored.c_str(), "1"},
      {"working-dir", "string", "Working directory for the session or job", "\"~\""},
  };
  std::string want;
  for (const Row& r : rows) {
    // The log-level row, for example, becomes "  -log-level value", then a line of four spaces, a
    // tab and "Logging level (default INFO)". Booleans have no type word after the name.
    want += std::string("  -") + r.name + (*r.type ? std::string(" ") + r.type : "") + "\n    \t" + r.help;
    if (*r.shown_default) want += std::string(" (default ") + r.shown_default + ")";
    want += "\n";
  }

  Options o;
  base::FlagSet fs("supervisor", base::ErrorHandling::kContinueOnError);
  // Registering is enough to print the defaults; nothing is parsed. The record is declared before
  // the flag set and so outlives it.
  o.AddFlags(&fs);
  std::string out;
  fs.SetOutput([&out](std::string_view s) { out.append(s); });
  fs.PrintDefaults();
  EXPECT_EQ(out, want);
}

TEST(OptionsDeathTest, ExitOnError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Runs in the child process and plays the caller's part: ParseOptions returns the error, and
  // this turns it into an exit status. A successful parse exits with 99, to stay distinct from the
  // 0 of a help request.
  auto parse = [](std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/lib/tolvane-server/bin/supervisor");
    auto r = ParseOptions(args, base::ErrorHandling::kExitOnError, Profile());
    std::exit(r.ok() ? 99 : base::FlagExitStatus(r.error()));
  };
  struct Case {
    std::vector<std::string> args;
    int status;          // 99: parsing returned
    std::string output;  // a regular expression for standard error
  };
  // Names the first and last options of the summary, with the pattern between them standing for
  // the rest.
  const std::string usage = "Usage of .*supervisor:\n  -audit-details-environment\n.*  -working-dir string\n";
  const Case cases[] = {
      {{"--log-level=verbose"},
       2,
       "invalid value \"verbose\" for flag -log-level: .*\nUsage of /usr/lib/tolvane-server/bin/supervisor:\n"},
      {{"--vexhost-tcp-port=abc"}, 2, "invalid value \"abc\" for flag -vexhost-tcp-port: parse error"},
      {{"--link-components", "x"}, 2, "flag provided but not defined: -link-components"},
      {{"--container-user-uid"}, 2, "flag needs an argument: -container-user-uid"},
      {{"-h"}, 0, usage},
      {{"--help"}, 0, usage},
      {{"--stdin=false"}, 99, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Each case gets a child process of its own, so the exit ends only that child and the loop
    // goes on.
    EXPECT_EXIT(parse(c.args), ::testing::ExitedWithCode(c.status), c.output);
  }
}

}  // namespace
}  // namespace supervisor
