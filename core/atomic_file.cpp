/*
 * Stages a file's bytes under a hidden random name in the target's own directory, then gives it
 * the final name with one rename. open creates the temporary file, the write and resize calls fill
 * it through fd_, and commit closes and renames it. An error in any of these drops the temporary
 * file, so open must succeed again before more is written. An fd_ of -1 and an empty temp_ mean
 * discard has nothing left to undo.
 */
#include "core/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "core/fsutil.h"
#include "core/strings.h"
#include "core/write_all.h"

namespace vesko {

AtomicFile::~AtomicFile() { discard(); }

Result<void> AtomicFile::open(const std::string& path, mode_t mode) {
    discard();
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    // Only a name collision is worth another random name; any other errno ends the loop at once.
    // The shift leaves 48 random bits, which fill the 12 hex digits.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string temp = joinPath(dirName(path), "." + baseName(path) +
                                                        strf(".part-%012llx", (unsigned long long)(rng() >> 16)));
        // O_EXCL: never reuse or follow something already there.
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0) {
            fd_ = fd;
            temp_ = temp;
            path_ = path;
            return {};
        }
        if (errno != EEXIST) return fail(strf("open %s: %s", path.c_str(), errnoText(errno).c_str()));
    }
    return fail(strf("open %s: %s", path.c_str(), errnoText(EEXIST).c_str()));
}

Result<void> AtomicFile::failed(const char* op) {
    // errno is taken first because the close and unlink in discard can overwrite it.
    int err = errno;
    std::string path = path_;
    discard();
    return fail(strf("%s %s: %s", op, path.c_str(), errnoText(err).c_str()));
}

Result<void> AtomicFile::write(std::string_view data) {
    if (!writeAll(fd_, data)) return failed("write");
    return {};
}

Result<void> AtomicFile::writeAt(const char* data, size_t size, int64_t offset) {
    if (!writeAllAt(fd_, data, size, static_cast<off_t>(offset))) return failed("write");
    return {};
}

void AtomicFile::startWriteback() {
    // A length of 0 means up to the end of the file. The result is ignored, since commit(true)
    // still does the real fsync.
    if (fd_ >= 0) ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
}

Result<void> AtomicFile::resize(int64_t size) {
    if (::ftruncate(fd_, size) != 0) return failed("truncate");
    return {};
}

AtomicFile::Committed AtomicFile::commit(bool sync) {
    if (sync && ::fsync(fd_) != 0) return {false, failed("sync")};
    int fd = fd_;
    // Given up before close, so that after a failed close the discard inside failed only unlinks
    // and doesn't close the same descriptor number twice.
    fd_ = -1;
    if (::close(fd) != 0) return {false, failed("close")};
    if (::rename(temp_.c_str(), path_.c_str()) != 0) {
        int err = errno;
        std::string msg = strf("rename %s %s: %s", temp_.c_str(), path_.c_str(), errnoText(err).c_str());
        discard();
        return {false, fail(msg)};
    }
    // The temporary name is gone now; clearing it keeps the destructor from unlinking it.
    temp_.clear();
    return {true, sync ? syncDir(dirName(path_)) : Result<void>()};
}

Result<void> syncDir(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(strf("sync %s: %s", dir.c_str(), errnoText(errno).c_str()));
    int rc = ::fsync(fd);
    int err = errno;
    ::close(fd);
    if (rc != 0) return fail(strf("sync %s: %s", dir.c_str(), errnoText(err).c_str()));
    return {};
}

void AtomicFile::discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temp_.empty()) ::unlink(temp_.c_str());
    temp_.clear();
}

}  // namespace vesko
