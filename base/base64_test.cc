/*
 * Checks the encoder and the size formula against one table, whose inputs cover each remainder of
 * the length modulo three.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

TEST(Base64Test, Encode) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\x00\xff\xfe\x3e\x3f", 5), "AP/+Pj8="},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base64Encode(c.in), c.out) << c.in;
    // Base64Encode sizes its output by this formula, so the two must agree.
    EXPECT_EQ(Base64EncodedSize(c.in.size()), c.out.size());
  }
}

}  // namespace
}  // namespace base
