#pragma once
// A GET streamed into a file that appears whole or not at all: the body goes to a
// temporary file beside the target (AtomicFile) and is renamed over it by commit. The
// one way the program downloads a file.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/atomic_file.h"
#include "core/http.h"
#include "core/result.h"

namespace vesko {

// Why a download ended without a whole body; callers word each kind their own way.
struct DownloadFailure {
    enum class Kind {
        NoResponse,  // no status arrived; cause is the transfer's error or "no response"
        Status,      // a status other than 200
        Open,        // the temporary file (or its directory) could not be made
        Write,       // writing it failed
        Transfer,    // the transfer broke off after the status
    };
    Kind kind;
    long status = 0;
    Error cause;
};

class FileDownload {
public:
    // total is the content length, -1 when the server sent none.
    struct Hooks {
        // The status was 200 and the temporary file is open.
        std::function<void(int64_t total)> opened;
        // A piece of the body, once it is written.
        std::function<void(std::string_view data, int64_t done, int64_t total)> chunk;
    };

    // Streams url into the temporary file of path (its directory is created), made with
    // mode (less the umask).
    std::expected<void, DownloadFailure> fetch(const HttpClient& client, const std::string& url,
                                               const std::string& path, const Hooks& hooks = {},
                                               std::stop_token stop = {}, mode_t mode = 0666);
    // Renames the whole file over path. sync: flush it to the disk first.
    Result<void> commit(bool sync) { return file_.commit(sync); }
    // Where the body is until commit; removed with this object when not committed.
    const std::string& partPath() const { return file_.tempPath(); }
    // Removes the temporary file now.
    void discard() { file_.discard(); }
    int64_t total() const { return total_; }

private:
    AtomicFile file_;
    int64_t total_ = -1;
};

}  // namespace vesko
