#pragma once
// A file written under a temporary name beside its final path and renamed over it when
// complete, so a half-written file never appears under the final name (a reader that
// only checks for existence would take it for a whole one).
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace vesko {

// Flushes dir's entries (a file created, renamed or removed in it) to the disk. Errors
// read "sync <dir>: <reason>".
Result<void> syncDir(const std::string& dir);

class AtomicFile {
public:
    AtomicFile() = default;
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;
    // An uncommitted file is removed.
    ~AtomicFile();

    // Creates the temporary file in path's directory (which must exist) with mode, less
    // the process's file-creation mask. Errors read "open <path>: <reason>".
    Result<void> open(const std::string& path, mode_t mode);
    Result<void> write(std::string_view data);
    Result<void> writeAt(const char* data, size_t size, int64_t offset);
    // Starts writing back what was written so far without waiting for it, so that a
    // later commit(true) waits only for the rest.
    void startWriteback();
    // Extends (or cuts) the file to size bytes.
    Result<void> resize(int64_t size);
    // What a commit did. renamed: the file is at path(), even when a later step failed
    // (the directory's sync after the rename: the new name may not survive a power cut).
    // Callers to whom any failure is a failure take it as a Result.
    struct Committed {
        bool renamed = false;
        Result<void> result;

        explicit operator bool() const { return result.has_value(); }
        const Error& error() const { return result.error(); }
        operator Result<void>() const { return result; }
    };
    // sync: flush to the disk before the rename, and the directory after it, so that the
    // new name survives a power cut too.
    Committed commit(bool sync);
    void discard();

    const std::string& path() const { return path_; }
    const std::string& tempPath() const { return temp_; }

private:
    Result<void> failed(const char* op);

    std::string path_;
    std::string temp_;
    int fd_ = -1;
};

}  // namespace vesko
