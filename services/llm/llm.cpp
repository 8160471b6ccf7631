#include "services/llm/llm.h"

#include "core/log.h"
#include "core/record.h"
#include "core/strings.h"
#include "core/unicode_text.h"
#include "services/llm/prompts.h"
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
    sleepCv_.wait_for(lock, stop, options_.pollInterval, [] { return false; });
    return !stop.stop_requested();
}

// ---- generation ----

Result<std::string> LLMService::generate(GenerationKind kind, const std::string& transcript) {
    Preferences p = prefs_.get();
    PromptPair pr = buildPrompts(kind, p, transcript);
    return chatCompletion(p.OllamaModel, pr.system, pr.user);
}

Result<std::string> LLMService::GenerateTitle(const std::string& transcript) {
    auto r = generate(GenerationKind::Title, transcript);
    if (!r) return r;
    return trimSpace(*r);
}

Result<std::string> LLMService::GenerateSummary(const std::string& transcript) {
    auto r = generate(GenerationKind::Summary, transcript);
    if (!r) return r;
    return trimSpace(*r);
}

Result<std::vector<std::string>> LLMService::GenerateTags(const std::string& transcript) {
    auto r = generate(GenerationKind::Tags, transcript);
    if (!r) return std::unexpected(r.error());
    return tagsFromReply(*r);
}

Result<CombinedGeneration> LLMService::GenerateCombined(const std::string& transcript) {
    VLOGT(LLM, "GenerateCombined called, transcript length: %zu chars", transcript.size());
    Preferences p = prefs_.get();
    PromptPair pr = buildPrompts(GenerationKind::Combined, p, transcript);
    VLOGT(LLM, "GenerateCombined: calling chatCompletion with model=%s", quote(p.OllamaModel).c_str());
    auto reply = chatCompletion(p.OllamaModel, pr.system, pr.user);
    if (!reply) {
        VLOGT(LLM, "GenerateCombined: chatCompletion FAILED: %s", reply.error().message.c_str());
        return std::unexpected(reply.error());
    }
    VLOGT(LLM, "GenerateCombined: chatCompletion returned %zu chars, parsing JSON...", reply->size());
    VLOGT(LLM, "GenerateCombined: raw LLM response:\n---\n%s\n---", reply->c_str());
    auto parsed = parseCombinedJSON(*reply);
    if (!parsed) {
        VLOGT(LLM, "GenerateCombined: parseCombinedJSON FAILED: %s", parsed.error().message.c_str());
        return parsed;
    }
    const std::string& s = parsed->Summary;
    std::string shown = s.size() > 100 ? s.substr(0, 100) + "..." : s;
    VLOGT(LLM, "GenerateCombined: parsed result: title=%s summary=%s (len=%zu) tags=%s",
         quote(parsed->Title).c_str(), quote(shown).c_str(), s.size(), listText(parsed->Tags).c_str());
    return parsed;
}

Result<std::string> LLMService::chatCompletion(const std::string& model, const std::string& systemPrompt,
                                               const std::string& userPrompt) {
    if (auto r = ensureOllamaReady(); !r) return std::unexpected(r.error());

    Json body = Json::object();
    body["model"] = model;
    body["messages"] = Json::array({Json{{"role", "system"}, {"content", systemPrompt}},
                                    Json{{"role", "user"}, {"content", userPrompt}}});
    body["stream"] = false;
    HttpRequest req;
    req.method = "POST";
    req.url = prefs_.get().OllamaURL + "/v1/chat/completions";
    req.headers = {{"Content-Type", "application/json"}};
    req.body = encodeJson(body, -1);  // invalid UTF-8 goes out as U+FFFD

    auto resp = httpClient_.send(req, bgCancel_.get_token());
    if (!resp) return failWrap("ollama request failed", resp.error());
    if (resp->status != 200) return fail(strf("ollama returned status %ld: %s", resp->status, resp->body.c_str()));
    auto j = decodeJsonValue(resp->body);
    if (!j) return std::unexpected(j.error());
    auto content = firstChoiceContent(*j);
    if (!content) return std::unexpected(content.error());
    if (!*content) return fail("no response from ollama");
    return stripThinkBlocks(**content);
}

}  // namespace vesko
