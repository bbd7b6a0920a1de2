#include "supervisor/session/components.h"

#include <cerrno>
#include <cstdint>

#include "base/file.h"
#include "base/path.h"
#include "base/process.h"
#include "base/strings.h"

namespace supervisor {
namespace {

constexpr uint32_t kDirMode = 0755;

// Replaces whatever stands at `link` by a link to `content`. The old entry
// may be a tree of any depth; removing it never follows a link and holds a
// bounded number of descriptors.
base::Error ReplaceWithLink(const std::string& content, const std::string& link) {
  RETURN_IF_ERROR(base::RemoveTree(link), "unable to replace " + base::Quote(link));
  RETURN_IF_ERROR(base::Symlink(content, link), "unable to link " + base::Quote(link));
  return base::Error();
}

// Stats `dir` following links; a missing one is no error and gives false.
base::Result<bool> DirPresent(const std::string& dir) {
  auto info = base::Stat(dir);
  if (info.ok()) return true;
  if (base::ErrnoOf(info.error()) == ENOENT) return false;
  return info.error();
}

}  // namespace

base::Error linkEntries(const std::string& src, const std::string& dst) {
  RETURN_IF_ERROR(base::MakeDirs(dst, kDirMode), "unable to create " + base::Quote(dst));
  ASSIGN_OR_RETURN(std::vector<std::string> names, base::ListDir(src),
                   "unable to read session components at " + base::Quote(src));
  for (const std::string& name : names) {
    RETURN_IF_ERROR(ReplaceWithLink(base::JoinPath(src, name), base::JoinPath(dst, name)));
  }
  return base::Error();
}

base::Error LinkSessionComponents(const std::string& install_dir, const std::string& components_dir) {
  ASSIGN_OR_RETURN(bool present, DirPresent(components_dir),
                   "unable to stat session components at " + base::Quote(components_dir));
  if (!present) return base::Error();  // no components volume in this container
  return linkEntries(components_dir, install_dir);
}

base::Error expandLinkedDir(const std::string& path) {
  ASSIGN_OR_RETURN(base::FileInfo info, base::Lstat(path), "unable to stat " + base::Quote(path));
  if (!info.IsSymlink()) return base::Error();
  ASSIGN_OR_RETURN(std::string target, base::ReadLink(path), "unable to read link " + base::Quote(path));
  RETURN_IF_ERROR(base::Remove(path), "unable to remove link " + base::Quote(path));
  return linkEntries(target, path);
}

base::Error LinkMeridaneBundled(const std::string& install_dir, const std::string& payload_dir) {
  ASSIGN_OR_RETURN(bool present, DirPresent(payload_dir),
                   "unable to stat meridane payload at " + base::Quote(payload_dir));
  if (!present) return base::Error();  // no code-editor payload volume
  // Replacing "bundled" through a linked "bin" would write into the volume
  // behind the link; make both levels real directories first.
  for (const char* dir : {"bin", "bin/meridane-server"}) RETURN_IF_ERROR(expandLinkedDir(base::JoinPath(install_dir, dir)));
  return ReplaceWithLink(payload_dir, base::JoinPath(install_dir, "bin/meridane-server/bundled"));
}

base::Error LinkComponents() {
  RETURN_IF_ERROR(LinkSessionComponents(serverInstallDir(), sessionComponentsDir()));
  return LinkMeridaneBundled(serverInstallDir(), meridaneBundleDir());
}

base::Error LinkComponentsAndExec(const std::vector<std::string>& args, const std::string& install_dir,
                                  const std::string& components_dir, const std::string& payload_dir) {
  if (args.empty()) return base::Error::New("--link-components requires a program to run");
  RETURN_IF_ERROR(LinkSessionComponents(install_dir, components_dir));
  RETURN_IF_ERROR(LinkMeridaneBundled(install_dir, payload_dir));
  return base::ExecReplace(args[0], args, base::Environ());
}

base::Error LinkComponentsAndExec(const std::vector<std::string>& args) {
  return LinkComponentsAndExec(args, serverInstallDir(), sessionComponentsDir(), meridaneBundleDir());
}

}  // namespace supervisor
