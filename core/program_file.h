#pragma once
// The running program file and where the user may write beside it. A program
// installed by a package lies where the user cannot write (or where the package
// manager alone should): its helpers then go to the user's data directory, and it is
// updated through the package manager, never by replacing its file.
#include <string>

#include "core/result.h"

namespace vesko {

// The path the kernel reports for the running program (symbolic links resolved).
Result<std::string> runningProgramPath();

// $XDG_DATA_HOME when absolute, else $HOME/.local/share; "" when neither is known.
std::string userDataDir();

// Whether a file can be created in dir, tried for real: a read-only file system, an
// ACL or a mode that refuses the user all say no, also for root.
bool canCreateFileIn(const std::string& dir);

// Whether a Debian package owns path, as `dpkg-query -S` answers; false where
// there is no dpkg.
bool ownedByPackage(const std::string& path, const std::string& dpkgQuery = "/usr/bin/dpkg-query");

// Whether this user can put a new file in place of path: write the file and its folder.
bool canReplaceFile(const std::string& path);

}  // namespace vesko
