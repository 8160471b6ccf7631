#pragma once
// How much of the model's context a request takes: token estimates, the context size
// asked for, whether the server cut a prompt, and where a long text is split.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vesko {

// The context assumed when the server cannot say (no /api/show, or the OpenAI-compatible
// route, which always gets the server's default).
inline constexpr int64_t kDefaultContextTokens = 4096;
// The memory budget when the preference is unset (a record from before the key).
inline constexpr int64_t kDefaultContextLimit = 16384;
// Below this a context holds too little transcript to be worth a request.
inline constexpr int64_t kSmallestContext = 2048;

// Tokens of a text, on the high side: three bytes per token, where English runs near
// four, so a prompt planned with it fits under any common tokenizer.
int64_t estimateTokens(size_t bytes);
// The bytes a number of tokens may hold by the same rule.
size_t bytesForTokens(int64_t tokens);

// The most context a request may ask for: the model's own maximum, at most the user's
// memory budget (0 or less: the default budget), never below kSmallestContext.
int64_t contextCap(int64_t modelMax, int64_t limit);
// Tokens kept free for the reply.
int64_t replyReserve(int64_t cap);
// The context a request asks for: the smallest power of two from 4096 that holds
// `needed`, at most cap. Few sizes, since each change of size reloads the model.
int64_t contextSizeFor(int64_t needed, int64_t cap);
// Whether the server evaluated clearly less than was sent: under half the estimate,
// which no tokenizer explains (it would take six bytes per token).
bool looksCut(int64_t promptEvalCount, size_t sentBytes);

// Splits text into pieces of at most maxBytes, about equal, each ending at a sentence
// end when one is near, else at a space, else at a UTF-8 character boundary. Pieces are
// trimmed of the spaces between them; nothing else is lost.
std::vector<std::string> splitText(std::string_view text, size_t maxBytes);

}  // namespace vesko
