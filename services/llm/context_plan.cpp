/*
 * Turns prompt sizes in bytes into token estimates, chooses a context size under a cap, and splits
 * long text into pieces of bounded size. The functions share no state, and one ratio, three bytes
 * to a token, links the estimates, the check for a cut prompt and the byte budgets.
 */
#include "services/llm/context_plan.h"

#include <algorithm>

namespace vesko {

int64_t estimateTokens(size_t bytes) { return static_cast<int64_t>((bytes + 2) / 3); }

size_t bytesForTokens(int64_t tokens) { return tokens <= 0 ? 0 : static_cast<size_t>(tokens) * 3; }

int64_t contextCap(int64_t modelMax, int64_t limit) {
    if (limit <= 0) limit = kDefaultContextLimit;
    if (modelMax <= 0) modelMax = kDefaultContextTokens;
    return std::max(kSmallestContext, std::min(modelMax, limit));
}

int64_t replyReserve(int64_t cap) { return std::clamp<int64_t>(cap / 4, 512, 2048); }

int64_t contextSizeFor(int64_t needed, int64_t cap) {
    // Doubling can overshoot the cap, so the result is clamped; a need above the cap still yields
    // just the cap.
    int64_t size = kDefaultContextTokens;
    while (size < needed && size < cap) size *= 2;
    return std::min(size, cap);
}

bool looksCut(int64_t promptEvalCount, size_t sentBytes) {
    // A count of zero or less proves nothing. For 3000 bytes, estimated at 1000 tokens, 499 counts
    // as cut and 500 does not.
    return promptEvalCount > 0 && promptEvalCount < estimateTokens(sentBytes) / 2;
}

namespace {

bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool endsSentence(char c) { return c == '.' || c == '?' || c == '!'; }

// Where the piece starting at `start` ends: near `want`, never past `limit`.
size_t cutPoint(std::string_view text, size_t start, size_t want, size_t limit) {
    if (limit >= text.size()) return text.size();
    // A sentence end between half the wanted length and the limit, the one nearest `want`.
    size_t lowest = start + (want - start) / 2;
    size_t best = std::string_view::npos;
    for (size_t i = limit; i > lowest; --i) {
        if (isSpace(text[i]) && endsSentence(text[i - 1])) {
            if (best == std::string_view::npos || (i <= want ? want - i : i - want) < (best <= want ? want - best : best - want)) {
                best = i;
            }
            // The scan runs downward, so earlier sentence ends lie only farther from `want`.
            if (i < want) break;
        }
    }
    if (best != std::string_view::npos) return best;
    for (size_t i = std::min(want, limit); i > start; --i) {
        if (isSpace(text[i])) return i;
    }
    // No space found: back off UTF-8 continuation bytes so no character is split, keeping at least
    // one byte for progress.
    size_t i = limit;
    while (i > start + 1 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
    return i;
}

}  // namespace

std::vector<std::string> splitText(std::string_view text, size_t maxBytes) {
    std::vector<std::string> out;
    maxBytes = std::max<size_t>(maxBytes, 16);
    size_t start = 0;
    auto skipSpace = [&] {
        while (start < text.size() && isSpace(text[start])) ++start;
    };
    skipSpace();
    while (start < text.size()) {
        size_t rest = text.size() - start;
        size_t pieces = (rest + maxBytes - 1) / maxBytes;
        // Evens out the pieces: 250 bytes with a maximum of 100 aim for 84 first, not 100, 100 and
        // 50.
        size_t want = start + (rest + pieces - 1) / pieces;
        size_t end = cutPoint(text, start, want, start + maxBytes);
        size_t trimmed = end;
        while (trimmed > start && isSpace(text[trimmed - 1])) --trimmed;
        out.emplace_back(text.substr(start, trimmed - start));
        start = end;
        skipSpace();
    }
    return out;
}

}  // namespace vesko
