#include "base/strings.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(QuoteTest, EscapesLikeStrconvQuote) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain /usr/lib", R"("plain /usr/lib")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x1b[0m\x7f", R"("\x1b[0m\x7f")"},
      {"h\xc3\xa9llo \xe4\xb8\x96", "\"h\xc3\xa9llo \xe4\xb8\x96\""},  // printable Unicode kept
      {"bad\xff\xfe", R"("bad\xff\xfe")"},                            // invalid UTF-8 bytes
      {"\xc0\xaf", R"("\xc0\xaf")"},                                  // overlong encoding
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                          // surrogate
      {"trunc\xe4\xb8", R"("trunc\xe4\xb8")"},
      {"\xc2\xa0", R"("\u00a0")"},                      // no-break space is not printable
      {"\xc2\xad", R"("\u00ad")"},                      // soft hyphen (format character)
      {"\xe2\x80\xa8", R"("\u2028")"},                  // line separator
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},          // tag character
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},     // emoji kept
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},             // a real U+FFFD prints
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(TrimSpaceTest, TrimsAsciiAndUnicodeSpace) {
  EXPECT_EQ(TrimSpace("  \t x y \n"), "x y");
  EXPECT_EQ(TrimSpace("\xc2\xa0z\xe3\x80\x80"), "z");
  EXPECT_EQ(TrimSpace(" \r\n "), "");
  EXPECT_EQ(TrimSpace("\xe4\xb8\x96"), "\xe4\xb8\x96");
}

TEST(SplitTest, Pieces) {
  EXPECT_EQ(Split("a,b,,c", ","), (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(Split("", ","), (std::vector<std::string>{""}));
  EXPECT_EQ(SplitN("Z=x=y", "=", 2), (std::vector<std::string>{"Z", "x=y"}));
  EXPECT_EQ(SplitN("a:b:c:d", ":", 3), (std::vector<std::string>{"a", "b", "c:d"}));
  // Pieces trimmed, empty ones dropped: the lines of a listing, a list of paths.
  EXPECT_EQ(SplitTrimmed(" a \n\n\tb\r\n  \n", "\n"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(SplitTrimmed(" /p , ,/q,", ","), (std::vector<std::string>{"/p", "/q"}));
  EXPECT_EQ(SplitTrimmed("", ","), std::vector<std::string>{});
  EXPECT_EQ(Join({"a", "b"}, ", "), "a, b");
  EXPECT_EQ(ReplaceAll("a\r\nb\nc", "\r\n", "|||"), "a|||b\nc");
  EXPECT_EQ(ToLower("YES On"), "yes on");
}

}  // namespace
}  // namespace base
