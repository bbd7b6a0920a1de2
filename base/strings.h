// Small text helpers with the exact rules the program's formats need.
#ifndef BASE_STRINGS_H_
#define BASE_STRINGS_H_

#include <string>
#include <string_view>
#include <vector>

namespace base {

// Returns `s` in double quotes, escaped the way Go's strconv.Quote does:
// backslash before " and \, \a \b \f \n \r \t \v, \xNN for bytes that are not
// valid UTF-8 and for other ASCII controls, \uNNNN or \UNNNNNNNN for other
// non-printable code points; printable Unicode is kept as it is. Written by
// hand because error messages must quote byte for byte like the server's peers
// expect.
std::string Quote(std::string_view s);

// True when the code point prints as itself inside Quote.
bool IsPrintable(char32_t r);

// Trims ASCII and Unicode white space from both ends.
std::string_view TrimSpace(std::string_view s);

// Splits at every `sep`; an empty input gives one empty element.
std::vector<std::string> Split(std::string_view s, std::string_view sep);
// Splits at every `sep` and trims each piece as TrimSpace does; empty pieces
// are dropped.
std::vector<std::string> SplitTrimmed(std::string_view s, std::string_view sep);
// Splits into at most `n` pieces (n > 0); the last piece holds the rest.
std::vector<std::string> SplitN(std::string_view s, std::string_view sep, size_t n);

std::string Join(const std::vector<std::string>& parts, std::string_view sep);

// ASCII-only case change.
std::string ToLower(std::string_view s);

// Replaces every occurrence of `from` (not empty) with `to`.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

}  // namespace base

#endif  // BASE_STRINGS_H_
