#pragma once
// LLMService: title, summary and tags from a local Ollama server, and the server itself:
// finding, downloading (ollama_download.cpp), starting, watching and stopping it
// (ollama_server.cpp). Prompts and reply parsing have headers of their own.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/http.h"
#include "core/json.h"
#include "core/process.h"
#include "core/result.h"
#include "services/llm/ollama_download.h"
#include "services/models/download_progress.h"
#include "services/preferences/preferences.h"
#include "shell/service.h"

namespace vesko {

// One model the server has, as the page lists it.
struct LLMModel {
    std::string ID;
    std::string Name;
    std::string Description;
    int64_t Size = 0;
    bool Installed = false;
};
Json toJson(const LLMModel& m);
Result<void> fromJson(const Json& j, LLMModel& m);

// Title, summary and tags from one request.
struct CombinedGeneration {
    std::string Title;
    std::string Summary;
    std::vector<std::string> Tags;
};
Json toJson(const CombinedGeneration& g);
Result<void> fromJson(const Json& j, CombinedGeneration& g);

enum class GenerationKind;  // services/llm/prompts.h
struct PromptPair;          // services/llm/prompts.h
struct ModelContext;        // services/llm/generation_job.h
struct ChatReply;
struct GenerationJob;

// Called as each part of a summary begins: part counts from 1; parts is the number of
// parts the transcript was split into (1 when it fits one request), and grows when the
// server cut a part and it was split again.
using GenerationProgress = std::function<void(int part, int parts)>;

struct LLMOptions {
    // Path of the running program file; unset means the one the kernel reports.
    std::function<Result<std::string>()> executablePath;
    // Where an installed server program is looked for after the install directory.
    std::vector<std::string> wellKnownPaths = {"/usr/local/bin/ollama", "/usr/bin/ollama", "/snap/bin/ollama"};
    // Directories searched last, as PATH lists them; unset means $PATH.
    std::optional<std::string> searchPath;
    // Time between two availability checks while waiting for a started server.
    std::chrono::milliseconds pollInterval{500};
    // Path of the server's release archive on the download site; its ending picks the unpacker.
    std::string archivePath = kOllamaArchivePath;
    // The archive's SHA-256 (hex); empty: the checksum published beside the archive.
    std::string archiveSha256 = kOllamaArchiveSha256;
    // How long the server download and a model pull may go without a byte.
    std::chrono::seconds stallLimit = downloadStallLimit();
};

class LLMService : public shell::Service {
public:
    // httpClient serves model listing and metadata (the program gives it a 120 s limit);
    // a chat request gets that limit plus time for the size of its prompt. Pulls stream for as long as the server sends, with options.stallLimit and
    // no overall limit. events may be null: nothing is emitted then.
    LLMService(PreferencesService& prefs, HttpClient httpClient, shell::EventSink* events, LLMOptions options = {});
    ~LLMService() override;

    std::string serviceName() const override { return "LLMService"; }
    void bindMethods(shell::Binder& b) override;
    Result<void> ServiceStartup(std::stop_token appContext) override;
    Result<void> ServiceShutdown() override;

    // Any length: a transcript that does not fit the model's context is summarized in
    // parts, and title and tags are then made from the whole summary.
    Result<std::string> GenerateTitle(const std::string& transcript);
    Result<std::string> GenerateSummary(const std::string& transcript);
    Result<std::vector<std::string>> GenerateTags(const std::string& transcript);
    Result<CombinedGeneration> GenerateCombined(const std::string& transcript);
    Result<CombinedGeneration> GenerateCombined(const std::string& transcript, const GenerationProgress& progress);

    Result<bool> IsOllamaAvailable();
    Result<bool> IsOllamaInstalled();
    Result<void> StartOllama();
    Result<void> StopOllama();
    Result<std::vector<LLMModel>> ListModels();
    Result<void> PullModel(const std::string& model);
    // Concurrent calls share one run: a later caller waits for the running one and gets
    // its outcome.
    Result<void> DownloadOllama();

private:
    // generation.cpp
    Result<GenerationJob> startJob(const GenerationProgress& progress);
    Result<std::string> generateText(GenerationKind kind, const std::string& transcript);
    Result<std::optional<std::string>> tryWhole(GenerationJob& job, GenerationKind kind, std::string_view text);
    Result<std::string> summarizeByParts(GenerationJob& job, std::string_view transcript);
    Result<void> summarizePiece(GenerationJob& job, std::string_view piece, std::vector<std::string>& out);
    Result<std::string> mergeSummaries(GenerationJob& job, std::vector<std::string> partials);
    Result<void> mergeGroup(GenerationJob& job, std::vector<std::string> group, std::vector<std::string>& out);
    Result<std::string> generateIn(GenerationJob& job, GenerationKind kind, const std::string& transcript,
                                   std::string* longSummary);
    // chat.cpp
    Result<ModelContext> modelContext(const Preferences& p);
    void rememberContext(const Preferences& p, const ModelContext& c);
    HttpClient chatClient(size_t promptBytes) const;
    Result<ChatReply> chat(GenerationJob& job, const PromptPair& prompts, int64_t numCtx);
    // nullopt: the server has no native chat route.
    Result<std::optional<ChatReply>> nativeChat(const GenerationJob& job, const PromptPair& prompts, int64_t numCtx);
    Result<ChatReply> compatibleChat(const GenerationJob& job, const PromptPair& prompts);
    bool isOllamaAvailable();
    Result<void> ensureOllamaReady();
    void ensureModelPulled();
    Result<std::string> findOllamaBinary();
    Result<std::string> ollamaInstallDir();
    void startupTask();
    void watchReadiness(std::stop_token stop);
    // Sleeps for the poll interval; false when the service is shutting down.
    bool pause();
    void emit(const std::string& name, const Json& data);

    // ollama_download.cpp
    Result<void> downloadOllamaOnce();
    void emitOllamaDownloadProgress(int64_t bytesDone, int64_t bytesTotal, const std::string& status,
                                    double fraction);

    PreferencesService& prefs_;
    HttpClient httpClient_;
    HttpClient pullClient_;
    shell::EventSink* events_;
    LLMOptions options_;

    std::shared_mutex mu_;                    // guards ollamaProcess_
    std::unique_ptr<Process> ollamaProcess_;  // the server this service started

    // Shutdown: stops the start-up task and the watchers, and ends waits and transfers.
    std::stop_source bgCancel_;
    std::mutex tasksMu_;  // guards startupTask_ and watchers_
    std::jthread startupTask_;
    std::vector<std::jthread> watchers_;
    std::mutex sleepMu_;
    std::condition_variable_any sleepCv_;

    std::mutex contextMu_;  // guards contexts_; taken alone, never around a request
    // "<url> <model>" -> the model's context in tokens, and whether the native routes answer.
    std::map<std::string, std::pair<int64_t, bool>> contexts_;

    std::mutex downloadMu_;  // guards downloadRun_
    std::optional<std::shared_future<Result<void>>> downloadRun_;
};

}  // namespace vesko
