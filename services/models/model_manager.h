#pragma once
// ModelManager: which speech models are installed under models/, where their files
// lie, and their downloads (speech models as streamed tar.bz2 archives, the voice-activity
// and speaker models) with progress events "model:download-progress".
#include <functional>
#include <future>
#include <map>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/http.h"
#include "services/models/model_registry.h"
#include "services/preferences/preferences.h"
#include "shell/service.h"

namespace vesko {

class ModelManager : public shell::Service {
public:
    // events may be null (no events). The manager's HTTP client has no overall time limit;
    // a download that receives nothing for stallLimit fails.
    ModelManager(PreferencesService& prefs, shell::EventSink* events,
                 std::chrono::seconds stallLimit = downloadStallLimit());
    // Cancels downloads in progress and joins the start-up task.
    ~ModelManager() override;

    std::string serviceName() const override { return "ModelManager"; }
    void bindMethods(shell::Binder& b) override;
    // Scans models/ and starts the check of the preferred model in the background.
    Result<void> ServiceStartup(std::stop_token appContext) override;
    // Cancels downloads in progress (they fail with "context canceled") and joins the
    // start-up task, so that nothing outlives the service.
    Result<void> ServiceShutdown() override;

    Result<std::vector<ASRModel>> ListAvailableModels() const;
    Result<std::vector<ASRModel>> ListInstalledModels() const;
    Result<bool> IsModelInstalled(const std::string& id) const;
    Result<std::string> GetModelPath(const std::string& id) const;
    Result<std::string> GetDiarizationDir() const;

    // Downloads of one target (a speech model, the voice-activity model, the speaker
    // models) never run twice at once: a caller that finds one running waits for it and
    // shares its outcome. Each runs on its caller's thread.
    Result<void> DownloadModel(const std::string& id);
    Result<void> DownloadVADModel();
    Result<void> EnsureVADModel();
    Result<void> DownloadDiarizationModels();
    // Waits for a download of the same model to end, then removes it.
    Result<void> DeleteModel(const std::string& id);

private:
    enum class Job { Download, Delete };
    struct Flight {
        Job job;
        std::shared_future<Result<void>> outcome;
    };

    std::string modelsDir() const;
    void scanInstalledModels();
    void ensureDefaultASRModel();
    // On a first run (no speech model installed, none named in the preferences file) the
    // preferred model is the one recommended for the user's language (not saved).
    void chooseFirstRunModel();
    Result<void> downloadModelNow(const std::string& id, const ModelInfo& info);
    Result<void> downloadVADNow();
    Result<void> downloadDiarizationNow();
    // reserved: a path inside dest that no archive entry may write. beforeFirstWrite runs
    // once, before the first entry touches dest; its error stops the download.
    Result<void> downloadAndExtract(const std::string& url, const std::string& dest, const std::string& progressID,
                                    const std::string& reserved = "",
                                    const std::function<Result<void>()>& beforeFirstWrite = {});
    Result<void> downloadFile(const std::string& url, const std::string& destPath, const std::string& progressID);
    void emitProgress(const std::string& id, double progress, int64_t done, int64_t total, const std::string& status,
                      const std::string& error);
    // Runs work as the only job on target. Takes flightMu_ itself; call without it.
    Result<void> exclusive(const std::string& target, Job job, const std::function<Result<void>()>& work);

    PreferencesService& prefs_;
    shell::EventSink* events_;
    mutable std::shared_mutex mu_;        // guards installedModels_
    std::set<std::string> installedModels_;
    HttpClient httpClient_;
    std::mutex flightMu_;                 // guards flights_
    std::map<std::string, Flight> flights_;
    std::stop_source stop_;               // cancels every download at shutdown
    std::jthread startupTask_;
};

}  // namespace vesko
