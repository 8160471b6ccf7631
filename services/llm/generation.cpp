// LLMService: title, summary and tags of a transcript of any length. One that fits the
// model's context goes in one request; a longer one is summarized in parts, the parts'
// summaries are combined (in parts again while they do not fit), and title and tags are
// made from that summary.
#include "core/log.h"
#include "core/strings.h"
#include "core/unicode_text.h"
#include "services/llm/context_plan.h"
#include "services/llm/generation_job.h"
#include "services/llm/prompts.h"
#include "services/llm/replies.h"

namespace vesko {
namespace {

// A part the server still cuts below this size is not split again: it fails instead.
constexpr size_t kSmallestPiece = 1000;
// Rounds of combining partial summaries, and of making title and tags from a summary
// the server cut again; each round shrinks the text or the context, so few are needed.
constexpr int kRounds = 8;

int64_t promptTokens(const PromptPair& pr) { return estimateTokens(pr.system.size() + pr.user.size()); }

// Bytes of text a request of this kind carries beside its prompts and the reply.
size_t textBudget(const GenerationJob& job, GenerationKind kind) {
    int64_t room = job.cap - replyReserve(job.cap) - promptTokens(buildPrompts(kind, job.prefs, ""));
    return bytesForTokens(std::max<int64_t>(room, 256));
}

std::string joinParts(const std::vector<std::string>& parts) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += "\n\n";
        out += strf("Part %zu:\n", i + 1) + parts[i];
    }
    return out;
}

// After a cut the server showed how much it takes: later requests ask no more.
void shrinkToWhatWasTaken(GenerationJob& job, const ChatReply& reply) {
    if (reply.promptEvalCount > 0) job.cap = std::max(kSmallestContext, std::min(job.cap, reply.promptEvalCount));
}

}  // namespace

Result<GenerationJob> LLMService::startJob(const GenerationProgress& progress) {
    if (auto r = ensureOllamaReady(); !r) return std::unexpected(r.error());
    GenerationJob job;
    job.prefs = prefs_.get();
    job.progress = progress;
    auto model = modelContext(job.prefs);
    if (!model) return std::unexpected(model.error());
    job.model = *model;
    job.cap = contextCap(model->native ? model->maxTokens : kDefaultContextTokens, job.prefs.ContextLimit);
    return job;
}

// nullopt: the text does not fit one request, or the server cut it.
Result<std::optional<std::string>> LLMService::tryWhole(GenerationJob& job, GenerationKind kind, std::string_view text) {
    PromptPair pr = buildPrompts(kind, job.prefs, text);
    int64_t needed = promptTokens(pr) + replyReserve(job.cap);
    if (needed > job.cap) return std::optional<std::string>();
    if (job.progress && !job.split) job.progress(1, 1);
    auto reply = chat(job, pr, job.split ? job.cap : contextSizeFor(needed, job.cap));
    if (!reply) return std::unexpected(reply.error());
    if (reply->cut) {
        shrinkToWhatWasTaken(job, *reply);
        return std::optional<std::string>();
    }
    return std::optional<std::string>(std::move(reply->content));
}

Result<std::string> LLMService::generateIn(GenerationJob& job, GenerationKind kind, const std::string& transcript,
                                           std::string* longSummary) {
    auto whole = tryWhole(job, kind, transcript);
    if (!whole) return std::unexpected(whole.error());
    if (*whole) return std::move(**whole);
    job.split = true;
    std::string text = transcript;
    for (int round = 0; round < kRounds; ++round) {
        auto summary = summarizeByParts(job, text);
        if (!summary) return summary;
        if (kind == GenerationKind::Summary) return summary;
        if (longSummary) *longSummary = *summary;
        auto r = tryWhole(job, kind, *summary);
        if (!r) return std::unexpected(r.error());
        if (*r) return std::move(**r);
        text = std::move(*summary);
    }
    return fail("the summary does not fit the model's context");
}

Result<std::string> LLMService::summarizeByParts(GenerationJob& job, std::string_view transcript) {
    auto pieces = splitText(transcript, textBudget(job, GenerationKind::PartSummary));
    job.part = 0;
    job.parts = static_cast<int>(pieces.size());
    VLOGT(LLM, "Summarizing %zu bytes in %d parts with %lld tokens of context", transcript.size(), job.parts,
          static_cast<long long>(job.cap));
    std::vector<std::string> partials;
    for (const auto& piece : pieces) {
        ++job.part;
        if (job.progress) job.progress(job.part, job.parts);
        if (auto r = summarizePiece(job, piece, partials); !r) return std::unexpected(r.error());
    }
    return mergeSummaries(job, std::move(partials));
}

// A piece the server cut is split and each half summarized; the later halves count as
// parts of their own.
Result<void> LLMService::summarizePiece(GenerationJob& job, std::string_view piece, std::vector<std::string>& out) {
    auto reply = chat(job, buildPrompts(GenerationKind::PartSummary, job.prefs, piece), job.cap);
    if (!reply) return std::unexpected(reply.error());
    if (!reply->cut) {
        out.push_back(std::move(reply->content));
        return {};
    }
    shrinkToWhatWasTaken(job, *reply);
    if (piece.size() < kSmallestPiece) return fail("the server cut a part of the transcript too small to split");
    auto halves = splitText(piece, std::min(textBudget(job, GenerationKind::PartSummary), (piece.size() + 1) / 2));
    for (size_t i = 0; i < halves.size(); ++i) {
        if (i > 0) {
            ++job.parts;
            ++job.part;
            if (job.progress) job.progress(job.part, job.parts);
        }
        if (auto r = summarizePiece(job, halves[i], out); !r) return r;
    }
    return {};
}

Result<std::string> LLMService::mergeSummaries(GenerationJob& job, std::vector<std::string> partials) {
    for (int round = 0; round < kRounds; ++round) {
        if (partials.size() == 1) return std::move(partials[0]);
        // Consecutive partial summaries, as many as one request holds.
        size_t budget = textBudget(job, GenerationKind::MergeSummary);
        std::vector<std::vector<std::string>> groups;
        size_t size = 0;
        for (auto& s : partials) {
            size_t add = s.size() + 16;  // with its "Part N:" line
            if (groups.empty() || size + add > budget) {
                groups.emplace_back();
                size = 0;
            }
            groups.back().push_back(std::move(s));
            size += add;
        }
        VLOGT(LLM, "Combining %zu partial summaries in %zu requests", partials.size(), groups.size());
        std::vector<std::string> next;
        for (auto& g : groups) {
            if (auto r = mergeGroup(job, std::move(g), next); !r) return std::unexpected(r.error());
        }
        partials = std::move(next);
    }
    if (partials.size() == 1) return std::move(partials[0]);
    return fail("the partial summaries do not fit the model's context");
}

// A group the server cut is combined in two halves.
Result<void> LLMService::mergeGroup(GenerationJob& job, std::vector<std::string> group, std::vector<std::string>& out) {
    auto r = tryWhole(job, GenerationKind::MergeSummary, joinParts(group));
    if (!r) return std::unexpected(r.error());
    if (*r) {
        out.push_back(std::move(**r));
        return {};
    }
    if (group.size() == 1) return fail("the partial summaries do not fit the model's context");
    std::vector<std::string> second(std::make_move_iterator(group.begin() + group.size() / 2),
                                    std::make_move_iterator(group.end()));
    group.resize(group.size() / 2);
    if (auto a = mergeGroup(job, std::move(group), out); !a) return a;
    return mergeGroup(job, std::move(second), out);
}

Result<std::string> LLMService::generateText(GenerationKind kind, const std::string& transcript) {
    auto job = startJob({});
    if (!job) return std::unexpected(job.error());
    return generateIn(*job, kind, transcript, nullptr);
}

Result<std::string> LLMService::GenerateTitle(const std::string& transcript) {
    auto r = generateText(GenerationKind::Title, transcript);
    if (!r) return r;
    return trimSpace(*r);
}

Result<std::string> LLMService::GenerateSummary(const std::string& transcript) {
    auto r = generateText(GenerationKind::Summary, transcript);
    if (!r) return r;
    return trimSpace(*r);
}

Result<std::vector<std::string>> LLMService::GenerateTags(const std::string& transcript) {
    auto r = generateText(GenerationKind::Tags, transcript);
    if (!r) return std::unexpected(r.error());
    return tagsFromReply(*r);
}

Result<CombinedGeneration> LLMService::GenerateCombined(const std::string& transcript) {
    return GenerateCombined(transcript, {});
}

Result<CombinedGeneration> LLMService::GenerateCombined(const std::string& transcript,
                                                        const GenerationProgress& progress) {
    VLOGT(LLM, "GenerateCombined called, transcript length: %zu chars", transcript.size());
    auto job = startJob(progress);
    if (!job) return std::unexpected(job.error());
    VLOGT(LLM, "GenerateCombined: generating with model=%s", quote(job->prefs.OllamaModel).c_str());
    std::string longSummary;
    auto reply = generateIn(*job, GenerationKind::Combined, transcript, &longSummary);
    if (!reply) {
        VLOGT(LLM, "GenerateCombined: generation FAILED: %s", reply.error().message.c_str());
        return std::unexpected(reply.error());
    }
    VLOGT(LLM, "GenerateCombined: received %zu chars, parsing JSON...", reply->size());
    VLOGT(LLM, "GenerateCombined: raw LLM response:\n---\n%s\n---", reply->c_str());
    auto parsed = parseCombinedJSON(*reply);
    if (!parsed) {
        VLOGT(LLM, "GenerateCombined: parseCombinedJSON FAILED: %s", parsed.error().message.c_str());
        return parsed;
    }
    // The summary by parts holds every part; the one written from it only repeats it shorter.
    if (!longSummary.empty()) parsed->Summary = trimSpace(longSummary);
    const std::string& s = parsed->Summary;
    std::string shown = s.size() > 100 ? s.substr(0, 100) + "..." : s;
    VLOGT(LLM, "GenerateCombined: parsed result: title=%s summary=%s (len=%zu) tags=%s",
          quote(parsed->Title).c_str(), quote(shown).c_str(), s.size(), listText(parsed->Tags).c_str());
    return parsed;
}

}  // namespace vesko
