// The session property files and the project path taken from them. The
// readers take a scratch directory, so the input becomes files there: its
// first byte says which files exist, the rest is the "project" file, "\x1e",
// then the "working-dir" file. The same texts are the server's answer when
// the property directory is absent.
//
// Promises checked:
// - with the property directory present the server is never asked, without
//   it always (once);
// - a file's value is its content with surrounding white space removed; a
//   file over the size cap, or one that is not a regular file, is left out;
// - the project path is the first preferred value that is neither empty nor
//   "none", trimmed, and never "none" itself.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "base/user_files.h"
#include "fuzz/fuzz_checks.h"
#include "supervisor/packagescan/session_project.h"

namespace {

namespace fs = std::filesystem;

enum Flag : uint8_t {
  kDirExists = 1,
  kProjectFile = 2,
  kWorkingDirFile = 4,
  kProjectIsDirectory = 8,
  kPadToCap = 16,    // the project file is exactly at the size cap
  kPadPastCap = 32,  // one byte past it
  kServerFails = 64,
};

const fs::path& Home() {
  static const fs::path home = [] {
    char dir[] = "/tmp/session-properties-fuzz-XXXXXX";
    if (::mkdtemp(dir) == nullptr) __builtin_trap();
    return fs::path(dir) / "home";
  }();
  return home;
}

fs::path PropertyDir() { return Home() / ".local/share/tolvane/sessions/active/session-s1/properites"; }

void Write(const fs::path& path, std::string_view content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!f) __builtin_trap();
}

// The first preferred value that is neither empty nor "none", trimmed.
std::string Preferred(const std::optional<supervisor::SessionProperties>& props) {
  if (!props) return "";
  for (const char* key : {"project", "working_directory"}) {
    auto it = props->find(key);
    if (it == props->end()) continue;
    std::string_view v = base::TrimSpace(it->second);
    if (!v.empty() && v != "none") return std::string(v);
  }
  return "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t sep = rest.find('\x1e');
  std::string project(rest.substr(0, sep));
  const std::string working = sep == std::string_view::npos ? std::string() : std::string(rest.substr(sep + 1));
  if (flags & (kPadToCap | kPadPastCap)) {
    const size_t want = supervisor::kMaxPropertyFileBytes + ((flags & kPadPastCap) ? 1 : 0);
    if (project.size() < want) project.append(want - project.size(), ' ');
  }

  std::error_code ec;
  fs::remove_all(Home(), ec);
  if (flags & kDirExists) {
    fs::create_directories(PropertyDir());
    if (flags & kProjectIsDirectory) {
      fs::create_directory(PropertyDir() / "project");
    } else if (flags & kProjectFile) {
      Write(PropertyDir() / "project", project);
    }
    if (flags & kWorkingDirFile) Write(PropertyDir() / "working-dir", working);
  } else {
    fs::create_directories(Home());
  }

  // What the files should give.
  std::optional<supervisor::SessionProperties> want;
  if (flags & kDirExists) {
    want.emplace();
    if ((flags & kProjectFile) && !(flags & kProjectIsDirectory) &&
        project.size() <= supervisor::kMaxPropertyFileBytes) {
      (*want)["project"] = std::string(base::TrimSpace(project));
    }
    if (flags & kWorkingDirFile) (*want)["working_directory"] = std::string(base::TrimSpace(working));
  }

  const slogger::Logger logger;
  // The files are this process's own: read them with its own rights.
  const base::UserFiles files(
      base::Credentials{static_cast<uint32_t>(::geteuid()), static_cast<uint32_t>(::getegid()), {}});
  const std::string scratch = (Home() / ".local/share/tolvane").string();
  FUZZ_CHECK(supervisor::readSessionPropertyFiles(logger, files, scratch, "s1") == want);
  FUZZ_CHECK(!supervisor::readSessionPropertyFiles(logger, files, scratch, "").has_value());

  int asked = 0;
  supervisor::sessionPropertyReader reader =
      [&](const base::Context&, uint32_t user_id, const std::string& id,
          const std::vector<std::string>& keys) -> base::Result<supervisor::SessionProperties> {
    ++asked;
    FUZZ_CHECK(user_id == 1000 && id == "s1" && keys == supervisor::kProjectPropertyKeys);
    if (flags & kServerFails) return base::Error::New("server down");
    return supervisor::SessionProperties{{"project", project}, {"working_directory", working}};
  };
  const std::string home = Home().string();
  base::EnvLookup lookup = [&](const std::string& name) { return name == "HOME" ? home : std::string(); };
  supervisor::SessionContext session;
  session.id = "s1";
  session.user_id = 1000;

  const std::string path =
      supervisor::SessionProjectPath(base::Context::Background(), logger, files, reader, lookup, session);
  FUZZ_CHECK(asked == ((flags & kDirExists) ? 0 : 1));
  if (!(flags & kDirExists) && !(flags & kServerFails)) {
    want = supervisor::SessionProperties{{"project", project}, {"working_directory", working}};
  }
  FUZZ_CHECK(path == Preferred(want));
  FUZZ_CHECK(path != "none" && base::TrimSpace(path) == path);
  return 0;
}
