// DownloadOllama and the unpacking of the server's release archive.
#include "services/llm/ollama_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <future>

#include "core/archive.h"
#include "core/download.h"
#include "core/download_base.h"
#include "core/fsutil.h"
#include "core/http.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/sha256.h"
#include "core/strings.h"
#include "services/llm/llm.h"

namespace vesko {
namespace {

// 1 MiB. The checksum list is collected in memory, so a longer reply ends its transfer.
constexpr size_t kMaxChecksumFile = 1 << 20;

// Whether a directory between dest and target is a symbolic link: writing there would
// follow the link, possibly out of dest, so such entries are refused.
bool reachesThroughLink(const std::string& dest, const std::string& target) {
    std::string d = cleanPath(dest);
    std::string t = cleanPath(target);
    // The index just past dest and its slash: 7 for "/opt/o", but 1 for "/", which already ends in
    // the slash.
    size_t pos = d == "/" ? 1 : d.size() + 1;
    for (;;) {
        // Walks down the directories below dest: with dest /d and target /d/a/b/f it tests /d/a,
        // then /d/a/b. The last name, f, has no slash after it and ends the walk; dest itself is
        // not tested.
        size_t slash = t.find('/', pos);
        if (slash == std::string::npos) return false;
        struct stat st;
        // Must be lstat, since stat would follow the link and describe what it points to. A
        // directory that does not exist yet has nothing below it, so the walk stops there.
        if (::lstat(t.substr(0, slash).c_str(), &st) != 0) return false;
        if (S_ISLNK(st.st_mode)) return true;
        pos = slash + 1;
    }
}

void logSkip(const std::string& name) { VLOGT(LLM, "Skipping path traversal entry: %s", name.c_str()); }

double megabytes(int64_t n) { return static_cast<double>(n) / 1024.0 / 1024.0; }

std::string tempDir() {
    const char* t = std::getenv("TMPDIR");
    // A TMPDIR that is set but empty counts as unset.
    return t && *t ? t : "/tmp";
}

bool endsWith(const std::string& s, std::string_view suffix) {
    // The length test comes first, as the subtraction would wrap around for a string shorter than
    // the suffix.
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// An archive that cannot be opened fails before anything else is logged.
Result<void> checkReadable(const std::string& archivePath) {
    if (::access(archivePath.c_str(), R_OK) != 0) {
        return fail(strf("open %s: %s", archivePath.c_str(), errnoText(errno).c_str()));
    }
    return {};
}

// Options for unpacking the server's archives: a failure while copying an entry's data
// is returned as the reader gives it.
archive::Options extractOptions(std::string readErrorContext) {
    archive::Options options;
    options.readErrorContext = std::move(readErrorContext);
    options.dataErrorContext = "";
    return options;
}

// Places an entry whose target is known to lie inside dest.
using KindPolicy = Result<archive::Placement> (*)(const std::string& dest, const archive::Entry&,
                                                  const std::string& target);

// What the tar and zip unpacking share: names cleaned and kept inside dest and off
// symlinked directories, and the files counted (the first five and every logEvery-th
// logged).
Result<void> extractInto(archive::Format format, const std::string& archivePath, const std::string& dest,
                         archive::Options options, int logEvery, KindPolicy byKind) {
    int files = 0;
    // The two lambdas refer to locals of this call and are used only while extractFile runs. The
    // options came by value, so the hook set here does not reach the caller's copy.
    options.fileWritten = [&](const archive::Entry& e) {
        ++files;
        // With logEvery 20 this logs files 1 to 5, then 20, 40 and so on.
        if (files <= 5 || files % logEvery == 0) {
            VLOGT(LLM, "Extracted [%d]: %s (%.1f MB)", files, e.name.c_str(), megabytes(std::max<int64_t>(e.size, 0)));
        }
    };
    auto policy = [&](const archive::Entry& e) -> Result<archive::Placement> {
        // Cleaning comes before the containment test, so ".." is judged by where it leads: with
        // dest /d, "a/../b" becomes /d/b and stays, while "../x" becomes /x and is skipped.
        std::string target = cleanPath(joinPath(dest, e.name));
        // The disk is looked at anew for each entry, because placing an earlier tar entry may have
        // made a link that this one would pass through. A refused entry is skipped and does not
        // fail the archive.
        if (!isSubPath(dest, target) || reachesThroughLink(dest, target)) {
            logSkip(e.name);
            return archive::Placement::skip();
        }
        return byKind(dest, e, target);
    };
    if (auto r = archive::extractFile(format, archivePath, policy, options); !r) return r;
    VLOGT(LLM, "Extraction complete: %d files extracted to %s", files, dest.c_str());
    return {};
}

// Makes a tar symlink entry at target when what it points to stays inside dest; a link
// that cannot be made is only logged.
Result<void> makeContainedLink(const std::string& dest, const archive::Entry& e, const std::string& target) {
    const std::string& link = e.linkName;
    // A relative link is resolved from the directory that holds it, as the system does: "x.so" at
    // /d/lib/l points to /d/lib/x.so. An absolute one is tested as it stands.
    std::string pointsTo = !link.empty() && link[0] == '/' ? link : joinPath(dirName(target), link);
    if (!isSubPath(dest, pointsTo)) {
        logSkip(e.name);
        return {};
    }
    // The link's directory may not exist yet when its entry comes up. Failing to make it is
    // returned as an error, unlike a failed symlink call below.
    if (auto m = makeDirs(dirName(target), 0755); !m) return m;
    ::remove(target.c_str());
    // symlink does not replace an existing name, hence the removal before it. A directory with
    // content survives that removal, and the link then fails with a logged warning. The link text
    // is written unchanged, so a relative link stays relative.
    if (::symlink(link.c_str(), target.c_str()) != 0) {
        std::string err = strf("symlink %s %s: %s", link.c_str(), target.c_str(), errnoText(errno).c_str());
        VLOGT(LLM, "Warning: failed to create symlink %s -> %s: %s", target.c_str(), link.c_str(), err.c_str());
    }
    return {};
}

Result<archive::Placement> placeTarEntry(const std::string& dest, const archive::Entry& e, const std::string& target) {
    switch (e.kind) {
        // The mask keeps only the read, write and execute bits: 04755 becomes 0755, without the
        // set-user-ID bit.
        case archive::EntryKind::File: return archive::Placement::file(target, e.mode & 0777);
        case archive::EntryKind::Directory: return archive::Placement::directory(target, 0755);
        case archive::EntryKind::Symlink:
            // The link is made right here, so the unpacker is told to skip the entry and has
            // nothing left to write.
            if (auto l = makeContainedLink(dest, e, target); !l) return std::unexpected(l.error());
            return archive::Placement::skip();
        default: return archive::Placement::skip();  // hard links, devices, pipes
    }
}

// Zip entries only ever become files or directories: a link entry is written with its text.
Result<archive::Placement> placeZipEntry(const std::string&, const archive::Entry& e, const std::string& target) {
    if (e.kind == archive::EntryKind::Directory) return archive::Placement::directory(target, 0755);
    // The link's text becomes the content of a plain file, so where it points need not be checked
    // as it is for tar.
    if (e.kind == archive::EntryKind::Symlink) {
        return archive::Placement::fileWithContent(target, e.mode & 0777, e.linkName);
    }
    return archive::Placement::file(target, e.mode & 0777);
}

// The checksum sha256sum.txt beside the archive gives for it.
Result<std::string> publishedChecksum(const HttpClient& client, const std::string& url, std::stop_token stop) {
    const std::string assetName = baseName(url);
    const std::string sumsUrl = dirName(url) + "/sha256sum.txt";
    VLOGT(LLM, "Verifying archive checksum against %s", sumsUrl.c_str());
    HttpRequest req;
    req.url = sumsUrl;
    std::string sums;
    long status = 0;
    auto r = client.stream(
        req, [&](long st, int64_t) { status = st; },
        [&](std::string_view d) {
            sums.append(d);
            return sums.size() <= kMaxChecksumFile;
        },
        stop);
    if (sums.size() > kMaxChecksumFile) return fail("sha256sum.txt is larger than 1 MiB");
    if (!r) return failWrap("could not get sha256sum.txt", r.error());
    if (status != 200) return fail(strf("could not get sha256sum.txt: HTTP %ld", status));
    auto want = findPublishedChecksum(sums, assetName);
    if (!want) return fail(strf("sha256sum.txt lists no checksum for %s", assetName.c_str()));
    return *want;
}

// The unpacked release, complete and marked as ours, takes the place of the empty
// install directory in one rename.
Result<void> moveIntoPlace(const std::string& staging, const std::string& installDir) {
    auto marker = writeFileAtomic(joinPath(staging, kOllamaInstallMarker),
                                  "Installed by Vesko, which removes this folder when it installs the server again.\n",
                                  0644);
    if (!marker) return marker;
    if (::rename(staging.c_str(), installDir.c_str()) != 0) {
        return fail(strf("rename %s %s: %s", staging.c_str(), installDir.c_str(), errnoText(errno).c_str()));
    }
    return {};
}

// A fresh, empty directory beside installDir, on the same file system, for unpacking.
Result<std::string> makeStagingDir(const std::string& installDir) {
    std::string tmpl = installDir + ".new-XXXXXX";
    if (!::mkdtemp(tmpl.data())) return fail(strf("mkdtemp %s: %s", tmpl.c_str(), errnoText(errno).c_str()));
    ::chmod(tmpl.c_str(), 0755);
    return tmpl;
}

}  // namespace

Result<void> clearOllamaInstallDir(const std::string& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return fail(strf("stat %s: %s", dir.c_str(), errnoText(errno).c_str()));
    }
    struct stat marker {};
    bool ours = S_ISDIR(st.st_mode) && ::lstat(joinPath(dir, kOllamaInstallMarker).c_str(), &marker) == 0 &&
                S_ISREG(marker.st_mode);
    if (ours) {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);  // links inside are removed, not followed
        if (ec) return fail(strf("remove %s: %s", dir.c_str(), ec.message().c_str()));
        return {};
    }
    if (S_ISDIR(st.st_mode) && ::rmdir(dir.c_str()) == 0) return {};  // an empty one is no one's
    return fail(strf("%s was not installed by this program; it is left as it is", dir.c_str()));
}

// Expects lines as sha256sum prints them, a digest, blanks and a name, and looks for exactly
// fileName. The digest is returned in lower case, so a list written in capitals still matches a
// lower-case digest. Without a usable line the result is nullopt, which the download treats as a
// failure.
std::optional<std::string> findPublishedChecksum(std::string_view sums, std::string_view fileName) {
    size_t i = 0;
    while (i < sums.size()) {
        size_t j = sums.find('\n', i);
        // The last line may lack its newline. Then j is the size of the text and i becomes one
        // more, which ends the loop.
        if (j == std::string_view::npos) j = sums.size();
        std::string_view line = sums.substr(i, j - i);
        i = j + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        size_t sp = line.find_first_of(" \t");
        if (sp == std::string_view::npos) continue;
        std::string_view hex = line.substr(0, sp);
        std::string_view name = line.substr(sp);
        // When only blanks follow the digest, the search gives npos; min turns that into the full
        // length, so name becomes empty and the prefix removed is never longer than the view.
        name.remove_prefix(std::min(name.find_first_not_of(" \t"), name.size()));
        if (!name.empty() && name[0] == '*') name.remove_prefix(1);  // binary-mode marker
        // Comes after the "*" is dropped, so "*./a.zip", "./a.zip" and "*a.zip" all give "a.zip".
        if (name.rfind("./", 0) == 0) name.remove_prefix(2);
        // A line with the right name but a digest of another length is passed over and the search
        // goes on. One with 64 characters that are not all hex digits ends it without a result.
        if (name != fileName || hex.size() != 64) continue;
        if (hex.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos) return std::nullopt;
        return asciiLower(std::string(hex));
    }
    return std::nullopt;
}

// A failure partway may leave files in dest; clearing them is the caller's part, as
// downloadOllamaOnce does.
Result<void> extractOllamaTarZst(const std::string& archivePath, const std::string& dest) {
    VLOGT(LLM, "Opening archive: %s", archivePath.c_str());
    if (auto r = checkReadable(archivePath); !r) return r;
    VLOGT(LLM, "Initializing zstd decoder...");
    archive::Options options = extractOptions("tar read error");
    options.opened = [] { VLOGT(LLM, "Extracting tar entries..."); };
    return extractInto(archive::Format::TarZstd, archivePath, dest, std::move(options), 20, placeTarEntry);
}

Result<void> extractOllamaZip(const std::string& archivePath, const std::string& dest) {
    VLOGT(LLM, "Opening zip archive: %s", archivePath.c_str());
    if (auto r = checkReadable(archivePath); !r) return r;
    const archive::Options options = extractOptions("zip");
    // The entry count comes first, from a pass over the directory.
    int entries = 0;
    // Skipping each entry makes this pass write nothing. The count takes in directories and
    // entries refused later, so it can exceed the number of files logged at the end.
    auto count = [&](const archive::Entry&) -> Result<archive::Placement> {
        ++entries;
        return archive::Placement::skip();
    };
    if (auto r = archive::extractFile(archive::Format::Zip, archivePath, count, options); !r) return r;
    VLOGT(LLM, "Extracting %d entries from zip...", entries);
    return extractInto(archive::Format::Zip, archivePath, dest, options, 10, placeZipEntry);
}

// ---- LLMService: the download ----

void LLMService::emitOllamaDownloadProgress(int64_t bytesDone, int64_t bytesTotal, const std::string& status,
                                            double fraction) {
    // Uses the same record as model downloads, with "ollama" in place of a model's id. The
    // fraction runs from 0 to 1.
    DownloadProgress p;
    p.ModelID = "ollama";
    p.Progress = fraction;
    p.BytesDone = bytesDone;
    p.BytesTotal = bytesTotal;
    p.Status = status;
    emit("ollama:download-progress", toJson(p));
}

// The first caller does the work: it publishes a shared future under downloadMu_, then releases
// the lock for the long run so that later callers can find the future and wait on it.
Result<void> LLMService::DownloadOllama() {
    VLOGT(LLM, "DownloadOllama called");
    std::unique_lock lock(downloadMu_);
    if (downloadRun_) {
        // Copied under the lock, so the outcome stays readable after the running caller resets
        // downloadRun_.
        std::shared_future<Result<void>> running = *downloadRun_;
        lock.unlock();
        VLOGT(LLM, "DownloadOllama: a download is already running, waiting for its outcome");
        return running.get();
    }
    std::promise<Result<void>> done;
    downloadRun_ = done.get_future().share();
    lock.unlock();

    Result<void> result;
    // An exception leaving this function would also skip the reset below, and later calls would
    // find the dead run's future instead of starting a new download.
    try {
        result = downloadOllamaOnce();
    } catch (const std::exception& e) {
        result = fail(e.what());  // the waiting callers must hear of it too
    }
    // The outcome is set before the run is cleared: a caller arriving between the two steps gets
    // the finished result at once. After the reset, the next call starts afresh, so a failed
    // download can be tried again.
    done.set_value(result);
    lock.lock();
    downloadRun_.reset();
    return result;
}

// Called only by DownloadOllama, one run at a time.
Result<void> LLMService::downloadOllamaOnce() {
    if (findOllamaBinary()) {
        VLOGT(LLM, "Ollama already installed, skipping download");
        return {};
    }
    auto dir = ollamaInstallDir();
    if (!dir) {
        VLOGT(LLM, "Cannot determine install dir: %s", dir.error().message.c_str());
        return std::unexpected(dir.error());
    }
    const std::string installDir = *dir;
    VLOGT(LLM, "Cleaning previous install at %s", installDir.c_str());
    if (auto r = clearOllamaInstallDir(installDir); !r) {
        VLOGT(LLM, "Warning: %s", r.error().message.c_str());
        return failWrap("failed to create install directory", r.error());
    }
    // Empty until the unpacked release replaces it; only ever removed while empty.
    if (auto r = makeDirs(installDir, 0755); !r) return failWrap("failed to create install directory", r.error());
    auto removeInstallDir = [&] { ::rmdir(installDir.c_str()); };

    const std::string url = downloadBaseURL() + options_.archivePath;
    VLOGT(LLM, "Downloading Ollama from %s to %s", url.c_str(), installDir.c_str());
    emitOllamaDownloadProgress(0, 0, "downloading", 0);

    VLOGT(LLM, "Starting HTTP GET for ollama archive...");
    // No overall limit, the archive is large; only a server that stops sending fails it.
    HttpClient client = HttpClient().withStallLimit(options_.stallLimit);
    Sha256 digest;
    FileDownload download;
    FileDownload::Hooks hooks;
    hooks.opened = [&](int64_t total) {
        VLOGT(LLM, "Download started, total size: %lld bytes (%.1f MB)", static_cast<long long>(total),
             megabytes(total));
        VLOGT(LLM, "Downloading to temp file: %s", download.partPath().c_str());
    };
    hooks.chunk = [&](std::string_view chunk, int64_t done, int64_t total) {
        digest.update(chunk);
        if (total > 0 && !chunk.empty()) {
            emitOllamaDownloadProgress(done, total, "downloading", static_cast<double>(done) / static_cast<double>(total));
        }
    };
    // The archive is never committed: it is unpacked from its temporary file, which goes
    // with `download`. Owner-only, in a shared temporary directory.
    auto transfer =
        download.fetch(client, url, joinPath(tempDir(), "ollama-download"), hooks, bgCancel_.get_token(), 0600);
    if (!transfer) {
        const DownloadFailure& f = transfer.error();
        switch (f.kind) {
            case DownloadFailure::Kind::NoResponse:
                VLOGT(LLM, "HTTP GET failed: %s", f.cause.message.c_str());
                return failWrap("failed to download ollama", f.cause);
            case DownloadFailure::Kind::Status:
                VLOGT(LLM, "Download returned HTTP %ld", f.status);
                return fail(strf("download failed with HTTP %ld", f.status));
            case DownloadFailure::Kind::Open:
                return failWrap("failed to create temp file", f.cause);
            case DownloadFailure::Kind::Write:
            case DownloadFailure::Kind::Transfer:
                VLOGT(LLM, "Download interrupted: %s", f.cause.message.c_str());
                return failWrap("download interrupted", f.cause);
        }
    }
    const std::string tempPath = download.partPath();
    const int64_t total = download.total();

    // Nothing of the archive is unpacked, let alone run, before it matches the pinned
    // checksum, or without one the checksum its release publishes beside it.
    Result<void> verified = [&]() -> Result<void> {
        const std::string assetName = baseName(url);
        const bool pinned = !options_.archiveSha256.empty();
        Result<std::string> want = pinned ? Result<std::string>(asciiLower(options_.archiveSha256))
                                          : publishedChecksum(client, url, bgCancel_.get_token());
        if (!want) return std::unexpected(want.error());
        std::string got = digest.hexDigest();
        if (got != *want) {
            return fail(strf("%s has SHA-256 %s, the %s checksum is %s", assetName.c_str(), got.c_str(),
                             pinned ? "pinned" : "published", want->c_str()));
        }
        VLOGT(LLM, "Checksum verified: %s", got.c_str());
        return {};
    }();
    if (!verified) {
        removeInstallDir();
        VLOGT(LLM, "Checksum verification failed: %s", verified.error().message.c_str());
        return failWrap("checksum verification failed", verified.error());
    }

    VLOGT(LLM, "Download complete, starting extraction...");
    emitOllamaDownloadProgress(total, total, "extracting", 1);

    Result<std::string> staging = makeStagingDir(installDir);
    auto removeStaging = [&] {
        std::error_code ec;
        if (staging) std::filesystem::remove_all(*staging, ec);
    };
    Result<void> extracted;
    if (!staging) {
        extracted = std::unexpected(staging.error());
    } else if (endsWith(url, ".tar.zst")) {
        VLOGT(LLM, "Extracting tar.zst archive...");
        extracted = extractOllamaTarZst(tempPath, *staging);
    } else if (endsWith(url, ".zip")) {
        VLOGT(LLM, "Extracting zip archive...");
        extracted = extractOllamaZip(tempPath, *staging);
    } else {
        extracted = fail(strf("unsupported archive format: %s", url.c_str()));
    }
    download.discard();
    VLOGT(LLM, "Temp file removed: %s", tempPath.c_str());
    if (!extracted) {
        VLOGT(LLM, "Extraction failed: %s", extracted.error().message.c_str());
        removeStaging();
        removeInstallDir();
        return failWrap("extraction failed", extracted.error());
    }

    // Checked where it was unpacked, named where it is going.
    const std::string bin = joinPath(joinPath(installDir, "bin"), "ollama");
    VLOGT(LLM, "Verifying binary at: %s", bin.c_str());
    struct stat st;
    if (::stat(joinPath(joinPath(*staging, "bin"), "ollama").c_str(), &st) != 0) {
        VLOGT(LLM, "Binary not found after extraction: stat %s: %s", bin.c_str(), errnoText(errno).c_str());
        removeStaging();
        removeInstallDir();
        return fail(strf("ollama binary not found after extraction at %s", bin.c_str()));
    }
    if (auto r = moveIntoPlace(*staging, installDir); !r) {
        VLOGT(LLM, "Extraction failed: %s", r.error().message.c_str());
        removeStaging();
        removeInstallDir();
        return failWrap("extraction failed", r.error());
    }
    emitOllamaDownloadProgress(total, total, "complete", 1);
    VLOGT(LLM, "Ollama successfully installed to %s", installDir.c_str());
    return {};
}

}  // namespace vesko
