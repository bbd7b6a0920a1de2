/*
 * Checks that errors keep their identity through wrapping, that Result and the early-return macros
 * hand a value or an error to the caller, and that the test matchers agree with both. One sentinel
 * is the shared target: tests wrap it, search for it with Is and set it against a separate error
 * of equal text. Half produces the "odd" error that Quarter, Step and WrappedQuarter pass up,
 * plain or prefixed, and the matcher test reuses these helpers.
 */
#include "base/error.h"

#include <cerrno>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/matchers.h"

namespace base {
namespace {

BASE_DEFINE_SENTINEL(Sentinel, "sentinel")

TEST(ErrorTest, EmptyIsSuccess) {
  Error e;
  EXPECT_TRUE(e.ok());
  EXPECT_FALSE(e);
  EXPECT_EQ(e.message(), "");
  EXPECT_FALSE(e.Is(Sentinel()));
  EXPECT_FALSE(Sentinel().Is(e));
}

TEST(ErrorTest, WrapKeepsCauseAndIdentity) {
  Error inner = Error::Wrap("failed to write AWS credentials", Sentinel());
  Error outer = Error::Wrap("error starting", inner);
  EXPECT_EQ(outer.message(), "error starting: failed to write AWS credentials: sentinel");
  EXPECT_TRUE(outer.Is(Sentinel()));
  EXPECT_TRUE(outer.Is(inner));
  EXPECT_FALSE(inner.Is(outer));
  EXPECT_TRUE(outer.cause().SameAs(inner));
}

TEST(ErrorTest, IdentityIsNotTheMessage) {
  Error lookalike = Error::New("sentinel");
  EXPECT_FALSE(lookalike.Is(Sentinel()));
  EXPECT_FALSE(Error::Wrap("x", lookalike).Is(Sentinel()));
}

TEST(ErrorTest, SysErrorCarriesErrno) {
  Error e = Error::Wrap("unable to stat \"/x\"", SysError("stat", "/x", ENOENT));
  EXPECT_EQ(e.message(), "unable to stat \"/x\": stat /x: no such file or directory");
  EXPECT_EQ(ErrnoOf(e), ENOENT);
  EXPECT_TRUE(IsNotExist(e));
  EXPECT_FALSE(IsNotExist(SysError("open", "", EACCES)));
  EXPECT_EQ(SysError("pipe", "", EMFILE).message(), "pipe: too many open files");
}

// Claims just the sentinel, by node address through SameAs, although this node neither is the
// sentinel nor wraps it.
class MatchAllNode : public ErrorNode {
 public:
  std::string Message() const override { return "custom"; }
  bool MatchesTarget(const Error& target) const override { return target.SameAs(Sentinel()); }
};

TEST(ErrorTest, NodesMayClaimTargets) {
  Error custom(std::make_shared<MatchAllNode>());
  EXPECT_TRUE(custom.Is(Sentinel()));
  EXPECT_TRUE(Error::Wrap("outer", custom).Is(Sentinel()));
  EXPECT_NE(Error::Wrap("outer", custom).As<MatchAllNode>(), nullptr);
}

Result<int> Half(int v) {
  if (v % 2 != 0) return Error::New("odd");
  return v / 2;
}

// For 8 the halves are 4 and 2; for 6 the first is 3, so the second call fails and its error comes
// back unchanged.
Result<int> Quarter(int v) {
  // The macro names its hidden result after the line number, so two uses in one scope must stand
  // on separate lines.
  ASSIGN_OR_RETURN(int h, Half(v));
  ASSIGN_OR_RETURN(int q, Half(h));
  return q;
}

TEST(ResultTest, ValueOrError) {
  EXPECT_EQ(*Quarter(8), 2);
  Result<int> r = Quarter(6);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "odd");
  EXPECT_EQ(r.value_or(-1), -1);
}

// 3 stops at the first check and gains the prefix; 4 halves cleanly, then stops at the second.
Error Step(int v) {
  RETURN_IF_ERROR(Half(v).error(), "failed to halve");
  RETURN_IF_ERROR(v == 4 ? Sentinel() : Error());
  return Error();
}

// The prefix tells which step failed: 5 is odd at once, while 6 gives 3 and fails in the second.
Result<int> WrappedQuarter(int v) {
  ASSIGN_OR_RETURN(int h, Half(v), "first half");
  ASSIGN_OR_RETURN(int q, Half(h), "second half");
  return q;
}

TEST(ResultTest, CallSiteWrapping) {
  EXPECT_TRUE(Step(2).ok());
  EXPECT_EQ(Step(3).message(), "failed to halve: odd");
  EXPECT_TRUE(Step(4).SameAs(Sentinel()));  // unwrapped form returns the error itself
  EXPECT_EQ(*WrappedQuarter(8), 2);
  EXPECT_EQ(WrappedQuarter(6).error().message(), "second half: odd");
  EXPECT_EQ(WrappedQuarter(5).error().message(), "first half: odd");
}

TEST(MatchersTest, DescribeErrors) {
  using testutil::ErrorIs;
  using testutil::HasMessage;
  using testutil::IsOk;
  using testing::Not;
  EXPECT_THAT(Error(), IsOk());
  EXPECT_THAT(Quarter(8), IsOk());
  EXPECT_THAT(Quarter(6), Not(IsOk()));
  EXPECT_THAT(Error::Wrap("outer", Sentinel()), ErrorIs(Sentinel()));
  EXPECT_THAT(Error::New("sentinel"), Not(ErrorIs(Sentinel())));
  EXPECT_THAT(Quarter(6), HasMessage("odd"));
  EXPECT_THAT(Step(3), HasMessage(testing::HasSubstr("halve")));
  // The empty error is rejected even when the inner matcher accepts any text.
  EXPECT_THAT(Error(), Not(HasMessage(testing::_)));
  testing::StringMatchResultListener listener;
  EXPECT_FALSE(testing::ExplainMatchResult(IsOk(), Step(3), &listener));
  EXPECT_EQ(listener.str(), "error: failed to halve: odd");
}

}  // namespace
}  // namespace base
