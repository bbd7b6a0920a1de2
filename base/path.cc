#include "base/path.h"

#include <vector>

namespace base {

namespace {

// True when CleanPath would return `p` unchanged: no empty, "." or ".."
// element and no trailing slash (but for "/" itself). Most paths the program
// builds are, and they then cost one scan instead of a list of elements.
bool IsClean(std::string_view p) {
  if (p.empty()) return false;
  if (p == "/") return true;
  if (p.back() == '/') return false;
  size_t i = p[0] == '/' ? 1 : 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view e = p.substr(i, j - i);
    if (e.empty() || e == "." || e == "..") return false;
    i = j + 1;
  }
  return true;
}

}  // namespace

std::string CleanPath(std::string_view p) {
  if (IsClean(p)) return std::string(p);
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string_view> out;
  size_t dotdot = 0;  // leading ".." elements of a relative path
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view e = p.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      if (out.size() > dotdot) {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(e);
        ++dotdot;
      }
      continue;
    }
    out.push_back(e);
  }
  std::string r = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) r += '/';
    r += out[k];
  }
  return r.empty() ? "." : r;
}

std::string JoinPath(std::initializer_list<std::string_view> elems) {
  size_t size = 0;
  for (std::string_view e : elems) size += e.size() + 1;
  std::string joined;
  joined.reserve(size);
  bool any = false;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (any) joined += '/';
    joined += e;
    any = true;
  }
  if (!any) return std::string();
  return IsClean(joined) ? joined : CleanPath(joined);
}

std::string DirPath(std::string_view p) {
  size_t slash = p.rfind('/');
  // The slash stays in the prefix so that "/supervisor" gives "/"; an empty prefix would be
  // cleaned to ".".
  std::string_view dir = slash == std::string_view::npos ? std::string_view() : p.substr(0, slash + 1);
  return CleanPath(dir);
}

std::string BasePath(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 0 && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return "/";
  size_t slash = p.rfind('/');
  if (slash != std::string_view::npos) p.remove_prefix(slash + 1);
  return std::string(p);
}

}  // namespace base
