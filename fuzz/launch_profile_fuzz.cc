// The launch profile as the entry point reads it: the whole decode and its
// normalisation, with a fixed host (environment, real user id, a passwd file
// of our own, a stand-in for getent).
//
// Promises checked:
// - the streaming decoder gives what the document-tree decoders give
//   (same success, same syntax error, same record) whenever no object
//   repeats a key;
// - an error names a position and a reason, never a run of the input;
// - only the first JSON value counts: bytes after it change nothing;
// - no argument keeps a backslash; with a user name, USER, LOGNAME, PATH,
//   LANG and HOME follow the host, and without one the environment is the
//   profile's own;
// - the session context's writer and reader round-trip.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/strings.h"
#include "fuzz/fuzz_checks.h"
#include "supervisor/launch_profile.h"

namespace {

using supervisor::EnvMap;
using supervisor::LaunchProfile;
using supervisor::SessionContext;

// The passwd file of the fuzz host, and the homes it gives.
constexpr char kPasswd[] =
    "alice:x:1000:1000:Alice:/home/alice:/bin/bash\n"
    "# comment:x:1:1::/nowhere:/bin/sh\n"
    "+bob:x:1001:1001::/home/bob:/bin/sh\n"
    "carol:x:abc:1002::/home/carol:/bin/sh\n"
    "dave:x:1003:1003:::/bin/sh\n"
    "  erin:x:1004:1004::/srv/erin:/bin/sh  \n"
    "frank:x:1005:1005::/home/frank\n";

// What the host's account database answers for `user`: the passwd file
// first, then the stand-in getent (names beginning with "g" are known there).
std::string ExpectedAccountHome(const std::string& user) {
  if (user == "alice") return "/home/alice";
  if (user == "dave") return "";
  if (user == "erin") return "/srv/erin";
  if (!user.empty() && user[0] == 'g') return "/getent/" + user;
  return "";
}

std::string PasswdPath() {
  static const std::string path = [] {
    char dir[] = "/tmp/launch-profile-fuzz-XXXXXX";
    if (::mkdtemp(dir) == nullptr) __builtin_trap();
    std::string p = std::string(dir) + "/passwd";
    FILE* f = std::fopen(p.c_str(), "we");
    if (f == nullptr) __builtin_trap();
    std::fputs(kPasswd, f);
    std::fclose(f);
    return p;
  }();
  return path;
}

supervisor::ProfileHost Host(uid_t uid) {
  supervisor::ProfileHost host;
  host.lookup = [](const std::string& name) -> std::string {
    if (name == "PATH") return "/usr/local/bin:/usr/bin:/bin";
    if (name == "LANG") return "C.UTF-8";
    if (name == "HOME") return "/home/supervisor";
    return "";
  };
  host.real_uid = [uid] { return uid; };
  host.passwd_path = PasswdPath();
  host.getent_home = [](const std::string& user) -> base::Result<std::string> {
    if (!user.empty() && user[0] == 'g') return "/getent/" + user;
    return base::Error::New("exit status 2");
  };
  return host;
}

// Finds objects that name a member twice, at any depth.
class DuplicateKeys : public base::json::SaxHandler {
 public:
  bool found() const { return found_; }
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool start_object(std::size_t) override {
    keys_.emplace_back();
    return true;
  }
  bool end_object() override {
    keys_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    keys_.emplace_back();
    return true;
  }
  bool end_array() override {
    keys_.pop_back();
    return true;
  }
  bool key(string_t& k) override {
    if (!keys_.back().insert(k).second) found_ = true;
    return true;
  }

 private:
  std::vector<std::set<std::string>> keys_;
  bool found_ = false;
};

// The profile as the document-tree decoders read it, before normalisation.
base::Result<LaunchProfile> TreeDecode(std::string_view data) {
  namespace json = base::json;
  ASSIGN_OR_RETURN(json::Json doc, json::ParseFirst(data));
  LaunchProfile p;
  RETURN_IF_ERROR(json::ExpectObject(doc, "LaunchProfile"));
  if (doc.is_null()) return p;
  if (const json::Json* c = json::Member(doc, "context")) {
    ASSIGN_OR_RETURN(p.context, supervisor::internal::DecodeSessionContext(*c));
  }
  ASSIGN_OR_RETURN(p.encryption_key, json::DecodeMember(doc, "encryptionKey", "encryptionKey", json::DecodeString));
  ASSIGN_OR_RETURN(p.password, json::DecodeMember(doc, "password", "password", json::DecodeString));
  ASSIGN_OR_RETURN(p.executable_path, json::DecodeMember(doc, "executablePath", "executablePath", json::DecodeString));
  if (const json::Json* config = json::Member(doc, "config")) {
    RETURN_IF_ERROR(json::ExpectObject(*config, "config"));
    ASSIGN_OR_RETURN(p.config.args, json::DecodeMember(*config, "args", "config.args", json::DecodeStringList));
    ASSIGN_OR_RETURN(p.config.env,
                     json::DecodeMember(*config, "environment", "config.environment", json::DecodeStringMap));
    ASSIGN_OR_RETURN(p.config.stdin_text,
                     json::DecodeMember(*config, "stdInput", "config.stdInput", json::DecodeString));
  }
  return p;
}

bool SameContext(const SessionContext& a, const SessionContext& b) {
  return a.id == b.id && a.username == b.username && a.project_id == b.project_id && a.user_id == b.user_id;
}

bool SameProfile(const LaunchProfile& a, const LaunchProfile& b) {
  return SameContext(a.context, b.context) && a.encryption_key == b.encryption_key && a.password == b.password &&
         a.executable_path == b.executable_path && a.config.args == b.config.args && a.config.env == b.config.env &&
         a.config.stdin_text == b.config.stdin_text && a.config.dir == b.config.dir &&
         a.session_run_as.has_value() == b.session_run_as.has_value();
}

// The tree decoders' record after the normalisation ReadLaunchProfile applies.
LaunchProfile Normalised(LaunchProfile p, uid_t uid) {
  for (std::string& arg : p.config.args) std::erase(arg, '\\');
  const std::string& user = p.context.username;
  if (user.empty()) return p;
  if (!p.config.env) p.config.env.emplace();
  EnvMap& env = *p.config.env;
  env["USER"] = user;
  env["LOGNAME"] = user;
  env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
  env["LANG"] = "C.UTF-8";
  std::string home = uid != 0 ? "/home/supervisor" : ExpectedAccountHome(user);
  if (!home.empty()) env["HOME"] = home;
  return p;
}

const fuzz::Vocabulary& Messages() {
  static const fuzz::Vocabulary v(fuzz::JsonMessages({
      {"LaunchProfile", "object"},
      {"context", "object"},
      {"config", "object"},
      {"encryptionKey", "string"},
      {"password", "string"},
      {"executablePath", "string"},
      {"context.id", "string"},
      {"context.username", "string"},
      {"context.project", "string"},
      {"config.args", "[]string"},
      {"config.args", "string"},
      {"config.environment", "map[string]string"},
      {"config.environment", "string"},
      {"config.stdInput", "string"},
  }));
  return v;
}

void CheckContextRoundTrip(const SessionContext& c) {
  FUZZ_CHECK(supervisor::EncodeUserID(c.user_id).size() == 5);
  auto doc = base::json::ParseAll(supervisor::internal::SessionContextJSON(c));
  FUZZ_CHECK(doc.ok());
  base::Result<SessionContext> back = supervisor::internal::DecodeSessionContext(*doc);
  FUZZ_CHECK(back.ok());
  FUZZ_CHECK(SameContext(*back, c));
  FUZZ_CHECK(c.SessionID() == c.id + supervisor::EncodeUserID(c.user_id) + c.project_id);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  // Both sides of the root check, picked by the input so that a saved input
  // replays the same way.
  const uid_t uid = size % 2 == 0 ? 1000 : 0;
  const supervisor::ProfileHost host = Host(uid);

  base::Result<LaunchProfile> got = supervisor::ReadLaunchProfile({in, -1}, host);
  if (!got.ok()) FUZZ_CHECK(!fuzz::EchoesInput(got.error().message(), in, Messages()));

  DuplicateKeys dup;
  const base::Error syntax = base::json::Parse(in, false, &dup);
  if (!syntax.ok()) {
    // A syntax error wins over a member of the wrong type, and is the
    // parser's own.
    FUZZ_CHECK(!got.ok() && got.error().message() == syntax.message());
    return 0;
  }
  base::Result<LaunchProfile> tree = TreeDecode(in);
  if (!dup.found() && (tree.ok() || tree.error().message() != "invalid JSON: number out of range")) {
    // The tree builder refuses numbers beyond the double range, which the
    // streaming decoder skips when nothing reads them.
    FUZZ_CHECK(got.ok() == tree.ok());
    if (got.ok()) FUZZ_CHECK(SameProfile(*got, Normalised(std::move(tree).value(), uid)));
  }
  if (!got.ok()) return 0;

  const LaunchProfile& p = *got;
  for (const std::string& arg : p.config.args) FUZZ_CHECK(arg.find('\\') == std::string::npos);
  if (!p.context.username.empty()) {
    FUZZ_CHECK(p.config.env.has_value());
    FUZZ_CHECK(p.config.env->at("USER") == p.context.username);
    FUZZ_CHECK(p.config.env->at("LOGNAME") == p.context.username);
  }
  for (const std::string* s :
       {&p.context.id, &p.context.username, &p.password, &p.encryption_key, &p.executable_path, &p.config.stdin_text}) {
    // Bad bytes decode as U+FFFD (three bytes each): no text outgrows that.
    FUZZ_CHECK(s->size() <= 3 * size);
    FUZZ_CHECK(fuzz::ValidUtf8(*s));
  }
  // The project id is what follows the first five bytes of a 13-byte
  // project, which may split a character.
  FUZZ_CHECK(p.context.project_id.size() <= 3 * size);
  FUZZ_CHECK(p.context.project_id.size() != 13);
  FUZZ_CHECK(p.context.user_id < (1u << 20));
  // JSON text carries only whole characters.
  if (fuzz::ValidUtf8(p.context.project_id)) CheckContextRoundTrip(p.context);

  // Only the first value is read.
  std::string longer(in);
  longer += " \x01{\"password\":[";
  base::Result<LaunchProfile> again = supervisor::ReadLaunchProfile({longer, -1}, host);
  FUZZ_CHECK(again.ok() && SameProfile(*again, p));
  return 0;
}
