#include "supervisor/launch_profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <limits>
#include <new>

#include "base/context.h"
#include "base/file.h"
#include "base/passwd.h"
#include "base/process.h"
#include "base/run_captured.h"
#include "base/strings.h"
#include "supervisor/build_settings.h"

namespace supervisor {
namespace {

using base::json::Json;

// Only the low 20 bits of a user id travel in the project field.
constexpr uint32_t kUserIdMask = (1u << 20) - 1;
// The project field with the five-digit user-id prefix.
constexpr size_t kPrefixedProjectLen = 13;
constexpr size_t kUserIdDigits = 5;

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Parses a plain decimal number (digits only, no sign) that fits in 32 bits.
std::optional<uint32_t> ParseUint32(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The context of the three members as read; the raw "project" member holds
// the user id and the project id.
SessionContext ContextFromMembers(std::string id, std::string username, std::string project) {
  SessionContext c;
  c.id = std::move(id);
  c.username = std::move(username);
  if (project.size() == kPrefixedProjectLen) {
    c.user_id = DecodeUserID(std::string_view(project).substr(0, kUserIdDigits)).value_or(0);
    c.project_id = project.substr(kUserIdDigits);
  } else {
    c.project_id = std::move(project);
  }
  return c;
}

// Decodes the profile straight from the parser's events, without a
// document tree, so that the largest cost is the profile itself. It follows
// the decoding rules of the tree decoders: unknown members are skipped, null
// leaves the empty value, the first member of a wrong type is the error
// (reported once the whole value has parsed, so a syntax error wins), and a
// repeated member takes the last value.
class ProfileDecoder : public base::json::SaxHandler {
 public:
  // The first member of a wrong type; none when every member fitted.
  const base::Error& type_error() const { return type_error_; }
  // The profile as decoded so far; its stdin_text is left empty.
  LaunchProfile Take() && { return std::move(profile_); }
  // The last "stdInput" string, as it stands in the input.
  const std::optional<base::json::RawString>& stdin_raw() const { return stdin_raw_; }

  bool null() override { return Scalar(Kind::kNull, nullptr); }
  bool boolean(bool) override { return Scalar(Kind::kOther, "bool"); }
  bool number_integer(number_integer_t) override { return Scalar(Kind::kOther, "number"); }
  bool number_unsigned(number_unsigned_t) override { return Scalar(Kind::kOther, "number"); }
  bool number_float(number_float_t, const string_t&) override { return Scalar(Kind::kOther, "number"); }
  bool string(string_t& v) override {
    text_ = &v;
    return Scalar(Kind::kString, "string");
  }
  // "stdInput" can be most of the profile: it is kept as its place in the
  // input, and decoded (or not) once the whole profile is known.
  bool TakesRawString() override { return Current() == Slot::kStdin; }
  bool raw_string(const base::json::RawString& v) override {
    stdin_raw_ = v;
    return true;
  }
  bool start_object(std::size_t) override { return Open(true); }
  bool start_array(std::size_t) override { return Open(false); }
  bool end_object() override { return Close(); }
  bool end_array() override { return Close(); }
  bool key(string_t& k) override {
    if (skip_ > 0) return true;
    Frame& top = frames_.back();
    top.key = std::move(k);
    top.slot = Lookup(top.record, top.key);
    return true;
  }

 private:
  // What a value decodes into.
  enum class Slot {
    kSkip,
    kProfile,
    kContext,
    kConfig,
    kEncryptionKey,
    kPassword,
    kExecutablePath,
    kContextId,
    kContextUsername,
    kContextProject,
    kArgs,
    kArg,
    kEnv,
    kEnvValue,
    kStdin,
  };
  enum class Kind { kNull, kString, kOther };
  // An open container that is being decoded.
  struct Frame {
    Slot record;              // kProfile, kContext, kConfig, kArgs or kEnv
    Slot slot = Slot::kSkip;  // of the member whose key came last
    std::string key;
  };
  struct Target {
    const char* field;
    const char* type;
  };

  static Slot Lookup(Slot record, std::string_view key) {
    struct Member {
      Slot record;
      std::string_view key;
      Slot slot;
    };
    static constexpr Member kMembers[] = {
        {Slot::kProfile, "context", Slot::kContext},
        {Slot::kProfile, "encryptionKey", Slot::kEncryptionKey},
        {Slot::kProfile, "password", Slot::kPassword},
        {Slot::kProfile, "executablePath", Slot::kExecutablePath},
        {Slot::kProfile, "config", Slot::kConfig},
        {Slot::kContext, "id", Slot::kContextId},
        {Slot::kContext, "username", Slot::kContextUsername},
        {Slot::kContext, "project", Slot::kContextProject},
        {Slot::kConfig, "args", Slot::kArgs},
        {Slot::kConfig, "environment", Slot::kEnv},
        {Slot::kConfig, "stdInput", Slot::kStdin},
    };
    if (record == Slot::kEnv) return Slot::kEnvValue;
    for (const Member& m : kMembers) {
      if (m.record == record && m.key == key) return m.slot;
    }
    return Slot::kSkip;
  }

  // The field name and Go-style type that messages give for a slot.
  static Target Describe(Slot s) {
    switch (s) {
      case Slot::kProfile:
        return {"LaunchProfile", "object"};
      case Slot::kContext:
        return {"context", "object"};
      case Slot::kConfig:
        return {"config", "object"};
      case Slot::kEncryptionKey:
        return {"encryptionKey", "string"};
      case Slot::kPassword:
        return {"password", "string"};
      case Slot::kExecutablePath:
        return {"executablePath", "string"};
      case Slot::kContextId:
        return {"context.id", "string"};
      case Slot::kContextUsername:
        return {"context.username", "string"};
      case Slot::kContextProject:
        return {"context.project", "string"};
      case Slot::kArgs:
        return {"config.args", "[]string"};
      case Slot::kArg:
        return {"config.args", "string"};
      case Slot::kEnv:
        return {"config.environment", "map[string]string"};
      case Slot::kEnvValue:
        return {"config.environment", "string"};
      case Slot::kStdin:
        return {"config.stdInput", "string"};
      case Slot::kSkip:
        break;
    }
    return {"", ""};
  }

  // The slot of the value that comes next.
  Slot Current() const {
    if (skip_ > 0) return Slot::kSkip;
    if (frames_.empty()) return root_done_ ? Slot::kSkip : Slot::kProfile;
    const Frame& top = frames_.back();
    return top.record == Slot::kArgs ? Slot::kArg : top.slot;
  }

  std::string* TextField(Slot s) {
    switch (s) {
      case Slot::kEncryptionKey:
        return &profile_.encryption_key;
      case Slot::kPassword:
        return &profile_.password;
      case Slot::kExecutablePath:
        return &profile_.executable_path;
      case Slot::kContextId:
        return &context_.id;
      case Slot::kContextUsername:
        return &context_.username;
      case Slot::kContextProject:
        return &project_;
      case Slot::kStdin:
        return &profile_.config.stdin_text;
      default:
        return nullptr;
    }
  }

  void Mismatch(Slot s, const char* json_type) {
    if (!type_error_.ok()) return;
    Target t = Describe(s);
    type_error_ = base::json::UnmarshalTypeError(json_type, t.field, t.type);
  }

  bool Scalar(Kind kind, const char* json_type) {
    const Slot s = Current();
    if (frames_.empty() && skip_ == 0) root_done_ = true;
    if (s == Slot::kSkip) return true;
    if (std::string* field = TextField(s)) {
      if (kind == Kind::kString) *field = std::move(*text_);
      if (kind == Kind::kOther) Mismatch(s, json_type);
      return true;
    }
    switch (s) {
      case Slot::kArg:
        if (kind == Kind::kOther) {
          Mismatch(s, json_type);
        } else {
          profile_.config.args.push_back(kind == Kind::kString ? std::move(*text_) : std::string());
        }
        break;
      case Slot::kEnvValue:
        if (kind == Kind::kOther) {
          Mismatch(s, json_type);
        } else {
          (*profile_.config.env)[frames_.back().key] = kind == Kind::kString ? std::move(*text_) : std::string();
        }
        break;
      case Slot::kContext:
        if (kind == Kind::kNull) {
          profile_.context = SessionContext();
        } else {
          Mismatch(s, json_type);
        }
        break;
      case Slot::kArgs:
        if (kind == Kind::kNull) {
          profile_.config.args.clear();
        } else {
          Mismatch(s, json_type);
        }
        break;
      case Slot::kEnv:
        if (kind == Kind::kNull) {
          profile_.config.env.reset();
        } else {
          Mismatch(s, json_type);
        }
        break;
      default:  // the profile and config records: null leaves them
        if (kind != Kind::kNull) Mismatch(s, json_type);
        break;
    }
    return true;
  }

  bool Open(bool object) {
    const Slot s = Current();
    if (frames_.empty() && skip_ == 0) root_done_ = true;
    const bool record = s == Slot::kProfile || s == Slot::kContext || s == Slot::kConfig || s == Slot::kEnv;
    if (s == Slot::kSkip || (object && !record) || (!object && s != Slot::kArgs)) {
      if (s != Slot::kSkip) Mismatch(s, object ? "object" : "array");
      ++skip_;
      return true;
    }
    if (s == Slot::kContext) {
      context_ = SessionContext();
      project_.clear();
    } else if (s == Slot::kArgs) {
      profile_.config.args.clear();
    } else if (s == Slot::kEnv) {
      profile_.config.env.emplace();
    }
    frames_.push_back(Frame{s, Slot::kSkip, std::string()});
    return true;
  }

  bool Close() {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    if (frames_.back().record == Slot::kContext) {
      profile_.context = ContextFromMembers(std::move(context_.id), std::move(context_.username), std::move(project_));
    }
    frames_.pop_back();
    return true;
  }

  LaunchProfile profile_;
  std::vector<Frame> frames_;
  size_t skip_ = 0;  // depth inside a value that is not decoded
  bool root_done_ = false;
  std::string* text_ = nullptr;  // the string of the current event
  SessionContext context_;       // the context being read
  std::string project_;          // its raw "project" member
  std::optional<base::json::RawString> stdin_raw_;
  base::Error type_error_;
};

// The session user's home: the supervisor's HOME when it has one and does
// not run as root (then it already is the session user), otherwise the
// account database's answer. Empty when nothing is known.
std::string SessionHome(const ProfileHost& host, const std::string& user) {
  std::string home = host.lookup ? host.lookup("HOME") : std::string();
  uid_t real_uid = host.real_uid ? host.real_uid() : ::getuid();
  if (!home.empty() && real_uid != 0) return home;
  auto local = base::LookupPasswdUser(user, host.passwd_path);
  if (local.ok()) return local->home;
  auto remote = host.getent_home ? host.getent_home(user) : getentHomeDir(user);
  return remote.ok() ? *remote : std::string();
}

}  // namespace

std::string EncodeUserID(uint32_t user_id) {
  uint64_t scrambled = (static_cast<uint64_t>(user_id & kUserIdMask) * build::UserIdMultiplier()) & kUserIdMask;
  char buf[8];
  std::snprintf(buf, sizeof buf, "%05x", static_cast<unsigned>(scrambled));
  return buf;
}

std::optional<uint32_t> DecodeUserID(std::string_view digits) {
  if (digits.size() != kUserIdDigits || !std::all_of(digits.begin(), digits.end(), IsHexDigit)) return std::nullopt;
  uint32_t v = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), v, 16);
  return static_cast<uint32_t>((static_cast<uint64_t>(v) * build::UserIdInverse()) & kUserIdMask);
}

std::string SessionContext::SessionID() const { return id + EncodeUserID(user_id) + project_id; }

base::Result<SessionContext> internal::DecodeSessionContext(const Json& v) {
  using base::json::DecodeMember;
  using base::json::DecodeString;
  // A null context has no members: all three are empty.
  RETURN_IF_ERROR(base::json::ExpectObject(v, "context"));
  ASSIGN_OR_RETURN(std::string id, DecodeMember(v, "id", "context.id", DecodeString));
  ASSIGN_OR_RETURN(std::string username, DecodeMember(v, "username", "context.username", DecodeString));
  ASSIGN_OR_RETURN(std::string project, DecodeMember(v, "project", "context.project", DecodeString));
  return ContextFromMembers(std::move(id), std::move(username), std::move(project));
}

namespace {
std::string RawProject(const SessionContext& c) {
  return c.user_id != 0 ? EncodeUserID(c.user_id) + c.project_id : c.project_id;
}
}  // namespace

nlohmann::ordered_json EncodeSessionContext(const SessionContext& c) {
  nlohmann::ordered_json j;
  j["id"] = c.id;
  j["username"] = c.username;
  j["project"] = RawProject(c);
  return j;
}

std::string internal::SessionContextJSON(const SessionContext& c) {
  return EncodeSessionContext(c).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void LaunchProfile::ApplyContainerUser(int64_t uid, int64_t gid, std::string_view groups) {
  constexpr int64_t kMaxId = std::numeric_limits<uint32_t>::max();
  if (uid < 1 || gid < 1 || uid > kMaxId || gid > kMaxId) return;
  session_run_as = inspector::pkgaudit::RunAs{static_cast<uint32_t>(uid), static_cast<uint32_t>(gid),
                                              parseContainerUserGroups(groups)};
  // The account that commands run under this identity see as their own:
  // the profile's home (after the container user's home was applied) and
  // the session's user.
  if (config.env) {
    if (auto it = config.env->find("HOME"); it != config.env->end()) session_run_as->home = it->second;
    if (auto it = config.env->find("USER"); it != config.env->end()) session_run_as->user = it->second;
  }
  if (!container_home_dir.empty()) session_run_as->home = container_home_dir;
}

void LaunchProfile::ApplyContainerUserHomeDir(const std::string& home) {
  if (!home.empty()) container_home_dir = home;
}

EnvMap ForwardEnv(EnvMap env, const std::vector<std::string>& entries) {
  for (const std::string& e : entries) {
    size_t eq = e.find('=');
    if (eq == std::string::npos) {
      env.emplace(e, std::string());
    } else {
      env.emplace(e.substr(0, eq), e.substr(eq + 1));
    }
  }
  return env;
}

std::vector<uint32_t> parseContainerUserGroups(std::string_view groups) {
  std::vector<uint32_t> ids;
  for (const std::string& piece : base::Split(groups, ",")) {
    size_t eq = piece.find('=');
    if (eq == std::string::npos) continue;
    std::optional<uint32_t> id = ParseUint32(base::TrimSpace(std::string_view(piece).substr(eq + 1)));
    if (!id || *id == 0) continue;
    ids.push_back(*id);
  }
  return ids;
}

std::vector<std::string> environ(const std::optional<EnvMap>& env) {
  if (!env) return {};
  return environ(*env);
}

std::vector<std::string> environ(const EnvMap& env) {
  std::vector<std::string> list;
  list.reserve(env.size());
  for (const auto& [name, value] : env) list.push_back(name + "=" + value);
  // Sorting the whole text differs from the map's key order when a name holds
  // a byte below "=" ("A-=1" sorts before "A=2").
  std::sort(list.begin(), list.end());
  return list;
}

base::Result<std::string> getentHomeDir(const std::string& user) { return getentHomeDir(user, base::Getenv("PATH")); }

namespace {

// The output of "getent passwd -- USER", or why there is none.
base::Result<std::string> RunGetentPasswd(const std::string& user, std::string_view path_env,
                                          const base::CaptureLimits& limits) {
  auto fail = [&user](base::Error cause) {
    return base::Error::Wrap("failed to getent for user " + base::Quote(user), std::move(cause));
  };
  auto program = base::LookPath("getent", path_env);
  if (!program.ok()) return fail(program.error());
  base::Command cmd;
  cmd.path = *program;
  // "--" keeps a user name that begins with "-" from being read as an option
  // ("--service=files" would list the whole database).
  cmd.args = {"getent", "passwd", "--", user};
  base::CapturedRun run = base::RunCaptured(base::Context(), std::move(cmd), limits);
  if (!run.error.ok()) return fail(run.error);
  return std::move(run.out);
}

}  // namespace

base::Result<std::string> getentHomeDir(const std::string& user, std::string_view path_env,
                                        const base::CaptureLimits& limits) {
  ASSIGN_OR_RETURN(std::string out, RunGetentPasswd(user, path_env, limits));
  std::vector<std::string> fields = base::SplitN(base::TrimSpace(out), ":", 10);
  if (fields.size() >= 6) return fields[5];
  return base::Error::New("malformed getent output: " + base::Quote(out));
}

base::Result<base::PasswdEntry> getentPasswd(const std::string& user, std::string_view path_env,
                                             const base::CaptureLimits& limits) {
  ASSIGN_OR_RETURN(std::string out, RunGetentPasswd(user, path_env, limits));
  for (base::PasswdEntry& e : base::ParsePasswd(out)) {
    if (e.name == user) return std::move(e);
  }
  return base::Error::New("malformed getent output: " + base::Quote(out));
}

ProfileHost DefaultProfileHost(base::EnvLookup lookup) {
  ProfileHost host;
  host.lookup = std::move(lookup);
  host.real_uid = [] { return ::getuid(); };
  host.getent_home = [](const std::string& user) { return getentHomeDir(user); };
  return host;
}

base::Result<LaunchProfile> ReadLaunchProfile(const ProfileSource& source, const ProfileHost& host,
                                              const StdinWanted& stdin_wanted) {
  if (source.stdin_fd >= 0) {
    struct stat st;
    if (::fstat(source.stdin_fd, &st) != 0) return base::SysError("stat", "/dev/stdin", errno);
    if (!S_ISFIFO(st.st_mode)) return base::Error::New("stdin is not a pipe");
  }

  LaunchProfile profile;
  try {
    ProfileDecoder decoder;
    RETURN_IF_ERROR(base::json::Parse(source.data, /*whole=*/false, &decoder));
    RETURN_IF_ERROR(decoder.type_error());
    const std::optional<base::json::RawString> stdin_raw = decoder.stdin_raw();
    profile = std::move(decoder).Take();
    if (stdin_raw && (!stdin_wanted || stdin_wanted(profile.context))) {
      profile.config.stdin_text = stdin_raw->Decode();
    }
  } catch (const std::bad_alloc&) {
    // A profile too large for the memory left is an error like any other.
    return base::Error::New("out of memory");
  }

  // Backslashes are deleted from every argument, wherever they stand.
  for (std::string& arg : profile.config.args) std::erase(arg, '\\');

  const std::string& user = profile.context.username;
  if (!user.empty()) {
    if (!profile.config.env) profile.config.env.emplace();
    EnvMap& env = *profile.config.env;
    env["USER"] = user;
    env["LOGNAME"] = user;
    for (const char* name : {"PATH", "LANG"}) {
      std::string value = host.lookup ? host.lookup(name) : std::string();
      if (!value.empty()) env[name] = std::move(value);
    }
    std::string home = SessionHome(host, user);
    if (!home.empty()) env["HOME"] = std::move(home);
  }
  return profile;
}

}  // namespace supervisor
