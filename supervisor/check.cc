/*
 * Examines what a session start depends on, without starting one, and reports each finding with a
 * result and a remedy. RunChecks first does the checks that need only the settings, then decodes
 * the launch profile if there is one, parses the options against it and applies the container user
 * to it, so that the package audit check works with the session's identity. A failed check does
 * not stop the later ones. Connecting and interpreter discovery run in tasks that are abandoned
 * after a bound, since either can hang. The caller gets the profile text from ReadCheckProfile
 * beforehand and prints the lines with FormatCheckLine.
 */
#include "supervisor/check.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <utility>

#include "base/context.h"
#include "base/file.h"
#include "base/json_writer.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/task.h"
#include "base/url.h"
#include "rpc/rpc.h"
#include "slogger/logger.h"
#include "supervisor/build_settings.h"
#include "supervisor/install_paths.h"
#include "supervisor/job/adhoc_job.h"
#include "supervisor/launch_profile.h"
#include "supervisor/options.h"
#include "supervisor/packagescan/audit_inputs.h"
#include "supervisor/packagescan/package_scan.h"
#include "supervisor/packagescan/session_seams.h"
#include "supervisor/session/nss_config.h"
#include "supervisor/session/platform.h"

namespace supervisor {
namespace {

// Leaves the action empty, which makes FormatCheckLine omit the "to fix" part of a plain line.
CheckLine Ok(std::string check, std::string detail) { return {CheckResult::kOk, std::move(check), std::move(detail), {}}; }
CheckLine Warn(std::string check, std::string detail, std::string action) {
  return {CheckResult::kWarn, std::move(check), std::move(detail), std::move(action)};
}
CheckLine Fail(std::string check, std::string detail, std::string action) {
  return {CheckResult::kFail, std::move(check), std::move(detail), std::move(action)};
}

CheckLine CheckLauncher(const CheckSettings& s) {
  const base::OSFacts os = base::ReadOSFacts(s.system);
  const std::string platform = PlatformOf(os);
  auto self = selfPath();
  // Not knowing its own path is no failure by itself: an empty one is passed on, and the result of
  // the lookup decides.
  auto launcher = ResolveVexhostLauncher(s.launcher_bin_dir, platform, self.ok() ? *self : "");
  // Put into every result, the good one included, so that a wrongly recognised system can be seen
  // from the ID and VERSION_ID behind the platform name.
  const std::string where = "platform " + platform + " (ID=" + os.vendor + ", VERSION_ID=" + os.version_id + ")";
  if (!launcher.ok()) {
    return Fail("launcher", where + ": " + launcher.error().message(),
                "install the session launcher built for " + platform + " as " +
                    base::JoinPath(base::JoinPath(s.launcher_bin_dir, platform), kLauncherName) +
                    " (or put one next to this program)");
  }
  // A launcher that was found may still lack the execute permission. access tests with the real
  // user id of this process, so the answer holds for the user who runs the check.
  if (::access(launcher->path.c_str(), X_OK) != 0) {
    return Fail("launcher", where + ": " + launcher->path + " is not executable (" + std::strerror(errno) + ")",
                "make it executable: chmod 0755 " + launcher->path);
  }
  return Ok("launcher", where + ": " + launcher->path);
}

CheckLine CheckComponents(const CheckSettings& s) {
  auto entries = base::ListDir(s.components_dir);
  if (!entries.ok()) {
    // A missing volume is a normal setup and gives ok; only a directory that exists but cannot be
    // listed is a failure.
    if (!base::Exists(s.components_dir)) {
      return Ok("session components", "no volume at " + s.components_dir + ": nothing is linked");
    }
    return Fail("session components", "cannot list " + s.components_dir + ": " + entries.error().message(),
                "make the volume readable by the user the server starts this program as");
  }
  std::vector<std::string> replaced;
  for (const std::string& name : *entries) {
    // Lstat looks at the entry itself. A symbolic link in the installation directory is not
    // counted as installed content, and neither is a name that does not exist there; real files
    // and directories are.
    auto at = base::Lstat(base::JoinPath(s.install_dir, name));
    if (at.ok() && at->type != base::FileType::kSymlink) replaced.push_back(name);
  }
  std::string detail = std::to_string(entries->size()) + " entries of " + s.components_dir + " are linked into " +
                       s.install_dir;
  if (!replaced.empty()) detail += "; linking replaces the installed " + base::Join(replaced, ", ");
  for (const std::string& name : *entries) {
    // Looks through all entries and not only the replaced ones, so the warning also comes when the
    // installation has no bin or has a link in its place.
    if (name == "bin") {
      return Warn("session components", detail + "; the volume's bin replaces " + base::JoinPath(s.install_dir, "bin") +
                                            ", this program and the launchers in it included",
                  "make sure the volume's bin holds this program and the launchers, or leave bin out of the volume");
    }
  }
  return Ok("session components", detail);
}

// Only tells whether linking would take place. The content of the volume is not looked at, so this
// check has no warning or failure.
CheckLine CheckPayload(const CheckSettings& s) {
  if (!base::Exists(s.payload_dir)) return Ok("code-editor payload", "no volume at " + s.payload_dir + ": nothing is linked");
  return Ok("code-editor payload",
            s.payload_dir + " is linked as " + base::JoinPath(s.install_dir, "bin/meridane-server/bundled"));
}

// Whether the program could create `dir` (or write into it): the nearest
// existing directory on its way must be writable.
base::Error Writable(const std::string& dir) {
  // Climbs until something exists: for /a/b/c with only /a present it tries /a/b/c, /a/b and /a,
  // and judges /a.
  std::string at = dir;
  while (!base::Exists(at)) {
    std::string up = base::DirPath(at);
    // A path that is its own parent, such as the root, would otherwise keep the loop going
    // forever.
    if (up == at) break;
    at = up;
  }
  auto info = base::Stat(at);
  if (!info.ok()) return info.error();
  // When the nearest existing entry is a file, the answer is the error that creating a directory
  // below it would give.
  if (!info->IsDir()) return base::SysError("mkdir", dir, ENOTDIR);
  // Creating an entry in a directory takes write and search permission together.
  if (::access(at.c_str(), W_OK | X_OK) != 0) return base::SysError("access", at, errno);
  return base::Error();
}

CheckLine CheckNss(const CheckSettings& s) {
  // A variable set to the empty string counts as not set, here and in the server check.
  const bool address = !s.lookup("CALDERWYN_NSS_SERVER_ADDRESS").empty();
  const bool token = !s.lookup("CALDERWYN_NSS_USER_TOKEN").empty();
  if (!address && !token) return Ok("nss", "CALDERWYN_NSS_SERVER_ADDRESS and CALDERWYN_NSS_USER_TOKEN are not set: nothing is written");
  if (!address || !token) {
    return Warn("nss",
                std::string(address ? "CALDERWYN_NSS_USER_TOKEN" : "CALDERWYN_NSS_SERVER_ADDRESS") +
                    " is not set: the NSS configuration is not written",
                "set both variables, or neither");
  }
  if (base::Error err = CheckNssVariables(s.lookup); !err.ok()) {
    return Fail("nss", err.message(), "remove the line break from the variable");
  }
  // Only tests the permission and creates nothing, so the check leaves no trace in the file
  // system.
  if (base::Error err = Writable(s.nss_dir); !err.ok()) {
    return Fail("nss", s.nss_dir + " cannot be written: " + err.message(),
                "make " + s.nss_dir + " (or its parent) writable for uid " + std::to_string(::geteuid()));
  }
  return Ok("nss", "the configuration would be written to " + s.nss_dir);
}

// Connects to the server once; nothing is sent. Blocks as long as the
// connect or the address lookup does.
base::Error ConnectOnce(const std::string& socket_path, const std::string& address) {
  // A socket path takes precedence; the address is used only when the path is empty. CheckServer
  // fills in one of the two.
  if (!socket_path.empty()) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // Refuses a path that would leave no room for the closing NUL: with the 108 bytes of sun_path
    // on Linux, 107 characters are the most. The NUL itself comes from the zeroed structure.
    if (socket_path.size() >= sizeof sa.sun_path) return base::Error::New("socket path too long");
    std::memcpy(sa.sun_path, socket_path.data(), socket_path.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return base::SysError("socket", "", errno);
    const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    // Saved before close, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    return rc == 0 ? base::Error() : base::SysError("connect", socket_path, err);
  }
  auto url = base::ParseURL(address);
  if (!url.ok()) return url.error();
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // The port is already a number, so no service name has to be looked up. The address family stays
  // open, so IPv4 and IPv6 addresses can both come back.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(url->port);
  if (int rc = ::getaddrinfo(url->host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return base::Error::New("lookup " + url->host + ": " + ::gai_strerror(rc));
  }
  // Frees the list on each way out of the loop below.
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> owned(found, ::freeaddrinfo);
  // Stays the answer when no socket could be made for any address, as no connect error replaces it
  // then.
  base::Error last = base::Error::New("no address for " + url->host);
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    // Passes over an address whose socket cannot be made, such as one of a family the kernel
    // lacks, and goes on to the next.
    if (fd < 0) continue;
    const int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    const int err = errno;
    ::close(fd);
    // The first address that accepts is enough. If none does, the error of the last connect
    // attempt is reported.
    if (rc == 0) return base::Error();
    last = base::SysError("connect", url->host + ":" + port, err);
  }
  return last;
}

// ConnectOnce within `bound`: a connect that hangs is abandoned.
base::Error Connect(const std::string& socket_path, const std::string& address, std::chrono::milliseconds bound) {
  // The task keeps only the message: an error value's cause may be shared.
  auto task = base::Task<std::string>::Start([socket_path, address] {
    // Works on its own copies of both strings, because after Abandon the task can outlive the call
    // that started it.
    base::Error err = ConnectOnce(socket_path, address);
    return err.ok() ? std::string() : err.message();
  });
  if (!task.WaitFor(bound)) {
    task.Abandon();
    return base::Error::New("no connection within " + std::to_string(bound.count()) + "ms");
  }
  auto message = task.Take();
  // This is an error of the task itself; a refused connection arrives as the message text instead.
  if (!message.ok()) return message.error();
  // The empty message means connected. A failure is rebuilt from its text, so the caller can show
  // it but gets no errno from it.
  return message->empty() ? base::Error() : base::Error::New(*message);
}

CheckLine CheckServer(const CheckSettings& s) {
  // Tested first, because without the cookie no server call is made and an unreachable server
  // would not matter. Hence a warning and no connection attempt.
  if (s.lookup("QZ_SESSION_RPC_COOKIE").empty()) {
    return Warn("server", "QZ_SESSION_RPC_COOKIE is not set: no server call is made (no managed credentials, job audits "
                          "or package audit)",
                "the server sets it for the sessions it starts; set it to check the connection");
  }
  const std::string address = s.lookup("QZ_SERVER_ADDRESS");
  std::string socket_path;
  // An address wins over the socket variable, and the default path applies only when both are
  // empty.
  if (address.empty()) {
    socket_path = s.lookup("QZ_SERVER_RPC_SOCKET_PATH");
    if (socket_path.empty()) socket_path = rpc::kDefaultSocketPath;
  }
  const std::string target = address.empty() ? "socket " + socket_path : "address " + address;
  if (base::Error err = Connect(socket_path, address, s.bound); !err.ok()) {
    return Fail("server", "cannot connect to the " + target + ": " + err.message(),
                address.empty() ? "mount the server's socket into the container at " + socket_path +
                                      " (or set QZ_SERVER_RPC_SOCKET_PATH)"
                                : "check QZ_SERVER_ADDRESS and that the server is reachable from here");
  }
  // Shows only that something accepts connections at the target; whether the server would accept
  // the cookie is not tried.
  return Ok("server", "cookie set; connected to the " + target);
}

CheckLine CheckContainerUser(const Options& o) {
  // Ids below 1 count as not given, so root cannot be asked for with 0.
  const bool uid = o.container_user_uid >= 1, gid = o.container_user_gid >= 1;
  if (uid != gid) {
    return Warn("container user",
                "only one of --container-user-uid and --container-user-gid is at least 1: the container user is "
                "not applied",
                "give both, or neither");
  }
  // Tested even when no container user is given, since RunChecks applies the home directory on its
  // own.
  if (!o.container_user_home_dir.empty() && !base::Exists(o.container_user_home_dir)) {
    return Warn("container user", "--container-user-home-dir " + o.container_user_home_dir + " does not exist",
                "create the home directory or correct the option");
  }
  const std::vector<uint32_t> groups = parseContainerUserGroups(o.container_user_groups);
  // Distinguishes an option that was left out from one whose text yields no group; only the second
  // is worth a warning.
  if (!o.container_user_groups.empty() && groups.empty()) {
    return Warn("container user", "--container-user-groups " + base::Quote(o.container_user_groups) +
                                      " names no group id",
                "give the groups as name=gid pairs separated by commas");
  }
  // Testing uid alone is enough: the mismatch was returned above, so here both ids are given or
  // neither is.
  if (!uid) return Ok("container user", "no container user: sessions and jobs keep this program's identity");
  std::vector<std::string> shown;
  for (uint32_t g : groups) shown.push_back(std::to_string(g));
  return Ok("container user", "uid " + std::to_string(o.container_user_uid) + ", gid " +
                                  std::to_string(o.container_user_gid) +
                                  (shown.empty() ? "" : ", groups " + base::Join(shown, ",")));
}

// Appends one line when the audit is off, otherwise one for the environment finder and one for the
// interpreters. It takes the vector because the number of lines varies.
void CheckPackageAudit(const CheckSettings& s, const LaunchProfile& profile, std::vector<CheckLine>& out) {
  if (!PackageAuditOn(profile)) {
    out.push_back(Ok("package audit", "KTQ_PACKAGE_AUDIT is not 1: no package audit"));
    return;
  }
  // A missing finder is only a warning and does not return: interpreters are looked for all the
  // same.
  if (::access(s.pet_path.c_str(), X_OK) != 0) {
    out.push_back(Warn("environment finder", s.pet_path + ": " + std::strerror(errno) + ": Python environments are not found",
                       "mount the code-editor payload volume that carries it"));
  } else {
    out.push_back(Ok("environment finder", s.pet_path));
  }
  // Discovery as the audit runs it, with the session user's identity, under
  // a bound; a hung interpreter is abandoned with its task.
  auto inputs = std::make_shared<const PackageAuditInputs>(PackageAuditInputsOf(profile));
  // Captures the inputs by shared pointer and the bound by value, with no reference to `profile`
  // or `s`, because an abandoned task may still run when both are gone.
  auto task = base::Task<std::vector<std::string>>::Start([inputs, bound = s.bound]() -> std::vector<std::string> {
    slogger::Logger quiet;
    base::CancelContext cc = base::WithTimeout(base::Context::Background(), bound);
    // Never called: the roots' session properties fail at once and fall
    // back, as they do without a server.
    rpc::Client nowhere = rpc::NewClient("http://127.0.0.1:1", "");
    auto as_user = WithAuditIdentity(quiet, inputs, DefaultIdentitySources());
    auto seams = SessionScanSeams(quiet, as_user, SessionUserFiles(as_user->run_as), nowhere,
                                  std::chrono::milliseconds(100));
    SessionScanRoots roots = seams->Roots(cc.ctx(), kPhaseSessionStart);
    auto found = seams->Discover(cc.ctx(), roots);
    std::vector<std::string> shown;
    // A failed discovery gives an empty list and is reported like one that found nothing.
    if (!found.ok()) return shown;
    // One entry is the type, the path and, if known, the version, with spaces between them.
    for (const auto& i : *found) shown.push_back(i->type + " " + i->executable + (i->version.empty() ? "" : " " + i->version));
    return shown;
  });
  // Waits a second longer than the context inside the task, so that a discovery that heeds its
  // deadline can end by itself and hand over its result. Only one that ignores the deadline is
  // abandoned.
  if (!task.WaitFor(s.bound + std::chrono::seconds(1))) {
    task.Abandon();
    out.push_back(Warn("interpreters", "discovery did not end within " + std::to_string(s.bound.count()) + "ms",
                       "look for an interpreter that hangs at its start (run it by hand as the session user)"));
    return;
  }
  auto found = task.Take();
  if (!found.ok() || found->empty()) {
    out.push_back(Warn("interpreters", "no R or Python interpreter found",
                       "install R or Python in the image, or name their directories in KTQ_PACKAGE_AUDIT_R_PATHS "
                       "and KTQ_PACKAGE_AUDIT_PYTHON_PATHS"));
    return;
  }
  out.push_back(Ok("interpreters", base::Join(*found, "; ")));
}

}  // namespace

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// one is added. A value outside the enumeration falls through to "fail", the most severe name.
const char* CheckResultName(CheckResult r) {
  switch (r) {
    case CheckResult::kOk:
      return "ok";
    case CheckResult::kWarn:
      return "warn";
    case CheckResult::kFail:
      return "fail";
  }
  return "fail";
}

// The JSON form writes its members in name order and always includes "action", even when empty.
// The plain form leaves an empty action out.
std::string FormatCheckLine(const CheckLine& line, bool json) {
  if (json) {
    std::string out = "{\"action\":";
    base::json::AppendString(out, line.action);
    out += ",\"check\":";
    base::json::AppendString(out, line.check);
    out += ",\"detail\":";
    base::json::AppendString(out, line.detail);
    out += ",\"result\":";
    base::json::AppendString(out, CheckResultName(line.result));
    out += "}\n";
    return out;
  }
  std::string out = CheckResultName(line.result);
  // Pads the name to six characters so that the check names line up: "ok" gets four spaces, "warn"
  // and "fail" two.
  out.resize(6, ' ');
  out += line.check + ": " + line.detail;
  if (!line.action.empty()) out += "; to fix: " + line.action;
  // One line each, whatever a path or message holds.
  for (char& c : out) {
    // Each CR or LF becomes one space, so a CR LF pair gives two. The closing line feed is added
    // after the loop, or it would be replaced as well.
    if (c == '\n' || c == '\r') c = ' ';
  }
  out += '\n';
  return out;
}

// Sets the paths, the environment lookup and the profile; the time bound and the system source
// keep what CheckSettings itself gives them.
CheckSettings DefaultCheckSettings(std::optional<std::string> profile) {
  CheckSettings s;
  s.launcher_bin_dir = launcherBinDir();
  s.install_dir = serverInstallDir();
  s.components_dir = sessionComponentsDir();
  s.payload_dir = meridaneBundleDir();
  s.nss_dir = nssConfigDir();
  s.pet_path = build::PetExecutablePath();
  s.lookup = base::ProcessEnvLookup();
  s.profile = std::move(profile);
  return s;
}

base::Result<std::optional<std::string>> ReadCheckProfile(int fd, std::chrono::milliseconds bound) {
  // At a terminal nobody is sending a profile, and reading would wait for typing, so this counts
  // as none given.
  if (::isatty(fd)) return std::optional<std::string>();
  std::string data;
  // One deadline for the whole input. Each round waits only for the time that is left, so a sender
  // that trickles bytes cannot stretch the bound.
  const auto deadline = base::SteadyClock::now() + bound;
  char buf[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - base::SteadyClock::now());
    pollfd p{fd, POLLIN, 0};
    // Held at 0 or above, because poll takes a negative timeout as no limit. Once the time is up,
    // it still picks up data that is already there.
    const int ready = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return base::SysError("poll", "/dev/stdin", errno);
    if (ready == 0) {
      return base::Error::New("standard input did not end within " + std::to_string(bound.count()) + "ms");
    }
    // poll also wakes up when the other end of a pipe is closed; read then returns 0, which ends
    // the loop.
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::SysError("read", "/dev/stdin", errno);
    if (n == 0) break;
    // Tested before appending, so `data` never grows past the limit; input of exactly
    // kMaxInputBytes is accepted.
    if (data.size() + static_cast<size_t>(n) > kMaxInputBytes) return base::Error::New("standard input is too large");
    data.append(buf, static_cast<size_t>(n));
  }
  // Input of white space only counts as no profile. Any other text is returned untrimmed.
  if (base::TrimSpace(data).empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(data));
}

// The order of the later steps matters: ParseOptions takes the profile, and the package audit
// needs the profile after the options have been applied to it.
std::vector<CheckLine> RunChecks(const std::vector<std::string>& args, const CheckSettings& settings) {
  std::vector<CheckLine> out;
  out.push_back(CheckLauncher(settings));
  out.push_back(CheckComponents(settings));
  out.push_back(CheckPayload(settings));
  out.push_back(CheckNss(settings));
  out.push_back(CheckServer(settings));

  LaunchProfile profile;
  bool have_profile = false;
  if (settings.profile) {
    ProfileHost host = DefaultProfileHost(settings.lookup);
    // Puts the check's own time bound on the getent call, so that a user database that does not
    // answer cannot hold up the run. The bound is copied into the function.
    host.getent_home = [bound = settings.bound](const std::string& user) {
      base::CaptureLimits limits = kGetentLimits;
      limits.time_limit = bound;
      return getentHomeDir(user, base::Getenv("PATH"), limits);
    };
    auto parsed = ReadLaunchProfile(ProfileSource{*settings.profile, -1}, host);
    // After a failed decode the default profile stays in use and have_profile stays false, so the
    // options are still parsed and checked.
    if (!parsed.ok()) {
      out.push_back(Fail("launch profile", "does not decode: " + parsed.error().message(),
                         "send a launch profile the server would send"));
    } else {
      profile = std::move(parsed).value();
      have_profile = true;
      out.push_back(Ok("launch profile", profile.context.project_id == kAdhocJobProjectID
                                             ? "an ad-hoc job (project " + profile.context.project_id + ")"
                                             : "an interactive session of project " + profile.context.project_id));
    }
  }

  // The parser gets a full command line, so the program name goes in front of the arguments.
  std::vector<std::string> cmdline = {"supervisor"};
  cmdline.insert(cmdline.end(), args.begin(), args.end());
  // With kContinueOnError a bad option comes back as a result and turns into a line of the report.
  auto options = ParseOptions(cmdline, base::ErrorHandling::kContinueOnError, profile);
  if (!options.ok()) {
    out.push_back(Fail("options", options.error().message(), "correct the option (supervisor --help lists them)"));
  } else {
    out.push_back(CheckContainerUser(*options));
    // Only a home directory that was given replaces the one in the profile. After a parse error
    // nothing is applied, and the audit check works with the profile as it is.
    if (!options->container_user_home_dir.empty()) profile.ApplyContainerUserHomeDir(options->container_user_home_dir);
    profile.ApplyContainerUser(options->container_user_uid, options->container_user_gid,
                               options->container_user_groups);
  }
  // Left out only for a profile that decoded as an ad-hoc job. Without a profile, or with one that
  // did not decode, the check still runs.
  if (!have_profile || profile.context.project_id != kAdhocJobProjectID) CheckPackageAudit(settings, profile, out);
  return out;
}

}  // namespace supervisor
