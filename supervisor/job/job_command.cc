#include "supervisor/job/job_command.h"

#include <algorithm>
#include <cctype>

#include "base/file.h"
#include "base/strings.h"

namespace supervisor {
namespace {

// The blank, tab, line feed, #, double quote and backquote are not in this set, so the backslash
// loop leaves them bare and BackslashesSuffice has to rule on them.
constexpr std::string_view kShellSpecial = "!$&'()*,:;<=>?@[\\]^|{}~";

bool IsShellSpecial(char c) { return kShellSpecial.find(c) != std::string_view::npos; }

// Whether backslashes before the special characters (and double quotes
// around an argument holding a blank) give bash `arg` back as one word.
bool BackslashesSuffice(std::string_view arg) {
  if (arg.find_first_of("\"`") != std::string_view::npos) return false;
  if (arg.find(' ') != std::string_view::npos) {
    // Inside double quotes a backslash escapes only $, `, ", \ and a line
    // feed; before any other special character it stays in the word.
    return std::none_of(arg.begin(), arg.end(), [](char c) { return IsShellSpecial(c) && c != '$' && c != '\\'; });
  }
  // Unquoted, a tab or line feed splits the word and a leading # starts a
  // comment.
  return arg.find_first_of("\t\n") == std::string_view::npos && arg.front() != '#';
}

// Inside single quotes bash takes everything literally up to the next single quote, so a quote in
// the argument ends the quoting, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string SingleQuoted(std::string_view arg) {
  std::string out = "'";
  for (char c : arg) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

bool IsOneCharName(char c) {
  // The cast keeps bytes above 0x7f from reaching isdigit as negative values, for which it is
  // undefined.
  return std::isdigit(static_cast<unsigned char>(c)) || std::string_view("*#$@!?-").find(c) != std::string_view::npos;
}

bool IsNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

std::string Lookup(const EnvMap& env, const std::string& name) {
  auto it = env.find(name);
  return it == env.end() ? std::string() : it->second;
}

// `path` as findInitScript checked it: a relative one was found from the
// supervisor's working directory, not from the job's, which the shell that
// sources it runs in. Not cleaned: "link/.." is not "." when link is a link.
base::Result<std::string> CheckedPath(const std::string& path) {
  if (path.front() == '/') return path;
  ASSIGN_OR_RETURN(std::string dir, base::WorkingDirectory());
  if (dir.back() != '/') dir += '/';
  return dir + path;
}

// `what` holds a NUL byte: execve would take the text up to it and drop the
// rest without a word.
base::Error NulRefusal(const std::string& what) {
  return base::Error::New("refusing to start the job: " + what +
                          " holds a NUL byte, which cannot be passed to a program");
}

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace

base::Error CheckJobCommandInputs(const LaunchProfile& profile, const Options& options) {
  if (HasNul(profile.executable_path)) return NulRefusal("the executable path");
  for (size_t i = 0; i < profile.config.args.size(); ++i) {
    if (HasNul(profile.config.args[i])) return NulRefusal("argument " + std::to_string(i + 1));
  }
  if (profile.config.env) {
    for (const auto& [name, value] : *profile.config.env) {
      // Names are shown, quoted (a NUL as \x00); values may be secrets.
      if (HasNul(name)) return NulRefusal("the environment variable name " + base::Quote(name));
      if (HasNul(value)) return NulRefusal("the value of environment variable " + base::Quote(name));
    }
  }
  if (HasNul(profile.container_home_dir)) return NulRefusal("the container user's home directory");
  if (HasNul(options.working_dir)) return NulRefusal("the working directory");
  return base::Error();
}

std::vector<std::string> escapeBashArgs(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (const std::string& arg : args) {
    // This test comes before BackslashesSuffice, which calls front() and so needs a non-empty
    // argument.
    if (arg.empty()) {
      out.emplace_back();
      continue;
    }
    if (!BackslashesSuffice(arg)) {
      out.push_back(SingleQuoted(arg));
      continue;
    }
    std::string e;
    for (char c : arg) {
      if (IsShellSpecial(c)) e += '\\';
      e += c;
    }
    if (e.find(' ') != std::string::npos) e = "\"" + e + "\"";
    out.push_back(std::move(e));
  }
  return out;
}

std::string expandAndResolve(std::string_view text, const EnvMap& env) {
  std::string s(text);
  if (!s.empty() && s.front() == '~') {
    std::string home = Lookup(env, "HOME");
    // The text of HOME goes in before the scan, so a $NAME inside it is expanded too; values
    // looked up below go straight to out and are not scanned again.
    if (!home.empty()) s = home + s.substr(1);
  }
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '$' || i + 1 == s.size()) {
      out += s[i++];
      continue;
    }
    const char next = s[i + 1];
    if (next == '{') {
      size_t close = s.find('}', i + 2);
      if (close == std::string::npos) {
        i += 2;  // an unclosed "${" is dropped
      } else {
        // The text between the braces is looked up whole, with no check that it is a name: ${A B}
        // asks for "A B".
        if (close > i + 2) out += Lookup(env, s.substr(i + 2, close - i - 2));
        i = close + 1;
      }
    } else if (IsOneCharName(next)) {
      // Digits are name characters too, so this branch has to come before the next: $12 gives the
      // value of 1 followed by a literal 2.
      out += Lookup(env, std::string(1, next));
      i += 2;
    } else if (IsNameChar(next)) {
      size_t end = i + 1;
      while (end < s.size() && IsNameChar(s[end])) ++end;
      out += Lookup(env, s.substr(i + 1, end - i - 1));
      i = end;
    } else {
      out += s[i++];
    }
  }
  return out;
}

std::string findInitScript(const slogger::Logger& logger, const EnvMap& env) {
  if (auto it = env.find("TOLVANE_R_MODULE_SCRIPT"); it != env.end()) {
    if (base::Exists(it->second)) {
      logger.Debug("Found TOLVANE_R_MODULE_SCRIPT, adding to shell command: " + it->second);
      return it->second;
    }
    logger.Error("TOLVANE_R_MODULE_SCRIPT does not exist", {slogger::String("path", it->second)});
  }
  // A module script that is set but missing ends up here as well. Without HOME the path is
  // /.bashrc.
  std::string p = Lookup(env, "HOME") + "/.bashrc";
  if (base::Exists(p)) {
    logger.Debug("Found " + p + " adding to shell command.");
    return p;
  }
  return "";
}

std::string buildAdhocJobCommand(const slogger::Logger& logger, const EnvMap& env, const std::string& executable,
                                 const std::vector<std::string>& args) {
  const std::string joined = base::Join(escapeBashArgs(args), " ");
  if (auto it = env.find("TOLVANE_R_MODULE"); it != env.end()) {
    logger.Debug("Found TOLVANE_R_MODULE, adding to shell command: " + it->second);
    // The && keeps the program from starting when the module fails to load. With no arguments the
    // text ends in a blank, which bash ignores.
    return "module load " + it->second + " && exec " + executable + " " + joined;
  }
  if (args.empty()) return executable;
  return executable + " " + joined;
}

std::string SourceStartupFile(std::string_view init, std::string_view command) {
  // "." looks a name without a slash up in PATH first; the file found is the
  // one named.
  std::string path(init);
  if (path.find('/') == std::string::npos) path = "./" + path;
  // The -- stops a path that begins with a dash, such as -d/mod.sh, from being read as options.
  return ". -- " + SingleQuoted(path) + "\n" + std::string(command);
}

base::Command AdhocJobCommand(const slogger::Logger& logger, const LaunchProfile& profile, const Options& options,
                              const JobHost& host, const JobAdditions& additions) {
  EnvMap env = profile.config.env.value_or(EnvMap{});
  if (!profile.container_home_dir.empty()) env["HOME"] = profile.container_home_dir;
  if (options.forward_env) env = ForwardEnv(std::move(env), host.environ);
  for (const auto& [name, value] : additions.credential_vars) env[name] = value;
  if (!additions.audit_details_path.empty()) env["AUDIT_DETAILS_PATH"] = additions.audit_details_path;

  const std::string dir = expandAndResolve(options.working_dir, env);
  if (!dir.empty()) env["PWD"] = dir;
  std::vector<std::string> args;
  args.reserve(profile.config.args.size());
  for (const std::string& arg : profile.config.args) args.push_back(expandAndResolve(arg, env));

  const std::string init = findInitScript(logger, env);
  const std::string command = buildAdhocJobCommand(logger, env, profile.executable_path, args);
  // Only "module load" needs what the start-up file defines; every other job
  // gets the inert --rcfile alone, so its shell runs exactly COMMAND.
  std::string shell_text = command;
  if (!init.empty() && env.count("TOLVANE_R_MODULE") != 0) {
    if (auto sourced = CheckedPath(init); sourced.ok()) {
      shell_text = SourceStartupFile(*sourced, command);
    } else {
      logger.Error("Unable to source the bash start-up file",
                   {slogger::String("path", init), slogger::Err(sourced.error())});
    }
  }

  base::Command cmd;
  cmd.path = kJobShell;
  cmd.args = {kJobShell};
  if (!init.empty()) cmd.args.insert(cmd.args.end(), {"--rcfile", init});
  cmd.args.insert(cmd.args.end(), {"-l", "-c", shell_text});
  std::vector<std::string> shown(cmd.args.begin() + 1, cmd.args.end());
  logger.Debug("Job command", {slogger::String("command", command),
                               {"cmdArgs", slogger::Value::Any("[" + base::Join(shown, " ") + "]")}});

  cmd.env = env.empty() ? host.environ : environ(env);
  cmd.dir = dir;
  if (profile.config.stdin_text.empty()) {
    cmd.stdin_mode = base::StdinMode::kNull;
  } else {
    cmd.stdin_mode = base::StdinMode::kBuffer;
    cmd.stdin_view = profile.config.stdin_text;
  }
  return cmd;
}

}  // namespace supervisor
