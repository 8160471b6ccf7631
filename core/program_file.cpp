#include "core/program_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <sstream>

#include "core/fsutil.h"
#include "core/strings.h"

namespace vesko {

Result<std::string> runningProgramPath() {
    char buf[PATH_MAX + 1];
    ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
    if (n < 0) return fail(strf("readlink /proc/self/exe: %s", errnoText(errno).c_str()));
    std::string path(buf, static_cast<size_t>(n));
    // A program file replaced while it runs reads "<path> (deleted)".
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
        path.erase(path.size() - deleted.size());
    }
    return path;
}

std::string userDataDir() {
    if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x == '/') return x;
    std::string home = homeDir();
    if (home.empty()) return "";
    return joinPath(joinPath(home, ".local"), "share");
}

bool canCreateFileIn(const std::string& dir) {
    std::string probe = joinPath(dir, ".vesko-write-test-XXXXXX");
    int fd = ::mkstemp(probe.data());
    if (fd < 0) return false;
    ::close(fd);
    ::unlink(probe.c_str());
    return true;
}

bool ownedByPackage(const std::string& path, const std::string& dpkgInfoDir) {
    auto list = readFile(joinPath(dpkgInfoDir, "vesko.list"));
    if (!list) return false;
    std::istringstream in(*list);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        if (line == path) return true;
        // The list names the paths as packed; /bin and /usr/bin may be one folder.
        char real[PATH_MAX];
        if (::realpath(line.c_str(), real) && path == real) return true;
    }
    return false;
}

bool canReplaceFile(const std::string& path) {
    return ::access(path.c_str(), W_OK) == 0 && canCreateFileIn(dirName(path));
}

}  // namespace vesko
