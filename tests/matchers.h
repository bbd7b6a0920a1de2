// gtest matchers for base::Error and base::Result, so that a failing check
// prints the error it got:
//   EXPECT_THAT(err, IsOk());
//   EXPECT_THAT(result, IsOk());
//   EXPECT_THAT(err, ErrorIs(base::ErrCanceled()));
//   EXPECT_THAT(result, HasMessage("open /x: no such file or directory"));
//   EXPECT_THAT(err, HasMessage(testing::HasSubstr("deadline")));
#ifndef TESTS_MATCHERS_H_
#define TESTS_MATCHERS_H_

#include <string>

#include <gmock/gmock.h>

#include "base/error.h"

namespace testutil {
namespace internal {

inline const base::Error& ErrorOf(const base::Error& e) { return e; }
template <class T>
const base::Error& ErrorOf(const base::Result<T>& r) {
  return r.error();
}

}  // namespace internal

MATCHER(IsOk, negation ? "is an error" : "is not an error") {
  const base::Error& e = internal::ErrorOf(arg);
  if (!e.ok()) *result_listener << "error: " << e.message();
  return e.ok();
}

MATCHER_P(ErrorIs, target, "is an error whose chain holds \"" + target.message() + "\"") {
  const base::Error& e = internal::ErrorOf(arg);
  *result_listener << (e.ok() ? std::string("no error") : "error: " + e.message());
  return e.Is(target);
}

MATCHER_P(HasMessage, matcher, "is an error whose message " + testing::DescribeMatcher<std::string>(matcher)) {
  const base::Error& e = internal::ErrorOf(arg);
  if (e.ok()) {
    *result_listener << "no error";
    return false;
  }
  return testing::ExplainMatchResult(matcher, e.message(), result_listener);
}

}  // namespace testutil

#endif  // TESTS_MATCHERS_H_
