/*
 * Turns the answers of a language model server into typed values, and gives an error where a value
 * that has to be of one type is of another. A body is parsed by decodeJsonValue or decodeJsonText,
 * and the resulting Json goes to readers such as firstChoiceContent or nativeChatAnswer, which
 * walk it member by member. The model's own text is handled by stripThinkBlocks, tagsFromReply and
 * parseCombinedJSON; the last feeds text back into the strict decoder, first whole and then cut
 * out by braces. Token counts and context lengths are treated as optional, so a misshapen one
 * reads as 0 instead of failing the reply.
 */
#include "services/llm/replies.h"

#include <sstream>

#include "core/log.h"
#include "core/record.h"
#include "core/strings.h"
#include "core/unicode_text.h"

namespace vesko {

// where is the part after "Go ": a numeric title, for example, is reported with the target "Go
// struct field combinedResponse.title" and the type "string".
std::unexpected<Error> replyTypeError(const Json& v, const char* where, const char* type) {
    return unmarshalError(v, std::string("Go ") + where, type);
}

Result<Json> decodeJsonValue(std::string_view body) {
    std::string text = sanitizeUtf8(body);
    // Tested before parsing so that an empty or blank body gives the short error "EOF" and not the
    // parser's own message.
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) return fail("EOF");
    try {
        std::istringstream in(text);
        Json j;
        in >> j;
        return j;
    } catch (const std::exception& e) {
        // The parser reports bad input by throwing; callers get it as a failed Result instead.
        return fail(e.what());
    }
}

// parseCombinedJSON relies on this strictness: words after the object make its first attempt fail,
// which starts the search by braces.
Result<Json> decodeJsonText(std::string_view text) { return parseJson(sanitizeUtf8(text)); }

namespace {

// Replaces what out held. A null list becomes an empty one and a null element an empty string,
// while an element of another type stops the decoding with the earlier elements already in out.
Result<void> decodeStringList(const Json& v, const char* where, std::vector<std::string>& out) {
    out.clear();
    if (v.is_null()) return {};
    if (!v.is_array()) return replyTypeError(v, where, "[]string");
    for (const auto& e : v) {
        if (e.is_null()) {
            out.emplace_back();
        } else if (!e.is_string()) {
            return replyTypeError(e, where, "string");
        } else {
            out.push_back(e.get<std::string>());
        }
    }
    return {};
}

// Each attempt fills a fresh value, so a candidate that fails halfway leaves nothing behind for
// the next one.
Result<CombinedGeneration> decodeCombinedText(std::string_view text) {
    auto j = decodeJsonText(text);
    if (!j) return std::unexpected(j.error());
    CombinedGeneration g;
    if (auto r = decodeCombined(*j, g); !r) return std::unexpected(r.error());
    return g;
}

}  // namespace

// Members are stored one after the other: when tags has the wrong type, title and summary may
// already be in out, so out is not to be used after an error. Unknown members are ignored.
Result<void> decodeCombined(const Json& j, CombinedGeneration& out) {
    if (j.is_null()) return {};
    if (!j.is_object()) return replyTypeError(j, "value", "llm.combinedResponse");
    if (const Json* t = presentMember(j, "title")) {
        if (!t->is_string()) return replyTypeError(*t, "struct field combinedResponse.title", "string");
        out.Title = t->get<std::string>();
    }
    if (const Json* s = presentMember(j, "summary")) {
        if (!s->is_string()) return replyTypeError(*s, "struct field combinedResponse.summary", "string");
        out.Summary = s->get<std::string>();
    }
    if (const Json* t = presentMember(j, "tags")) {
        if (auto r = decodeStringList(*t, "struct field combinedResponse.tags", out.Tags); !r) return r;
    }
    return {};
}


Result<std::optional<std::string>> firstChoiceContent(const Json& j) {
    if (j.is_null()) return std::optional<std::string>();
    if (!j.is_object()) return std::unexpected(replyTypeError(j, "value", "llm.chatResponse").error());
    const Json* choices = presentMember(j, "choices");
    if (!choices) return std::optional<std::string>();
    if (!choices->is_array()) {
        return std::unexpected(replyTypeError(*choices, "struct field chatResponse.choices", "[]llm.chatChoice").error());
    }
    // Only the first choice is returned, yet the loop checks the shape of all of them, so a
    // malformed second choice fails the reply. A null choice, or one without message or content,
    // counts as an empty string; nullopt is left for a reply with no choices.
    std::optional<std::string> first;
    for (size_t i = 0; i < choices->size(); ++i) {
        const Json& c = (*choices)[i];
        std::string content;
        if (!c.is_null()) {
            if (!c.is_object()) return std::unexpected(replyTypeError(c, "value", "llm.chatChoice").error());
            if (const Json* m = presentMember(c, "message")) {
                if (!m->is_object()) {
                    return std::unexpected(replyTypeError(*m, "struct field chatChoice.message", "llm.chatMessage").error());
                }
                if (const Json* ct = presentMember(*m, "content")) {
                    if (!ct->is_string()) {
                        return std::unexpected(replyTypeError(*ct, "struct field chatMessage.content", "string").error());
                    }
                    content = ct->get<std::string>();
                }
            }
        }
        if (i == 0) first = content;
    }
    return first;
}

namespace {

// Anything but a JSON integer gives 0, including 12.0 and "12", so callers can't tell a real zero
// from an absent count.
int64_t integerMember(const Json& j, const char* name) {
    const Json* v = j.is_object() ? presentMember(j, name) : nullptr;
    return v && v->is_number_integer() ? v->get<int64_t>() : 0;
}

}  // namespace

int64_t usagePromptTokens(const Json& j) {
    const Json* usage = j.is_object() ? presentMember(j, "usage") : nullptr;
    return usage ? integerMember(*usage, "prompt_tokens") : 0;
}

Result<NativeChatAnswer> nativeChatAnswer(const Json& j) {
    NativeChatAnswer out;
    if (j.is_null()) return out;
    if (!j.is_object()) return std::unexpected(replyTypeError(j, "value", "llm.nativeChatResponse").error());
    // Read before the message, so that an answer without one still carries the count.
    out.promptEvalCount = integerMember(j, "prompt_eval_count");
    const Json* m = presentMember(j, "message");
    if (!m) return out;
    if (!m->is_object()) {
        return std::unexpected(replyTypeError(*m, "struct field nativeChatResponse.message", "llm.chatMessage").error());
    }
    std::string content;
    if (const Json* ct = presentMember(*m, "content")) {
        if (!ct->is_string()) {
            return std::unexpected(replyTypeError(*ct, "struct field chatMessage.content", "string").error());
        }
        content = ct->get<std::string>();
    }
    // A message without content ends up as an empty string here, which keeps it distinct from the
    // nullopt of an answer without a message.
    out.content = std::move(content);
    return out;
}

// The key depends on the model: with "general.architecture" set to "llama", the number is looked
// up under the single flat name "llama.context_length", not along a nested path.
int64_t contextLengthOf(const Json& show) {
    const Json* info = show.is_object() ? presentMember(show, "model_info") : nullptr;
    if (!info || !info->is_object()) return 0;
    auto arch = info->find("general.architecture");
    if (arch == info->end() || !arch->is_string()) return 0;
    return integerMember(*info, (arch->get<std::string>() + ".context_length").c_str());
}

// Only the presence of the key counts, so {"error": null} qualifies too. Plain text or HTML fails
// the strict decoding and gives false.
bool isServerError(std::string_view body) {
    auto j = decodeJsonText(body);
    return j && j->is_object() && j->contains("error");
}

// "Budget, , Quarterly planning review, HR" gives "budget" and "hr": the empty piece and the
// 25-byte one are dropped whole and use up neither of the two places.
std::vector<std::string> tagsFromReply(std::string_view reply) {
    std::string text = trimSpace(reply);
    std::vector<std::string> tags;
    size_t i = 0;
    for (;;) {
        size_t j = text.find(',', i);
        std::string piece = trimSpace(lowerText(std::string_view(text).substr(i, j == std::string::npos ? std::string::npos : j - i)));
        if (!piece.empty() && piece.size() <= 20 && tags.size() < 2) tags.push_back(std::move(piece));
        if (j == std::string::npos) break;
        i = j + 1;
    }
    return tags;
}

std::string stripThinkBlocks(std::string_view reply) {
    static constexpr std::string_view kOpen = "<think>", kClose = "</think>";
    std::string out;
    size_t i = 0;
    for (;;) {
        size_t open = reply.find(kOpen, i);
        if (open == std::string_view::npos) break;
        size_t close = reply.find(kClose, open + kOpen.size());
        // An opening tag that is never closed ends the search, and the text from that tag on is
        // kept.
        if (close == std::string_view::npos) break;
        out.append(reply.substr(i, open - i));
        i = close + kClose.size();
    }
    out.append(reply.substr(i));
    return trimSpace(out);
}

Result<CombinedGeneration> parseCombinedJSON(std::string_view reply) {
    static constexpr std::string_view kFence = "```";
    auto endsWithFence = [](const std::string& s) {
        return s.size() >= kFence.size() && s.compare(s.size() - kFence.size(), kFence.size(), kFence) == 0;
    };
    std::string text = trimSpace(reply);
    // Tested before the bare fence, which is a prefix of this one and would leave the word "json"
    // in front of the object.
    if (text.rfind("```json", 0) == 0) {
        text.erase(0, 7);
        // The reply was trimmed above, so a closing fence is the very end of the text unless words
        // follow it; in that case the fence stays and the brace walk below gets past it.
        if (endsWithFence(text)) text.erase(text.size() - kFence.size());
        text = trimSpace(text);
    } else if (text.rfind(kFence, 0) == 0) {
        text.erase(0, kFence.size());
        if (endsWithFence(text)) text.erase(text.size() - kFence.size());
        text = trimSpace(text);
    }

    auto strict = decodeCombinedText(text);
    if (strict) {
        VLOGT(LLM, "parseCombinedJSON: strict parse succeeded, title=%s tags=%s", quote(strict->Title).c_str(),
             listText(strict->Tags).c_str());
        return strict;
    }
    VLOGT(LLM, "parseCombinedJSON: strict parse failed: %s", strict.error().message.c_str());

    size_t start = text.find('{');
    if (start != std::string::npos) {
        // Braces inside strings count like all others: the walk does not read JSON.
        int depth = 0;
        for (size_t i = start; i < text.size(); ++i) {
            if (text[i] == '{') {
                ++depth;
            } else if (text[i] == '}') {
                --depth;
                // Depth returns to 0 at the brace that closes the first one, so 'Here:
                // {"title":"A"} done' yields the candidate '{"title":"A"}'.
                if (depth != 0) continue;
                std::string candidate = text.substr(start, i - start + 1);
                // The cut to 200 bytes is for the log only; the whole candidate is decoded.
                std::string shown = candidate.size() > 200 ? candidate.substr(0, 200) + "..." : candidate;
                VLOGT(LLM, "parseCombinedJSON: brace-matched JSON (%zu chars): %s", candidate.size(), shown.c_str());
                auto r = decodeCombinedText(candidate);
                if (r) {
                    VLOGT(LLM, "parseCombinedJSON: brace-match parse succeeded, title=%s tags=%s",
                         quote(r->Title).c_str(), listText(r->Tags).c_str());
                    return r;
                }
                VLOGT(LLM, "parseCombinedJSON: brace-match parse failed: %s", r.error().message.c_str());
            }
        }
    }
    return fail("failed to parse combined generation response");
}

}  // namespace vesko
