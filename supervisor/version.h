// What the program reports for --version: the release it is, the commit it
// was built from and how it is linked. The values live in one generated unit
// (version.cc), so a new commit recompiles that unit alone.
#ifndef SUPERVISOR_VERSION_H_
#define SUPERVISOR_VERSION_H_

#include <string>

namespace supervisor::build {

// The release version, from the VERSION file at the top of the tree.
const char* Version();
// The abbreviated commit the build was configured from, "unknown" without
// git.
const char* Commit();
// "static" for the statically linked program, "dynamic" otherwise
// (sanitizer builds).
const char* Linkage();

// "supervisor VERSION (commit COMMIT) LINKAGE", without a line feed.
std::string VersionLine();

}  // namespace supervisor::build

#endif  // SUPERVISOR_VERSION_H_
