/*
 * Streams the body of one GET into an AtomicFile and sorts any failure into a kind. The HTTP
 * client calls onStart and then onData, which share status, opened and fileFailure with the checks
 * that follow the transfer. Success leaves the body under its temporary name until commit.
 */
#include "core/download.h"

#include <optional>

#include "core/fsutil.h"

namespace vesko {

std::expected<void, DownloadFailure> FileDownload::fetch(const HttpClient& client, const std::string& url,
                                                         const std::string& path, const Hooks& hooks,
                                                         std::stop_token stop, mode_t mode) {
    using Kind = DownloadFailure::Kind;
    long status = 0;
    int64_t done = 0;
    bool opened = false;
    std::optional<DownloadFailure> fileFailure;
    auto onStart = [&](long s, int64_t length) {
        status = s;
        total_ = length;
        // opened stays false here, so the first piece of an error page makes onData abort the
        // transfer and nothing reaches the disk.
        if (s != 200) return;
        Result<void> r = makeDirs(dirName(path), 0755);
        if (r) r = file_.open(path, mode);
        if (!r) {
            fileFailure = DownloadFailure{Kind::Open, s, r.error()};
            return;
        }
        opened = true;
        if (hooks.opened) hooks.opened(length);
    };
    auto onData = [&](std::string_view data) {
        if (!opened || fileFailure) return false;
        if (auto r = file_.write(data); !r) {
            fileFailure = DownloadFailure{Kind::Write, status, r.error()};
            return false;
        }
        done += static_cast<int64_t>(data.size());
        if (hooks.chunk) hooks.chunk(data, done, total_);
        return true;
    };
    HttpRequest req;
    req.url = url;
    auto r = client.stream(req, onStart, onData, stop);
    // The order matters: onData returning false makes the transfer itself fail with "aborted", so
    // the status and the file failure are looked at before r, or they would be reported as
    // Transfer. With an empty body onData may not run, and fileFailure still catches a failed
    // open.
    if (status == 0) return std::unexpected(DownloadFailure{Kind::NoResponse, 0, r ? Error("no response") : r.error()});
    if (status != 200) return std::unexpected(DownloadFailure{Kind::Status, status, Error()});
    if (fileFailure) return std::unexpected(*fileFailure);
    if (!r) return std::unexpected(DownloadFailure{Kind::Transfer, status, r.error()});
    return {};
}

}  // namespace vesko
