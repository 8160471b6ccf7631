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
// The "lecture" and "interview" summary styles ("meeting" is the prompts above).
extern const std::string_view kSummarySystemPromptLecture;
extern const std::string_view kSummaryUserPromptLecture;
extern const std::string_view kSummarySystemPromptInterview;
extern const std::string_view kSummaryUserPromptInterview;
// Added to the combined and part system prompts of those styles.
extern const std::string_view kLectureFocus;
extern const std::string_view kInterviewFocus;
// A transcript too long for one request: each part summarized, then the parts' summaries combined.
extern const std::string_view kPartSystemPrompt;
extern const std::string_view kPartUserPrompt;
extern const std::string_view kMergeSystemPrompt;
extern const std::string_view kMergeUserPrompt;
}  // namespace prompts

// PartSummary and MergeSummary serve a transcript too long for one request.
enum class GenerationKind { Title, Summary, Tags, Combined, PartSummary, MergeSummary };

struct PromptPair {
    std::string system;
    std::string user;  // filled with the transcript
};

// The prompts of one request: a custom prompt when set, else the default for the kind,
// the summary style ("lecture", "interview", anything else the meeting prompts) and for
// "detailed" exactly, the detailed one. Requests that write a summary get the user's
// "summaryInstructions" after their system prompt. Part and merge requests have only
// built-in prompts: a custom prompt does not say it sees a part.
PromptPair buildPrompts(GenerationKind kind, const Preferences& prefs, std::string_view transcript);
// Every "{transcript}" replaced; the inserted text is not searched again.
std::string fillTranscript(std::string_view prompt, std::string_view transcript);

}  // namespace vesko
