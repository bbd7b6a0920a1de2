#include "supervisor/job/credentials.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/strings.h"
#include "base/task.h"
#include "base/url.h"
#include "base/utf8.h"

namespace supervisor {

BASE_DEFINE_SENTINEL(ErrNoManagedCredentials, "no managed credentials available")

struct CredentialManager::Config {
  std::string runtime_dir;
  uid_t euid = 0;
  std::chrono::milliseconds token_call_limit{0};
  // What the providers read: their options.
  Options options;
};

// A running refresh thread and the means to end it. The thread must be cancelled and joined before
// this is destroyed, because destroying a joinable std::thread terminates the process.
struct CredentialManager::Task {
  base::CancelContext cancel;
  std::thread thread;
};

namespace {

using Config = CredentialManager::Config;

// Builds the OAuth scope for a role, dropping one pair of enclosing double quotes: both ANALYST
// and "ANALYST" give `refresh_token session:role:ANALYST`. Quotes inside the name stay.
std::string ScopeFor(std::string_view role) {
  // The size test keeps a lone quote from counting as both the opening and closing one; size() - 2
  // would then wrap around.
  if (role.size() >= 2 && role.front() == '"' && role.back() == '"') {
    role = role.substr(1, role.size() - 2);
  } else if (role == "\"") {
    role = {};
  }
  return "refresh_token session:role:" + std::string(role);
}

// Bytes that a URL's host keeps as they are; everything else is
// percent-encoded, as the URL writer does for a host.
bool HostByteKept(unsigned char c) {
  // Bytes of multi-byte UTF-8 characters pass through unencoded.
  if (c >= 0x80) return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '[':
    case ']':
    case '<':
    case '>':
    case '"':
      return true;
    default:
      return false;
  }
}

// Encoding keeps the account inside the host part: `a/b` becomes `a%2Fb`, so a slash, `?`, `#` or
// `@` in it cannot end the host early.
std::string SnowflakeProviderURL(std::string_view account) {
  std::string host;
  for (unsigned char c : account) {
    if (HostByteKept(c)) {
      host.push_back(static_cast<char>(c));
    } else {
      // Room for the percent sign, two hex digits and the terminating NUL; the unsigned char loop
      // variable keeps the value within two digits.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      host += buf;
    }
  }
  return "https://" + host + "." + kSnowflakeAccountDomain + "/oauth";
}

// Replaces `path` with `data`. The mode of the file it replaces is kept only
// when that is a regular file of ours; a link or a stranger's file at the
// path is replaced, never followed or reused.
base::Error WriteCredentialFile(const Config& c, const std::string& path, std::string_view data) {
  uint32_t mode = 0600;
  // Lstat looks at the path itself, not at a link's target. When it fails, as for a file that does
  // not exist yet, the mode stays 0600.
  if (base::Result<base::FileInfo> old = base::Lstat(path); old.ok() && old->IsRegular() && old->uid == c.euid) {
    mode = old->mode;
  }
  return base::WriteFileAtomic(path, data, mode);
}

// Accepts a value only if it names one entry directly below its parent. `a/b`, `..` and a value
// with a NUL byte are refused; the NUL matters because mkdir would see the path cut short there.
base::Error ValidateElement(std::string_view what, std::string_view value, bool may_be_empty, const std::string& root) {
  bool bad = value.find('/') != std::string_view::npos || value.find('\0') != std::string_view::npos || value == "." ||
             value == ".." || (value.empty() && !may_be_empty);
  if (!bad) return base::Error();
  return base::Error::New(std::string(what) + " " + base::Quote(value) + " would lead out of " + root);
}

// Creates ROOT/[USER/]ostra-calderwyn/SESSION one element at a time. Each
// element must end up a real directory owned by `euid` or root that nobody
// else may write to; one this call creates gets exactly mode 0755.
base::Error MakeDerivedRuntimeDir(const DerivedRuntimeDir& d, uid_t euid) {
  RETURN_IF_ERROR(ValidateElement("user name", d.username, true, d.root));
  RETURN_IF_ERROR(ValidateElement("session id", d.session_id, false, d.root));
  std::string path = d.root;
  for (const std::string& e : d.Elements()) {
    path += "/" + e;
    bool created = ::mkdir(path.c_str(), 0755) == 0;
    if (!created && errno != EEXIST) return base::SysError("mkdir", path, errno);
    if (created && ::chmod(path.c_str(), 0755) != 0) return base::SysError("chmod", path, errno);
    ASSIGN_OR_RETURN(base::FileInfo info, base::Lstat(path));
    if (!info.IsDir()) return base::Error::New(path + " is not a directory");
    if (info.uid != euid && info.uid != 0) {
      return base::Error::New(path + " is owned by uid " + std::to_string(info.uid));
    }
    if ((info.mode & 022) != 0) return base::Error::New(path + " is writable by others");
  }
  return base::Error();
}

// Runs one token call under its own time limit.
template <class F>
auto Bounded(const Config& c, const base::Context& ctx, F&& call) {
  // `bounded` must live until the call returns, since the call runs on its context. Being derived
  // from ctx, it lets Stop cut a token call short.
  base::CancelContext bounded = base::WithTimeout(ctx, c.token_call_limit);
  return call(bounded.ctx());
}

// ---- The providers.

base::Error WriteAWSFiles(const Config& c, const std::string& token_file, const base::Context& ctx,
                          const rpc::Client& client) {
  ASSIGN_OR_RETURN(std::string token, Bounded(c, ctx, [&](const base::Context& b) { return client.IDToken(b); }));
  if (token.empty()) return ErrNoManagedCredentials();
  return WriteCredentialFile(c, token_file, token);
}

void AWSVars(const Options& o, const std::string& token_file, EnvMap& env) {
  if (!o.aws_role_arn.empty()) {
    env["AWS_ROLE_ARN"] = o.aws_role_arn;
    env["AWS_WEB_IDENTITY_TOKEN_FILE"] = token_file;
  }
  if (!o.aws_role_session_name.empty()) env["AWS_ROLE_SESSION_NAME"] = o.aws_role_session_name;
}

// The workspace URL is used as given: that is its normal text form.
base::Error CheckDatabricks(const Options& o) {
  base::Result<base::URL> url = base::ParseURL(o.databricks_instance);
  if (!url.ok()) return base::Error::Wrap("failed to parse Databricks workspace URL", url.error());
  return base::Error();
}

base::Error WriteDatabricksFiles(const Config& c, const std::string& config_file, const base::Context& ctx,
                                 const rpc::Client& client) {
  const std::string& url = c.options.databricks_instance;
  ASSIGN_OR_RETURN(std::optional<rpc::OAuthToken> token,
                   Bounded(c, ctx, [&](const base::Context& b) { return client.OAuthToken(b, url + "/oidc", ""); }));
  if (!token) return ErrNoManagedCredentials();
  ASSIGN_OR_RETURN(std::string text, DatabricksConfigText(url, token->access_token));
  return WriteCredentialFile(c, config_file, text);
}

void DatabricksVars(const Options& o, const std::string& config_file, EnvMap& env) {
  if (o.databricks_instance.empty()) return;
  // Parsed once already, when the manager was made.
  base::Result<base::URL> url = base::ParseURL(o.databricks_instance);
  env["DATABRICKS_HOST"] = url.ok() ? url->host_header : "";
  env["DATABRICKS_CONFIG_FILE"] = config_file;
  env["DATABRICKS_CONFIG_PROFILE"] = kCredentialProfileName;
}

base::Error WriteSnowflakeFiles(const Config& c, const std::string& home, const base::Context& ctx,
                                const rpc::Client& client) {
  const Options& o = c.options;
  std::string provider = SnowflakeProviderURL(o.snowflake_account);
  std::string scope = ScopeFor(o.snowflake_role);
  ASSIGN_OR_RETURN(std::optional<rpc::OAuthToken> token,
                   Bounded(c, ctx, [&](const base::Context& b) { return client.OAuthToken(b, provider, scope); }));
  if (!token) return ErrNoManagedCredentials();
  ASSIGN_OR_RETURN(std::string connections,
                   SnowflakeConnectionsText(o.snowflake_account, o.snowflake_host, token->access_token));
  RETURN_IF_ERROR(WriteCredentialFile(c, home + "/connections.toml", connections));
  return WriteCredentialFile(c, home + "/config.toml", SnowflakeConfigText());
}

void SnowflakeVars(const Options& o, const std::string& home, EnvMap& env) {
  if (o.snowflake_account.empty()) return;
  env["SNOWFLAKE_ACCOUNT"] = o.snowflake_account;
  env["SNOWFLAKE_HOME"] = home;
  if (!o.snowflake_host.empty()) env["SNOWFLAKE_HOST"] = o.snowflake_host;
}

// One provider of managed credentials. Adding one is its options, its
// functions and a row of kProviders.
struct Provider {
  // Whether the options turn it on: only then is it checked, are its tokens
  // fetched and its files written.
  bool (*active)(const Options& o);
  // Refuses options it cannot use when the manager is made; may be null.
  base::Error (*check)(const Options& o);
  // Where it writes, handed to `write` and `vars` as their path: this file
  // in the runtime directory, or the directory itself when null.
  const char* file;
  // Fetches its tokens and writes its files at `path`.
  base::Error (*write)(const Config& c, const std::string& path, const base::Context& ctx, const rpc::Client& client);
  // A failure of `write` in a pass is wrapped in this text.
  const char* failure;
  // The debug line once its files are first written: this text, then the
  // path.
  const char* writing;
  // Adds the variables that point the job at its files. Called for every
  // provider, on or off: one may set a variable on its own.
  void (*vars)(const Options& o, const std::string& path, EnvMap& env);
};

// In the order of writing.
constexpr Provider kProviders[] = {
    {.active = [](const Options& o) { return !o.aws_role_arn.empty(); },
     .check = nullptr,
     .file = "id_token",
     .write = WriteAWSFiles,
     .failure = "failed to write AWS credentials",
     .writing = "Writing tokens for AWS credentials into ",
     .vars = AWSVars},
    {.active = [](const Options& o) { return !o.databricks_instance.empty(); },
     .check = CheckDatabricks,
     .file = "databricks.cfg",
     .write = WriteDatabricksFiles,
     .failure = "failed to write Databricks credentials",
     .writing = "Writing Databricks configuration into ",
     .vars = DatabricksVars},
    {.active = [](const Options& o) { return !o.snowflake_account.empty(); },
     .check = nullptr,
     .file = nullptr,  // connections.toml and config.toml
     .write = WriteSnowflakeFiles,
     .failure = "failed to write Snowflake credentials",
     .writing = "Writing Snowflake configuration files into ",
     .vars = SnowflakeVars},
};

std::string PathOf(const Config& c, const Provider& p) {
  return p.file == nullptr ? c.runtime_dir : c.runtime_dir + "/" + p.file;
}

bool AnyActive(const Options& o) {
  for (const Provider& p : kProviders) {
    if (p.active(o)) return true;
  }
  return false;
}

// One pass over the active providers. An exception in a provider's step (no
// memory left for a wide reply) fails that step like a failed token call;
// one anywhere else in the pass fails the pass. Never throws.
base::Error GenerateFiles(const Config& c, const base::Context& ctx, const rpc::Client& client) {
  return base::CatchPanic([&] {
    for (const Provider& p : kProviders) {
      if (!p.active(c.options)) continue;
      RETURN_IF_ERROR(base::CatchPanic([&] { return p.write(c, PathOf(c, p), ctx, client); }), p.failure);
    }
    return base::Error();
  });
}

void RefreshLoop(std::shared_ptr<const Config> c, base::Context ctx, slogger::Logger logger, rpc::Client client,
                 std::chrono::milliseconds interval) {
  auto next = base::SteadyClock::now() + interval;
  for (;;) {
    // A tick that comes due together with the end of the context is not
    // taken: the check after the wait sees the end.
    if (ctx.WaitUntil(next) || ctx.Done()) return;
    base::Error err = GenerateFiles(*c, ctx, client);
    if (ctx.Done()) return;  // cut short by the end: nothing to report
    // A line that cannot be made costs the line, not the next refresh.
    (void)base::CatchPanic([&] {
      if (err) {
        logger.Error(err.message());
      } else {
        logger.Debug("Refreshed credentials");
      }
    });
    // Ticks missed while a refresh ran collapse into one.
    next += interval;
    if (auto now = base::SteadyClock::now(); next < now) next = now;
  }
}

}  // namespace

std::string internal::expectedScopeForSnowflakeRole(std::string_view role) { return ScopeFor(role); }

// Returns `s` as a quoted TOML basic string, or an error if it is not valid UTF-8. With
// escape_nonprintable, non-ASCII characters that are not printable are escaped too.
base::Result<std::string> TOMLString(std::string_view s, bool escape_nonprintable) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    base::utf8::Rune r = base::utf8::Decode(s, i);
    if (r.value < 0) return base::Error::New("value is not valid UTF-8");
    char32_t cp = static_cast<char32_t>(r.value);
    char buf[16];
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (cp < 0x20 || cp == 0x7F || (escape_nonprintable && cp >= 0x80 && !base::IsPrintable(cp))) {
          if (cp > 0xFFFF) {
            std::snprintf(buf, sizeof buf, "\\U%08X", static_cast<unsigned>(cp));
          } else {
            std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(cp));
          }
          out += buf;
        } else {
          // Copies the character's original bytes, all r.width of them.
          out.append(s.substr(i, r.width));
        }
    }
    i += r.width;
  }
  out += "\"";
  return out;
}

// Values go in raw, without quoting or escaping, which is why line breaks are refused rather than
// encoded.
base::Result<std::string> DatabricksConfigText(std::string_view host_url, std::string_view token) {
  // One value per line: a line break would add lines (keys, sections) to the
  // file.
  if (host_url.find_first_of("\r\n") != std::string_view::npos) {
    return base::Error::New("workspace URL holds a line break");
  }
  if (token.find_first_of("\r\n") != std::string_view::npos) return base::Error::New("token holds a line break");
  std::string out = std::string(kCredentialFileHeader) + "\n[" + kCredentialProfileName + "]\n";
  out += "host = " + std::string(host_url) + "\n";
  out += "token = " + std::string(token) + "\n";
  return out;
}

base::Result<std::string> SnowflakeConnectionsText(std::string_view account, std::string_view host,
                                                   std::string_view token) {
  ASSIGN_OR_RETURN(std::string account_text, TOMLString(account, false), "account");
  ASSIGN_OR_RETURN(std::string token_text, TOMLString(token, false), "token");
  std::string out = std::string(kCredentialFileHeader) + "\n[" + kCredentialProfileName + "]\n";
  out += "account = " + account_text + "\n";
  // Without a host the key is left out entirely instead of being written as an empty string.
  if (!host.empty()) {
    ASSIGN_OR_RETURN(std::string host_text, TOMLString(host, true), "host");
    out += "host = " + host_text + "\n";
  }
  out += "token = " + token_text + "\n";
  out += "authenticator = \"oauth\"\n";
  return out;
}

// The name must equal the section name that SnowflakeConnectionsText writes, so both take it from
// kCredentialProfileName.
std::string SnowflakeConfigText() {
  return std::string(kCredentialFileHeader) + "\ndefault_connection_name = \"" + kCredentialProfileName + "\"\n";
}

base::Result<CredentialManager> NewCredentialManager(const Options& options, const CredentialSettings& settings) {
  for (const Provider& p : kProviders) {
    if (p.check != nullptr && p.active(options)) RETURN_IF_ERROR(p.check(options));
  }
  auto c = std::make_shared<Config>();
  c->euid = settings.effective_uid;
  c->token_call_limit = settings.token_call_limit;
  c->options = options;
  if (const std::optional<DerivedRuntimeDir>& d = options.derived_runtime_dir) {
    c->runtime_dir = d->Path();
    if (base::Error err = MakeDerivedRuntimeDir(*d, c->euid); err) {
      return base::Error::Wrap("failed to create runtime directory " + c->runtime_dir, err);
    }
  } else {
    c->runtime_dir = options.runtime_dir;
    if (base::Error err = base::MakeDirs(c->runtime_dir, 0755); err) {
      return base::Error::Wrap("failed to create runtime directory " + c->runtime_dir, err);
    }
  }
  return CredentialManager(std::move(c));
}

base::Result<CredentialManager> NewCredentialManager(const Options& options) {
  return NewCredentialManager(options, CredentialSettings{});
}

CredentialManager::CredentialManager(std::shared_ptr<const Config> config) : config_(std::move(config)) {}
// Moving is fine while a refresh runs, since the thread refers to the shared Config and not to the
// manager. The moved-from object has a null config_, so it may only be destroyed or assigned to.
CredentialManager::CredentialManager(CredentialManager&&) noexcept = default;
CredentialManager& CredentialManager::operator=(CredentialManager&& other) noexcept {
  if (this != &other) {
    // The old thread has to be joined before task_ is overwritten. The self-assignment test above
    // keeps a manager from stopping its own refresh.
    Stop();
    config_ = std::move(other.config_);
    task_ = std::move(other.task_);
  }
  return *this;
}
CredentialManager::~CredentialManager() { Stop(); }

const std::string& CredentialManager::runtime_dir() const { return config_->runtime_dir; }
bool CredentialManager::active() const { return AnyActive(config_->options); }

EnvMap CredentialManager::InjectVars() const {
  const Config& c = *config_;
  EnvMap env;
  for (const Provider& p : kProviders) p.vars(c.options, PathOf(c, p), env);
  return env;
}

base::Error CredentialManager::Start(const base::Context& ctx, const slogger::Logger& logger, const rpc::Client& client,
                                     std::chrono::milliseconds interval) {
  const Config& c = *config_;
  if (!AnyActive(c.options)) return base::Error();
  RETURN_IF_ERROR(GenerateFiles(c, ctx, client));
  // What is left allocates too; running out of memory here fails the start
  // like a failed token call, with no task left behind.
  return base::CatchPanic([&] {
    for (const Provider& p : kProviders) {
      if (p.active(c.options)) logger.Debug(p.writing + PathOf(c, p));
    }
    Stop();
    // Made whole before the thread starts: nothing may throw once it runs,
    // or its joinable handle would end the process as it unwinds.
    auto task = std::make_unique<Task>(Task{base::WithCancel(ctx), std::thread()});
    std::function<void()> body = [c = config_, task_ctx = task->cancel.ctx(), logger, client, interval] {
      RefreshLoop(c, task_ctx, logger, client, interval);
    };
    ASSIGN_OR_RETURN(task->thread, base::StartThread(std::move(body)), "failed to start credential refresh");
    task_ = std::move(task);
    return base::Error();
  });
}

// Cancel comes before join, or the join would wait on a loop that has no reason to end. Repeated
// calls do nothing. task_ has no lock, so Start and Stop on one manager must not overlap.
void CredentialManager::Stop() {
  if (!task_) return;
  task_->cancel.Cancel();
  if (task_->thread.joinable()) task_->thread.join();
  task_.reset();
}

}  // namespace supervisor
