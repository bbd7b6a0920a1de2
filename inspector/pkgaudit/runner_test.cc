/*
 * Checks the whole path of a command, from Command, which builds a child without starting it,
 * through ExecCommandRunner, which runs it, to Enumerator, which adds a time limit. The real
 * runner is driven with small shell scripts whose output and error text show the identity, working
 * directory and limits in force. The supervisor's user id is injected, so both the root and the
 * non-root rules can be seen from one process. Tests that really change identity or file ownership
 * require the process itself to be root and assert that first. Enumerator's error rules are
 * checked mostly against a fake that starts no process.
 */
#include "inspector/pkgaudit/runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "tests/matchers.h"
#include "tests/test_util.h"

namespace inspector::pkgaudit {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using testutil::ErrorIs;
using testutil::HasMessage;
using testutil::IsOk;

constexpr uint32_t kNobody = 65534;
// The session user is root: the one identity a root runner runs as root.
const RunAs kRoot{0, 0, {}};

// Changes only the user id the runner is told. The process keeps its real one, so under Opts(1000)
// a child of a root test process still runs as root. The limits stay at kRunnerLimits unless a
// test overwrites them.
RunnerOptions Opts(uid_t euid) {
  RunnerOptions o;
  o.effective_uid = [euid] { return euid; };
  return o;
}

CommandOutput Sh(const ExecCommandRunner& r, const std::string& script, const base::Context& ctx = {}) {
  return r.Run(ctx, "/bin/sh", {"-c", script});
}

TEST(CommandTest, ProgramPathsAndArguments) {
  // A relative program is made absolute against this directory. The child starts in "/", where
  // "bin/R" would name another file.
  std::string cwd = std::filesystem::current_path().string();
  struct Case {
    std::string program;
    std::string want_path;
    std::string want_arg0;
  } cases[] = {
      {"sh", "", "sh"},  // looked up in PATH: checked below
      {"/bin/sh", "/bin/sh", "/bin/sh"},
      {"bin/R", cwd + "/bin/R", cwd + "/bin/R"},
      {"./x/../y", cwd + "/y", cwd + "/y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    auto cmd = Command(std::nullopt, 1000, c.program, {"-a", "b"});
    ASSERT_THAT(cmd.error(), IsOk());
    // An empty want_path marks the bare name, whose place depends on the PATH of the machine. Only
    // an absolute path ending in "/sh" is required, while args[0] stays the bare "sh".
    if (c.want_path.empty()) {
      EXPECT_EQ(cmd->path.front(), '/');
      EXPECT_EQ(cmd->path.substr(cmd->path.size() - 3), "/sh");
    } else {
      // Cleaning works on the text of the path, so "./x/../y" becomes cwd + "/y".
      EXPECT_EQ(cmd->path, c.want_path);
    }
    EXPECT_THAT(cmd->args, ElementsAre(c.want_arg0, "-a", "b"));
    EXPECT_EQ(cmd->dir, "/");
    EXPECT_EQ(cmd->stdin_mode, base::StdinMode::kNull);
    // An unset env means that the child inherits the supervisor's environment, as user id 1000
    // requires.
    EXPECT_FALSE(cmd->env.has_value());
  }
  EXPECT_THAT(Command(std::nullopt, 1000, "no-such-program-anywhere", {}).error(), ErrorIs(base::ErrExecNotFound()));
}

TEST(CommandTest, IdentityOnlyWhenRoot) {
  RunAs who{kNobody, kNobody, {kNobody, 4}};
  auto as_root = Command(who, 0, "/bin/sh", {});
  ASSERT_THAT(as_root.error(), IsOk());
  ASSERT_TRUE(as_root->credentials.has_value());
  EXPECT_EQ(as_root->credentials->uid, kNobody);
  EXPECT_THAT(as_root->credentials->groups, ElementsAre(kNobody, 4u));
  auto as_user = Command(who, 1000, "/bin/sh", {});
  ASSERT_THAT(as_user.error(), IsOk());
  // The same identity is ignored for user id 1000, since an unprivileged process could not switch
  // to it.
  EXPECT_FALSE(as_user->credentials.has_value());
  // Root without an identity runs nothing; with root's own it runs as root.
  EXPECT_THAT(Command(std::nullopt, 0, "/bin/sh", {}).error(), ErrorIs(ErrNoIdentity()));
  EXPECT_THAT(Command(std::nullopt, 0, "/bin/sh", {}).error(),
              HasMessage("/bin/sh: refusing to run a program as root without the session user's identity"));
  auto as_root_itself = Command(kRoot, 0, "/bin/sh", {});
  ASSERT_THAT(as_root_itself.error(), IsOk());
  // Credentials are set even for uid 0: running as root is an explicit choice, not the result of a
  // missing identity.
  EXPECT_EQ(as_root_itself->credentials->uid, 0u);
}

// A bare program name is looked up with the rights it will run with: a
// directory of PATH the user cannot enter is passed over.
TEST(CommandTest, PathSearchHasTheIdentitysRights) {
  // Passing 0 as euid is not enough here: the lookup itself takes on the other user's rights,
  // which only a real root process can do.
  ASSERT_EQ(::geteuid(), 0u) << "needs root to switch identity";
  testutil::TempDir dir;
  // uid 65534 must be able to enter the parent directory. Otherwise the shared copy would be out
  // of reach too and the lookup would find nothing.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  std::string hidden = dir.Write("private/tool", "#!/bin/sh\n", 0755);
  // The tool itself is 0755, so only the directory's mode keeps the user out.
  ASSERT_EQ(::chmod((dir.path() + "/private").c_str(), 0700), 0);
  std::string open = dir.Write("shared/tool", "#!/bin/sh\n", 0755);
  // The private directory comes first, so the path found tells the two cases apart: root stops at
  // private/tool, while uid 65534 passes it over and gets shared/tool.
  const std::vector<std::string> environ = {"PATH=" + dir.path() + "/private:" + dir.path() + "/shared"};
  auto as_user = Command(RunAs{kNobody, kNobody, {}}, 0, "tool", {}, environ);
  ASSERT_THAT(as_user.error(), IsOk());
  EXPECT_EQ(as_user->path, open);
  auto as_root = Command(kRoot, 0, "tool", {}, environ);
  ASSERT_THAT(as_root.error(), IsOk());
  EXPECT_EQ(as_root->path, hidden);
}

TEST(ExecCommandRunnerTest, RunsInRootWithCombinedOutputAndEmptyInput) {
  ExecCommandRunner r(kRoot, Opts(0));
  CommandOutput out = Sh(r, "pwd; echo err >&2; echo out; cat; echo after-cat");
  EXPECT_THAT(out.err, IsOk());
  // The "/" comes from pwd. "err" stands before "out" because both streams share one buffer in the
  // order written, and cat ends at once on the empty input.
  EXPECT_EQ(out.output, "/\nerr\nout\nafter-cat\n");

  // A failing command still returns what it printed, next to its error.
  out = Sh(r, "echo partial; exit 3");
  EXPECT_THAT(out.err, HasMessage("exit status 3"));
  EXPECT_EQ(out.output, "partial\n");
  // $$ is the shell's own process id, so the child dies from a signal instead of exiting with a
  // status.
  out = Sh(r, "kill -9 $$");
  EXPECT_THAT(out.err, HasMessage("signal: 9"));
  EXPECT_THAT(r.Run({}, "/nonexistent/prog", {}).err, HasMessage(HasSubstr("/nonexistent/prog")));
}

TEST(ExecCommandRunnerTest, RunAsIdentityAppliesOnlyToARootSupervisor) {
  ASSERT_EQ(::geteuid(), 0u) << "needs root to switch identity";
  RunAs who{kNobody, kNobody, {}};
  ExecCommandRunner as_root(who, Opts(0));
  CommandOutput out = as_root.Run({}, "/usr/bin/id", {"-u"});
  EXPECT_THAT(out.err, IsOk());
  EXPECT_EQ(out.output, "65534\n");

  // A supervisor that is not root keeps its own identity.
  ExecCommandRunner as_user(who, Opts(1000));
  out = as_user.Run({}, "/usr/bin/id", {"-u"});
  EXPECT_THAT(out.err, IsOk());
  // The test process is really root, so "0" shows that the identity was not applied once the
  // supervisor was reported as uid 1000.
  EXPECT_EQ(out.output, "0\n");
}

TEST(ExecCommandRunnerTest, CancellationKillsTheChild) {
  ExecCommandRunner r(kRoot, Opts(0));
  base::CancelContext deadline = base::WithTimeout(base::Context(), 100ms);
  auto start = std::chrono::steady_clock::now();
  // exec puts sleep in the shell's place, so the process to be killed is the direct child.
  // "started" is printed first and must survive the kill.
  CommandOutput out = Sh(r, "echo started; exec sleep 30", deadline.ctx());
  // The bound is loose for slow machines but well under the 30 seconds of sleep, so a run that
  // waited for the child to finish would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_THAT(out.err, HasMessage("stopped: context deadline exceeded"));
  EXPECT_EQ(out.output, "started\n");

  base::CancelContext cancelled = base::WithCancel(base::Context());
  cancelled.Cancel();
  // The same script succeeds under a live context, so the failure on the next line can only come
  // from the cancelled one.
  EXPECT_THAT(Sh(r, "echo never").err, IsOk());
  EXPECT_THAT(Sh(r, "echo never", cancelled.ctx()).err, ErrorIs(base::ErrCanceled()));
}

TEST(ExecCommandRunnerTest, OutputLeftOpenByADescendantIsWaitedForBriefly) {
  RunnerOptions o = Opts(0);
  // Much shorter than the descendant's 3 second sleep, so the wait runs out while the output is
  // still held open.
  o.limits.io_wait_after_exit = 200ms;
  ExecCommandRunner r(kRoot, o);
  // The parent loops until the descendant has created a file in the TMPDIR they share. By then
  // setsid has taken effect, so the descendant is outside the group before the parent ends and the
  // group is killed. Without this handshake it could die with the group, and the output would
  // close normally.
  auto start = std::chrono::steady_clock::now();
  // Only a descendant that left the child's process group outlives it.
  CommandOutput out = Sh(r,
                         "setsid sh -c 'touch \"$TMPDIR/out\"; exec sleep 3' & "
                         "until [ -e \"$TMPDIR/out\" ]; do sleep 0.01; done; echo parent");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_THAT(out.err, ErrorIs(base::ErrIOLeftOpen()));
  // The parent's own output is kept although the run reports an error.
  EXPECT_EQ(out.output, "parent\n");
}

TEST(ExecCommandRunnerTest, OutputPastTheLimitKillsTheChild) {
  RunnerOptions o = Opts(0);
  o.limits.output_limit = 4096;
  ExecCommandRunner r(kRoot, o);
  // yes prints without end, so this run can finish only by being killed.
  CommandOutput out = r.Run({}, "/usr/bin/yes", {});
  EXPECT_THAT(out.err, ErrorIs(base::ErrOutputLimitExceeded()));
  EXPECT_THAT(out.err, HasMessage(HasSubstr("killed after printing more than 4096 bytes")));
  // The output is cut at exactly the limit, not at the end of the last read.
  EXPECT_EQ(out.output.size(), 4096u);
  // The limit is inclusive: exactly 4096 bytes succeed, and only a further byte would kill the
  // child.
  EXPECT_THAT(Sh(r, "head -c 4096 /dev/zero").err, IsOk());
}

// A root runner acts with the identity it was given: what that user may run
// runs, with that user's rights, and what the user may not reach fails as it
// would for them.
TEST(ExecCommandRunnerTest, RootRunsWithTheIdentitysRightsOnly) {
  ASSERT_EQ(::geteuid(), 0u) << "needs root to hand files to other users";
  testutil::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  std::string mine = dir.Write("userdir/R", "#!/bin/sh\nid -u\n", 0755);
  // Both the directory and the script go to uid 65534, as with a program installed in a user's
  // home.
  ASSERT_EQ(::chown((dir.path() + "/userdir").c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chown(mine.c_str(), kNobody, kNobody), 0);
  std::string roots = dir.Write("private/R", "#!/bin/sh\nid -u\n", 0755);
  ASSERT_EQ(::chmod((dir.path() + "/private").c_str(), 0700), 0);

  ExecCommandRunner as_user(RunAs{kNobody, kNobody, {}}, Opts(0));
  CommandOutput out = as_user.Run({}, mine, {});
  EXPECT_THAT(out.err, IsOk());
  EXPECT_EQ(out.output, "65534\n");
  // The script is executable for everyone, but its directory is 0700 and owned by root, so uid
  // 65534 cannot reach it. The root identity below runs the same path.
  EXPECT_THAT(as_user.Run({}, roots, {}).err, Not(IsOk()));

  ExecCommandRunner as_root(kRoot, Opts(0));
  out = as_root.Run({}, roots, {});
  EXPECT_THAT(out.err, IsOk());
  EXPECT_EQ(out.output, "0\n");

  // Without an identity a root runner starts nothing; a runner that is not
  // root runs as itself.
  EXPECT_THAT(ExecCommandRunner(std::nullopt, Opts(0)).Run({}, mine, {}).err, ErrorIs(ErrNoIdentity()));
  // No identity is needed when the supervisor is reported as uid 1000, because there are no root
  // rights to give up.
  EXPECT_THAT(ExecCommandRunner(std::nullopt, Opts(1000)).Run({}, mine, {}).err, IsOk());
}

TEST(ExecCommandRunnerTest, AnIdentityGetsItsOwnHomeAndName) {
  ASSERT_EQ(::geteuid(), 0u) << "needs root to switch identity";
  // The home directory need not exist: it is only handed on as a value, and the child starts in
  // "/".
  RunAs who{kNobody, kNobody, {}, "/nonexistent-home", "nobody-user"};
  CommandOutput out = ExecCommandRunner(who, Opts(0)).Run({}, "/bin/sh", {"-c", "id -u; echo $HOME $USER $LOGNAME"});
  EXPECT_THAT(out.err, IsOk());
  EXPECT_EQ(out.output, "65534\n/nonexistent-home nobody-user nobody-user\n");

  // Without an account the supervisor's values stay; a supervisor that is
  // not root hands its own environment on unchanged.
  std::vector<std::string> env = {"HOME=/root", "USER=root", "A=1"};
  EXPECT_THAT(*ChildEnvironment(RunAs{kNobody, kNobody, {}}, 0, env), ElementsAre("HOME=/root", "USER=root", "A=1"));
  // Nothing else is filtered or added: the user's own start-up variables
  // act with the user's rights only.
  std::vector<std::string> startup = {"PATH=/home/u/bin:/usr/bin", "PYTHONPATH=/home/u/lib", "HOME=/root"};
  // The old HOME is dropped and the identity's three values are appended. USER and LOGNAME appear
  // although the input had neither.
  EXPECT_THAT(*ChildEnvironment(who, 0, startup),
              ElementsAre("PATH=/home/u/bin:/usr/bin", "PYTHONPATH=/home/u/lib", "HOME=/nonexistent-home",
                          "USER=nobody-user", "LOGNAME=nobody-user"));
  // nullopt stands for inheriting the environment, which differs from an empty list.
  EXPECT_FALSE(ChildEnvironment(who, 1000, env).has_value());
  EXPECT_FALSE(ChildEnvironment(std::nullopt, 1000, env).has_value());
}

// A stand-in runner that answers from a script of outputs.
class FakeRunner : public CommandRunner {
 public:
  explicit FakeRunner(std::function<CommandOutput(const base::Context&)> fn) : fn_(std::move(fn)) {}
  // Program and arguments are ignored. The context is passed on so that a script can wait for, or
  // inspect, the deadline that Enumerator set.
  CommandOutput Run(const base::Context& ctx, const std::string&, const std::vector<std::string>&) const override {
    return fn_(ctx);
  }

 private:
  std::function<CommandOutput(const base::Context&)> fn_;
};

TEST(EnumeratorTest, TimeBudgetErrorsOnlyAfterTheOwnDeadline) {
  // Sleeps until the context ends, then fails like a killed child.
  auto waits = std::make_shared<FakeRunner>([](const base::Context& ctx) {
    ctx.Wait();
    return CommandOutput{"partial", base::Error::New("terminated by signal 9")};
  });
  CommandOutput out = NewEnumeratorWith(waits, 1).run({}, "/usr/bin/R", {});
  EXPECT_THAT(out.err, ErrorIs(errTimeBudgetExceeded()));
  // The runner's own text, "terminated by signal 9", gives way to the time budget message, but the
  // partial output is kept.
  EXPECT_THAT(out.err, HasMessage("/usr/bin/R: command exceeded its time budget after 1 seconds"));
  EXPECT_EQ(out.output, "partial");

  // Cancellation by the caller is not a time budget.
  base::CancelContext parent = base::WithCancel(base::Context());
  parent.Cancel();
  // The parent is already cancelled, so Wait returns before the 1 second limit has passed and the
  // error comes back unchanged.
  out = NewEnumeratorWith(waits, 1).run(parent.ctx(), "/usr/bin/R", {});
  EXPECT_THAT(out.err, HasMessage("terminated by signal 9"));
  EXPECT_FALSE(out.err.Is(errTimeBudgetExceeded()));

  auto fails = std::make_shared<FakeRunner>([](const base::Context&) {
    return CommandOutput{"", base::Error::New("exit status 2")};
  });
  // Fails at once, far inside the 120 seconds, so the error is not rewritten.
  EXPECT_THAT(NewEnumeratorWith(fails, 120).run({}, "/usr/bin/R", {}).err, HasMessage("exit status 2"));

  // A success that returns after the deadline stays a success.
  auto late = std::make_shared<FakeRunner>([](const base::Context& ctx) {
    ctx.Wait();
    return CommandOutput{"ok", base::Error()};
  });
  EXPECT_THAT(NewEnumeratorWith(late, 1).run({}, "/usr/bin/R", {}).err, IsOk());

  // No limit: the runner sees a context without a deadline.
  auto no_deadline = std::make_shared<FakeRunner>([](const base::Context& ctx) {
    EXPECT_FALSE(ctx.Deadline().has_value());
    return CommandOutput{"", base::Error()};
  });
  EXPECT_THAT(NewEnumeratorWith(no_deadline, 0).run({}, "x", {}).err, IsOk());
  EXPECT_THAT(NewEnumeratorWith(no_deadline, -5).run({}, "x", {}).err, IsOk());
}

TEST(EnumeratorTest, RealChildKilledAtItsLimit) {
  Enumerator e = NewEnumeratorWith(std::make_shared<ExecCommandRunner>(kRoot, Opts(0)), 1);
  CommandOutput out = e.run({}, "/bin/sh", {"-c", "echo begun; exec sleep 30"});
  EXPECT_THAT(out.err, HasMessage("/bin/sh: command exceeded its time budget after 1 seconds"));
  EXPECT_EQ(out.output, "begun\n");
  // The limit starts afresh with each run: the enumerator that has just timed out reports a quick
  // failure as it is.
  EXPECT_THAT(e.run({}, "/bin/sh", {"-c", "exit 4"}).err, HasMessage("exit status 4"));
}

TEST(EnumeratorTest, CtxErr) {
  EXPECT_THAT(ctxErr(base::Context()), IsOk());
  base::CancelContext c = base::WithCancel(base::Context());
  EXPECT_THAT(ctxErr(c.ctx()), IsOk());
  c.Cancel();
  EXPECT_THAT(ctxErr(c.ctx()), ErrorIs(base::ErrCanceled()));
  // A deadline already in the past expires the context without any sleeping.
  base::CancelContext d = base::WithDeadline(base::Context(), base::SteadyClock::now() - 1s);
  EXPECT_THAT(ctxErr(d.ctx()), ErrorIs(errTimeBudgetExceeded()));
  EXPECT_THAT(ctxErr(d.ctx()), HasMessage("command exceeded its time budget while reading package metadata"));
}

TEST(EnumeratorTest, WithOptionalTimeout) {
  // Taken before the call, so the deadline cannot fall below now + 7s. The upper bound leaves a
  // second for the call itself.
  auto now = base::SteadyClock::now();
  base::CancelContext limited = WithOptionalTimeout(base::Context(), 7);
  ASSERT_TRUE(limited.ctx().Deadline().has_value());
  EXPECT_GE(*limited.ctx().Deadline(), now + 7s);
  EXPECT_LT(*limited.ctx().Deadline(), now + 8s);
  // The parent's earlier deadline wins.
  base::CancelContext parent = base::WithTimeout(base::Context(), 1s);
  // The parent ends about 1 second after now, so the 100 seconds asked for have no effect.
  EXPECT_LT(*WithOptionalTimeout(parent.ctx(), 100).ctx().Deadline(), now + 2s);
  base::CancelContext none = WithOptionalTimeout(base::Context(), 0);
  EXPECT_FALSE(none.ctx().Deadline().has_value());
  parent.Cancel();
  // Without a limit of its own the context still follows its parent's cancellation.
  EXPECT_TRUE(WithOptionalTimeout(parent.ctx(), 0).ctx().Done());
}

}  // namespace
}  // namespace inspector::pkgaudit
