/*
 * Unpacks tar and zip archives through libarchive, asking a callback where each entry goes and
 * writing files under temporary names until they are whole. extract and extractFile each build a
 * reader, enable just the wanted format and hand over to Extraction::run, which loops over the
 * headers; they differ in whether bytes come through readCallback or from a descriptor. For HTTP,
 * a second thread pushes body chunks into a BytePipe while the calling thread pulls them out
 * through extract. The pipe's state is shared under its mutex, and the pipe must outlive the
 * transfer thread.
 */
#include "core/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <thread>

#include "core/atomic_file.h"
#include "core/fsutil.h"
#include "core/strings.h"

namespace vesko::archive {
namespace {

struct Source {
    const ReadFn* read = nullptr;
    std::optional<Error> error;  // the source's own failure, which names the real cause
};

// Bridges ReadFn to libarchive's pull interface: a positive count is data, 0 the end of input and
// -1 a failure. The buffer is lent, not copied, hence ReadFn's rule that a view lasts until the
// next call.
la_ssize_t readCallback(struct ::archive* a, void* user, const void** buffer) {
    auto* src = static_cast<Source*>(user);
    Result<std::string_view> r;
    try {
        r = (*src->read)();
    } catch (const std::exception& e) {
        // An exception must not unwind through libarchive's C frames, so it becomes an ordinary
        // read failure.
        r = fail(e.what());
    }
    if (!r) {
        // Kept beside libarchive's own copy of the text so that readError can tell a failed source
        // from a corrupt archive. The "%s" keeps percent signs in the message from being taken as
        // a format.
        src->error = r.error();
        archive_set_error(a, EIO, "%s", r.error().message.c_str());
        return -1;
    }
    *buffer = r->data();
    return static_cast<la_ssize_t>(r->size());
}

class Reader {
public:
    // archive_read_new may return null, so callers check get() before using it.
    Reader() : a_(archive_read_new()) {}
    ~Reader() {
        if (a_) archive_read_free(a_);
    }
    struct ::archive* get() const { return a_; }

private:
    struct ::archive* a_;
};

// The compression a tar format names; code ARCHIVE_FILTER_NONE for zip.
struct Compression {
    int code;
    const char* name;        // "<name> init failed"
    const char* streamName;  // "not a <streamName> stream"
};

Compression compressionOf(Format format) {
    switch (format) {
        case Format::TarBzip2: return {ARCHIVE_FILTER_BZIP2, "bzip2", "bzip2"};
        case Format::TarZstd: return {ARCHIVE_FILTER_ZSTD, "zstd", "Zstandard"};
        case Format::Zip: break;
    }
    // The null names are never formatted: setUp and run look at them only when code is not
    // ARCHIVE_FILTER_NONE.
    return {ARCHIVE_FILTER_NONE, nullptr, nullptr};
}

std::string libraryError(struct ::archive* a, const char* otherwise) {
    const char* msg = archive_error_string(a);
    return msg ? msg : otherwise;
}

// seekable: a zip is read through its central directory only, never from its local
// headers (which a damaged or crafted file can make disagree with the directory).
Result<void> setUp(struct ::archive* a, Format format, bool seekable) {
    Compression c = compressionOf(format);
    // Anything but ARCHIVE_OK is refused, including the ARCHIVE_WARN libarchive gives when it
    // could only fall back on an external decompression program.
    if (c.code != ARCHIVE_FILTER_NONE && archive_read_support_filter_by_code(a, c.code) != ARCHIVE_OK) {
        return failWrap(strf("%s init failed", c.name), Error(libraryError(a, "filter not supported")));
    }
    int r;
    if (format != Format::Zip) {
        r = archive_read_support_format_tar(a);
    } else if (seekable) {
        r = archive_read_support_format_zip_seekable(a);
    } else {
        r = archive_read_support_format_zip_streamable(a);
    }
    if (r != ARCHIVE_OK) return fail(libraryError(a, "archive format not supported"));
    return {};
}

// Copies what a policy needs out of libarchive's entry, which the next header read reuses. Missing
// names become empty strings.
Entry describe(struct ::archive_entry* e) {
    Entry out;
    const char* name = archive_entry_pathname_utf8(e);
    if (!name) name = archive_entry_pathname(e);
    out.name = name ? name : "";
    out.mode = archive_entry_perm(e);
    // The -1 for an unknown size also keeps writeFile from resizing, since it is never greater
    // than the bytes written.
    out.size = archive_entry_size_is_set(e) ? archive_entry_size(e) : -1;
    // Tested before the file type, which would otherwise classify the link as a plain file and
    // lose its target.
    if (const char* hard = archive_entry_hardlink(e)) {
        out.kind = EntryKind::Hardlink;
        out.linkName = hard;
        return out;
    }
    switch (archive_entry_filetype(e)) {
        case AE_IFREG: out.kind = EntryKind::File; break;
        case AE_IFDIR: out.kind = EntryKind::Directory; break;
        case AE_IFLNK:
            out.kind = EntryKind::Symlink;
            if (const char* s = archive_entry_symlink(e)) out.linkName = s;
            break;
        default: out.kind = EntryKind::Other; break;
    }
    return out;
}

// Borrows the reader, source and options; all three must outlive it. The reader must already be
// open when run is called.
class Extraction {
public:
    Extraction(struct ::archive* a, Source& src, Format format, const Options& options)
        : a_(a), src_(src), format_(format), options_(options) {}

    // The reader's failure: the source's own error when it had one (the real cause of a
    // broken transfer), else libarchive's text.
    Error readError(bool inData = false) const {
        return inContext(src_.error ? src_.error->message : libraryError(a_, "unknown error"), inData);
    }

    // Handles entries one by one and stops at the first failure. Files and directories finished
    // before that stay on disk, as nothing here rolls them back.
    Result<void> run(const EntryPolicy& policy) {
        // The reader would pass plain tar data through as well. A source that failed
        // before the compression could be recognised names the real cause.
        if (Compression c = compressionOf(format_);
            c.code != ARCHIVE_FILTER_NONE && archive_filter_code(a_, 0) != c.code) {
            return std::unexpected(src_.error ? readError() : inContext(strf("not a %s stream", c.streamName)));
        }
        if (options_.opened) options_.opened();
        for (;;) {
            struct ::archive_entry* e = nullptr;
            int r = archive_read_next_header(a_, &e);
            if (r == ARCHIVE_EOF) return {};
            // libarchive's codes fall with severity: ARCHIVE_WARN is -20, ARCHIVE_FAILED -25 and
            // ARCHIVE_FATAL -30. A warning therefore still yields a usable entry, while the two
            // below it end the run.
            if (r < ARCHIVE_WARN) return std::unexpected(readError());
            Entry entry = describe(e);
            auto placement = policy(entry);
            if (!placement) return std::unexpected(placement.error());
            switch (placement->action) {
                case Placement::Action::Skip: break;  // the reader skips the data
                case Placement::Action::MakeDirectory:
                    if (auto m = makeDirs(placement->path, placement->mode); !m) return m;
                    break;
                case Placement::Action::WriteFile:
                    if (auto w = writeFile(*placement, entry); !w) return w;
                    break;
            }
        }
    }

private:
    // An unset dataErrorContext falls back to readErrorContext. One set to an empty string still
    // counts as set, and leaves the cause without a prefix.
    Error inContext(std::string cause, bool inData = false) const {
        const std::string& context =
            inData && options_.dataErrorContext ? *options_.dataErrorContext : options_.readErrorContext;
        if (context.empty()) return Error(std::move(cause));
        return wrap(context, Error(std::move(cause)));
    }

    // Each early return destroys the local AtomicFile, which removes the temporary file, so only
    // commit can make the name appear.
    Result<void> writeFile(const Placement& p, const Entry& entry) {
        if (auto m = makeDirs(dirName(p.path), options_.parentDirMode); !m) return m;
        AtomicFile file;
        if (auto o = file.open(p.path, p.mode); !o) return o;
        // The entry's own data stays unread here; the next header read passes over it.
        if (p.content) {
            if (auto w = file.write(*p.content); !w) return w;
            return commit(file, entry);
        }
        // end is the highest offset written so far, not the sum of block sizes, because blocks of
        // a sparse entry may leave gaps between them.
        int64_t end = 0;
        int64_t unflushed = 0;
        for (;;) {
            const void* buf = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            int r = archive_read_data_block(a_, &buf, &size, &offset);
            if (r == ARCHIVE_EOF) break;
            if (r < ARCHIVE_WARN) return std::unexpected(readError(true));
            if (size == 0) continue;
            if (auto w = file.writeAt(static_cast<const char*>(buf), size, offset); !w) return w;
            end = std::max<int64_t>(end, offset + static_cast<int64_t>(size));
            // Writeback overlaps decompression instead of all waiting for the final sync.
            unflushed += static_cast<int64_t>(size);
            // Only worth it when commit will sync. With 64 KiB blocks, writeback starts after
            // every 128 of them (8 MiB), so a 20 MiB file leaves about 4 MiB for the final sync to
            // start.
            if (options_.syncFiles && unflushed >= (int64_t(8) << 20)) {
                file.startWriteback();
                unflushed = 0;
            }
        }
        // A sparse entry may end in a hole.
        if (entry.size > end) {
            if (auto t = file.resize(entry.size); !t) return t;
        }
        return commit(file, entry);
    }

    Result<void> commit(AtomicFile& file, const Entry& entry) {
        if (auto c = file.commit(options_.syncFiles); !c) return c;
        // Called after the rename, so the hook can open the file under its final name.
        if (options_.fileWritten) options_.fileWritten(entry);
        return {};
    }

    struct ::archive* a_;
    Source& src_;
    Format format_;
    const Options& options_;
};

}  // namespace

Result<void> extract(Format format, const ReadFn& read, const EntryPolicy& policy, const Options& options) {
    Reader reader;
    struct ::archive* a = reader.get();
    if (!a) return fail("archive_read_new failed");
    // Formats and filters must be enabled before the open call, which already probes the input
    // against them.
    if (auto s = setUp(a, format, false); !s) return s;
    Source src;
    src.read = &read;
    Extraction extraction(a, src, format, options);
    // Opening pulls the first bytes to detect compression, so readCallback can run and fail here;
    // readError then reports the source's own error. libarchive keeps the address of src, which
    // must stay put until reading ends.
    if (archive_read_open(a, &src, nullptr, readCallback, nullptr) != ARCHIVE_OK) {
        return std::unexpected(extraction.readError());
    }
    return extraction.run(policy);
}

Result<void> extractFile(Format format, const std::string& archivePath, const EntryPolicy& policy,
                         const Options& options) {
    Reader reader;
    struct ::archive* a = reader.get();
    if (!a) return fail("archive_read_new failed");
    // Done before the file is opened, so this return has no descriptor to close.
    if (auto s = setUp(a, format, true); !s) return s;
    int fd = ::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(strf("open %s: %s", archivePath.c_str(), errnoText(errno).c_str()));
    // Seekable, so a zip is read through its central directory.
    Source none;
    Extraction extraction(a, none, format, options);
    Result<void> r;
    // Reads in blocks of 64 KiB. The descriptor stays ours: libarchive does not close one passed
    // this way.
    if (archive_read_open_fd(a, fd, 1 << 16) != ARCHIVE_OK) {
        r = std::unexpected(extraction.readError());
    } else {
        r = extraction.run(policy);
    }
    // The reader lets go of the descriptor before it is closed; the result waits in r so that a
    // failed open or run passes through here too.
    archive_read_close(a);
    ::close(fd);
    return r;
}

void BytePipe::start(long status, int64_t length) {
    std::lock_guard lk(mu_);
    started_ = true;
    status_ = status;
    length_ = length;
    readable_.notify_all();
}

// Copies data into the queue, so the caller may reuse its buffer on return. With a capacity of
// 1048576 and 1000000 bytes queued, a chunk of 100000 waits until at most 948576 remain.
bool BytePipe::write(std::string_view data) {
    std::unique_lock lk(mu_);
    // A chunk larger than the capacity still passes when the queue is empty.
    writable_.wait(lk, [&] { return closed_ || queued_ == 0 || queued_ + data.size() <= capacity_; });
    if (closed_) return false;
    // An empty chunk must not be queued: read would hand it over as an empty view, which means end
    // of data.
    if (data.empty()) return true;
    chunks_.emplace_back(data);
    queued_ += data.size();
    readable_.notify_one();
    return true;
}

void BytePipe::finish(Result<void> outcome) {
    std::lock_guard lk(mu_);
    finished_ = true;
    if (!outcome) error_ = outcome.error();
    readable_.notify_all();
}

// A recorded start wins over a later failure: after start(200, n) and finish(error) this still
// returns 200, and the error comes out of read.
Result<std::pair<long, int64_t>> BytePipe::waitStart() {
    std::unique_lock lk(mu_);
    readable_.wait(lk, [&] { return started_ || finished_ || closed_; });
    if (started_) return std::pair{status_, length_};
    if (error_) return std::unexpected(*error_);
    return fail("no response");
}

// Tests closed_, then the queue, then error_, so queued chunks are delivered before a producer's
// failure or the end.
Result<std::string_view> BytePipe::read() {
    std::unique_lock lk(mu_);
    readable_.wait(lk, [&] { return !chunks_.empty() || finished_ || closed_; });
    if (closed_) return fail("read from a closed pipe");
    if (!chunks_.empty()) {
        // The chunk moves into current_ so the returned view survives the unlock. It stops
        // counting towards capacity at once, so memory can hold the queue plus this one chunk.
        current_ = std::move(chunks_.front());
        chunks_.pop_front();
        queued_ -= current_.size();
        writable_.notify_one();
        return std::string_view(current_);
    }
    if (error_) return std::unexpected(*error_);
    return std::string_view();
}

// Wakes both sides, since either may be waiting. Calling it again changes nothing.
void BytePipe::close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    chunks_.clear();
    queued_ = 0;
    writable_.notify_all();
    readable_.notify_all();
}

Result<void> extractHttp(const HttpClient& client, const HttpRequest& req, Format format, const EntryPolicy& policy,
                         const HttpHooks& hooks, std::stop_token stop, const Options& options) {
    BytePipe pipe;
    std::stop_source transferStop;
    // Joins two reasons to stop into one token: the caller's request and Release below. If stop
    // was already requested, the callback runs right here.
    std::stop_callback linkStop(stop, [&] { transferStop.request_stop(); });
    // Declared after pipe and transferStop, which it uses by reference, so its destructor joins
    // the thread before they are destroyed.
    std::jthread transfer([&] {
        std::function<void(long, int64_t)> onStart = [&](long status, int64_t length) { pipe.start(status, length); };
        std::function<bool(std::string_view)> onData = [&](std::string_view d) { return pipe.write(d); };
        auto r = client.stream(req, onStart, onData, transferStop.get_token());
        pipe.finish(r ? Result<void>{} : Result<void>(std::unexpected(r.error())));
    });
    // Runs before the transfer thread is joined, on every path: a producer blocked on a
    // full pipe, or curl waiting for a slow server, must let go.
    struct Release {
        BytePipe& pipe;
        std::stop_source& stop;
        ~Release() {
            pipe.close();
            stop.request_stop();
        }
    } release{pipe, transferStop};

    auto started = pipe.waitStart();
    if (!started) return std::unexpected(started.error());
    // The status is not judged here: a 404 reaches the hook just like a 200, and the hook's error
    // returns before anything is unpacked.
    if (hooks.onResponse) {
        if (auto r = hooks.onResponse(started->first, started->second); !r) return r;
    }
    ReadFn read = [&]() -> Result<std::string_view> {
        auto r = pipe.read();
        // The empty view that marks the end is not reported as progress.
        if (r && !r->empty() && hooks.onBytes) hooks.onBytes(r->size());
        return r;
    };
    return extract(format, read, policy, options);
}

}  // namespace vesko::archive
