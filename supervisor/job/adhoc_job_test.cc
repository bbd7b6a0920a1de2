#include "supervisor/job/adhoc_job.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/run_captured.h"
#include "rpc/testing/test_server.h"
#include "supervisor/job/credentials.h"
#include "tests/log_recorder.h"
#include "tests/matchers.h"
#include "tests/test_util.h"

namespace supervisor {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testutil::HasMessage;
using namespace std::chrono_literals;

// What the fake services saw, in order.
struct Journal {
  std::mutex mu;
  std::vector<std::string> events;
  void Add(std::string e) {
    std::lock_guard<std::mutex> l(mu);
    events.push_back(std::move(e));
  }
};

struct Faults {
  bool new_credentials = false;
  bool start_credentials = false;
  bool new_auditor = false;
  bool summary = false;
  bool send = false;
  // SIGTERM to this process (the driver's watch catches it) in a phase.
  bool signal_in_summary = false;
  bool signal_in_credentials = false;  // the first writing fails on it
  bool signal_before_child = false;    // the first writing succeeds first
  bool signal_in_job = false;
  bool signal_after_job = false;  // while the refresh is stopped, before the send
  bool signal_in_send = false;
};

// Sends this process SIGTERM and waits for `ctx` to end; true when it did.
// Sent again only when the watch has not seen it after a long wait.
bool SignalSelfAndWait(const base::Context& ctx) {
  for (int i = 0; i < 5; ++i) {
    ::kill(::getpid(), SIGTERM);
    if (ctx.WaitFor(2s)) return true;
  }
  return false;
}

class FakeCredentials : public JobCredentials {
 public:
  FakeCredentials(Journal& j, const Faults& f) : j_(j), f_(f) {}
  EnvMap InjectVars() const override {
    j_.Add("inject");
    return {{"X", "cred"}};
  }
  base::Error Start(const base::Context& ctx, const slogger::Logger&, const rpc::Client&,
                    std::chrono::nanoseconds interval) override {
    j_.Add("start " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(interval).count()) + "s");
    ctx_ = ctx;
    if (f_.signal_in_credentials || f_.signal_before_child) {
      j_.Add(SignalSelfAndWait(ctx) ? "start, stopped" : "start, not stopped");
      if (f_.signal_in_credentials) return base::Error::New("unable to send request: context canceled");
    }
    return f_.start_credentials ? base::Error::New("no token") : base::Error();
  }
  void Stop() override {
    j_.Add(std::string("stop, context ") + (ctx_.Done() ? "ended" : "still running"));
    if (f_.signal_after_job) {
      // Taken here and now, on this thread (which the watch has it block):
      // the watch has counted it before the driver goes on.
      sigset_t term;
      sigemptyset(&term);
      sigaddset(&term, SIGTERM);
      pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
      ::raise(SIGTERM);
      pthread_sigmask(SIG_BLOCK, &term, nullptr);
    }
  }

 private:
  Journal& j_;
  const Faults& f_;
  base::Context ctx_;
};

class FakeAuditor : public JobAuditor {
 public:
  FakeAuditor(Journal& j, const Faults& f) : j_(j), f_(f) {}
  base::Result<rpc::Json> SummarizeEnvironment(const base::Context& ctx) override {
    if (f_.signal_in_summary) {
      j_.Add(SignalSelfAndWait(ctx) ? "summarize, stopped" : "summarize, not stopped");
      return base::Error::New("failed to run command: stopped");
    }
    j_.Add(std::string("summarize") + (ctx.Done() ? ", stopped" : ""));
    if (f_.summary) return base::Error::New("no locale");
    return rpc::Json{{"locale", "C"}};
  }
  base::Error SendAuditDetails(const base::Context& ctx, const std::string& job_id,
                               const std::optional<rpc::Json>& summary, const std::string& dir) override {
    std::string files;
    if (!dir.empty()) files = testutil::ReadFile(dir + "/note");
    std::string event = "send " + job_id + " " + (summary ? summary->dump() : "null") + " [" + files + "]";
    if (f_.signal_in_send) {
      j_.Add(event + (SignalSelfAndWait(ctx) ? ", stopped" : ", not stopped"));
      return base::Error::New("unable to send request: context canceled");
    }
    j_.Add(event + (ctx.Done() ? ", stopped" : ""));
    if (ctx.Done()) return base::Error::New("unable to send request: context canceled");
    return f_.send ? base::Error::New("refused") : base::Error();
  }

 private:
  Journal& j_;
  const Faults& f_;
};

class StartAdhocJobTest : public ::testing::Test {
 protected:
  JobSettings Settings() {
    JobSettings s;
    s.environ = {"PATH=/usr/bin:/bin",
                 "QZ_SESSION_RPC_COOKIE=c",
                 "QZ_SERVER_ADDRESS=http://127.0.0.1:9",
                 "KTQ_AUDITED_JOB_ID=job-7",
                 "TMPDIR=" + tmp_.path(),
                 "X=sup",
                 "Y=sup"};
    s.grace = 1s;
    s.refresh_interval = 300s;
    s.hooks.new_credential_manager = [this](const Options&, const LaunchProfile&) -> base::Result<std::unique_ptr<JobCredentials>> {
      journal_.Add("new credentials");
      if (faults_.new_credentials) return base::Error::New("bad url");
      return std::unique_ptr<JobCredentials>(std::make_unique<FakeCredentials>(journal_, faults_));
    };
    s.hooks.new_auditor = [this](const std::string& dir, const slogger::Logger&,
                                 const LaunchProfile&) -> base::Result<std::unique_ptr<JobAuditor>> {
      audit_dir_ = dir;
      journal_.Add(std::string("new auditor, private dir ") +
                   (fs::status(dir).permissions() == fs::perms::owner_all ? "yes" : "no"));
      if (faults_.new_auditor) return base::Error::New("no client");
      return std::unique_ptr<JobAuditor>(std::make_unique<FakeAuditor>(journal_, faults_));
    };
    return s;
  }

  // A job that records that it ran, what it sees of X and Y, and leaves a
  // note for the audit when it may, then exits with 3 (or, to signal the
  // supervisor while it runs, sends it SIGTERM and exits with 9 on the
  // SIGTERM forwarded to it).
  LaunchProfile Profile() {
    LaunchProfile p;
    p.context = {"s1", "", kAdhocJobProjectID, 0};
    p.executable_path = "printf '%s %s' \"$X\" \"$Y\" > " + ran() +
                        "; [ -z \"$AUDIT_DETAILS_PATH\" ] || echo -n left > \"$AUDIT_DETAILS_PATH/note\"; ";
    p.executable_path += faults_.signal_in_job ? "trap 'exit 9' TERM; kill -TERM $PPID; while :; do sleep 0.01; done"
                                               : "exit 3";
    p.config.env = EnvMap{{"Y", "prof"}, {"HOME", out_.path()}};
    return p;
  }

  std::string ran() const { return out_.path() + "/ran"; }

  testutil::TempDir tmp_, out_;
  Journal journal_;
  Faults faults_;
  std::string audit_dir_;
  Options options_ = [] {
    Options o;
    o.working_dir = "";
    return o;
  }();
};

TEST_F(StartAdhocJobTest, PlainJobRunsBetweenCredentialStartAndWait) {
  options_.forward_env = numericBool(true);
  options_.user_defined_audit_details = true;
  options_.working_dir = "~";
  LaunchProfile p = Profile();
  p.executable_path += " #";  // the argument below is only expanded
  p.config.args = {"$HOME"};
  const LaunchProfile sent = p;
  DriverResult r = StartAdhocJob(slogger::Logger(), options_, p, Settings());
  EXPECT_THAT(r.error, testutil::IsOk());
  EXPECT_EQ(r.status, 3);
  // Forwarded values lose to the profile's and to the credential variables.
  EXPECT_EQ(testutil::ReadFile(ran()), "cred prof");
  // The forwarded and credential variables, the audit path, PWD and the
  // expanded arguments went into the job's command, not into the profile.
  EXPECT_EQ(p.config.env, sent.config.env);
  EXPECT_EQ(p.config.args, sent.config.args);
  EXPECT_THAT(journal_.events, ElementsAre("new auditor, private dir yes", "new credentials", "inject", "start 300s",
                                           "stop, context ended", "send job-7 null [left]"));
}

TEST_F(StartAdhocJobTest, FailuresAroundTheJob) {
  struct Case {
    const char* name;
    Faults faults;
    bool environment, user_defined;
    int want_code;
    std::string want_error;  // empty: none
    bool job_runs;
    std::vector<std::string> want_events;
  };
  const Case cases[] = {
      {"credential manager cannot be made", {.new_credentials = true}, false, false, 1, "", false, {"new credentials"}},
      {"first credential writing fails",
       {.start_credentials = true},
       false,
       false,
       1,
       "",
       false,
       {"new credentials", "inject", "start 300s", "stop, context ended"}},
      {"auditor cannot be made",
       {.new_auditor = true},
       true,
       true,
       -1,
       "no client",
       false,
       {"new auditor, private dir yes"}},
      {"summary fails",
       {.summary = true},
       true,
       false,
       -1,
       "no locale",
       false,
       {"new auditor, private dir yes", "summarize"}},
      {"audit accepted",
       {},
       true,
       true,
       3,
       "",
       true,
       {"new auditor, private dir yes", "summarize", "new credentials", "inject", "start 300s", "stop, context ended",
        "send job-7 {\"locale\":\"C\"} [left]"}},
      {"user-defined only, audit refused",
       {.send = true},
       false,
       true,
       -1,
       "refused",
       true,
       {"new auditor, private dir yes", "new credentials", "inject", "start 300s", "stop, context ended",
        "send job-7 null [left]"}},
      // The audit is sent after a job that never started, too.
      {"credentials fail under audit",
       {.start_credentials = true},
       true,
       false,
       1,
       "",
       false,
       {"new auditor, private dir yes", "summarize", "new credentials", "inject", "start 300s", "stop, context ended",
        "send job-7 {\"locale\":\"C\"} []"}},
      // A signal before the job: its commands end, no job, 128 + SIGTERM.
      {"signal during the summary",
       {.signal_in_summary = true},
       true,
       true,
       128 + SIGTERM,
       "",
       false,
       {"new auditor, private dir yes", "summarize, stopped"}},
      // A signal while the job's start fails it (status 1, as a failed start
      // does); no job runs and the audit still goes out.
      {"signal during the credential start",
       {.signal_in_credentials = true},
       true,
       true,
       1,
       "",
       false,
       {"new auditor, private dir yes", "summarize", "new credentials", "inject", "start 300s", "start, stopped",
        "stop, context ended", "send job-7 {\"locale\":\"C\"} []"}},
      // Also right before the job's start: the child runner starts nothing.
      {"signal just before the job starts",
       {.signal_before_child = true},
       true,
       true,
       1,
       "",
       false,
       {"new auditor, private dir yes", "summarize", "new credentials", "inject", "start 300s", "start, stopped",
        "stop, context ended", "send job-7 {\"locale\":\"C\"} []"}},
      // A signal while the job runs is the job's; the audit goes out as usual.
      {"signal during the job",
       {.signal_in_job = true},
       true,
       true,
       9,
       "",
       true,
       {"new auditor, private dir yes", "summarize", "new credentials", "inject", "start 300s", "stop, context ended",
        "send job-7 {\"locale\":\"C\"} [left]"}},
      // A signal after the job, before the send has begun, still cuts it
      // short: a failed audit, not the job's status.
      {"signal between the job and the send",
       {.signal_after_job = true},
       false,
       true,
       -1,
       "unable to send request: context canceled",
       true,
       {"new auditor, private dir yes", "new credentials", "inject", "start 300s", "stop, context ended",
        "send job-7 null [left], stopped"}},
      // A signal after the job cuts the send short: a failed audit.
      {"signal during the send",
       {.signal_in_send = true},
       false,
       true,
       -1,
       "unable to send request: context canceled",
       true,
       {"new auditor, private dir yes", "new credentials", "inject", "start 300s", "stop, context ended",
        "send job-7 null [left], stopped"}},
  };
  for (const Case& c : cases) {
    journal_.events.clear();
    audit_dir_.clear();
    fs::remove(ran());
    faults_ = c.faults;
    options_.environment_audit_details = c.environment;
    options_.user_defined_audit_details = c.user_defined;
    LaunchProfile p = Profile();
    DriverResult r = StartAdhocJob(slogger::Logger(), options_, p, Settings());
    EXPECT_EQ(r.status, c.want_code) << c.name;
    if (c.want_error.empty()) {
      EXPECT_THAT(r.error, testutil::IsOk()) << c.name;
    } else {
      EXPECT_THAT(r.error, HasMessage(c.want_error)) << c.name;
    }
    EXPECT_EQ(fs::exists(ran()), c.job_runs) << c.name;
    EXPECT_EQ(journal_.events, c.want_events) << c.name;
    if (c.environment || c.user_defined) {
      EXPECT_THAT(audit_dir_, ::testing::MatchesRegex(tmp_.path() + "/audit[0-9]+")) << c.name;
      EXPECT_FALSE(fs::exists(audit_dir_)) << c.name << ": the audit directory is removed";
    }
  }
}

// One failing audit step through the real auditor gives one error line, the
// auditor's; the driver logs nothing of its own and hands the failure to the
// entry point, which logs the run's failure once.
TEST_F(StartAdhocJobTest, AuditFailureIsLoggedByTheAuditorAndReturnedOnce) {
  struct Case {
    const char* name;
    bool locale_fails, send_fails;
    std::string want_line;
    std::string want_error;
    bool job_runs;
  };
  const Case cases[] = {
      {"summary command fails", true, false, "ERROR Failed to get locale: ", "exit status 1", false},
      {"send fails", false, true, "ERROR Failed to send audit details: ", "refused", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(ran());
    auto [logger, log] = testutil::NewRecordingLogger();
    AuditorSeams seams;
    seams.cmd_runner = [&c](const base::Context&, const std::string& program,
                            const std::vector<std::string>&) -> base::Result<std::string> {
      if (program == "locale" && c.locale_fails) return base::Error::New("failed to run command: exit status 1, stderr: ");
      return std::string("LANG=C\n");
    };
    seams.audit_details_sender = [&c](const base::Context&, const rpc::AuditDetailsRequestBody&) {
      return c.send_fails ? base::Error::New("refused") : base::Error();
    };
    JobSettings s = Settings();
    s.hooks.new_auditor = BuiltinJobHooks(std::move(seams)).new_auditor;
    options_.environment_audit_details = true;
    LaunchProfile p = Profile();
    DriverResult r = StartAdhocJob(logger, options_, p, s);
    EXPECT_EQ(r.status, -1);
    EXPECT_THAT(r.error.message(), HasSubstr(c.want_error));
    EXPECT_EQ(fs::exists(ran()), c.job_runs);
    std::vector<std::string> errors;
    for (const std::string& line : log->lines()) {
      if (line.rfind("ERROR ", 0) == 0) errors.push_back(line);
    }
    EXPECT_THAT(errors, ElementsAre(c.want_line));
  }
}

TEST_F(StartAdhocJobTest, NoRPCClientNoJob) {
  JobSettings s = Settings();
  s.environ = {"PATH=/usr/bin:/bin", "QZ_SERVER_ADDRESS=http://127.0.0.1:9"};  // no cookie
  LaunchProfile p = Profile();
  DriverResult r = StartAdhocJob(slogger::Logger(), options_, p, s);
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(fs::exists(ran()));
  EXPECT_TRUE(journal_.events.empty());
}

TEST_F(StartAdhocJobTest, CancelledContextStopsTheJob) {
  base::CancelContext cancel = base::WithCancel(base::Context::Background());
  LaunchProfile p = Profile();
  p.executable_path = "trap 'exit 9' TERM; touch " + ran() + "; while :; do sleep 0.01; done";
  JobSettings s = Settings();
  std::thread canceller([&] {
    for (int i = 0; i < 2000 && !fs::exists(ran()); ++i) std::this_thread::sleep_for(5ms);
    cancel.Cancel();
  });
  int code = RunAdhocJob(cancel.ctx(), slogger::Logger(), options_, p, s);
  canceller.join();
  EXPECT_EQ(code, 9);
  EXPECT_THAT(journal_.events, ElementsAre("new credentials", "inject", "start 300s", "stop, context ended"));
}

// The real credential manager, its token calls made over `transport`
// whatever client the driver hands it.
class CredentialsOver : public JobCredentials {
 public:
  CredentialsOver(CredentialManager m, rpc::Client client) : m_(std::move(m)), client_(std::move(client)) {}
  EnvMap InjectVars() const override { return m_.InjectVars(); }
  base::Error Start(const base::Context& ctx, const slogger::Logger& logger, const rpc::Client&,
                    std::chrono::nanoseconds interval) override {
    return m_.Start(ctx, logger, client_, std::chrono::duration_cast<std::chrono::milliseconds>(interval));
  }
  void Stop() override { m_.Stop(); }

 private:
  CredentialManager m_;
  rpc::Client client_;
};

// A token call that throws, at the start or in a refresh while the job
// runs, never costs the job its status: a failed start ends the driver with
// 1 before the job runs; failed refreshes are logged, the refresh goes on,
// and the driver waits for the job and returns its 7.
TEST_F(StartAdhocJobTest, TokenCallThatThrowsKeepsTheJobsStatus) {
  using Kind = rpc::testing::ThrowingTransport::Kind;
  testutil::TempDir server_dir;
  rpc::testing::TestServer server(server_dir.path());
  ASSERT_TRUE(server.started()) << server.error();
  struct Case {
    Kind kind;
    int answered;  // token calls answered before they throw
    int want_code;
    std::string failure;
  } cases[] = {
      {Kind::kBadAlloc, 1, 7, "failed to write AWS credentials: panic: std::bad_alloc: std::bad_alloc"},
      {Kind::kRuntimeError, 1, 7, "failed to write AWS credentials: panic: std::runtime_error: reply reader broke"},
      {Kind::kBadAlloc, 0, 1, "failed to write AWS credentials: panic: std::bad_alloc: std::bad_alloc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure + " after " + std::to_string(c.answered));
    fs::remove(ran());
    auto transport = std::make_shared<rpc::testing::ThrowingTransport>(server);
    transport->Throw(c.kind, c.answered);
    auto log = std::make_shared<testutil::LogRecorder>();
    Options options = options_;
    options.aws_role_arn = "arn";
    options.runtime_dir = out_.path() + "/runtime";
    JobSettings s = Settings();
    s.refresh_interval = 2ms;
    s.hooks.new_credential_manager = [&](const Options& o,
                                         const LaunchProfile&) -> base::Result<std::unique_ptr<JobCredentials>> {
      ASSIGN_OR_RETURN(CredentialManager m, NewCredentialManager(o));
      return std::unique_ptr<JobCredentials>(
          std::make_unique<CredentialsOver>(std::move(m), rpc::testing::ClientOver(transport)));
    };
    // The job ends once a few refreshes have failed (or, at a fault, after a
    // long wait).
    const std::string end = out_.path() + "/end";
    fs::remove(end);
    LaunchProfile p = Profile();
    p.executable_path = "touch " + ran() + "; while [ ! -e " + end + " ]; do sleep 0.01; done; exit 7";
    std::thread ender([&] {
      for (int i = 0; i < 4000 && c.want_code == 7 && log->Find(slogger::kError, c.failure).size() < 3; ++i) {
        std::this_thread::sleep_for(5ms);
      }
      testutil::WriteFile(end, "");
    });
    DriverResult r = StartAdhocJob(slogger::Logger(log), options, p, s);
    ender.join();
    EXPECT_THAT(r.error, testutil::IsOk());
    EXPECT_EQ(r.status, c.want_code);
    if (c.want_code == 7) {
      EXPECT_TRUE(fs::exists(ran()));
      EXPECT_GE(log->Find(slogger::kError, c.failure).size(), 3u);
      EXPECT_EQ(testutil::ReadFile(options.runtime_dir + "/id_token"), "test-id-token");
    } else {
      EXPECT_FALSE(fs::exists(ran()));
      EXPECT_EQ(log->Attr("Error starting credential manager", "error"), c.failure);
    }
  }
}

// SIGTERM at each point where the driver blocks (the first token call, a
// command of the summary, the job, the send of the audit) and at the
// hand-overs between them, with the real credential manager, auditor and
// transport against the test server, and the summary's commands run as
// children: each stops the run as it does where the driver waits. A signal
// at a hand-over comes while this thread blocks it, and stays pending until
// the driver next looks.
enum class SignalAt {
  kTokenCall,        // while the server holds the first token call
  kSummary,          // while a command of the summary runs
  kJob,              // while the job runs (the job sends it)
  kSend,             // while the server holds the audit's send
  kAfterSummary,     // the summary has ended, the token call not begun
  kAfterTokenCall,   // the token call has ended, the job not started
  kAfterJob,         // the job has ended, the send not begun
};

// The real credential manager over its own client of the test server, that
// may leave a signal pending as its start returns or as it stops.
class SignallingCredentials : public JobCredentials {
 public:
  SignallingCredentials(CredentialManager m, rpc::Client client, SignalAt at)
      : m_(std::move(m)), client_(std::move(client)), at_(at) {}
  EnvMap InjectVars() const override { return m_.InjectVars(); }
  base::Error Start(const base::Context& ctx, const slogger::Logger& logger, const rpc::Client&,
                    std::chrono::nanoseconds interval) override {
    base::Error err = m_.Start(ctx, logger, client_, std::chrono::duration_cast<std::chrono::milliseconds>(interval));
    if (at_ == SignalAt::kAfterTokenCall) ::raise(SIGTERM);
    return err;
  }
  void Stop() override {
    m_.Stop();
    if (at_ == SignalAt::kAfterJob) ::raise(SIGTERM);
  }

 private:
  CredentialManager m_;
  rpc::Client client_;
  SignalAt at_;
};

TEST_F(StartAdhocJobTest, SignalAtEachBlockingPointAndHandOver) {
  testutil::TempDir server_dir;
  rpc::testing::TestServer server(server_dir.path());
  ASSERT_TRUE(server.started()) << server.error();
  struct Case {
    const char* name;
    SignalAt at;
    int want_code;
    std::string want_error;  // a part of it; empty: none
    bool job_runs, token_called, sent;
  };
  const Case cases[] = {
      // The start fails (status 1, as a failed start does); the audit of the
      // job that never ran still goes out.
      {"token call", SignalAt::kTokenCall, 1, "", false, true, true},
      // Before the job: nothing more runs, 128 + SIGTERM.
      {"summary", SignalAt::kSummary, 128 + SIGTERM, "", false, false, false},
      {"after the summary", SignalAt::kAfterSummary, 128 + SIGTERM, "", false, false, false},
      // The child runner starts nothing.
      {"after the token call", SignalAt::kAfterTokenCall, 1, "", false, true, true},
      // The job's own: forwarded to it; the audit goes out as usual.
      {"job", SignalAt::kJob, 9, "", true, true, true},
      // After the job: the send is cut short, a failed audit.
      {"after the job", SignalAt::kAfterJob, -1, "context canceled", true, true, false},
      {"send", SignalAt::kSend, -1, "context canceled", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(ran());
    const std::string before = std::to_string(server.Records().size());
    nlohmann::json methods = nlohmann::json::object();
    if (c.at == SignalAt::kTokenCall) methods["/id_token"] = {{"hang", true}};
    if (c.at == SignalAt::kSend) methods["/audited_jobs_details"] = {{"hang", true}};
    server.SetScenario({{"methods", methods}});
    auto called = [&server, &before](const std::string& path) {
      std::vector<nlohmann::json> records = server.Records();
      for (size_t i = std::stoul(before); i < records.size(); ++i) {
        if (records[i].value("path", "") == path) return true;
      }
      return false;
    };

    Options options = options_;
    options.aws_role_arn = "arn";
    options.runtime_dir = out_.path() + "/runtime";
    options.environment_audit_details = true;
    options.user_defined_audit_details = true;
    JobSettings s = Settings();
    s.hooks.new_credential_manager = [&](const Options& o,
                                         const LaunchProfile&) -> base::Result<std::unique_ptr<JobCredentials>> {
      ASSIGN_OR_RETURN(CredentialManager m, NewCredentialManager(o));
      return std::unique_ptr<JobCredentials>(std::make_unique<SignallingCredentials>(
          std::move(m), rpc::testing::ClientFor(rpc::testing::Via::kTCP, server), c.at));
    };
    AuditorSeams seams;
    seams.cmd_runner = [&c](const base::Context& ctx, const std::string&,
                            const std::vector<std::string>&) -> base::Result<std::string> {
      base::Command cmd;
      cmd.path = "/bin/sh";
      // The signal from the command itself, which then waits to be ended.
      cmd.args = {"sh", "-c", c.at == SignalAt::kSummary ? "kill -TERM $PPID; exec sleep 60" : "echo LANG=C"};
      base::CapturedRun run = base::RunCaptured(ctx, std::move(cmd), {});
      if (c.at == SignalAt::kAfterSummary) ::raise(SIGTERM);
      if (!run.error.ok()) return run.error;
      return run.out;
    };
    rpc::Client sender = rpc::testing::ClientFor(rpc::testing::Via::kTCP, server);
    seams.audit_details_sender = [sender](const base::Context& ctx, const rpc::AuditDetailsRequestBody& body) {
      return sender.SendAuditDetails(ctx, body);
    };
    s.hooks.new_auditor = BuiltinJobHooks(std::move(seams)).new_auditor;
    faults_ = {.signal_in_job = c.at == SignalAt::kJob};
    LaunchProfile p = Profile();

    // For the calls the server holds: the signal once it has the call.
    std::atomic<bool> done{false};
    std::thread signaller([&] {
      const char* path = c.at == SignalAt::kTokenCall ? "/id_token" : c.at == SignalAt::kSend ? "/audited_jobs_details" : nullptr;
      if (path == nullptr) return;
      for (int i = 0; i < 4000 && !done.load() && !called(path); ++i) std::this_thread::sleep_for(5ms);
      if (!done.load()) ::kill(::getpid(), SIGTERM);
    });
    DriverResult r = StartAdhocJob(slogger::Logger(), options, p, s);
    done.store(true);
    signaller.join();

    EXPECT_EQ(r.status, c.want_code);
    if (c.want_error.empty()) {
      EXPECT_THAT(r.error, testutil::IsOk());
    } else {
      EXPECT_THAT(r.error.message(), HasSubstr(c.want_error));
    }
    EXPECT_EQ(fs::exists(ran()), c.job_runs);
    EXPECT_EQ(called("/id_token"), c.token_called);
    // A send the signal cut short may or may not have reached the server.
    if (c.sent) EXPECT_TRUE(called("/audited_jobs_details"));
    if (!c.sent && c.at != SignalAt::kSend && c.at != SignalAt::kAfterJob) EXPECT_FALSE(called("/audited_jobs_details"));
  }
}

}  // namespace
}  // namespace supervisor
