// LLMService: one chat request, on the native route with the context it needs, or on
// the OpenAI-compatible route of a server without one; and the model's context size.
#include "core/log.h"
#include "core/strings.h"
#include "services/llm/context_plan.h"
#include "services/llm/generation_job.h"
#include "services/llm/prompts.h"
#include "services/llm/replies.h"

namespace vesko {
namespace {

// A small model evaluates a prompt on a CPU at 50 tokens a second or more.
constexpr std::chrono::milliseconds kPerPromptToken{20};

std::string contextKey(const Preferences& p) { return p.OllamaURL + " " + p.OllamaModel; }

HttpRequest postJson(const std::string& url, const Json& body) {
    HttpRequest req;
    req.method = "POST";
    req.url = url;
    req.headers = {{"Content-Type", "application/json"}};
    req.body = encodeJson(body, -1);  // invalid UTF-8 goes out as U+FFFD
    return req;
}

Json messagesOf(const PromptPair& pr) {
    return Json::array({Json{{"role", "system"}, {"content", pr.system}}, Json{{"role", "user"}, {"content", pr.user}}});
}

// A route the server lacks answers a plain 404; a missing model answers 404 with a JSON error.
bool routeMissing(const HttpResponse& r) { return r.status == 404 && !isServerError(r.body); }

ChatReply replyOf(std::string content, int64_t promptEvalCount, const PromptPair& pr) {
    ChatReply out{stripThinkBlocks(content), promptEvalCount, false};
    size_t sent = pr.system.size() + pr.user.size();
    out.cut = looksCut(promptEvalCount, sent);
    if (out.cut) {
        VLOGT(LLM, "The server evaluated %lld tokens of about %lld sent: the prompt was cut",
              static_cast<long long>(promptEvalCount), static_cast<long long>(estimateTokens(sent)));
    }
    return out;
}

}  // namespace

// The whole-request limit grows with the prompt, so a long evaluation is not cut while
// the server works; a server that is gone or never answers still fails.
HttpClient LLMService::chatClient(size_t promptBytes) const {
    std::chrono::milliseconds base = httpClient_.timeout();
    if (base.count() == 0) return HttpClient(base);
    return HttpClient(base + kPerPromptToken * estimateTokens(promptBytes));
}

void LLMService::rememberContext(const Preferences& p, const ModelContext& c) {
    std::lock_guard lock(contextMu_);
    contexts_[contextKey(p)] = {c.maxTokens, c.native};
}

// Asked once per server and model: the answer does not change while the model stays.
Result<ModelContext> LLMService::modelContext(const Preferences& p) {
    {
        std::lock_guard lock(contextMu_);
        if (auto it = contexts_.find(contextKey(p)); it != contexts_.end()) {
            return ModelContext{it->second.first, it->second.second};
        }
    }
    auto resp = httpClient_.send(postJson(p.OllamaURL + "/api/show", Json{{"model", p.OllamaModel}}),
                                 bgCancel_.get_token());
    if (!resp) return failWrap("ollama request failed", resp.error());
    if (routeMissing(*resp)) {
        VLOGT(LLM, "The server has no /api/show: using /v1/chat/completions with %lld tokens of context",
              static_cast<long long>(kDefaultContextTokens));
        ModelContext c{kDefaultContextTokens, false};
        rememberContext(p, c);
        return c;
    }
    // Not remembered: the chat request tells what is wrong (an unknown model, a busy server).
    if (resp->status != 200) return ModelContext{kDefaultContextTokens, true};
    auto j = decodeJsonValue(resp->body);
    int64_t length = j ? contextLengthOf(*j) : 0;
    ModelContext c{length > 0 ? length : kDefaultContextTokens, true};
    VLOGT(LLM, "Model %s takes up to %lld tokens of context", quote(p.OllamaModel).c_str(),
          static_cast<long long>(c.maxTokens));
    rememberContext(p, c);
    return c;
}

Result<ChatReply> LLMService::chat(GenerationJob& job, const PromptPair& prompts, int64_t numCtx) {
    if (job.model.native) {
        auto r = nativeChat(job, prompts, numCtx);
        if (!r) return std::unexpected(r.error());
        if (*r) return std::move(**r);
        VLOGT(LLM, "The server has no /api/chat: using /v1/chat/completions");
        job.model = ModelContext{kDefaultContextTokens, false};
        rememberContext(job.prefs, job.model);
        job.cap = std::min(job.cap, contextCap(kDefaultContextTokens, job.prefs.ContextLimit));
    }
    // That route always gets the server's default context: what cannot fit is not sent.
    if (estimateTokens(prompts.system.size() + prompts.user.size()) + replyReserve(job.cap) > job.cap) {
        return ChatReply{"", 0, true};
    }
    return compatibleChat(job, prompts);
}

Result<std::optional<ChatReply>> LLMService::nativeChat(const GenerationJob& job, const PromptPair& prompts,
                                                        int64_t numCtx) {
    Json body = Json::object();
    body["model"] = job.prefs.OllamaModel;
    body["messages"] = messagesOf(prompts);
    body["stream"] = false;
    body["options"] = Json{{"num_ctx", numCtx}};
    HttpRequest req = postJson(job.prefs.OllamaURL + "/api/chat", body);
    auto resp = chatClient(req.body.size()).send(req, bgCancel_.get_token());
    if (!resp) return failWrap("ollama request failed", resp.error());
    if (routeMissing(*resp)) return std::optional<ChatReply>();
    if (resp->status != 200) return fail(strf("ollama returned status %ld: %s", resp->status, resp->body.c_str()));
    auto j = decodeJsonValue(resp->body);
    if (!j) return std::unexpected(j.error());
    auto answer = nativeChatAnswer(*j);
    if (!answer) return std::unexpected(answer.error());
    if (!answer->content) return fail("no response from ollama");
    return replyOf(std::move(*answer->content), answer->promptEvalCount, prompts);
}

Result<ChatReply> LLMService::compatibleChat(const GenerationJob& job, const PromptPair& prompts) {
    Json body = Json::object();
    body["model"] = job.prefs.OllamaModel;
    body["messages"] = messagesOf(prompts);
    body["stream"] = false;
    HttpRequest req = postJson(job.prefs.OllamaURL + "/v1/chat/completions", body);
    auto resp = chatClient(req.body.size()).send(req, bgCancel_.get_token());
    if (!resp) return failWrap("ollama request failed", resp.error());
    if (resp->status != 200) return fail(strf("ollama returned status %ld: %s", resp->status, resp->body.c_str()));
    auto j = decodeJsonValue(resp->body);
    if (!j) return std::unexpected(j.error());
    auto content = firstChoiceContent(*j);
    if (!content) return std::unexpected(content.error());
    if (!*content) return fail("no response from ollama");
    return replyOf(std::move(**content), usagePromptTokens(*j), prompts);
}

}  // namespace vesko
