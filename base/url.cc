/*
 * Splits an http or https URL from left to right: the scheme up to "://", the authority up to the
 * first '/', '?' or '#', and the tail that becomes the request target. The authority then yields
 * host and port, with the scheme supplying a missing port. The first problem found ends the parse
 * with an error.
 */
#include "base/url.h"

#include <charconv>

#include "base/strings.h"

namespace base {

Result<URL> ParseURL(std::string_view text) {
  auto bad = [&](const std::string& why) { return Error::New("parse URL " + Quote(text) + ": " + why); };
  URL url;
  size_t colon = text.find("://");
  if (colon == std::string_view::npos) return bad("missing scheme");
  url.scheme = ToLower(text.substr(0, colon));
  if (url.scheme != "http" && url.scheme != "https") return bad("unsupported scheme " + Quote(url.scheme));
  std::string_view rest = text.substr(colon + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // Not quoted back: user information may hold a password.
  if (authority.find('@') != std::string_view::npos) return Error::New("parse URL: user information is not supported");
  std::string_view port_text;
  // An IPv6 address contains colons itself, so the port is looked for only after the closing
  // bracket.
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in host");
    url.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return bad("invalid port");
      port_text = after.substr(1);
    }
  } else {
    size_t c = authority.rfind(':');
    url.host = std::string(authority.substr(0, c));
    if (c != std::string_view::npos) port_text = authority.substr(c + 1);
  }
  if (url.host.empty()) return bad("missing host");
  // "h:" lands here as well and gets the default port.
  if (port_text.empty()) {
    url.port = url.scheme == "https" ? 443 : 80;
  } else {
    unsigned port = 0;
    auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // from_chars stops at the first character that is no digit, so "8x" leaves `p` short of the
    // end. `unsigned` holds 65536, which is refused before the cast could wrap it to 0.
    if (ec != std::errc() || p != port_text.data() + port_text.size() || port == 0 || port > 65535) {
      return bad("invalid port " + Quote(port_text));
    }
    url.port = static_cast<uint16_t>(port);
  }
  url.host_header = std::string(authority);
  // The fragment never travels; the path and query make the target.
  tail = tail.substr(0, tail.find('#'));
  // A query without a path still needs the slash: "?q=1" becomes "/?q=1".
  url.target = tail.empty() || tail[0] != '/' ? "/" + std::string(tail) : std::string(tail);
  for (char c : url.target) {
    // A space or control character would break the request line. The cast keeps bytes from 0x80 up
    // from turning negative and being refused here.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return bad("invalid character in path");
  }
  return url;
}

}  // namespace base
