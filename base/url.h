// Absolute http and https URLs, split into what a request needs.
//
// Deliberately narrow: user information is refused (it would carry a
// password into every error message), the fragment is dropped and the
// target is kept as written (no percent-decoding or normalisation).
#ifndef BASE_URL_H_
#define BASE_URL_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// The parts of an http or https URL that a request needs.
struct URL {
  std::string scheme;       // "http" or "https"
  std::string host;         // name or address, IPv6 without brackets
  uint16_t port = 0;        // explicit, else 80 or 443
  std::string host_header;  // host[:port] as written in the URL
  std::string target;       // path and query; "/" when the URL has no path
};

// Returns the parts of `text`, an absolute http or https URL.
Result<URL> ParseURL(std::string_view text);

}  // namespace base

#endif  // BASE_URL_H_
