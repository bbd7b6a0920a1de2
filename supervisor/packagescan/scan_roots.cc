/*
 * Works out which directories a session's package audit looks at, as one list of paths per
 * interpreter language. ResolveSessionScanRoots drives the rest: it takes home from the session's
 * variables, derives the scratch directory from them, looks the project up in a mappings file
 * below scratch, walks the directories under home and merges all of that with the configured
 * paths. Variables are read through the lookup passed in, and the session's files through
 * base::UserFiles. A file or directory that cannot be read shortens the lists instead of failing
 * the call.
 */
#include "supervisor/packagescan/scan_roots.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <set>

#include "base/error.h"
#include "base/file.h"
#include "base/json.h"
#include "base/passwd.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/sysinfo.h"
#include "inspector/pkgaudit/location.h"

namespace supervisor {
namespace {

// The scan's side of each interpreter language: the field that holds its
// paths, the session variable that lists extra ones, and whether the
// directories found below home are among them.
struct LanguageRoots {
  std::string_view language;
  std::vector<std::string> SessionScanRoots::*paths;
  std::string_view variable;
  bool home_roots;
};
// Both PathsOf and ResolveSessionScanRoots walk this table, so a language is found and filled only
// if it has a row here.
constexpr LanguageRoots kLanguageRoots[] = {
    {inspector::pkgaudit::kLanguagePython, &SessionScanRoots::PythonPaths, "KTQ_PACKAGE_AUDIT_PYTHON_PATHS", true},
    {inspector::pkgaudit::kLanguageR, &SessionScanRoots::RPaths, "KTQ_PACKAGE_AUDIT_R_PATHS", false},
};

// ProjectDirectory gives no directory for these ids and does not even read the mappings file for
// them.
constexpr std::array<std::string_view, 6> kReservedProjectIDs = {"cfc78a31", "3c9ab5a7", "21f2ed72",
                                                                 "2cb256d2", "6ae9dc1b", "f468a750"};

constexpr char kMappingsFile[] = "projects_settings/project-id-mappings";

// ASCII only and independent of the locale: a byte of a multi-byte UTF-8 character ends a variable
// name.
bool IsWordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Replaces "$NAME" not followed by a word character, then "${NAME}", by
// `value` taken literally. Written out rather than as a regular expression:
// the text comes from the user and can be long.
std::string ReplaceVar(const std::string& text, std::string_view name, const std::string& value) {
  // With HOME as "/h", "$HOME/a $HOMEX ${HOME}" becomes "/h/a $HOMEX /h". The first pass cannot
  // match the braced form, because there a "{" follows the dollar sign.
  std::string bare = "$" + std::string(name);
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t at = text.find(bare, pos);
    if (at == std::string::npos) break;
    size_t end = at + bare.size();
    if (end < text.size() && IsWordByte(text[end])) {
      out.append(text, pos, end - pos);
    } else {
      out.append(text, pos, at - pos);
      out += value;
    }
    // Continues behind the match in the source text, so this pass does not search an inserted
    // value again and cannot loop on one that contains the name.
    pos = end;
  }
  out.append(text, pos);
  return base::ReplaceAll(out, "${" + std::string(name) + "}", value);
}

// The name of the process's real user from the local account file; empty
// when it is not there. No name-service call: the supervisor may run before
// the session's name service exists.
std::string CurrentUserName() {
  auto entry = base::LookupPasswdUid(::getuid());
  return entry.ok() ? entry->name : std::string();
}

// A double-quoted value decodes as a JSON string; one that does not decode
// keeps its quotes.
std::string DecodeMappingValue(std::string value) {
  // The size test keeps a lone quote from counting as both the opening and the closing one.
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return value;
  auto parsed = base::json::ParseAll(value);
  if (!parsed.ok() || !parsed->is_string()) return value;
  return parsed->get<std::string>();
}

}  // namespace

// The replacements run one after another on the same text, so the order matters: a "$USER" inside
// home is still expanded, while a "$HOME" inside the user name stays.
std::string expandXdgVars(const base::EnvLookup& lookup, const std::string& home, const std::string& text) {
  std::string user = lookup("USER");
  if (user.empty()) user = CurrentUserName();
  std::string host = lookup("HOSTNAME");
  if (host.empty()) host = base::HostName();
  std::string out = ReplaceVar(text, "HOME", home);
  out = ReplaceVar(out, "USER", user);
  return ReplaceVar(out, "HOSTNAME", host);
}

// Only the user's own "~" is handled; "~bob/x" comes back unchanged, as does everything when home
// is empty.
std::string expandHome(const std::string& path, const std::string& home) {
  if (home.empty()) return path;
  if (path == "~") return home;
  if (path.starts_with("~/")) return base::JoinPath(home, std::string_view(path).substr(2));
  return path;
}

// The first source that gives a path wins. TOLVANE_DATA_HOME names the directory itself, whereas
// the other two sources get "tolvane" added below them. Empty when no source is set and home is
// unknown.
std::string UserScratchPath(const base::EnvLookup& lookup, const std::string& home) {
  if (std::string data_home = lookup("TOLVANE_DATA_HOME"); !data_home.empty()) {
    return expandHome(expandXdgVars(lookup, home, data_home), home);
  }
  if (std::string xdg = lookup("XDG_DATA_HOME"); !xdg.empty()) {
    // "/a:/b" gives "/a/tolvane"; ":/b" has an empty first entry and falls through to the default
    // below home.
    std::string first = xdg.substr(0, xdg.find(':'));
    if (!first.empty()) return base::JoinPath(expandHome(expandXdgVars(lookup, home, first), home), "tolvane");
  }
  if (home.empty()) return "";
  return base::JoinPath({home, ".local", "share", "tolvane"});
}

// Splits each line at its first "=", so `id = "/a=b"` maps id to /a=b. Lines without "=" or
// without a key are skipped, and a later line for the same key replaces the earlier one.
std::map<std::string, std::string> ParseProjectIDMappings(std::string_view text) {
  std::map<std::string, std::string> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // An overlong line ends the parse, but the entries before it are kept.
    if (line.size() > kMaxMappingsLineBytes) break;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = base::TrimSpace(line.substr(0, eq));
    if (key.empty()) continue;
    out[std::string(key)] = DecodeMappingValue(std::string(base::TrimSpace(line.substr(eq + 1))));
  }
  return out;
}

std::map<std::string, std::string> ReadProjectIDMappings(const slogger::Logger& logger, const base::UserFiles& files,
                                                         const std::string& path) {
  // The file belongs to the user's side and may be anything: the flags keep a FIFO from blocking
  // the open, and the size limit bounds the memory used.
  auto data = files.ReadFile(path, {.max_bytes = kMaxMappingsFileBytes, .require_regular = true, .nonblocking = true});
  if (!data.ok()) {
    // A missing file is ordinary and stays unlogged; the caller gets an empty map either way.
    if (!base::IsNotExist(data.error())) {
      logger.Info("Package audit could not read the project-id mappings file",
                  {slogger::String("path", path), slogger::Err(data.error())});
    }
    return {};
  }
  return ParseProjectIDMappings(*data);
}

bool IsReservedProjectID(std::string_view project_id) {
  return std::find(kReservedProjectIDs.begin(), kReservedProjectIDs.end(), project_id) != kReservedProjectIDs.end();
}

std::string ProjectDirectory(const slogger::Logger& logger, const base::UserFiles& files,
                             const std::string& project_id, const std::string& scope_project_id,
                             const std::string& scratch, const std::string& home) {
  if (scratch.empty() || project_id.empty() || IsReservedProjectID(project_id)) return "";
  std::map<std::string, std::string> mappings =
      ReadProjectIDMappings(logger, files, base::JoinPath(scratch, kMappingsFile));
  auto it = mappings.find(project_id);
  // The scope's id counts only when the project's own id has no entry. An own entry with an empty
  // value ends the search with no directory.
  if (it == mappings.end() && !scope_project_id.empty()) it = mappings.find(scope_project_id);
  if (it == mappings.end() || it->second.empty()) return "";
  return ProjectDirectoryFromPath(files, it->second, home);
}

std::string ProjectDirectoryFromPath(const base::UserFiles& files, const std::string& path, const std::string& home) {
  if (path.empty() || path == "none") return "";
  std::string expanded = expandHome(path, home);
  auto info = files.Stat(expanded);
  if (!info.ok()) return "";
  // A path that names a file stands for the directory holding it.
  return info->IsDir() ? expanded : base::DirPath(expanded);
}

std::vector<std::string> splitConfiguredPaths(std::string_view text) { return base::SplitTrimmed(text, ","); }

// "0" is valid and turns the walk below home off. " +3 " gives 3, since from_chars itself takes no
// plus sign; "-1", "2x" and numbers too large for int64_t fall back to 1.
int64_t HomeScanDepth(std::string_view text) {
  if (text.empty()) return 1;
  std::string_view t = base::TrimSpace(text);
  if (t.starts_with('+')) t.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size() || v < 0) return 1;
  return v;
}

// Walks breadth first, so shallow directories come before deep ones when the limit cuts the list:
// depth 2 gives home/a, home/b, then home/a/x. Home itself is not in the result. The flag tells
// that the walk stopped early.
std::pair<std::vector<std::string>, bool> HomeScanRoots(const base::Context& ctx, const base::UserFiles& files,
                                                        const std::string& home, int64_t depth) {
  std::vector<std::string> result;
  if (home.empty() || depth < 1) return {result, false};
  bool truncated = false;
  // One switch of rights for the whole scan rather than one per directory.
  base::Error refused = files.Run([&](const base::UserFiles& as_user) {
    std::vector<std::string> level = {home};
    // The depth has no upper bound, so the loop also ends at the first empty
    // level, after which every further level would be empty too.
    for (int64_t d = 0; d < depth && !level.empty(); ++d) {
      // Checked once per level, so a level already begun is still listed to its end or to the
      // limit.
      if (ctx.Done()) {
        truncated = true;
        return;
      }
      std::vector<std::string> next;
      for (const std::string& dir : level) {
        auto entries = as_user.ListDirEntries(dir);
        if (!entries.ok()) continue;
        for (const base::DirEntry& e : *entries) {
          if (e.type != base::FileType::kDirectory || e.name.starts_with('.')) continue;
          // Tested before adding, so exactly kMaxHomeRoots directories is a complete result; only
          // one more marks it truncated.
          if (result.size() == kMaxHomeRoots) {
            truncated = true;
            return;
          }
          result.push_back(base::JoinPath(dir, e.name));
          next.push_back(result.back());
        }
      }
      level = std::move(next);
    }
  });
  if (!refused.ok()) return {{}, false};
  return {result, truncated};
}

// The pointer leads into this object and must not outlive it; null for a language without a row.
const std::vector<std::string>* SessionScanRoots::PathsOf(std::string_view language) const {
  for (const LanguageRoots& row : kLanguageRoots) {
    if (row.language == language) return &(this->*row.paths);
  }
  return nullptr;
}

std::vector<std::string>* SessionScanRoots::PathsOf(std::string_view language) {
  // as_const selects the const overload, without which this would call itself. Casting const away
  // is sound because the object is not const here.
  return const_cast<std::vector<std::string>*>(std::as_const(*this).PathsOf(language));
}

// Only the added items are filtered: {a, a} with {"", b, b} gives {a, a, b}. The order is kept.
std::vector<std::string> appendUnique(std::vector<std::string> list, const std::vector<std::string>& items) {
  std::set<std::string> seen(list.begin(), list.end());
  for (const std::string& item : items) {
    if (!item.empty() && seen.insert(item).second) list.push_back(item);
  }
  return list;
}

SessionScanRoots ResolveSessionScanRoots(const base::Context& ctx, const slogger::Logger& logger,
                                         const base::UserFiles& files, const base::EnvLookup& lookup,
                                         const std::string& project_id, const std::string& project_path) {
  std::string home = lookup("HOME");
  std::string scratch = UserScratchPath(lookup, home);
  std::string project_dir =
      ProjectDirectory(logger, files, project_id, lookup("TOLVANE_SESSION_SCOPE_PROJECT"), scratch, home);
  // The session's project path is the fallback, used only when the mappings gave no directory.
  if (project_dir.empty()) project_dir = ProjectDirectoryFromPath(files, project_path, home);

  std::vector<std::string> base_paths;
  if (!home.empty()) base_paths.push_back(home);
  if (!project_dir.empty() && project_dir != home) base_paths.push_back(project_dir);

  auto [home_roots, truncated] =
      HomeScanRoots(ctx, files, home, HomeScanDepth(lookup("KTQ_PACKAGE_AUDIT_HOME_DEPTH")));

  SessionScanRoots roots;
  for (const LanguageRoots& row : kLanguageRoots) {
    std::vector<std::string>& paths = roots.*row.paths;
    // Configured paths come first, then home, the project and, where the row asks for it, the
    // directories below home. With "/x" configured, home "/h" and project "/h/p", Python gets /x,
    // /h, /h/p and then the rest of home's children, without /h/p a second time.
    paths = appendUnique(splitConfiguredPaths(lookup(std::string(row.variable))), base_paths);
    if (row.home_roots) paths = appendUnique(std::move(paths), home_roots);
  }
  roots.ProjectDir = project_dir;
  roots.HomeRootsTruncated = truncated;
  return roots;
}

}  // namespace supervisor
