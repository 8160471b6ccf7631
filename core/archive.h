#pragma once
// Streaming archive extraction over libarchive. Bytes come from a pull source (a file,
// memory, or a download pushing into a BytePipe) and are decompressed and unpacked as
// they arrive; nothing holds the whole archive. What happens to each entry (where it
// goes, whether it is written at all) is the caller's policy.
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "core/http.h"
#include "core/result.h"

namespace vesko::archive {

enum class Format { TarBzip2, TarZstd, Zip };

enum class EntryKind { File, Directory, Symlink, Hardlink, Other };

// One archive entry as stored. An old-style tar entry with a zero type byte is a File,
// or a Directory when its name ends in "/"; a hard link is a Hardlink even though tar
// readers report it as a regular file.
struct Entry {
    std::string name;
    EntryKind kind = EntryKind::Other;
    std::string linkName;  // symbolic or hard link target, as stored
    unsigned mode = 0;     // permission bits recorded in the archive
    int64_t size = -1;     // data size, -1 when unknown
};

// What to do with one entry.
struct Placement {
    enum class Action { Skip, WriteFile, MakeDirectory };
    Action action = Action::Skip;
    std::string path;
    // Creation mode before the process's file-creation mask. Parents a file or directory
    // needs are created with Options::parentDirMode.
    mode_t mode = 0;
    // Written instead of the entry's data when set.
    std::optional<std::string> content;

    static Placement skip() { return {}; }
    static Placement file(std::string path, mode_t mode) { return {Action::WriteFile, std::move(path), mode, {}}; }
    static Placement fileWithContent(std::string path, mode_t mode, std::string content) {
        return {Action::WriteFile, std::move(path), mode, std::move(content)};
    }
    static Placement directory(std::string path, mode_t mode) {
        return {Action::MakeDirectory, std::move(path), mode, {}};
    }
};

// Decides an entry's fate; called in archive order. A policy may also act on its own
// (make a symbolic link it has checked, log) and answer Skip; one that makes links must
// also keep later entries from being written through them. An error stops the
// extraction and is returned unchanged.
using EntryPolicy = std::function<Result<Placement>(const Entry&)>;

// Next piece of archive bytes: an empty view at the end, an error when the source failed.
// The view must stay valid until the next call.
using ReadFn = std::function<Result<std::string_view>()>;

struct Options {
    // Failures of reading (the source's own error, a corrupt stream, a malformed header,
    // a tar stream without the compression its format names) are wrapped in this
    // context; failures of the file system are returned unchanged.
    std::string readErrorContext = "tar read error";
    // When set, the context for failures while reading an entry's data instead.
    std::optional<std::string> dataErrorContext;
    mode_t parentDirMode = 0755;
    // fsync each file before its rename.
    bool syncFiles = false;
    // Once the archive is open and its compression recognised, before the first entry.
    std::function<void()> opened;
    // After each file is complete under its name.
    std::function<void(const Entry&)> fileWritten;
};

// Files are written under a temporary name beside their path and renamed when complete,
// so a failure never leaves a half-written file under an entry's name.
Result<void> extract(Format format, const ReadFn& read, const EntryPolicy& policy, const Options& options = {});

// The same over a file on disk, read seekably (a zip is read through its central
// directory only; from a pull source, through its local headers).
Result<void> extractFile(Format format, const std::string& archivePath, const EntryPolicy& policy,
                         const Options& options = {});

// A bounded queue of byte chunks between a producer thread (a download) and a consumer
// (the extraction). The producer blocks while the queue holds capacity bytes, so memory
// stays bounded whatever the relative speeds.
class BytePipe {
public:
    explicit BytePipe(size_t capacityBytes = size_t(1) << 20) : capacity_(capacityBytes) {}

    // Producer side.
    void start(long status, int64_t length);
    // false once the consumer has closed the pipe.
    bool write(std::string_view data);
    // End of data; an error reaches the consumer after the data queued before it.
    void finish(Result<void> outcome);

    // Consumer side.
    // Waits for start() and returns (status, length); the producer's error when it
    // finished without starting.
    Result<std::pair<long, int64_t>> waitStart();
    // Next chunk, valid until the next call; empty at the end.
    Result<std::string_view> read();
    // The consumer stops reading: queued data is dropped and a blocked write returns false.
    void close();

private:
    std::mutex mu_;
    std::condition_variable readable_;
    std::condition_variable writable_;
    std::deque<std::string> chunks_;
    size_t queued_ = 0;
    size_t capacity_;
    bool started_ = false;
    long status_ = 0;
    int64_t length_ = -1;
    bool finished_ = false;
    std::optional<Error> error_;
    bool closed_ = false;
    std::string current_;  // consumer only
};

struct HttpHooks {
    // Once, with the status and the announced length (-1 when none), before any byte
    // reaches the extraction. An error stops the transfer and is returned unchanged.
    std::function<Result<void>(long status, int64_t length)> onResponse;
    // For each piece of the body as the extraction takes it, on the calling thread.
    std::function<void(size_t bytes)> onBytes;
};

// Sends req and unpacks the body while it arrives: the transfer runs on a thread of its
// own and feeds a BytePipe that the extraction on the calling thread reads. A transport
// failure before the response is returned unchanged; one during the body is a read
// failure. The transfer is dropped once the archive has ended.
Result<void> extractHttp(const HttpClient& client, const HttpRequest& req, Format format, const EntryPolicy& policy,
                         const HttpHooks& hooks, std::stop_token stop = {}, const Options& options = {});

}  // namespace vesko::archive
