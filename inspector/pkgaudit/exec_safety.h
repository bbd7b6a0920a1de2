// Whether an executable is safe to run with root's rights.
//
// A root supervisor that has no run-as identity must not run a program that
// another user could change or replace, or that user's code runs as root. The
// check walks the path from "/" element by element, following every symbolic
// link on the way (in the directory part too), and refuses when any element
// reached is owned by someone other than root, or when a directory on the way
// is writable by group or others. A sticky directory (such as /tmp) is
// tolerated when the entry in it belongs to root, since then nobody else may
// rename or remove that entry.
//
// Thread safety: stateless; the answer holds for the moment of the check only.
#ifndef INSPECTOR_PKGAUDIT_EXEC_SAFETY_H_
#define INSPECTOR_PKGAUDIT_EXEC_SAFETY_H_

#include <string>

#include "base/error.h"

namespace inspector::pkgaudit {

// Returns nothing when only root can change the executable at `path` (an
// absolute path) and every directory leading to it; otherwise the reason,
// naming the element ("/home/u/venv is owned by uid 1000"). An element that
// cannot be examined also refuses, with the file-system error as the cause.
base::Error CheckOnlyRootCanChange(const std::string& path);

// The same for a directory that a child searches or reads its start-up files
// from: beyond the way to it, the directory itself must be writable by root
// alone (in a sticky one others may still add entries).
base::Error CheckOnlyRootCanChangeDir(const std::string& path);

}  // namespace inspector::pkgaudit

#endif  // INSPECTOR_PKGAUDIT_EXEC_SAFETY_H_
