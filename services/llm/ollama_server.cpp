// LLMService: finding, starting, watching and stopping the server, and the models it has.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "core/fsutil.h"
#include "core/log.h"
#include "core/program_file.h"
#include "core/record.h"
#include "core/strings.h"
#include "services/llm/llm.h"
#include "services/llm/replies.h"

namespace vesko {
namespace {

// At the usual 500 ms between polls: the watcher gives up after 15 s, a generation
// waits up to 30 s.
constexpr int kWatchPolls = 30;
constexpr int kReadyPolls = 60;
constexpr std::chrono::seconds kAvailabilityLimit{3};

struct TagsEntry {
    std::string Name;
    int64_t Size = 0;
    std::string ModifiedAt;
};

const std::vector<Field<TagsEntry>>& tagsEntryFields() {
    static const std::vector<Field<TagsEntry>> f = {
        {"name", &TagsEntry::Name}, {"size", &TagsEntry::Size}, {"modified_at", &TagsEntry::ModifiedAt}};
    return f;
}

struct PullStatus {
    std::string Status;
    int64_t Total = 0;
    int64_t Completed = 0;
};

const std::vector<Field<PullStatus>>& pullStatusFields() {
    static const std::vector<Field<PullStatus>> f = {
        {"status", &PullStatus::Status}, {"total", &PullStatus::Total}, {"completed", &PullStatus::Completed}};
    return f;
}

// Splits a stream of concatenated JSON values (NDJSON and the like) as bytes arrive.
class JsonValueSplitter {
public:
    // Appends data and hands out every value that is now complete.
    template <class F>
    bool feed(std::string_view data, F&& onValue) {
        buf_.append(data);
        for (;;) {
            size_t start = buf_.find_first_not_of(" \t\r\n");
            if (start == std::string::npos) {
                buf_.clear();
                return true;
            }
            size_t end = valueEnd(start);
            if (end == std::string::npos) {
                buf_.erase(0, start);
                return true;
            }
            std::string value = buf_.substr(start, end - start);
            buf_.erase(0, end);
            if (!onValue(value)) return false;
        }
    }
    // At the end of the data: a scalar may end here; anything else left is cut off.
    template <class F>
    Result<void> finish(F&& onValue) {
        size_t start = buf_.find_first_not_of(" \t\r\n");
        if (start == std::string::npos) return {};
        char c = buf_[start];
        if (c == '{' || c == '[' || c == '"') return fail("unexpected EOF");
        std::string value = buf_.substr(start);
        buf_.clear();
        onValue(value);
        return {};
    }

private:
    // End (one past) of the value starting at `start`, npos when not complete yet.
    size_t valueEnd(size_t start) const {
        char c = buf_[start];
        if (c == '{' || c == '[') {
            int depth = 0;
            bool inString = false, escaped = false;
            for (size_t i = start; i < buf_.size(); ++i) {
                char ch = buf_[i];
                if (inString) {
                    if (escaped) escaped = false;
                    else if (ch == '\\') escaped = true;
                    else if (ch == '"') inString = false;
                } else if (ch == '"') {
                    inString = true;
                } else if (ch == '{' || ch == '[') {
                    ++depth;
                } else if (ch == '}' || ch == ']') {
                    if (--depth == 0) return i + 1;
                }
            }
            return std::string::npos;
        }
        if (c == '"') {
            bool escaped = false;
            for (size_t i = start + 1; i < buf_.size(); ++i) {
                if (escaped) escaped = false;
                else if (buf_[i] == '\\') escaped = true;
                else if (buf_[i] == '"') return i + 1;
            }
            return std::string::npos;
        }
        // A bare scalar (number, literal, or garbage) ends at a delimiter.
        return buf_.find_first_of(" \t\r\n{}[],:\"", start + 1);
    }

    std::string buf_;
};

bool existsNotDir(const std::string& path) { return fileExists(path) && !isDir(path); }

// A program looked up in the directories of PATH as for execution. Relative entries
// ("" and ".") are not searched: a program from the working directory is never run.
std::optional<std::string> lookPath(const std::string& name, const std::string& pathList) {
    size_t i = 0;
    while (i <= pathList.size()) {
        size_t j = pathList.find(':', i);
        if (j == std::string::npos) j = pathList.size();
        std::string dir = pathList.substr(i, j - i);
        i = j + 1;
        if (dir.empty() || dir[0] != '/') continue;
        std::string candidate = joinPath(dir, name);
        if (existsNotDir(candidate) && ::faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

}  // namespace

// ---- the server ----

// Beside the program file, unless the program was installed where the user cannot (or
// should not) write: then in the user's data directory.
Result<std::string> LLMService::ollamaInstallDir() {
    auto exe = options_.executablePath ? options_.executablePath() : runningProgramPath();
    if (!exe) return failWrap("cannot determine executable path", exe.error());
    const std::string folder = dirName(*exe);
    bool writable = !(isDir(folder) && !canCreateFileIn(folder)) && !(fileExists(*exe) && ownedByPackage(*exe));
    if (writable) return joinPath(folder, "ollama");
    std::string data = userDataDir();
    if (data.empty()) return fail("cannot determine the user's data directory");
    return joinPath(joinPath(data, "vesko"), "ollama");
}

Result<std::string> LLMService::findOllamaBinary() {
    auto dir = ollamaInstallDir();
    if (!dir) {
        VLOGT(LLM, "Could not determine ollama install dir: %s", dir.error().message.c_str());
    } else {
        std::string p = joinPath(joinPath(*dir, "bin"), "ollama");
        VLOGT(LLM, "Checking for ollama at: %s", p.c_str());
        if (existsNotDir(p)) {
            VLOGT(LLM, "Found ollama binary at: %s", p.c_str());
            return p;
        }
    }
    // A server downloaded before the program folder became read-only, or by another
    // copy of the program, lies in the data directory.
    if (std::string data = userDataDir(); !data.empty()) {
        std::string p = joinPath(joinPath(joinPath(joinPath(data, "vesko"), "ollama"), "bin"), "ollama");
        if ((!dir || p != joinPath(joinPath(*dir, "bin"), "ollama")) && existsNotDir(p)) {
            VLOGT(LLM, "Found ollama binary at: %s", p.c_str());
            return p;
        }
    }
    for (const auto& p : options_.wellKnownPaths) {
        if (existsNotDir(p)) {
            VLOGT(LLM, "Found ollama at well-known path: %s", p.c_str());
            return p;
        }
    }
    VLOGT(LLM, "Checking for ollama in PATH...");
    std::string pathList;
    if (options_.searchPath) {
        pathList = *options_.searchPath;
    } else if (const char* env = std::getenv("PATH")) {
        pathList = env;
    }
    if (auto p = lookPath("ollama", pathList)) {
        VLOGT(LLM, "Found ollama in PATH: %s", p->c_str());
        return *p;
    }
    VLOGT(LLM, "Ollama binary not found anywhere");
    return fail("ollama binary not found (checked next to executable, well-known paths, and PATH)");
}

bool LLMService::isOllamaAvailable() {
    HttpClient client(kAvailabilityLimit);
    HttpRequest req;
    req.url = prefs_.get().OllamaURL + "/api/tags";
    auto resp = client.send(req, bgCancel_.get_token());
    return resp && resp->status == 200;
}

Result<bool> LLMService::IsOllamaAvailable() { return isOllamaAvailable(); }

Result<bool> LLMService::IsOllamaInstalled() { return findOllamaBinary().has_value(); }

// Holds mu_ for writing from the check of ollamaProcess_ to storing the new process;
// takes tasksMu_ inside it (order: mu_, then tasksMu_).
Result<void> LLMService::StartOllama() {
    VLOGT(LLM, "StartOllama called");
    std::unique_lock lock(mu_);
    // A call still in flight at shutdown must not leave a server behind that nobody stops.
    if (bgCancel_.stop_requested()) return fail("ollama not started: the application is shutting down");
    if (ollamaProcess_) {
        if (!ollamaProcess_->exited()) {
            VLOGT(LLM, "Ollama process already running, skipping start");
            return {};
        }
        // A server that died on its own would otherwise block every later start.
        VLOGT(LLM, "Previous ollama process (PID: %d) has exited, starting a new one",
             static_cast<int>(ollamaProcess_->pid()));
        ollamaProcess_.reset();
    }
    auto bin = findOllamaBinary();
    if (!bin) return failWrap("ollama not found", bin.error());
    VLOGT(LLM, "Starting ollama serve: %s", bin->c_str());
    // Its own group, so a stop reaches the runners it starts; and it never outlives us.
    auto proc = Process::start(*bin, {"serve"}, Process::Options{.ownGroup = true, .endsWithUs = true});
    if (!proc) return failWrap("failed to start ollama", proc.error());
    ollamaProcess_ = std::move(*proc);
    VLOGT(LLM, "Started ollama (PID: %d)", static_cast<int>(ollamaProcess_->pid()));
    std::lock_guard tasks(tasksMu_);
    watchers_.emplace_back([this](std::stop_token st) { watchReadiness(st); });
    return {};
}

void LLMService::watchReadiness(std::stop_token) {
    for (int i = 0; i < kWatchPolls; ++i) {
        if (!pause()) return;
        if (isOllamaAvailable()) {
            VLOGT(LLM, "Ollama is ready");
            emit("llm:ready", Json(nullptr));
            ensureModelPulled();
            return;
        }
    }
    VLOGT(LLM, "WARNING: Ollama did not become ready within 15 seconds");
}

// A start holds mu_ only to find the program and spawn it, so a stop waits for it and
// then stops what it started.
Result<void> LLMService::StopOllama() {
    std::unique_lock lock(mu_);
    if (ollamaProcess_) {
        VLOGT(LLM, "Killing ollama process...");
        ollamaProcess_->signalGroup(SIGKILL);
        ollamaProcess_->wait();
        ollamaProcess_.reset();
        VLOGT(LLM, "Stopped ollama");
    }
    return {};
}

Result<void> LLMService::ensureOllamaReady() {
    VLOGT(LLM, "ensureOllamaReady: checking availability...");
    if (isOllamaAvailable()) {
        VLOGT(LLM, "ensureOllamaReady: already available");
        return {};
    }
    if (!findOllamaBinary()) {
        VLOGT(LLM, "ensureOllamaReady: not installed, downloading...");
        if (auto r = DownloadOllama(); !r) return failWrap("failed to download ollama", r.error());
    }
    VLOGT(LLM, "ensureOllamaReady: starting ollama...");
    if (auto r = StartOllama(); !r) return failWrap("failed to start ollama", r.error());
    VLOGT(LLM, "ensureOllamaReady: waiting for ollama to become ready...");
    for (int i = 0; i < kReadyPolls; ++i) {
        if (!pause()) return fail("ollama did not become ready: the application is shutting down");
        if (isOllamaAvailable()) {
            VLOGT(LLM, "ensureOllamaReady: ollama is ready");
            return {};
        }
    }
    return fail("ollama did not become ready within 30 seconds");
}

Result<std::vector<LLMModel>> LLMService::ListModels() {
    HttpRequest req;
    req.url = prefs_.get().OllamaURL + "/api/tags";
    auto resp = httpClient_.send(req, bgCancel_.get_token());
    if (!resp) return failWrap("failed to connect to ollama", resp.error());
    auto j = decodeJsonValue(resp->body);
    if (!j) return std::unexpected(j.error());
    std::vector<LLMModel> out;
    if (j->is_null()) return out;
    if (!j->is_object()) return std::unexpected(replyTypeError(*j, "value", "llm.tagsResponse").error());
    const Json* models = presentMember(*j, "models");
    if (!models) return out;
    if (!models->is_array()) {
        return std::unexpected(replyTypeError(*models, "struct field tagsResponse.models", "[]llm.ollamaModel").error());
    }
    for (const auto& m : *models) {
        TagsEntry e;
        if (auto r = decodeRecord(m, e, tagsEntryFields(), "ollamaModel"); !r) return std::unexpected(r.error());
        out.push_back(LLMModel{e.Name, e.Name, "", e.Size, true});
    }
    return out;
}

Result<void> LLMService::PullModel(const std::string& model) {
    Json body = Json::object();
    body["name"] = model;
    HttpRequest req;
    req.method = "POST";
    req.url = prefs_.get().OllamaURL + "/api/pull";
    req.headers = {{"Content-Type", "application/json"}};
    req.body = encodeJson(body, -1);

    JsonValueSplitter splitter;
    std::optional<Error> decodeError;
    std::string serverError;
    long status = 0;
    auto onValue = [&](const std::string& text) {
        auto j = decodeJsonText(text);
        PullStatus st;
        if (j) {
            if (auto r = decodeRecord(*j, st, pullStatusFields(), "pullResponse"); !r) j = std::unexpected(r.error());
        }
        if (!j) {
            decodeError = j.error();
            return false;
        }
        // The server reports a failed pull as an "error" member, before or during the stream.
        if (const Json* e = presentMember(*j, "error"); e && e->is_string() && !e->get<std::string>().empty()) {
            serverError = e->get<std::string>();
        }
        DownloadProgress p;
        p.ModelID = model;
        p.Progress = st.Total > 0 ? static_cast<double>(st.Completed) / static_cast<double>(st.Total) : 0;
        p.BytesDone = st.Completed;
        p.BytesTotal = st.Total;
        p.Status = st.Status;
        emit("llm:pull-progress", toJson(p));
        return true;
    };
    bool started = false;
    // A pull streams for as long as the model takes to arrive: no overall limit.
    auto r = pullClient_.stream(
        req,
        [&](long st, int64_t) {
            started = true;
            status = st;
        },
        [&](std::string_view data) { return splitter.feed(data, onValue); }, bgCancel_.get_token());
    if (decodeError) return std::unexpected(*decodeError);
    if (!r) {
        if (!started) return failWrap("failed to pull model", r.error());
        return std::unexpected(r.error());
    }
    if (auto f = splitter.finish(onValue); !f) return f;
    if (decodeError) return std::unexpected(*decodeError);
    // A stream that ends cleanly is not yet a pulled model.
    if (!serverError.empty()) return fail("failed to pull model: " + serverError);
    if (status != 200) return fail(strf("failed to pull model: HTTP %ld", status));
    VLOGT(LLM, "Model pulled: %s", model.c_str());
    return {};
}

void LLMService::ensureModelPulled() {
    std::string model = prefs_.get().OllamaModel;
    if (model.empty()) return;
    auto models = ListModels();
    if (!models) {
        VLOGT(LLM, "Failed to list models for auto-pull: %s", models.error().message.c_str());
        return;
    }
    for (const auto& m : *models) {
        if (m.Name == model) {
            VLOGT(LLM, "Model %s already installed", model.c_str());
            return;
        }
    }
    VLOGT(LLM, "Auto-pulling model %s...", model.c_str());
    if (auto r = PullModel(model); !r) VLOGT(LLM, "Auto-pull failed: %s", r.error().message.c_str());
}

// ---- lifecycle ----

void LLMService::startupTask() {
    VLOGT(LLM, "Background: checking if ollama is already available...");
    if (isOllamaAvailable()) {
        VLOGT(LLM, "Background: ollama already running externally");
        emit("llm:ready", Json(nullptr));
        ensureModelPulled();
        return;
    }
    VLOGT(LLM, "Background: ollama not available, checking if binary is installed...");
    if (!findOllamaBinary()) {
        VLOGT(LLM, "Background: ollama binary not found, starting download...");
        if (auto r = DownloadOllama(); !r) {
            VLOGT(LLM, "Background: ollama download failed: %s", r.error().message.c_str());
            return;
        }
        VLOGT(LLM, "Background: ollama download completed successfully");
    } else {
        VLOGT(LLM, "Background: ollama binary found, starting it...");
    }
    if (bgCancel_.stop_requested()) {
        VLOGT(LLM, "Background: shutdown requested, aborting startup");
        return;
    }
    if (auto r = StartOllama(); !r) VLOGT(LLM, "Background: auto-start failed: %s", r.error().message.c_str());
}

Result<void> LLMService::ServiceStartup(std::stop_token) {
    VLOGT(LLM, "Service starting...");
    {
        std::lock_guard lock(tasksMu_);
        startupTask_ = std::jthread([this] { startupTask(); });
    }
    VLOGT(LLM, "Service started (ollama check running in background)");
    return {};
}

Result<void> LLMService::ServiceShutdown() {
    bgCancel_.request_stop();
    // The tasks see the stop signal in their waits and transfers and end promptly;
    // joining them first means no start is half done when the server is stopped.
    std::vector<std::jthread> tasks;
    {
        std::lock_guard lock(tasksMu_);
        tasks = std::move(watchers_);
        watchers_.clear();
        if (startupTask_.joinable()) tasks.push_back(std::move(startupTask_));
    }
    tasks.clear();
    StopOllama();
    VLOGT(LLM, "Service stopped");
    return {};
}

}  // namespace vesko
