/*
 * Keeps the speech models on disk under one models directory and tracks which catalogue models
 * count as installed. A model is installed when its directory holds manifest.json: the start-up
 * scan reads these markers into installedModels_, and a download writes the marker last. Downloads
 * and deletes go through exclusive(), which lets one job at a time work on a target and lets a
 * second download share the first one's result. mu_ guards the installed set and flightMu_ the
 * table of running jobs; neither is held while a job transfers or deletes files. Start-up scans,
 * picks a first-run model, then downloads the preferred model on a background thread.
 */
#include "services/models/model_manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <filesystem>

#include "core/archive.h"
#include "core/download.h"
#include "core/atomic_file.h"
#include "core/config_dirs.h"
#include "core/dir_list.h"
#include "core/download_base.h"
#include "core/fsutil.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/strings.h"
#include "core/json.h"
#include "core/record.h"

namespace vesko {
namespace {

constexpr const char* kProgressEvent = "model:download-progress";
// Both the file name directly under the models directory and the id by which DeleteModel
// recognises this file.
constexpr const char* kVADFile = "silero_vad.onnx";

// Only a "does not exist" answer counts as missing; any other failure of the query
// counts as present.
bool missing(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

ModelManager::ModelManager(PreferencesService& prefs, shell::EventSink* events, std::chrono::seconds stallLimit)
    : prefs_(prefs), events_(events), httpClient_(HttpClient(std::chrono::milliseconds(0)).withStallLimit(stallLimit)) {}

// The start-up thread uses this object, so it has to end before the members go. Its lambda ignores
// the jthread's own stop token; stop_ is what the transfers watch, so without this request the
// join could last as long as a whole download. ServiceShutdown does the same, and joinable() makes
// the second pass harmless.
ModelManager::~ModelManager() {
    stop_.request_stop();
    if (startupTask_.joinable()) startupTask_.join();
}

void ModelManager::bindMethods(shell::Binder& b) {
    b.method("ListAvailableModels", this, &ModelManager::ListAvailableModels);
    b.method("ListInstalledModels", this, &ModelManager::ListInstalledModels);
    b.method("IsModelInstalled", this, &ModelManager::IsModelInstalled);
    b.method("DownloadModel", this, &ModelManager::DownloadModel);
    b.method("DeleteModel", this, &ModelManager::DeleteModel);
}

std::string ModelManager::modelsDir() const { return modelsDirIn(prefs_.configDir()); }

// The scan has to come first: the first-run choice and the background download both consult the
// installed set. The download runs on its own thread so that start-up does not wait for the
// network.
Result<void> ModelManager::ServiceStartup(std::stop_token) {
    scanInstalledModels();
    size_t count;
    {
        std::shared_lock lk(mu_);
        count = installedModels_.size();
    }
    VLOGT(ModelManager, "Service started, %zu models installed", count);
    chooseFirstRunModel();
    startupTask_ = std::jthread([this] { ensureDefaultASRModel(); });
    return {};
}

Result<void> ModelManager::ServiceShutdown() {
    VLOGT(ModelManager, "Service stopped");
    stop_.request_stop();
    if (startupTask_.joinable()) startupTask_.join();
    return {};
}

// Takes mu_ for writing while it looks for the markers.
void ModelManager::scanInstalledModels() {
    // Directory names are taken as model ids. The scan only adds to the set, and a models
    // directory that does not exist yet is normal and leaves no log line.
    std::string dir = modelsDir();
    bool noEntry = false;
    auto entries = listDir(dir, &noEntry);
    if (!entries) {
        if (!noEntry) VLOGT(ModelManager, "Failed to scan models dir: %s", entries.error().message.c_str());
        return;
    }
    std::unique_lock lk(mu_);
    for (const auto& e : *entries) {
        if (e.isDir && fileExists(joinPath(joinPath(dir, e.name), "manifest.json"))) installedModels_.insert(e.name);
    }
}

Result<std::vector<ASRModel>> ModelManager::ListAvailableModels() const {
    std::vector<ASRModel> out = modelCatalogue();
    std::shared_lock lk(mu_);
    for (auto& m : out) m.Installed = installedModels_.count(m.ID) > 0;
    return out;
}

Result<std::vector<ASRModel>> ModelManager::ListInstalledModels() const {
    // Dereferenced unchecked because ListAvailableModels has no failing return. It takes mu_
    // itself, so mu_ must not be held here.
    std::vector<ASRModel> all = *ListAvailableModels();
    std::vector<ASRModel> out;
    for (auto& m : all) {
        if (m.Installed) out.push_back(m);
    }
    return out;
}

Result<bool> ModelManager::IsModelInstalled(const std::string& id) const {
    std::shared_lock lk(mu_);
    return installedModels_.count(id) > 0;
}

// Only joins the path, so a result does not mean that the model is installed.
Result<std::string> ModelManager::GetModelPath(const std::string& id) const { return joinPath(modelsDir(), id); }

Result<std::string> ModelManager::GetDiarizationDir() const { return joinPath(modelsDir(), "diarization"); }

// Runs work() on the calling thread as the sole job for target. A download that meets a running
// download returns that one's result; other pairings wait for the running job to end and then do
// their own work. The work must not call exclusive() for the same target, as it would wait for
// itself forever.
Result<void> ModelManager::exclusive(const std::string& target, Job job, const std::function<Result<void>()>& work) {
    std::unique_lock lk(flightMu_);
    for (;;) {
        auto it = flights_.find(target);
        if (it == flights_.end()) break;
        // Copied, since the map may change and the iterator become invalid once the lock is
        // released. The copied shared future stays usable after the entry is erased.
        Flight running = it->second;
        lk.unlock();
        if (running.job == job && job == Job::Download) {
            VLOGT(ModelManager, "Download of %s already in progress, waiting for it", target.c_str());
            return running.outcome.get();
        }
        running.outcome.wait();
        // Several waiters can wake together and one of them may claim the target first, so the
        // loop looks it up again instead of assuming that it is free.
        lk.lock();
    }
    std::promise<Result<void>> done;
    // Registered under the same lock that found the target free, so two callers cannot both start.
    flights_[target] = Flight{job, done.get_future().share()};
    lk.unlock();
    Result<void> r;
    try {
        r = work();
    } catch (const std::exception& e) {
        // An exception becomes an ordinary failure, so that the entry is still removed and the
        // waiters still get a result.
        r = fail(e.what());
    }
    lk.lock();
    // Erased before the result is published: a waiter woken by set_value then finds the target
    // free, or a newer job, and not the finished one.
    flights_.erase(target);
    lk.unlock();
    done.set_value(r);
    return r;
}

Result<void> ModelManager::DownloadModel(const std::string& id) {
    const ModelInfo* info = findModel(id);
    if (!info) return fail("unknown model: " + id);
    return exclusive("model/" + id, Job::Download, [&] { return downloadModelNow(id, *info); });
}

// Runs inside exclusive("model/" + id). If the transfer fails before the first entry is written,
// an installed model keeps its marker and stays installed; if it fails later, the marker is gone
// and the model counts as missing after a restart too.
Result<void> ModelManager::downloadModelNow(const std::string& id, const ModelInfo& info) {
    std::string dir = joinPath(modelsDir(), id);
    if (auto r = makeDirs(dir, 0755); !r) return r;
    std::string url = rebaseDownloadURL(info.DownloadURL);
    VLOGT(ModelManager, "Downloading model %s from %s", id.c_str(), url.c_str());
    // Downloading again replaces the files of an installed model: from the first file
    // written until the marker is back, the model must not count as installed.
    std::string marker = joinPath(dir, "manifest.json");
    auto uninstall = [&]() -> Result<void> {
        // ENOENT is the usual case of a first install. Any other failure stops the extraction
        // before it touches a file, so the old model stays whole and marked.
        if (::unlink(marker.c_str()) != 0 && errno != ENOENT) {
            return fail(strf("remove %s: %s", marker.c_str(), errnoText(errno).c_str()));
        }
        std::unique_lock lk(mu_);
        installedModels_.erase(id);
        return {};
    };
    if (auto r = downloadAndExtract(url, dir, id, marker, uninstall); !r) return failWrap("download failed", r.error());
    // Written only after the whole archive has been extracted, since the marker alone makes the
    // next scan count the model as installed.
    if (auto r = writeFileAtomic(marker, manifestJson(id, info.ExtractedDir), 0644); !r) return r;
    {
        std::unique_lock lk(mu_);
        installedModels_.insert(id);
    }
    // Sent after the set is updated, so a listener that reacts by listing the models already sees
    // this one. The byte counts are 0 here; the status tells that the job is done.
    emitProgress(id, 1, 0, 0, "complete", "");
    VLOGT(ModelManager, "Model installed: %s", id.c_str());
    return {};
}

// Unpacks the archive while it is being received. beforeFirstWrite runs once, ahead of the first
// accepted entry, and its failure ends the extraction; skipped entries do not trigger it. Neither
// it nor reserved is needed for a target without a marker.
Result<void> ModelManager::downloadAndExtract(const std::string& url, const std::string& dest,
                                              const std::string& progressID, const std::string& reserved,
                                              const std::function<Result<void>()>& beforeFirstWrite) {
    // Stays negative until a response gives a length. Without a positive length no progress is
    // sent; with a total of 200 bytes and 50 received, the event carries 0.25.
    int64_t total = -1;
    int64_t done = 0;
    archive::HttpHooks hooks;
    hooks.onResponse = [&](long status, int64_t length) -> Result<void> {
        if (status != 200) return fail(strf("HTTP %ld for %s", status, url.c_str()));
        total = length;
        return {};
    };
    hooks.onBytes = [&](size_t n) {
        done += static_cast<int64_t>(n);
        if (total > 0) {
            emitProgress(progressID, static_cast<double>(done) / static_cast<double>(total), done, total,
                         "downloading", "");
        }
    };
    std::string base = cleanPath(dest);
    std::string reservedPath = reserved.empty() ? "" : cleanPath(reserved);
    bool written = false;
    archive::EntryPolicy policy = [&](const archive::Entry& e) -> Result<archive::Placement> {
        // "/abs/file" lands in base/abs/file; "../x", "..data", "./" and anything else that
        // is not strictly inside are skipped.
        std::string target = cleanPath(base + "/" + e.name);
        // Compared after cleaning, so "a/../manifest.json" is caught like "manifest.json". An
        // archive that brought its own marker would make a half-extracted model look installed.
        if (!isSubPath(base, target) || target == reservedPath) return archive::Placement::skip();
        if (e.kind != archive::EntryKind::File && e.kind != archive::EntryKind::Directory) {
            return archive::Placement::skip();  // links, devices, pipes
        }
        if (!written && beforeFirstWrite) {
            if (auto r = beforeFirstWrite(); !r) return std::unexpected(r.error());
        }
        written = true;
        if (e.kind == archive::EntryKind::File) return archive::Placement::file(target, 0666);
        return archive::Placement::directory(target, 0755);
    };
    HttpRequest req;
    req.url = url;
    archive::Options options;
    // Each file reaches the disk before it gets its name (and so before the marker): after
    // a power cut a torn model file would otherwise pass for a whole one.
    options.syncFiles = true;
    return archive::extractHttp(httpClient_, req, archive::Format::TarBzip2, policy, hooks, stop_.get_token(),
                                options);
}

Result<void> ModelManager::downloadFile(const std::string& url, const std::string& destPath,
                                        const std::string& progressID) {
    FileDownload download;
    FileDownload::Hooks hooks;
    hooks.chunk = [&](std::string_view, int64_t done, int64_t total) {
        if (total > 0) {
            emitProgress(progressID, static_cast<double>(done) / static_cast<double>(total), done, total,
                         "downloading", "");
        }
    };
    auto r = download.fetch(httpClient_, url, destPath, hooks, stop_.get_token());
    if (!r) {
        if (r.error().kind == DownloadFailure::Kind::Status) return fail(strf("HTTP %ld for %s", r.error().status, url.c_str()));
        return std::unexpected(r.error().cause);
    }
    // Reached only when the fetch succeeded; the failure paths above return without committing.
    return download.commit(true);
}

void ModelManager::emitProgress(const std::string& id, double progress, int64_t done, int64_t total,
                                const std::string& status, const std::string& error) {
    // events_ may be null, in which case downloads run without reporting progress.
    if (!events_) return;
    DownloadProgress p;
    p.ModelID = id;
    p.Progress = progress;
    p.BytesDone = done;
    p.BytesTotal = total;
    p.Status = status;
    p.Error = error;
    events_->emit(kProgressEvent, toJson(p));
}

Result<void> ModelManager::DownloadVADModel() {
    return exclusive("vad", Job::Download, [&] { return downloadVADNow(); });
}

Result<void> ModelManager::downloadVADNow() {
    std::string path = joinPath(modelsDir(), kVADFile);
    // Checked again inside the exclusive job: EnsureVADModel looks without a lock, and another
    // download may have finished in between.
    if (fileExists(path)) {
        VLOGT(ModelManager, "VAD model already downloaded");
        return {};
    }
    if (auto r = makeDirs(modelsDir(), 0755); !r) return r;
    VLOGT(ModelManager, "Downloading Silero VAD model...");
    return downloadFile(rebaseDownloadURL(std::string(kDefaultDownloadBase) + kVADModelPath), path, "vad");
}

Result<void> ModelManager::EnsureVADModel() {
    if (!fileExists(joinPath(modelsDir(), kVADFile))) return DownloadVADModel();
    return {};
}

Result<void> ModelManager::DownloadDiarizationModels() {
    return exclusive("diarization", Job::Download, [&] { return downloadDiarizationNow(); });
}

Result<void> ModelManager::downloadDiarizationNow() {
    std::string dir = joinPath(modelsDir(), "diarization");
    if (auto r = makeDirs(modelsDir(), 0755); !r) return r;
    if (auto r = makeDirs(dir, 0755); !r) return r;
    // The two parts are tested separately, so a retry after the embedding download failed fetches
    // only that file and not the segmentation archive again.
    if (missing(joinPath(joinPath(dir, kSegmentationDir), "model.onnx"))) {
        VLOGT(ModelManager, "Downloading speaker segmentation model...");
        auto r = downloadAndExtract(rebaseDownloadURL(std::string(kDefaultDownloadBase) + kSegmentationModelPath), dir,
                                    "segmentation");
        if (!r) return failWrap("segmentation model download failed", r.error());
    }
    std::string embedding = joinPath(dir, kEmbeddingModelFile);
    if (missing(embedding)) {
        VLOGT(ModelManager, "Downloading speaker embedding model...");
        auto r = downloadFile(rebaseDownloadURL(std::string(kDefaultDownloadBase) + kEmbeddingModelPath), embedding,
                              "embedding");
        if (!r) return failWrap("embedding model download failed", r.error());
    }
    VLOGT(ModelManager, "Diarization models installed");
    return {};
}

Result<void> ModelManager::DeleteModel(const std::string& id) {
    // The id becomes part of a path that is removed recursively, so it has to be a single path
    // element before anything is joined.
    if (!isPathElement(id)) return fail("invalid model id: " + quote(id));
    // The same name as the downloads that write there.
    std::string target = "model/" + id;
    // Deleting "diarization" must wait for the job of that name; under "model/diarization" it
    // would run alongside the download and remove files as they are written.
    if (id == "diarization") target = "diarization";
    if (id == kVADFile) target = "vad";
    return exclusive(target, Job::Delete, [&]() -> Result<void> {
        std::string path = joinPath(modelsDir(), id);
        std::error_code ec;
        // Removing a path that does not exist is no error, so deleting a model that is not there
        // succeeds. The id leaves the set only after the removal has succeeded.
        std::filesystem::remove_all(path, ec);
        if (ec) return fail(strf("unlinkat %s: %s", path.c_str(), ec.message().c_str()));
        {
            std::unique_lock lk(mu_);
            installedModels_.erase(id);
        }
        VLOGT(ModelManager, "Model deleted: %s", id.c_str());
        return {};
    });
}

namespace {

// Whether the user's preferences file holds a speech model (even ""): a first run has no
// file, or a file written before the key existed.
bool preferencesNameAModel(const std::string& path) {
    bool noEntry = false;
    auto data = readFile(path, &noEntry);
    if (!data) return !noEntry;  // unreadable: not ours to change
    auto j = parseJson(*data);
    // A file that is not a JSON object counts as naming a model, so the first-run choice leaves it
    // alone.
    if (!j || !j->is_object()) return true;
    return presentMember(*j, "asrModelId") != nullptr;
}

std::string userLocale() {
    // The order in which POSIX ranks these variables. An empty value counts as unset: LC_ALL=""
    // with LANG="de_DE.UTF-8" gives "de_DE.UTF-8".
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* v = std::getenv(name);
        if (v && *v) return v;
    }
    return "";
}

}  // namespace

// Before the start-up download and before the page can read the preferences, so both
// see the choice.
void ModelManager::chooseFirstRunModel() {
    // Either an installed model or a stored choice, even an empty one, means that this is no first
    // run.
    if (!ListInstalledModels()->empty() || preferencesNameAModel(prefs_.configPath())) return;
    std::string locale = userLocale();
    std::string id = recommendedModelFor(locale);
    VLOGT(ModelManager, "First run: speech model %s recommended for locale %s", id.c_str(), quote(locale).c_str());
    prefs_.setFirstRunModel(id);
}

// Runs on startupTask_. It goes through DownloadModel, so a request for the same model made
// meanwhile joins this transfer instead of starting a second. A failure is only logged, as no
// caller waits for the result.
void ModelManager::ensureDefaultASRModel() {
    std::string id = prefs_.get().ASRModelID;
    if (id.empty()) return;
    if (*IsModelInstalled(id)) {
        VLOGT(ModelManager, "Default ASR model %s already installed", id.c_str());
        return;
    }
    if (!findModel(id)) {
        VLOGT(ModelManager, "Default ASR model %s not found in registry, skipping auto-download", id.c_str());
        return;
    }
    VLOGT(ModelManager, "Default ASR model %s not installed, starting auto-download...", id.c_str());
    if (auto r = DownloadModel(id); !r) {
        VLOGT(ModelManager, "Auto-download of %s failed: %s", id.c_str(), r.error().message.c_str());
    } else {
        VLOGT(ModelManager, "Auto-download of %s completed successfully", id.c_str());
    }
}

}  // namespace vesko
