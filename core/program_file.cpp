/*
 * Finds where the running program and the user's data live, and whether the program file may be
 * replaced. The answers come from the system itself: a link in /proc, the environment, a probe
 * file, a dpkg query run as a child process. Only the program path reports an error; elsewhere a
 * failure becomes "" or false.
 */
#include "core/program_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "core/fsutil.h"
#include "core/process.h"
#include "core/strings.h"

namespace vesko {

Result<std::string> runningProgramPath() {
    char buf[PATH_MAX + 1];
    ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
    if (n < 0) return fail(strf("readlink /proc/self/exe: %s", errnoText(errno).c_str()));
    // readlink writes no terminating zero, so the length it returned bounds the text.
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
    // mkstemp writes the name it chose over the X's in probe, which unlink then needs.
    int fd = ::mkstemp(probe.data());
    if (fd < 0) return false;
    ::close(fd);
    ::unlink(probe.c_str());
    return true;
}

bool ownedByPackage(const std::string& path, const std::string& dpkgQuery) {
    if (::access(dpkgQuery.c_str(), X_OK) != 0) return false;
    auto query = Process::start(dpkgQuery, {"-S", path});
    if (!query) return false;
    if (!(*query)->waitFor(std::chrono::seconds(10))) {
        (*query)->signal(SIGKILL);
        return false;
    }
    // Read only after waitFor saw the end, as it is -1 before. Death by a signal counts as not
    // owned.
    int status = (*query)->waitStatus();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool canReplaceFile(const std::string& path) {
    return ::access(path.c_str(), W_OK) == 0 && canCreateFileIn(dirName(path));
}

}  // namespace vesko
