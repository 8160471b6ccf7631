#pragma once
// What the model is asked: the default prompts and how a request's prompts are chosen
// and filled with the transcript.
#include <string>
#include <string_view>

#include "services/preferences/preferences.h"

namespace vesko {

// The default prompts. Every user prompt ends with the placeholder "{transcript}".
namespace prompts {
extern const std::string_view kTitleSystemPrompt;
extern const std::string_view kTitleUserPrompt;
extern const std::string_view kSummarySystemPromptBasic;
extern const std::string_view kSummarySystemPromptDetailed;
extern const std::string_view kSummaryUserPromptBasic;
extern const std::string_view kSummaryUserPromptDetailed;
extern const std::string_view kTagsSystemPrompt;
extern const std::string_view kTagsUserPrompt;
extern const std::string_view kCombinedSystemPromptBasic;
extern const std::string_view kCombinedSystemPromptDetailed;
extern const std::string_view kCombinedUserPromptBasic;
extern const std::string_view kCombinedUserPromptDetailed;
}  // namespace prompts

enum class GenerationKind { Title, Summary, Tags, Combined };

struct PromptPair {
    std::string system;
    std::string user;  // filled with the transcript
};

// The prompts of one request: a custom prompt when set, else the default for the kind
// (and for "detailed" exactly, the detailed one); the transcript cut for title and tags.
PromptPair buildPrompts(GenerationKind kind, const Preferences& prefs, std::string_view transcript);
// Title and tags see at most 2000 bytes of the transcript, then "...".
std::string cutTranscript(std::string_view transcript);
// Every "{transcript}" replaced; the inserted text is not searched again.
std::string fillTranscript(std::string_view prompt, std::string_view transcript);

}  // namespace vesko
