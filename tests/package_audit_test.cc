// End-to-end tests of the session package audit through the built program
// (the test-root build, whose PET path lies under the scratch installation
// tree and whose audit end budget is short): a recording launcher next to
// the binary, the bundled test server answering the claim, the submission
// and the session properties, the machine's own R and Python, and a
// temporary R library and virtual environment under a temporary HOME.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "base/strings.h"
#include "rpc/testing/test_server.h"
#include "tests/run_program.h"
#include "tests/test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kSupervisor = SUPERVISOR_TESTROOT_BIN;
const std::string kTestRoot = SUPERVISOR_TESTROOT;
const std::string kPet = kTestRoot +
                         "/usr/lib/tolvane-server/bin/meridane-server/bundled/extensions/meridane-python/"
                         "python-env-tools/pet";
const std::string kStandInPet = STAND_IN_PET;
constexpr auto kEndBudget = std::chrono::milliseconds(SUPERVISOR_TESTROOT_AUDIT_END_BUDGET_MS);

// Records its input, waits until the server has recorded LAUNCHER_WAIT_COUNT
// requests to LAUNCHER_WAIT_FOR (the start phase's claim or submission),
// runs LAUNCHER_ACTION in its own shell (SUPERVISOR_PID names its parent)
// and exits with LAUNCHER_EXIT.
constexpr char kLauncher[] = R"sh(#!/bin/sh
cat > "$LAUNCHER_RECORD/stdin"
if [ -n "$LAUNCHER_WAIT_FOR" ]; then
  i=0
  until [ "$(grep -c "\"path\": \"$LAUNCHER_WAIT_FOR\"" "$LAUNCHER_SERVER_RECORD" 2>/dev/null)" -ge "$LAUNCHER_WAIT_COUNT" ]; do
    i=$((i + 1))
    [ $i -ge 600 ] && break
    sleep 0.05
  done
fi
SUPERVISOR_PID=$PPID
if [ -n "$LAUNCHER_ACTION" ]; then eval "$LAUNCHER_ACTION"; fi
touch "$LAUNCHER_RECORD/done"
exit "${LAUNCHER_EXIT:-0}"
)sh";

struct Outcome {
  base::ExitStatus status;
  std::string err;
  std::chrono::steady_clock::duration took{};
  int code() const { return status.signaled ? 128 + status.signal : status.code; }
};

// Installs a small R package named `name` into `lib`.
bool InstallRPackage(const std::string& scratch, const std::string& lib, const std::string& name = "auditpkg") {
  const std::string src = scratch + "/" + name;
  testutil::WriteFile(src + "/DESCRIPTION",
                      "Package: " + name +
                          "\nVersion: 0.1.2\nTitle: Audit\nDescription: Audit test.\nLicense: MIT\n"
                          "Author: a\nMaintainer: a <a@example.com>\n");
  testutil::WriteFile(src + "/NAMESPACE", "export(f)\n");
  testutil::WriteFile(src + "/R/f.R", "f <- function() 1\n");
  fs::create_directories(lib);
  std::string cmd = "R CMD INSTALL --no-test-load -l '" + lib + "' '" + src + "' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// A session: HOME with a virtual environment holding one package, an R
// library with one package, the test server and the binary with the
// recording launcher beside it.
class PackageAuditSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/R", X_OK) != 0 || ::access("/usr/bin/python3", X_OK) != 0) {
      GTEST_SKIP() << "needs the machine's R and Python";
    }
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    home_ = dir_.path() + "/home";
    rlib_ = dir_.path() + "/rlib";
    fs::create_directories(home_ + "/proj");
    fs::create_directories(dir_.path() + "/bin");
    fs::create_directories(record());
    fs::create_directories(server_dir());

    std::string venv = home_ + "/venv";
    std::string make_venv = "/usr/bin/python3 -m venv --system-site-packages --without-pip '" + venv + "'";
    ASSERT_EQ(std::system(make_venv.c_str()), 0);
    for (const auto& e : fs::directory_iterator(venv + "/lib")) site_ = e.path().string() + "/site-packages";
    testutil::WriteFile(site_ + "/auditmod-2.0.dist-info/METADATA",
                        "Metadata-Version: 2.1\nName: auditmod\nVersion: 2.0\n");
    ASSERT_TRUE(InstallRPackage(dir_.path() + "/src", rlib_));

    fs::remove_all(kTestRoot);
    fs::create_directories(fs::path(kPet).parent_path());
    fs::copy_file(kStandInPet, kPet);
    ::chmod(kPet.c_str(), 0755);

    bin_ = dir_.path() + "/bin/supervisor";
    fs::copy_file(kSupervisor, bin_);
    testutil::WriteFile(dir_.path() + "/bin/vexhost-launcher", kLauncher, 0755);

    rpc::testing::TestServer::Options unix_only;
    unix_only.tcp = false;
    server_ = std::make_unique<rpc::testing::TestServer>(server_dir(), unix_only);
    ASSERT_TRUE(server_->started()) << server_->error();
  }
  void TearDown() override { fs::remove_all(kTestRoot); }

  std::string record() const { return dir_.path() + "/record"; }
  std::string server_dir() const { return dir_.path() + "/server"; }

  std::vector<std::string> Env(const std::string& wait_for, const std::string& action = "", int exit_code = 0) const {
    return {"PATH=/usr/local/bin:/usr/bin:/bin",
            "LANG=C",
            "HOME=" + home_,
            "R_LIBS=" + rlib_,
            "QZ_SESSION_RPC_COOKIE=cookie",
            "QZ_SERVER_RPC_SOCKET_PATH=" + server_->socket_path(),
            "KTQ_SESSION_CONTAINER_IMAGE=registry.example/session:1",
            "LAUNCHER_RECORD=" + record(),
            "LAUNCHER_SERVER_RECORD=" + server_dir() + "/record.jsonl",
            "LAUNCHER_WAIT_FOR=" + wait_for,
            "LAUNCHER_WAIT_COUNT=" + std::to_string(Count(wait_for) + 1),
            "LAUNCHER_ACTION=" + action,
            "LAUNCHER_EXIT=" + std::to_string(exit_code)};
  }

  // Runs the session to its end (killing it after 60 s).
  Outcome Run(std::vector<std::string> env, const std::string& profile = kProfile) const {
    base::Command cmd;
    cmd.path = bin_;
    cmd.args = {bin_};
    cmd.env = std::move(env);
    cmd.stdin_mode = base::StdinMode::kBuffer;
    cmd.stdin_data = profile;
    cmd.stdout_mode = base::OutputMode::kCapture;
    cmd.stderr_mode = base::OutputMode::kCapture;
    auto start = std::chrono::steady_clock::now();
    testutil::Outcome o = testutil::RunToEnd(std::move(cmd), std::chrono::seconds(60));
    // Sanitizer builds of the program report here (the exit handler that
    // leaves after an abandoned task skips their exit-time summary).
    EXPECT_THAT(o.err, Not(HasSubstr("Sanitizer")));
    return {o.status, o.err, std::chrono::steady_clock::now() - start};
  }

  // The number of requests to `path` recorded so far.
  size_t Count(const std::string& path) const {
    size_t n = 0;
    for (const json& r : server_->Records()) n += r.value("path", "") == path;
    return n;
  }

  // The params[0] of every recorded request to `path`, oldest first.
  std::vector<json> Bodies(const std::string& path) const {
    std::vector<json> out;
    for (const json& r : server_->Records()) {
      if (r.value("path", "") != path || !r["json"].is_object() || !r["json"].contains("params")) continue;
      out.push_back(r["json"]["params"][0]);
    }
    return out;
  }

  static const json* Location(const json& body, const std::string& path, const std::string& language) {
    for (const json& l : body["locations"]) {
      if (l["location"] == path && l["language"] == language) return &l;
    }
    return nullptr;
  }

  static std::vector<std::string> Offered(const json& claim) {
    std::vector<std::string> out;
    for (const json& l : claim["locations"]) out.push_back(l["location"]);
    return out;
  }

  static constexpr char kProfile[] = R"({"context":{"id":"s1","username":"","project":"1234abcd"},)"
                                     R"("config":{"environment":{"KTQ_PACKAGE_AUDIT":"1"}}})";

  testutil::TempDir dir_;
  std::string home_, rlib_, site_, bin_;
  std::unique_ptr<rpc::testing::TestServer> server_;
};

TEST_F(PackageAuditSessionTest, StartPhaseClaimsAndReportsTheLeasedLocations) {
  server_->SetScenario({{"leased_locations", {rlib_, site_}},
                        {"session_properties", {{"s1", {{"project", home_ + "/proj/analysis.Rproj"}}}}}});
  testutil::WriteFile(home_ + "/proj/analysis.Rproj", "Version: 1.0\n");
  Outcome o = Run(Env("/package_scan", "", 3));
  EXPECT_EQ(o.code(), 3) << o.err;
  EXPECT_EQ(testutil::ReadFile(record() + "/stdin"), kProfile);

  // The project came from the server's session properties.
  bool asked = false;
  for (const json& r : server_->Records()) {
    if (r["path"] != "/storage/session_metadata") continue;
    asked = true;
    EXPECT_EQ(r["json"]["kwparams"]["id"], "s1");
    EXPECT_EQ(r["json"]["kwparams"]["fields"], json({"project", "working_directory"}));
  }
  EXPECT_TRUE(asked);
  EXPECT_THAT(o.err, HasSubstr("projectDir: " + home_ + "/proj"));

  auto claims = Bodies("/claim_package_scan");
  ASSERT_EQ(claims.size(), 1u) << o.err;
  EXPECT_EQ(claims[0]["phase"], "session-start");
  EXPECT_EQ(claims[0]["session"], "s1");
  EXPECT_EQ(claims[0]["image"], "registry.example/session:1");
  EXPECT_FALSE(claims[0].contains("host"));
  auto offered = Offered(claims[0]);
  EXPECT_THAT(offered, Contains(rlib_));
  EXPECT_THAT(offered, Contains(site_));
  EXPECT_THAT(offered, Contains("/usr/lib/R/library"));
  for (const json& l : claims[0]["locations"]) EXPECT_EQ(l["shared"], false) << l;

  // Only the two leased locations were reported, with their packages.
  auto scans = Bodies("/package_scan");
  ASSERT_EQ(scans.size(), 1u) << o.err;
  const json& scan = scans[0];
  EXPECT_EQ(scan["phase"], "session-start");
  EXPECT_TRUE(std::regex_match(scan["scan_time"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << scan["scan_time"];
  ASSERT_EQ(scan["locations"].size(), 2u) << scan.dump();
  const json* r = Location(scan, rlib_, "r");
  ASSERT_TRUE(r) << scan.dump();
  EXPECT_EQ((*r)["owner_uid"], ::getuid());
  EXPECT_TRUE(std::regex_match((*r)["language_version"].get<std::string>(), std::regex(R"(\d+\.\d+\.\d+)")))
      << (*r)["language_version"];
  ASSERT_EQ((*r)["packages"].size(), 1u);
  EXPECT_EQ((*r)["packages"][0]["name"], "auditpkg");
  EXPECT_EQ((*r)["packages"][0]["version"], "0.1.2");
  EXPECT_TRUE(std::regex_match((*r)["packages"][0]["modified"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  EXPECT_FALSE((*r)["packages"][0].contains("hash"));
  const json* py = Location(scan, site_, "python");
  ASSERT_TRUE(py) << scan.dump();
  EXPECT_EQ((*py)["packages"], json::parse(R"([{"name":"auditmod","version":"2.0","modified":)" +
                                           (*py)["packages"][0]["modified"].dump() + "}]"));

  // Nothing changed during the session: no end phase.
  EXPECT_THAT(o.err, HasSubstr("Package audit end scan skipped: no scanned location changed during the session"));
}

TEST_F(PackageAuditSessionTest, EndPhaseRunsWhenAPackageDirectoryChanged) {
  struct Case {
    const char* name;
    std::string action;
    std::vector<std::string> want_r_packages;
  };
  const std::string staging = dir_.path() + "/staging";
  ASSERT_TRUE(InstallRPackage(dir_.path() + "/src", staging, "auditpkg2"));
  const std::vector<Case> cases = {
      {"added", "cp -r '" + staging + "/auditpkg2' '" + rlib_ + "/'", {"auditpkg", "auditpkg2"}},
      {"removed", "rm -rf '" + rlib_ + "/auditpkg2'", {"auditpkg"}},
  };
  server_->SetScenario({{"leased_locations", {rlib_}}});
  size_t runs = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = Run(Env("/package_scan", c.action));
    EXPECT_EQ(o.code(), 0) << o.err;
    ++runs;
    auto scans = Bodies("/package_scan");
    ASSERT_EQ(scans.size(), 2 * runs) << o.err;
    EXPECT_EQ(scans[2 * runs - 2]["phase"], "session-start");
    const json& end = scans[2 * runs - 1];
    EXPECT_EQ(end["phase"], "session-end");
    const json* r = Location(end, rlib_, "r");
    ASSERT_TRUE(r) << end.dump();
    std::vector<std::string> names;
    for (const json& p : (*r)["packages"]) names.push_back(p["name"]);
    EXPECT_EQ(names, c.want_r_packages);
    EXPECT_THAT(o.err, Not(HasSubstr("end scan skipped")));
  }
}

TEST_F(PackageAuditSessionTest, VanishedLocationIsReportedEmpty) {
  server_->SetScenario({{"leased_locations", {rlib_, site_}}});
  Outcome o = Run(Env("/package_scan", "rm -rf '" + rlib_ + "'"));
  EXPECT_EQ(o.code(), 0) << o.err;
  auto scans = Bodies("/package_scan");
  ASSERT_EQ(scans.size(), 2u) << o.err;
  const json* gone = Location(scans[1], rlib_, "r");
  ASSERT_TRUE(gone) << scans[1].dump();
  EXPECT_EQ(*gone, json::parse(R"({"location":")" + rlib_ +
                               R"(","language":"r","owner_uid":null,"shared":false,"packages":[]})"));
  const json* py = Location(scans[1], site_, "python");
  ASSERT_TRUE(py);
  EXPECT_EQ((*py)["packages"].size(), 1u);
}

// Library directories removed and made again while both phases run: the
// scan never crashes or hangs, the session keeps the launcher's status, and
// each report of a churned location is either the vanished form or the
// location with at most its one package.
TEST_F(PackageAuditSessionTest, LibrariesRemovedAndRecreatedWhileScanning) {
  server_->SetScenario({{"leased_locations", {rlib_, site_}}});
  const std::string saved = dir_.path() + "/saved";
  fs::create_directories(saved);
  fs::copy(rlib_, saved + "/rlib", fs::copy_options::recursive);
  fs::copy(site_, saved + "/site", fs::copy_options::recursive);
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::thread churn([&] {
    std::error_code ec;
    while (!stop.load()) {
      for (const auto& [dir, copy] : {std::pair{rlib_, saved + "/rlib"}, std::pair{site_, saved + "/site"}}) {
        fs::remove_all(dir, ec);
        std::this_thread::sleep_for(1ms);
        fs::copy(copy, dir, fs::copy_options::recursive, ec);
      }
      ++rounds;
    }
  });
  constexpr int kSessions = 3;
  std::vector<Outcome> outcomes;
  for (int i = 0; i < kSessions; ++i) {
    // The launcher ends at once: the start phase, and the end phase when a
    // fingerprint changed, run within the end budget while the libraries
    // come and go (a discovery that finds nothing submits nothing).
    outcomes.push_back(Run(Env("", "", 3)));
  }
  stop.store(true);
  churn.join();
  EXPECT_GT(rounds.load(), 0);

  for (const Outcome& o : outcomes) {
    EXPECT_EQ(o.code(), 3) << o.err;
    EXPECT_THAT(o.err, Not(HasSubstr("panic")));
  }
  for (const json& scan : Bodies("/package_scan")) {
    for (const auto& [path, language] : {std::pair{rlib_, "r"}, std::pair{site_, "python"}}) {
      const json* l = Location(scan, path, language);
      if (l == nullptr) continue;  // not found by this phase's discovery
      // A vanished location is reported without owner or version and with
      // no packages; a present one (whose owner may have been unreadable
      // for a moment) with what it held then.
      // (A record leaves out an empty version: look members up, never
      // index a missing one.)
      ASSERT_TRUE(l->contains("packages") && l->contains("owner_uid")) << l->dump();
      if (!l->contains("language_version")) {
        EXPECT_EQ(l->at("packages"), json::array()) << l->dump();
        EXPECT_TRUE(l->at("owner_uid").is_null()) << l->dump();
      } else {
        EXPECT_LE(l->at("packages").size(), 1u) << l->dump();
      }
    }
  }
}

TEST_F(PackageAuditSessionTest, FailedClaimScansEveryLocation) {
  server_->SetScenario({{"errors", {{"/claim_package_scan", {{"code", 7}, {"message", "lease store down"}}}}}});
  Outcome o = Run(Env("/package_scan"));
  EXPECT_EQ(o.code(), 0) << o.err;
  EXPECT_THAT(o.err, HasSubstr("Package audit claim failed; scanning every location"));
  EXPECT_THAT(o.err, HasSubstr("lease store down"));
  auto scans = Bodies("/package_scan");
  ASSERT_GE(scans.size(), 1u) << o.err;
  EXPECT_TRUE(Location(scans[0], rlib_, "r"));
  EXPECT_TRUE(Location(scans[0], site_, "python"));
  EXPECT_TRUE(Location(scans[0], "/usr/lib/R/library", "r")) << scans[0].dump();
  // Sorted by name, byte for byte.
  const json* base = Location(scans[0], "/usr/lib/R/library", "r");
  std::vector<std::string> names;
  for (const json& p : (*base)["packages"]) names.push_back(p["name"]);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_THAT(names, Contains("stats"));
}

// A server that stops answering: the session still ends with the launcher's
// status once the end budget is spent, while the abandoned task is blocked.
TEST_F(PackageAuditSessionTest, HungServerCostsAtMostTheEndBudget) {
  struct Case {
    const char* name;
    json scenario;
    std::string wait_for;
    std::string want_log;
  };
  const std::vector<Case> cases = {
      {"end submission hangs",
       {{"methods", {{"/package_scan", json::array({json::object(), {{"hang", true}}})}}}},
       "/package_scan",
       "Package audit end scan did not finish within its budget; abandoning it"},
      {"start claim hangs",
       {{"methods", {{"/claim_package_scan", {{"hang", true}}}}}},
       "/claim_package_scan",
       "Package audit start scan did not finish before session end; skipping end phase"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->SetScenario(c.scenario);
    const std::string done = record() + "/done";
    fs::remove(done);
    Outcome o = Run(Env(c.wait_for, "rm -rf '" + rlib_ + "/auditpkg'", 5));
    const auto ended = fs::file_time_type::clock::now();
    EXPECT_EQ(o.code(), 5) << o.err;
    EXPECT_THAT(o.err, HasSubstr(c.want_log));
    // What remained after the launcher ended was the end budget. Timed from
    // the launcher's end (its "done" file), not from the start: the start
    // phase before it may take long on a loaded machine.
    ASSERT_TRUE(fs::exists(done)) << o.err;
    const auto after_launcher = ended - fs::last_write_time(done);
    EXPECT_LT(after_launcher, kEndBudget + 5s);
    EXPECT_GE(after_launcher, kEndBudget - 500ms);
    fs::create_directories(rlib_);
    ASSERT_TRUE(InstallRPackage(dir_.path() + "/src", rlib_));
  }
}

// SIGTERM while the start scan runs ends the launcher (143, forwarded), but
// the scan goes on and the end phase follows.
TEST_F(PackageAuditSessionTest, TerminationEndsTheLauncherNotTheScan) {
  server_->SetScenario({{"methods", {{"/claim_package_scan", {{"delay", 1}}}}}});
  Outcome o = Run(Env("/claim_package_scan", "kill -TERM $SUPERVISOR_PID; exec sleep 20"));
  EXPECT_EQ(o.code(), 143) << o.err;
  EXPECT_LT(o.took, 15s);
  auto scans = Bodies("/package_scan");
  ASSERT_EQ(scans.size(), 1u) << o.err;
  EXPECT_EQ(scans[0]["phase"], "session-start");
  EXPECT_THAT(o.err, HasSubstr("Package audit end scan skipped: no scanned location changed during the session"));
  EXPECT_THAT(o.err, Not(HasSubstr("Package audit scan failed")));
}

// As root without a container user, the home's owner (65534) is the session
// user: a property file that they link to a root-only file is read with
// their rights, so the root-only path it names reaches neither the roots,
// nor the log, nor the claim.
TEST_F(PackageAuditSessionTest, UsersLinkToARootOnlyFileIsNotFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string secret_dir = dir_.path() + "/root-only-dir";
  fs::create_directories(secret_dir);
  ASSERT_EQ(::chmod(secret_dir.c_str(), 0700), 0);
  const std::string secret = dir_.path() + "/root-only";
  testutil::WriteFile(secret, secret_dir + "\n", 0600);
  const std::string props = home_ + "/.local/share/tolvane/sessions/active/session-s1/properites";
  fs::create_directories(props);
  fs::create_symlink(secret, props + "/project");
  for (const auto& e : fs::recursive_directory_iterator(home_)) ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown(home_.c_str(), 65534, 65534), 0);

  server_->SetScenario({{"leased_locations", {rlib_}}});
  Outcome o = Run(Env("/claim_package_scan"));
  EXPECT_EQ(o.code(), 0) << o.err;
  EXPECT_THAT(o.err, HasSubstr("Package audit could not read a session property file"));
  EXPECT_THAT(o.err, Not(HasSubstr(secret_dir)));
  for (const json& claim : Bodies("/claim_package_scan")) EXPECT_THAT(Offered(claim), Not(Contains(secret_dir)));
  EXPECT_EQ(Count("/storage/session_metadata"), 0u);  // the property directory was there
}

// ---- As root without a container user, whatever another user (65534)
// planted never runs or is read with root's rights.

// Gives the whole tree at `path` to `uid`, links themselves included.
void ChownTree(const std::string& path, uid_t uid) {
  ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0) << path;
  for (const auto& e : fs::recursive_directory_iterator(path)) ASSERT_EQ(::lchown(e.path().c_str(), uid, uid), 0);
}

// An empty file anyone may append to: who ran a planted program, one uid a
// line.
std::string MarkFile(const std::string& path) {
  testutil::WriteFile(path, "");
  EXPECT_EQ(::chmod(path.c_str(), 0666), 0);
  return path;
}

// The uids recorded in a mark file; empty when nothing ran.
std::vector<std::string> RanAs(const std::string& mark) {
  std::string text = testutil::ReadFile(mark);
  std::vector<std::string> out;
  for (const std::string& line : base::Split(text, "\n")) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// The session user is HOME's owner (1000). Two things planted by 65534:
// a .pth file in the world-writable site directory of a root-owned virtual
// environment, and an interpreter in a world-writable directory below a
// root-owned one handed to the environment finder. Both run, as the
// session user only.
TEST_F(PackageAuditSessionTest, NothingPlantedByAnotherUserRunsAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string pth_mark = MarkFile(dir_.path() + "/pth-ran-as");
  const std::string finder_mark = MarkFile(dir_.path() + "/finder-ran-as");
  // A real virtual environment of root's, with the real python3.
  const std::string shared = dir_.path() + "/sharedenv";
  ASSERT_EQ(std::system(("/usr/bin/python3 -m venv --without-pip '" + shared + "'").c_str()), 0);
  std::string shared_site;
  for (const auto& e : fs::directory_iterator(shared + "/lib")) shared_site = e.path().string() + "/site-packages";
  ASSERT_EQ(::chmod(shared_site.c_str(), 0777), 0);
  const std::string pth = shared_site + "/planted.pth";
  testutil::WriteFile(pth, "import os; open('" + pth_mark + "', 'a').write('%d\\n' % os.getuid())\n");
  ASSERT_EQ(::lchown(pth.c_str(), 65534, 65534), 0);
  // Root's workspace with a directory anyone may write below it.
  const std::string drop = dir_.path() + "/workspace/drop";
  testutil::WriteFile(drop + "/pyvenv.cfg", "home = /usr/bin\n");
  testutil::WriteFile(drop + "/bin/python",
                      "#!/bin/sh\nid -u >> '" + finder_mark + "'\nexec /usr/bin/python3 \"$@\"\n", 0755);
  ChownTree(drop, 65534);
  ASSERT_EQ(::lchown(drop.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(drop.c_str(), 0777), 0);
  ChownTree(home_, 1000);

  server_->SetScenario({{"leased_locations", {rlib_, site_}}});
  std::vector<std::string> env = Env("/package_scan");
  env.push_back("KTQ_PACKAGE_AUDIT_PYTHON_PATHS=" + shared + "," + dir_.path() + "/workspace");
  Outcome o = Run(env);
  EXPECT_EQ(o.code(), 0) << o.err;
  EXPECT_THAT(o.err, HasSubstr("Package audit identity"));
  EXPECT_THAT(o.err, HasSubstr("chosenBy: home owner"));
  std::vector<std::string> pth_ran = RanAs(pth_mark), finder_ran = RanAs(finder_mark);
  EXPECT_FALSE(pth_ran.empty()) << o.err;
  EXPECT_FALSE(finder_ran.empty()) << o.err;
  for (const std::string& uid : pth_ran) EXPECT_EQ(uid, "1000") << "the planted .pth ran as " << uid;
  for (const std::string& uid : finder_ran) EXPECT_EQ(uid, "1000") << "the planted python ran as " << uid;
  // The session user's own environment is still reported.
  auto scans = Bodies("/package_scan");
  ASSERT_EQ(scans.size(), 1u) << o.err;
  EXPECT_TRUE(Location(scans[0], site_, "python")) << scans[0].dump();
  EXPECT_TRUE(Location(scans[0], rlib_, "r")) << scans[0].dump();
}

// A HOME of root's that others may write is nobody's: its owner is not taken
// as the session user, so a property file planted in it that links to a
// root-only file is read with no one's rights, and the root-only path it
// names becomes no project directory.
TEST_F(PackageAuditSessionTest, ASharedRootHomeIsReadWithNoOnesRights) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string secret_dir = dir_.path() + "/root-only-dir";
  fs::create_directories(secret_dir);
  ASSERT_EQ(::chmod(secret_dir.c_str(), 0700), 0);
  const std::string secret = dir_.path() + "/root-only";
  testutil::WriteFile(secret, secret_dir + "\n", 0600);
  const std::string props = home_ + "/.local/share/tolvane/sessions/active/session-s1/properites";
  fs::create_directories(props);
  fs::create_symlink(secret, props + "/project");
  ChownTree(home_ + "/.local", 65534);
  ASSERT_EQ(::chmod(home_.c_str(), 0777), 0);

  server_->SetScenario({{"leased_locations", {rlib_}}});
  Outcome o = Run(Env("/claim_package_scan"));
  EXPECT_EQ(o.code(), 0) << o.err;
  EXPECT_THAT(o.err, HasSubstr("chosenBy: nobody"));
  EXPECT_THAT(o.err, HasSubstr("uid: 65534"));
  EXPECT_THAT(o.err, Not(HasSubstr(secret_dir)));
  for (const json& claim : Bodies("/claim_package_scan")) EXPECT_THAT(Offered(claim), Not(Contains(secret_dir)));
}

// The session user (HOME's owner, 1000) links a configured R path to a
// directory only root may enter: it is searched with the user's rights, so
// the R inside is neither found, nor run, nor named in the log.
TEST_F(PackageAuditSessionTest, AUsersLinkToARootOnlyRDirectoryFindsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string mark = MarkFile(dir_.path() + "/r-ran-as");
  const std::string hidden = dir_.path() + "/root-only-r";
  testutil::WriteFile(hidden + "/bin/R", "#!/bin/sh\nid -u >> '" + mark + "'\necho 'R version 4.3.1 (2023-06-16)'\n",
                      0755);
  ASSERT_EQ(::chmod(hidden.c_str(), 0700), 0);
  fs::create_directory_symlink(hidden, home_ + "/rlink");
  ChownTree(home_, 1000);

  server_->SetScenario({{"leased_locations", {rlib_}}});
  std::vector<std::string> env = Env("/claim_package_scan");
  env.push_back("KTQ_PACKAGE_AUDIT_R_PATHS=" + home_ + "/rlink");
  Outcome o = Run(env);
  EXPECT_EQ(o.code(), 0) << o.err;
  EXPECT_THAT(RanAs(mark), ::testing::IsEmpty());
  EXPECT_THAT(o.err, Not(HasSubstr(home_ + "/rlink/")));
  EXPECT_THAT(o.err, Not(HasSubstr(hidden)));
}

TEST_F(PackageAuditSessionTest, OffUnlessExactlyOne) {
  struct Case {
    std::string in_profile;  // empty: not in the profile
    std::string own;         // empty: unset
    bool on;
  };
  const std::vector<Case> cases = {
      {"true", "", false}, {"01", "", false}, {" 1", "", false}, {"0", "1", false},
      {"", "yes", false},  {"", "1", true},   {"1", "0", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("profile '" + c.in_profile + "', own '" + c.own + "'");
    size_t before = server_->Records().size();
    auto env = Env(c.on ? "/claim_package_scan" : "");
    if (!c.own.empty()) env.push_back("KTQ_PACKAGE_AUDIT=" + c.own);
    std::string profile = R"({"context":{"id":"s1","username":"","project":"1234abcd"})";
    if (!c.in_profile.empty()) {
      profile += R"(,"config":{"environment":{"KTQ_PACKAGE_AUDIT":")" + c.in_profile + R"("}})";
    }
    profile += "}";
    Outcome o = Run(env, profile);
    EXPECT_EQ(o.code(), 0) << o.err;
    EXPECT_EQ(server_->Records().size() > before, c.on) << o.err;
    EXPECT_EQ(o.err.find("Package audit") != std::string::npos, c.on) << o.err;
  }
}

// An interpreter that hangs the start scan, with a process of its own in the
// background: when the session ends first and the scan is abandoned, the
// supervisor exits without leaving either behind.
TEST_F(PackageAuditSessionTest, AbandonedScanLeavesNoHelperBehind) {
  const std::string marks = dir_.path() + "/marks";
  fs::create_directories(marks);
  testutil::WriteFile(dir_.path() + "/hung-r/bin/R",
                      "#!/bin/sh\nsleep 100 & echo $! >> " + marks + "/pids\necho $$ >> " + marks +
                          "/pids\nexec sleep 100\n",
                      0755);
  std::vector<std::string> env =
      Env("", "i=0; until [ -s '" + marks + "/pids' ] || [ $i -ge 600 ]; do i=$((i + 1)); sleep 0.05; done");
  env.push_back("KTQ_PACKAGE_AUDIT_R_PATHS=" + dir_.path() + "/hung-r");
  Outcome o = Run(env);
  EXPECT_EQ(o.code(), 0) << o.err;
  EXPECT_THAT(o.err, HasSubstr("Package audit start scan did not finish before session end; skipping end phase"));
  std::vector<pid_t> pids;
  for (const std::string& line : base::Split(testutil::ReadFile(marks + "/pids"), "\n")) {
    if (!line.empty()) pids.push_back(static_cast<pid_t>(std::stol(line)));
  }
  ASSERT_EQ(pids.size(), 2u) << o.err;
  for (pid_t pid : pids) {
    EXPECT_TRUE(testutil::ProcessEnded(pid)) << pid;
    ::kill(pid, SIGKILL);  // should it still run
  }
}

}  // namespace
