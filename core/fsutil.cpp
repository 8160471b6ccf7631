/*
 * Path helpers, directory creation and whole-file reading and writing over POSIX calls. The path
 * functions work on the text alone and never touch the disk. Helpers returning bool leave details
 * to errno, which makeDirs turns into a message, while those returning Result carry the text
 * themselves.
 */
#include "core/fsutil.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>

#include "core/strings.h"
#include "core/write_all.h"

namespace vesko {

// Merges one slash at the seam: "a/" and "/b" give "a/b". An absolute b does not replace a.
std::string joinPath(const std::string& a, const std::string& b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    if (a.back() == '/') return a + (b.front() == '/' ? b.substr(1) : b);
    return a + (b.front() == '/' ? b : "/" + b);
}

// "a" gives "." and "/a" gives "/". A trailing slash is not ignored: "/a/b/" gives "/a/b", and
// baseName of it is empty.
std::string dirName(const std::string& path) {
    auto pos = path.find_last_of('/');
    if (pos == std::string::npos) return ".";
    if (pos == 0) return "/";
    return path.substr(0, pos);
}

std::string baseName(const std::string& path) {
    auto pos = path.find_last_of('/');
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

std::string homeDir() {
    // An empty HOME counts as unset and falls through to the user database.
    if (const char* h = std::getenv("HOME"); h && *h) return h;
    struct passwd pw, *res = nullptr;
    char buf[4096];
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_dir) {
        return res->pw_dir;
    }
    return "";
}

std::string userConfigDir() {
    // A relative value is ignored, as the XDG rules ask.
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') return x;
    std::string home = homeDir();
    if (home.empty()) return "";
    return joinPath(home, ".config");
}

// Creates missing parents first by recursion: with only /a present, /a/b/c makes /a/b and then
// /a/b/c. Directories that already exist keep their mode.
bool mkdirAll(const std::string& dir, mode_t mode) {
    if (dir.empty()) return false;
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return true;
        errno = ENOTDIR;
        return false;
    }
    std::string parent = dirName(dir);
    if (parent != dir && parent != "." && parent != "/" && !mkdirAll(parent, mode)) return false;
    // EEXIST is accepted because another process may create the directory between the stat and
    // this call.
    if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return false;
    return true;
}

Result<void> makeDirs(const std::string& dir, mode_t mode) {
    if (!mkdirAll(dir, mode)) {
        return fail(strf("mkdir %s: %s", dir.c_str(), errnoText(errno).c_str()));
    }
    return {};
}

// True does not promise mode 0700: a link or another user's directory is left as it is and still
// succeeds.
bool makePrivateDir(const std::string& dir) {
    if (!mkdirAll(dir, 0700)) return false;
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0) return false;
    // Another user's folder, or a link, is not ours to change.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return true;
    return (st.st_mode & 0777) == 0700 || ::chmod(dir.c_str(), 0700) == 0;
}

// Follows links, so a dangling one counts as absent; a directory counts as existing.
bool fileExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

bool isDir(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Each view points into buf and is valid only during its callback. An empty file causes no
// callback, and a read error can come after earlier chunks were already delivered.
Result<void> readFileChunks(const std::string& path, const std::function<void(std::string_view)>& onChunk,
                            bool* noEntry) {
    if (noEntry) *noEntry = false;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        if (noEntry) *noEntry = (err == ENOENT);
        return fail(strf("open %s: %s", path.c_str(), errnoText(err).c_str()));
    }
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return fail(strf("read %s: %s", path.c_str(), errnoText(err).c_str()));
        }
        if (n == 0) break;
        onChunk(std::string_view(buf, static_cast<size_t>(n)));
    }
    ::close(fd);
    return {};
}

Result<std::string> readFile(const std::string& path, bool* noEntry) {
    std::string out;
    auto r = readFileChunks(path, [&out](std::string_view chunk) { out.append(chunk); }, noEntry);
    // Text gathered before a read error is dropped, so callers never see part of a file.
    if (!r) return std::unexpected(r.error());
    return out;
}

// The temporary file is written, synced and closed before the rename, so after a crash the name
// holds either the old contents or the new.
Result<void> writeFileAtomic(const std::string& path, const std::string& data, mode_t mode) {
    std::string dir = dirName(path);
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    std::string tmp = joinPath(dir, "." + baseName(path) + strf(".tmp-%016llx", (unsigned long long)rng()));
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return fail(strf("open %s: %s", tmp.c_str(), errnoText(errno).c_str()));
    auto bail = [&](const char* op) {
        // Taken before close and unlink can change errno.
        int err = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        return fail(strf("%s %s: %s", op, tmp.c_str(), errnoText(err).c_str()));
    };
    if (!writeAll(fd, data)) return bail("write");
    // The umask may have narrowed the mode given to open.
    if (::fchmod(fd, mode) != 0) return bail("chmod");
    if (::fsync(fd) != 0) return bail("sync");
    // Not handled by bail, which would close the descriptor a second time.
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return fail(strf("close %s: %s", tmp.c_str(), errnoText(err).c_str()));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return fail(strf("rename %s %s: %s", tmp.c_str(), path.c_str(), errnoText(err).c_str()));
    }
    // Syncing the directory makes the rename itself durable. Errors are ignored, since the new
    // file is already in place.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

}  // namespace vesko
