#pragma once
// What one generation carries between its requests (services/llm/generation.cpp and
// chat.cpp): the preferences read once at its start, the model's context, and progress.
#include <cstdint>
#include <string>

#include "services/llm/llm.h"

namespace vesko {

struct ModelContext {
    int64_t maxTokens = 0;  // the most the model takes
    bool native = true;     // /api/show and /api/chat answer; else only /v1/chat/completions
};

struct ChatReply {
    std::string content;
    int64_t promptEvalCount = 0;  // 0: the server did not say
    bool cut = false;             // the server evaluated clearly less than was sent
};

struct GenerationJob {
    Preferences prefs;
    ModelContext model;
    int64_t cap = 0;      // the largest context a request of this job asks for
    bool split = false;   // the transcript goes in parts: every request asks for cap
    GenerationProgress progress;
    int part = 0;
    int parts = 0;
};

}  // namespace vesko
