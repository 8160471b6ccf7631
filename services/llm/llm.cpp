/*
 * Turns the service's records into JSON and back, and holds the groundwork of LLMService:
 * construction, shutdown, the table of callable methods, event sending and the wait between polls.
 * Decoding fills a local value first and assigns it only on success, so a failed decode leaves the
 * caller's object as it was. The destructor and pause() share bgCancel_: a stop requested there
 * cuts a running pause short, and the threads are joined after that.
 */
#include "services/llm/llm.h"

#include "core/log.h"
#include "core/record.h"
#include "core/strings.h"
#include "core/unicode_text.h"
#include "services/llm/replies.h"

namespace vesko {

Json toJson(const LLMModel& m) {
    Json j = Json::object();
    j["id"] = m.ID;
    j["name"] = m.Name;
    j["description"] = m.Description;
    j["size"] = m.Size;
    j["installed"] = m.Installed;
    return j;
}

Result<void> fromJson(const Json& j, LLMModel& m) {
    struct Flat {
        std::string ID, Name, Description;
        int64_t Size = 0;
        bool Installed = false;
    } f;
    static const std::vector<Field<Flat>> fields = {{"id", &Flat::ID},       {"name", &Flat::Name},
                                                    {"description", &Flat::Description},
                                                    {"size", &Flat::Size},   {"installed", &Flat::Installed}};
    if (auto r = decodeRecord(j, f, fields, "LLMModel"); !r) return r;
    // Filled by position: the order here must follow the declaration of LLMModel, and swapping two
    // of the strings would still compile.
    m = LLMModel{f.ID, f.Name, f.Description, f.Size, f.Installed};
    return {};
}

Json toJson(const CombinedGeneration& g) {
    Json j = Json::object();
    j["title"] = g.Title;
    j["summary"] = g.Summary;
    j["tags"] = g.Tags;
    return j;
}

Result<void> fromJson(const Json& j, CombinedGeneration& g) {
    CombinedGeneration out;
    if (auto r = decodeCombined(j, out); !r) return r;
    g = std::move(out);
    return {};
}

// ---- LLMService ----

LLMService::LLMService(PreferencesService& prefs, HttpClient httpClient, shell::EventSink* events,
                       LLMOptions options)
    : prefs_(prefs),
      httpClient_(httpClient),
      pullClient_(HttpClient(std::chrono::milliseconds(0)).withStallLimit(options.stallLimit)),
      events_(events),
      options_(std::move(options)) {}

// The stop is requested before the joins, so a thread waiting in pause() wakes at once. The
// threads are moved out under the lock but joined after it is released; joining under it would
// hang if a task needed tasksMu_ to finish.
LLMService::~LLMService() {
    bgCancel_.request_stop();
    std::vector<std::jthread> tasks;
    {
        std::lock_guard lock(tasksMu_);
        tasks = std::move(watchers_);
        if (startupTask_.joinable()) tasks.push_back(std::move(startupTask_));
    }
    tasks.clear();  // joins
}

// StopOllama stays unbound: it kills the server under a generation or a pull under way.
void LLMService::bindMethods(shell::Binder& b) {
    b.method("IsOllamaAvailable", this, &LLMService::IsOllamaAvailable);
    b.method("IsOllamaInstalled", this, &LLMService::IsOllamaInstalled);
    b.method("StartOllama", this, &LLMService::StartOllama);
    b.method("ListModels", this, &LLMService::ListModels);
    b.method("PullModel", this, &LLMService::PullModel);
    b.method("DownloadOllama", this, &LLMService::DownloadOllama);
}

void LLMService::emit(const std::string& name, const Json& data) {
    if (events_) events_->emit(name, data);
}

bool LLMService::pause() {
    std::stop_token stop = bgCancel_.get_token();
    std::unique_lock lock(sleepMu_);
    // The predicate is constantly false, so a spurious wake-up goes back to waiting and only the
    // interval or a stop request ends the wait.
    sleepCv_.wait_for(lock, stop, options_.pollInterval, [] { return false; });
    return !stop.stop_requested();
}

}  // namespace vesko
