// Scripted stand-ins for R, Python and PET (tests only): small shell scripts
// that answer the module's commands from files beside them.
#ifndef INSPECTOR_DISCOVERY_FAKE_INTERPRETERS_TEST_UTIL_H_
#define INSPECTOR_DISCOVERY_FAKE_INTERPRETERS_TEST_UTIL_H_

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "base/file.h"
#include "base/path.h"
#include "inspector/config/config.h"

namespace inspector::fakes {

// Writes `data` to `path` with exactly `mode`, making missing parents.
inline void WriteFile(const std::string& path, const std::string& data, uint32_t mode = 0644) {
  (void)base::MakeDirs(base::DirPath(path), 0755);
  base::Error err = base::WriteFileAtomic(path, data, mode, {.sync = false});
  if (!err.ok()) throw std::runtime_error(err.message());
}

// An R at `path` that prints `version_line` for "--version" and `listing`
// for "-e" (through an unquoted here-document: "$(id -u)" is expanded).
inline std::string WriteFakeR(const std::string& path, const std::string& version_line, const std::string& listing) {
  WriteFile(path,
            "#!/bin/sh\n"
            "case \"$1\" in\n"
            "--version) printf '%s\\n' \"" +
                version_line +
                "\" ;;\n"
                "-e) cat <<LISTING\n" +
                listing +
                "\nLISTING\n;;\n"
                "*) exit 9 ;;\n"
                "esac\n",
            0755);
  return path;
}

// A Python at `path` that prints `pip_json` for "-m pip ..." and
// `paths_json` for "-c ...".
inline std::string WriteFakePython(const std::string& path, const std::string& pip_json,
                                   const std::string& paths_json = "[]") {
  WriteFile(path,
            "#!/bin/sh\n"
            "case \"$1\" in\n"
            "-m) cat <<'JSON'\n" +
                pip_json +
                "\nJSON\n;;\n"
                "-c) cat <<'JSON'\n" +
                paths_json +
                "\nJSON\n;;\n"
                "*) exit 9 ;;\n"
                "esac\n",
            0755);
  return path;
}

// A PET at `path` that prints `find_report` for "find" and, for "resolve
// EXE", the report that `resolve_dir`/<basename of EXE>.report holds (nothing
// when it does not exist). Every call is appended to `path`.calls.
inline std::string WriteFakePet(const std::string& path, const std::string& find_report) {
  WriteFile(path + ".find", find_report);
  WriteFile(path,
            "#!/bin/sh\n"
            "echo \"$@\" >> '" +
                path +
                ".calls'\n"
                "case \"$1\" in\n"
                "find) cat '" +
                path +
                ".find' ;;\n"
                "resolve) f='" +
                path +
                ".'$(basename \"$2\")'.report'; [ -f \"$f\" ] && cat \"$f\" ;;\n"
                "*) exit 9 ;;\n"
                "esac\n",
            0755);
  return path;
}

inline void WriteFakePetResolve(const std::string& pet, const std::string& exe_basename, const std::string& report) {
  WriteFile(pet + "." + exe_basename + ".report", report);
}

// Copies the stand-in PET (which describes the real interpreters it finds)
// into `dir` as an executable "pet"; returns its path.
inline std::string InstallStandInPet(const std::string& dir) {
  base::Result<std::string> script = base::ReadFile(INSPECTOR_SOURCE_DIR "/pet/testdata/stand_in_pet.py");
  if (!script.ok()) throw std::runtime_error(script.error().message());
  const std::string pet = dir + "/pet";
  WriteFile(pet, *script, 0755);
  return pet;
}

// A context that carries `cfg`; without an identity in it, the test acts
// with its own (as root, root's: a root runner without one runs nothing).
inline base::Context WithCfg(const config::Config& cfg, const base::Context& parent = {}) {
  auto with = std::make_shared<config::Config>(cfg);
  if (!with->run_as && ::geteuid() == 0) with->run_as = pkgaudit::RunAs{0, 0, {}};
  return config::WithConfig(parent, std::move(with));
}

}  // namespace inspector::fakes

#endif  // INSPECTOR_DISCOVERY_FAKE_INTERPRETERS_TEST_UTIL_H_
