/*
 * Checks ParseURL against a table of accepted URLs, comparing each part, and a list of texts it
 * must refuse. A last check fixes the message for user information, which must not repeat the
 * password.
 */
#include "base/url.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(ParseURLTest, Parts) {
  struct Case {
    std::string in;
    std::string scheme, host;
    uint16_t port;
    // The rows cover default ports, an upper-case scheme, IPv6 brackets kept only in the header, a
    // dropped fragment and a double slash left alone.
    std::string host_header, target;
  } cases[] = {
      {"http://127.0.0.1:8080/id_token", "http", "127.0.0.1", 8080, "127.0.0.1:8080", "/id_token"},
      {"https://server.example/rpc/id_token", "https", "server.example", 443, "server.example", "/rpc/id_token"},
      {"HTTP://h", "http", "h", 80, "h", "/"},
      {"http://[::1]:9/p?q=1#frag", "http", "::1", 9, "[::1]:9", "/p?q=1"},
      {"http://h:1//id_token", "http", "h", 1, "h:1", "//id_token"},
  };
  for (const Case& c : cases) {
    Result<URL> u = ParseURL(c.in);
    ASSERT_TRUE(u.ok()) << c.in << ": " << u.error().message();
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->port, c.port) << c.in;
    EXPECT_EQ(u->host_header, c.host_header) << c.in;
    EXPECT_EQ(u->target, c.target) << c.in;
  }
  // The first entry has no "://". Ports 0 and 65536 lie just outside the valid range, and "8x" has
  // a valid start only.
  for (const char* bad : {"127.0.0.1:8080", "ftp://h/x", "http://:80/", "http://h:0/", "http://h:65536/",
                          "http://h:8x/", "http://user@h/", "http://[::1/", "http://h/a b"}) {
    EXPECT_FALSE(ParseURL(bad).ok()) << bad;
  }
  EXPECT_EQ(ParseURL("http://user:secret@h/").error().message(), "parse URL: user information is not supported");
}

}  // namespace
}  // namespace base
