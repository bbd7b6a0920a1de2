// Standard base64 (RFC 4648 alphabet, "=" padding).
#ifndef BASE_BASE64_H_
#define BASE_BASE64_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// Returns the padded standard encoding of `data`.
std::string Base64Encode(std::string_view data);
// The length of Base64Encode's result for `n` bytes.
constexpr size_t Base64EncodedSize(size_t n) { return (n + 2) / 3 * 4; }

}  // namespace base

#endif  // BASE_BASE64_H_
