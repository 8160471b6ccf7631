/*
 * Lists one directory in a stable order, separating a missing directory from other failures
 * through noEntry.
 */
#include "core/dir_list.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "core/fsutil.h"
#include "core/strings.h"

namespace vesko {

Result<std::vector<DirEntry>> listDir(const std::string& dir, bool* noEntry) {
    if (noEntry) *noEntry = false;
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
        int err = errno;
        if (noEntry) *noEntry = err == ENOENT;
        return fail(strf("open %s: %s", dir.c_str(), errnoText(err).c_str()));
    }
    std::vector<DirEntry> out;
    while (struct dirent* de = ::readdir(d)) {
        std::string name = de->d_name;
        if (name == "." || name == "..") continue;
        bool isDir = de->d_type == DT_DIR;
        if (de->d_type == DT_UNKNOWN) {
            // Some file systems do not fill in the type.
            struct stat st {};
            // lstat keeps a symbolic link from counting as a directory. If it fails, for instance
            // because the entry has just vanished, the entry is listed as no directory.
            isDir = ::lstat(joinPath(dir, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        out.push_back({std::move(name), isDir});
    }
    ::closedir(d);
    // readdir promises no order. Names compare by bytes, so "B" sorts before "a".
    std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return out;
}

}  // namespace vesko
