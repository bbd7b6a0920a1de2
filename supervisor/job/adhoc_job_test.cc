#include "supervisor/job/adhoc_job.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "base/run_captured.h"
#include "base/strings.h"
#include "rpc/testing/test_server.h"
#include "rpc/transport.h"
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

// What the job's services did, in order: the summary's locale command, the
// credential manager's token calls and the audit's send.
struct Journal {
  std::mutex mu;
  std::vector<std::string> events;
  void Add(std::string e) {
    std::lock_guard<std::mutex> l(mu);
    events.push_back(std::move(e));
  }
  size_t Count(const std::string& e) {
    std::lock_guard<std::mutex> l(mu);
    return static_cast<size_t>(std::count(events.begin(), events.end(), e));
  }
};

struct Faults {
  bool bad_databricks_url = false;  // the credential manager cannot be made
  bool empty_token = false;         // the first writing fails
  bool no_cookie = false;           // no RPC client for the auditor
  bool summary = false;
  bool send = false;  // the server refuses the audit
  // SIGTERM to this process (the driver's watch catches it) in a phase.
  bool signal_in_summary = false;
  bool signal_in_credentials = false;  // the first token call fails on it
  bool signal_before_child = false;    // the first token call succeeds first
  bool signal_in_job = false;
  bool signal_after_job = false;  // while the refresh is stopped, before the send
  bool signal_in_send = false;
};

// Sends this process SIGTERM and waits for `ctx` to end; true when it did.
// Sent again only when the watch has not seen it after a long wait.
bool SignalSelfAndWait(const base::Context& ctx) {
  // Five rounds of at most 2 s bound the wait to about 10 s, so a missed signal ends as a mismatch
  // in the journal instead of a hang.
  for (int i = 0; i < 5; ++i) {
    ::kill(::getpid(), SIGTERM);
    if (ctx.WaitFor(2s)) return true;
  }
  return false;
}

// SIGTERM taken here and now, on this thread (one that the watch has block
// it): the watch has counted it when this returns.
void TakeSignalOnThisThread() {
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &term, &old);
  ::raise(SIGTERM);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// A reply read whole by HookedTransport.
class WholeReply : public rpc::HTTPResponse {
 public:
  WholeReply(int status, std::string content_type, base::Result<std::string> body)
      : status_(status), content_type_(std::move(content_type)), body_(std::move(body)) {}
  int StatusCode() const override { return status_; }
  std::string Header(std::string_view name) const override {
    return base::ToLower(name) == "content-type" ? content_type_ : "";
  }
  base::Result<std::string> ReadBody(uint64_t) override { return std::move(body_); }

 private:
  int status_;
  std::string content_type_;
  base::Result<std::string> body_;
};

// The test server's transport with a hook on the calling thread around each
// call (numbered from 1): before the request goes out, and once the whole
// reply is in.
class HookedTransport : public rpc::HTTPClient {
 public:
  using Hook = std::function<void(const base::Context& ctx, int call, bool replied)>;
  HookedTransport(const rpc::testing::TestServer& server, Hook hook) : hook_(std::move(hook)) {
    rpc::TransportOptions options;
    options.unix_socket_path = server.socket_path();
    inner_ = rpc::NewTransport(options);
  }
  base::Result<std::unique_ptr<rpc::HTTPResponse>> Post(const base::Context& ctx, rpc::HTTPRequest request) override {
    const int call = ++calls_;
    hook_(ctx, call, false);
    ASSIGN_OR_RETURN(std::unique_ptr<rpc::HTTPResponse> reply, inner_->Post(ctx, std::move(request)));
    auto whole = std::make_unique<WholeReply>(reply->StatusCode(), reply->Header("Content-Type"),
                                              reply->ReadBody(rpc::kDefaultMaxReplyBytes));
    hook_(ctx, call, true);
    return std::unique_ptr<rpc::HTTPResponse>(std::move(whole));
  }

 private:
  Hook hook_;
  std::shared_ptr<rpc::HTTPClient> inner_;
  std::atomic<int> calls_{0};
};

// The driver against the bundled test server, with the real credential
// manager (AWS) and auditor; only the summary's commands are faked, and the
// token calls and the send go through hooks that log them and inject the
// faults no server causes.
class StartAdhocJobTest : public ::testing::Test {
 protected:
  StartAdhocJobTest() : server_(server_dir_.path()) {}
  void SetUp() override { ASSERT_TRUE(server_.started()) << server_.error(); }

  JobSettings Settings() {
    JobSettings s;
    s.environ = {"PATH=/usr/bin:/bin",
                 "KTQ_AUDITED_JOB_ID=job-7",
                 "TMPDIR=" + tmp_.path(),
                 "QZ_SERVER_RPC_SOCKET_PATH=" + server_.socket_path(),
                 "AWS_ROLE_ARN=sup",
                 "Y=sup"};
    if (!faults_.no_cookie) s.environ.push_back("QZ_SESSION_RPC_COOKIE=c");
    s.grace = 1s;
    s.refresh_interval = faults_.signal_after_job ? 1ms : 300s;
    s.audit.cmd_runner = [this](const base::Context& ctx, const std::string& program,
                                const std::vector<std::string>&) -> base::Result<std::string> {
      if (program != "locale") return base::Error::New("unexpected command " + program);
      if (faults_.signal_in_summary) {
        journal_.Add(SignalSelfAndWait(ctx) ? "summarize, stopped" : "summarize, not stopped");
        return base::Error::New("failed to run command: stopped");
      }
      journal_.Add(std::string("summarize") + (ctx.Done() ? ", stopped" : ""));
      if (faults_.summary) return base::Error::New("failed to run command: exit status 1, stderr: ");
      return std::string("C");
    };
    s.audit.system_info = [] { return base::SystemInfo(); };
    if (!faults_.no_cookie) {
      rpc::Client client = rpc::testing::ClientFor(rpc::testing::Via::kUnix, server_);
      s.audit.audit_details_sender = [this, client](const base::Context& ctx, const rpc::AuditDetailsRequestBody& b) {
        std::string files;
        for (const rpc::UserDefinedAuditDetails& d :
             b.user_defined_audit_details.value_or(std::vector<rpc::UserDefinedAuditDetails>{})) {
          files += d.file_name + "=" + d.file_contents;
        }
        const rpc::Json& summary = b.environment_summary;
        std::string event = "send " + b.audited_job_id + " " +
                            (summary.is_null() ? std::string("null") : summary["locale"].get<std::string>()) + " [" +
                            files + "]";
        if (faults_.signal_in_send) SignalSelfAndWait(ctx);
        journal_.Add(event + (ctx.Done() ? ", stopped" : ""));
        return client.SendAuditDetails(ctx, b);
      };
    }
    auto transport =
        std::make_shared<HookedTransport>(server_, [this](const base::Context& ctx, int call, bool replied) {
          if (call == 1 && !replied) {
            journal_.Add("token");
            if (faults_.signal_in_credentials) journal_.Add(SignalSelfAndWait(ctx) ? "stopped" : "not stopped");
          } else if (call == 1 && faults_.signal_before_child) {
            journal_.Add(SignalSelfAndWait(ctx) ? "answered, then stopped" : "answered, not stopped");
          } else if (call == 2 && !replied && faults_.signal_after_job) {
            // A refresh that the job waits for; it ends when the driver
            // stops the refresh after the job, and the signal comes then.
            journal_.Add("refresh");
            testutil::WriteFile(out_.File("refreshing"), "");
            ctx.WaitFor(20s);
            TakeSignalOnThisThread();
          } else if (!replied) {
            journal_.Add("token");
          }
        });
    s.rpc_client = [transport]() -> base::Result<rpc::Client> {
      return rpc::NewClientWithHTTPClient(transport, "http://localhost", "c");
    };
    return s;
  }

  Options JobOptions() const {
    Options o;
    o.working_dir = "";
    o.aws_role_arn = "arn:test";
    o.runtime_dir = out_.File("runtime");
    if (faults_.bad_databricks_url) o.databricks_instance = "not a url";
    return o;
  }

  // A job that records that it ran, what it sees of AWS_ROLE_ARN and Y, and
  // leaves a note for the audit when it may (and says where it found its
  // directory), then exits with 3 (or, to signal the supervisor while it
  // runs, sends it SIGTERM and exits with 9 on the SIGTERM forwarded to it).
  LaunchProfile Profile() {
    LaunchProfile p;
    p.context = {"s1", "", kAdhocJobProjectID, 0};
    p.executable_path = "printf '%s %s' \"$AWS_ROLE_ARN\" \"$Y\" > " + ran() +
                        "; [ -z \"$AUDIT_DETAILS_PATH\" ] || { echo -n left > \"$AUDIT_DETAILS_PATH/note\"; "
                        "echo \"$AUDIT_DETAILS_PATH $(stat -c %a \"$AUDIT_DETAILS_PATH/..\")\" > " +
                        out_.File("audit_path") + "; }; ";
    if (faults_.signal_after_job) {
      p.executable_path += "i=0; while [ ! -e " + out_.File("refreshing") + " ] && [ $i -lt 2000 ]; do sleep 0.01; " +
                           "i=$((i+1)); done; ";
    }
    p.executable_path += faults_.signal_in_job ? "trap 'exit 9' TERM; kill -TERM $PPID; while :; do sleep 0.01; done"
                                               : "exit 3";
    p.config.env = EnvMap{{"Y", "prof"}, {"HOME", out_.path()}};
    return p;
  }

  // The paths of the server's requests, in order.
  std::vector<std::string> Calls() const {
    std::vector<std::string> paths;
    for (const nlohmann::json& r : server_.Records()) paths.push_back(r["path"].get<std::string>());
    return paths;
  }

  std::string ran() const { return out_.File("ran"); }

  testutil::TempDir tmp_, out_, server_dir_;
  rpc::testing::TestServer server_;
  Journal journal_;
  Faults faults_;
};

TEST_F(StartAdhocJobTest, PlainJobRunsBetweenCredentialStartAndWait) {
  Options options = JobOptions();
  options.forward_env = numericBool(true);
  options.user_defined_audit_details = true;
  options.working_dir = "~";
  LaunchProfile p = Profile();
  p.executable_path += " #";  // the argument below is only expanded
  p.config.args = {"$HOME"};
  const LaunchProfile sent = p;
  // The driver's own RPC clients and auditor, from its environment.
  JobSettings s = Settings();
  s.rpc_client = nullptr;
  AuditorSeams own;
  own.cmd_runner = s.audit.cmd_runner;
  s.audit = std::move(own);
  DriverResult r = StartAdhocJob(slogger::Logger(), options, p, s);
  EXPECT_THAT(r.error, testutil::IsOk());
  EXPECT_EQ(r.status, 3);
  // Forwarded values lose to the profile's and to the credential variables.
  EXPECT_EQ(testutil::ReadFile(ran()), "arn:test prof");
  // The forwarded and credential variables, the audit path, PWD and the
  // expanded arguments went into the job's command, not into the profile.
  EXPECT_EQ(p.config.env, sent.config.env);
  EXPECT_EQ(p.config.args, sent.config.args);
  EXPECT_THAT(Calls(), ElementsAre("/id_token", "/audited_jobs_details"));
  EXPECT_EQ(testutil::ReadFile(options.runtime_dir + "/id_token"), "test-id-token");
  nlohmann::json body = server_.LastRecord()["json"]["params"][0];
  EXPECT_EQ(body["audited_job_id"], "job-7");
  EXPECT_TRUE(body["environment_summary"].is_null());
  EXPECT_EQ(body["user_defined_audit_details"],
            nlohmann::json::parse(R"([{"file_name":"note","file_contents":"bGVmdA=="}])"));
  // A private directory of its own in TMPDIR, gone afterwards.
  EXPECT_THAT(testutil::ReadFile(out_.File("audit_path")),
              ::testing::MatchesRegex(tmp_.path() + "/audit[0-9]+/user_defined 700\n"));
  EXPECT_TRUE(fs::is_empty(tmp_.path()));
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
  const std::string note = "note=bGVmdA==";
  const std::string canceled = "context canceled";
  const Case cases[] = {
      {"credential manager cannot be made", {.bad_databricks_url = true}, false, false, 1, "", false, {}},
      {"first credential writing fails", {.empty_token = true}, false, false, 1, "", false, {"token"}},
      {"auditor cannot be made",
       {.no_cookie = true},
       true,
       true,
       -1,
       rpc::ErrNoSessionCredentials().message(),
       false,
       {}},
      {"summary fails", {.summary = true}, true, false, -1, "exit status 1", false, {"summarize"}},
      {"audit accepted", {}, true, true, 3, "", true, {"summarize", "token", "send job-7 C [" + note + "]"}},
      {"user-defined only, audit refused",
       {.send = true},
       false,
       true,
       -1,
       "RPC request /audited_jobs_details failed: refused",
       true,
       {"token", "send job-7 null [" + note + "]"}},
      // The audit is sent after a job that never started, too.
      {"credentials fail under audit",
       {.empty_token = true},
       true,
       false,
       1,
       "",
       false,
       {"summarize", "token", "send job-7 C []"}},
      // A signal before the job: its commands end, no job, 128 + SIGTERM.
      {"signal during the summary",
       {.signal_in_summary = true},
       true,
       true,
       128 + SIGTERM,
       "",
       false,
       {"summarize, stopped"}},
      // A signal while the job's start fails it (status 1, as a failed start
      // does); no job runs and the audit still goes out.
      {"signal during the credential start",
       {.signal_in_credentials = true},
       true,
       true,
       1,
       "",
       false,
       {"summarize", "token", "stopped", "send job-7 C []"}},
      // Also right before the job's start: the child runner starts nothing.
      {"signal just before the job starts",
       {.signal_before_child = true},
       true,
       true,
       1,
       "",
       false,
       {"summarize", "token", "answered, then stopped", "send job-7 C []"}},
      // A signal while the job runs is the job's; the audit goes out as usual.
      {"signal during the job",
       {.signal_in_job = true},
       true,
       true,
       9,
       "",
       true,
       {"summarize", "token", "send job-7 C [" + note + "]"}},
      // A signal after the job, before the send has begun, still cuts it
      // short: a failed audit, not the job's status.
      {"signal between the job and the send",
       {.signal_after_job = true},
       false,
       true,
       -1,
       canceled,
       true,
       {"token", "refresh", "send job-7 null [" + note + "], stopped"}},
      // A signal after the job cuts the send short: a failed audit.
      {"signal during the send",
       {.signal_in_send = true},
       false,
       true,
       -1,
       canceled,
       true,
       {"token", "send job-7 null [" + note + "], stopped"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    journal_.events.clear();
    fs::remove(ran());
    fs::remove(out_.File("audit_path"));
    fs::remove(out_.File("refreshing"));
    faults_ = c.faults;
    server_.SetScenario(
        {{"id_token", c.faults.empty_token ? "" : "test-id-token"},
         {"errors", c.faults.send ? rpc::Json{{"/audited_jobs_details", {{"code", 1}, {"message", "refused"}}}}
                                  : rpc::Json::object()}});
    Options options = JobOptions();
    options.environment_audit_details = c.environment;
    options.user_defined_audit_details = c.user_defined;
    LaunchProfile p = Profile();
    DriverResult r = StartAdhocJob(slogger::Logger(), options, p, Settings());
    EXPECT_EQ(r.status, c.want_code);
    if (c.want_error.empty()) {
      EXPECT_THAT(r.error, testutil::IsOk());
    } else {
      EXPECT_THAT(r.error, HasMessage(HasSubstr(c.want_error))) << r.error.message();
    }
    EXPECT_EQ(fs::exists(ran()), c.job_runs);
    EXPECT_EQ(journal_.events, c.want_events);
    if (c.job_runs && c.user_defined) {
      EXPECT_THAT(testutil::ReadFile(out_.File("audit_path")),
                  ::testing::MatchesRegex(tmp_.path() + "/audit[0-9]+/user_defined 700\n"));
    }
    EXPECT_TRUE(fs::is_empty(tmp_.path())) << "the audit directory is removed";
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
    JobSettings s = Settings();
    s.audit.cmd_runner = [&c](const base::Context&, const std::string& program,
                            const std::vector<std::string>&) -> base::Result<std::string> {
      if (program == "locale" && c.locale_fails) return base::Error::New("failed to run command: exit status 1, stderr: ");
      return std::string("LANG=C\n");
    };
    s.audit.audit_details_sender = [&c](const base::Context&, const rpc::AuditDetailsRequestBody&) {
      return c.send_fails ? base::Error::New("refused") : base::Error();
    };
    Options options = JobOptions();
    options.environment_audit_details = true;
    LaunchProfile p = Profile();
    DriverResult r = StartAdhocJob(logger, options, p, s);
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
  faults_.no_cookie = true;
  JobSettings s = Settings();
  s.rpc_client = nullptr;  // the driver's own, from its environment
  LaunchProfile p = Profile();
  DriverResult r = StartAdhocJob(slogger::Logger(), JobOptions(), p, s);
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(fs::exists(ran()));
  EXPECT_TRUE(journal_.events.empty());
  EXPECT_TRUE(Calls().empty());
}

// The end of the context stops the job and the credential refresh that ran
// beside it: no token call after RunAdhocJob has returned.
TEST_F(StartAdhocJobTest, CancelledContextStopsTheJob) {
  base::CancelContext cancel = base::WithCancel(base::Context::Background());
  LaunchProfile p = Profile();
  p.executable_path = "trap 'exit 9' TERM; touch " + ran() + "; while :; do sleep 0.01; done";
  JobSettings s = Settings();
  s.refresh_interval = 5ms;
  std::thread canceller([&] {
    for (int i = 0; i < 4000 && (!fs::exists(ran()) || journal_.Count("token") < 3); ++i) {
      std::this_thread::sleep_for(5ms);
    }
    cancel.Cancel();
  });
  int code = RunAdhocJob(cancel.ctx(), slogger::Logger(), JobOptions(), p, s);
  canceller.join();
  EXPECT_EQ(code, 9);
  const size_t calls = journal_.Count("token");
  EXPECT_GE(calls, 3u) << "the refresh runs while the job does";
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(journal_.Count("token"), calls);
}

// A token call that throws, at the start or in a refresh while the job
// runs, never costs the job its status: a failed start ends the driver with
// 1 before the job runs; failed refreshes are logged, the refresh goes on,
// and the driver waits for the job and returns its 7.
TEST_F(StartAdhocJobTest, TokenCallThatThrowsKeepsTheJobsStatus) {
  using Kind = rpc::testing::ThrowingTransport::Kind;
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
    auto transport = std::make_shared<rpc::testing::ThrowingTransport>(server_);
    transport->Throw(c.kind, c.answered);
    auto log = std::make_shared<testutil::LogRecorder>();
    Options options = JobOptions();
    JobSettings s = Settings();
    s.refresh_interval = 2ms;
    s.rpc_client = [transport]() -> base::Result<rpc::Client> { return rpc::testing::ClientOver(transport); };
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

TEST_F(StartAdhocJobTest, SignalAtEachBlockingPointAndHandOver) {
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
    const size_t before = server_.Records().size();
    nlohmann::json methods = nlohmann::json::object();
    if (c.at == SignalAt::kTokenCall) methods["/id_token"] = {{"hang", true}};
    if (c.at == SignalAt::kSend) methods["/audited_jobs_details"] = {{"hang", true}};
    server_.SetScenario({{"methods", methods}});
    // Each case's send carries a job id of its own: one that an earlier
    // case cut short may still reach the server during this one.
    const std::string job_id = std::string("job-") + c.name;
    auto called = [this, before, &job_id](const std::string& path) {
      std::vector<nlohmann::json> records = server_.Records();
      for (size_t i = before; i < records.size(); ++i) {
        if (records[i].value("path", "") != path) continue;
        if (path == "/audited_jobs_details" && records[i].value("body", "").find(job_id) == std::string::npos) continue;
        return true;
      }
      return false;
    };

    faults_ = {.signal_in_job = c.at == SignalAt::kJob};
    Options options = JobOptions();
    options.environment_audit_details = true;
    options.user_defined_audit_details = true;
    JobSettings s = Settings();
    for (std::string& e : s.environ) {
      if (e.starts_with("KTQ_AUDITED_JOB_ID=")) e = "KTQ_AUDITED_JOB_ID=" + job_id;
    }
    // The summary's command as a child of its own.
    s.audit.cmd_runner = [&c](const base::Context& ctx, const std::string&,
                              const std::vector<std::string>&) -> base::Result<std::string> {
      base::Command cmd;
      cmd.path = "/bin/sh";
      // The signal from the command itself, which then waits to be ended.
      cmd.args = {"sh", "-c", c.at == SignalAt::kSummary ? "kill -TERM $PPID; exec sleep 60" : "echo C"};
      base::CapturedRun run = base::RunCaptured(ctx, std::move(cmd), {});
      if (c.at == SignalAt::kAfterSummary) ::raise(SIGTERM);
      if (!run.error.ok()) return run.error;
      return run.out;
    };
    // After the first token call's reply: pending as the start returns.
    auto transport = std::make_shared<HookedTransport>(server_, [&c](const base::Context&, int call, bool replied) {
      if (call == 1 && replied && c.at == SignalAt::kAfterTokenCall) ::raise(SIGTERM);
    });
    s.rpc_client = [transport]() -> base::Result<rpc::Client> {
      return rpc::NewClientWithHTTPClient(transport, "http://localhost", "c");
    };
    // After the job, before its send: pending as the send begins.
    rpc::Client sender = rpc::testing::ClientFor(rpc::testing::Via::kUnix, server_);
    s.audit.audit_details_sender = [&c, sender](const base::Context& ctx, const rpc::AuditDetailsRequestBody& body) {
      if (c.at == SignalAt::kAfterJob) ::raise(SIGTERM);
      return sender.SendAuditDetails(ctx, body);
    };
    LaunchProfile p = Profile();

    // For the calls the server holds: the signal once it has the call.
    std::atomic<bool> done{false};
    std::thread signaller([&] {
      const char* path = c.at == SignalAt::kTokenCall ? "/id_token"
                         : c.at == SignalAt::kSend    ? "/audited_jobs_details"
                                                      : nullptr;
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
    if (c.sent) {
      EXPECT_TRUE(called("/audited_jobs_details"));
    } else if (c.at != SignalAt::kSend && c.at != SignalAt::kAfterJob) {
      EXPECT_FALSE(called("/audited_jobs_details"));
    }
  }
}

}  // namespace
}  // namespace supervisor
