// Lexical path operations on slash-separated paths (no file system access).
#ifndef BASE_PATH_H_
#define BASE_PATH_H_

#include <initializer_list>
#include <string>
#include <string_view>

namespace base {

// Returns the shortest lexically equivalent path: repeated slashes collapsed,
// "." elements dropped, ".." elements removed with the element before them
// (and dropped at the root). The empty path gives ".".
std::string CleanPath(std::string_view p);

// Joins the non-empty elements with "/" and cleans the result; no element at
// all (or only empty ones) gives "".
std::string JoinPath(std::initializer_list<std::string_view> elems);
inline std::string JoinPath(std::string_view a, std::string_view b) { return JoinPath({a, b}); }

// Everything but the last element, cleaned ("." when there is no slash).
std::string DirPath(std::string_view p);
// The last element after trailing slashes are removed; "/" for a path of
// slashes only, "." for the empty path.
std::string BasePath(std::string_view p);

}  // namespace base

#endif  // BASE_PATH_H_
