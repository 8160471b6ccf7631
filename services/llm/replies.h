#pragma once
// Reading what the server and the model answer: reply texts (tags, think blocks, the
// combined JSON) and the JSON bodies of the server's API. Decoding errors read like
// "json: cannot unmarshal <type> into Go <target> of type <type>".
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "services/llm/llm.h"

namespace vesko {

// Up to two tags from a comma-separated reply: lower case, trimmed, 1 to 20 bytes.
std::vector<std::string> tagsFromReply(std::string_view reply);

// Removes every "<think>...</think>" block (shortest match), then trims.
std::string stripThinkBlocks(std::string_view reply);
// Reads a combined reply: bare JSON, JSON in a code fence, or JSON amid other text.
Result<CombinedGeneration> parseCombinedJSON(std::string_view reply);

// The error of a value that does not fit at where ("value", "struct field x.y").
std::unexpected<Error> replyTypeError(const Json& v, const char* where, const char* type);
// Reads the first JSON value of a body, the way a stream decoder does: what follows
// it is not looked at. Invalid UTF-8 inside strings becomes U+FFFD.
Result<Json> decodeJsonValue(std::string_view body);
// Strict: the whole text must be one JSON value.
Result<Json> decodeJsonText(std::string_view text);
// A combined reply's object; members absent or null keep what out has.
Result<void> decodeCombined(const Json& j, CombinedGeneration& out);
// The first choice's message content of a chat reply; nullopt when it has no choice.
Result<std::optional<std::string>> firstChoiceContent(const Json& j);
// usage.prompt_tokens of an OpenAI-compatible chat reply; 0 when it does not say.
int64_t usagePromptTokens(const Json& j);

// A native /api/chat reply (non-streamed): the message content, nullopt without a
// message, and prompt_eval_count, 0 when absent.
struct NativeChatAnswer {
    std::optional<std::string> content;
    int64_t promptEvalCount = 0;
};
Result<NativeChatAnswer> nativeChatAnswer(const Json& j);
// model_info["<general.architecture>.context_length"] of an /api/show reply; 0 when absent.
int64_t contextLengthOf(const Json& show);
// Whether a body is the server's JSON error ({"error": ...}), as a missing model gets,
// rather than the plain 404 of a route the server does not have.
bool isServerError(std::string_view body);

}  // namespace vesko
