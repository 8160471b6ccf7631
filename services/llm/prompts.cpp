#include "services/llm/prompts.h"

namespace vesko {


// The default prompts, byte for byte: line feeds, long dashes (U+2014), and in the
// combined examples a literal backslash-n. Tests check their lengths.
namespace prompts {

const std::string_view kTitleSystemPrompt = R"P(You generate short titles. Output ONLY the title, nothing else. No thinking, no explanation, no quotes. Do not include any reasoning or thought process. Do not start with phrases like 'Okay' or 'I need to'.)P";

const std::string_view kTitleUserPrompt = R"P(Create a title for this transcript. Rules:
- Maximum 6 words
- No quotes, no explanation, no thinking
- Do NOT start with "Okay", "Let me", "I need", or similar phrases
- Your ENTIRE response must be ONLY the title itself

Transcript:
{transcript})P";

const std::string_view kSummarySystemPromptBasic = R"P(You write thorough bullet-point summaries that capture all substantive content. Output ONLY the summary text, nothing else. No thinking, no explanation. Do not include any reasoning or thought process. Begin directly with the bullet points.)P";

const std::string_view kSummarySystemPromptDetailed = R"P(You write comprehensive, highly detailed summaries that serve as a complete reference of the original content. Output ONLY the summary text, nothing else. No thinking, no explanation. Do not include any reasoning or thought process. Begin directly with the summary content.)P";

const std::string_view kSummaryUserPromptBasic = R"P(Summarize this transcript as a thorough bullet-point list covering every topic, detail, and decision discussed.
Rules:
- Use "- " for each bullet point
- Each bullet should capture one specific point with enough context to be understood on its own
- Include specific names, numbers, dates, deadlines, and key terms that were mentioned
- Cover all topics discussed — do not skip or merge distinct points
- Capture decisions made, opinions expressed, and conclusions reached
- Include any problems, concerns, or open questions that were raised
- Do not add introductory sentences or paragraphs — start directly with bullet points
- If actionable items or todos were discussed, add a separate section "Actionables:" with its own bullet-point list
- Do NOT start with reasoning like "Okay", "Let me", "I need to", or any preamble

Transcript:
{transcript})P";

const std::string_view kSummaryUserPromptDetailed = R"P(Create a comprehensive, highly detailed summary of this transcript that captures the full content so the reader does not need to re-read the original.
Rules:
- Organize into sections with headers where appropriate (e.g., "Key Discussion Points:", "Decisions Made:", "Details & Context:", "Actionables:")
- Use "- " for main bullet points and "  - " for sub-bullets providing additional detail
- Include ALL specific names, numbers, dates, deadlines, URLs, and technical terms mentioned
- Capture the substance of key statements — paraphrase closely or quote directly when the exact wording matters
- For each topic discussed, provide the full context: what was said, by whom (if identifiable), what was decided, and any reasoning given
- Include any problems raised, concerns expressed, disagreements, and open questions
- Do not abbreviate, merge, or skip any substantive content from the transcript
- Do not add introductory sentences — start directly with the content
- If actionable items or todos were discussed, add a dedicated "Actionables:" section listing each item with its owner and deadline if mentioned
- Do NOT start with reasoning like "Okay", "Let me", "I need to", or any preamble

Transcript:
{transcript})P";

const std::string_view kTagsSystemPrompt = R"P(You generate 1-2 short categorization tags. Output ONLY 1 or 2 tags separated by comma, nothing else. Never output more than 2 tags. Each tag must be a single short word or hyphenated phrase, maximum 20 characters. Do not explain your reasoning.)P";

const std::string_view kTagsUserPrompt = R"P(Generate EXACTLY 1 or 2 tags for this transcript. IMPORTANT: Output only 1 or 2 tags, no more.
Rules:
- MAXIMUM 2 tags
- Each tag maximum 20 characters
- Single words or hyphenated phrases only
- All lowercase
- No quotes, no explanation, no reasoning
- Separate with comma if 2 tags
- Focus on the main topic
- Your ENTIRE response must be ONLY the tag(s)

Transcript:
{transcript})P";

const std::string_view kCombinedSystemPromptBasic = R"P(You analyze transcripts and produce structured JSON output. You MUST respond with a single valid JSON object only. No text before or after the JSON. Do not wrap the JSON in markdown code fences.)P";

const std::string_view kCombinedSystemPromptDetailed = R"P(You analyze transcripts and produce structured JSON output with comprehensive, highly detailed summaries. You MUST respond with a single valid JSON object only. No text before or after the JSON. Do not wrap the JSON in markdown code fences.)P";

const std::string_view kCombinedUserPromptBasic = R"P(Analyze this transcript and respond with a JSON object containing these fields:
- "reasoning": your analysis and thought process (be as detailed as needed)
- "title": a short descriptive title (maximum 6 words)
- "summary": a thorough bullet-point list covering every topic, detail, and decision discussed. Each bullet starts with "- ". Include specific names, numbers, dates, and key terms mentioned. Cover all topics — do not skip or merge distinct points. Capture decisions, opinions, and conclusions. Include any problems or open questions raised. Do not add introductory sentences — start directly with bullet points. If actionable items or todos were discussed, add a separate line "Actionables:" followed by its own bullet-point list.
- "tags": an array of 1-2 lowercase categorization tags (each max 20 characters, single words or hyphenated phrases)

Respond ONLY with valid JSON. Example format:
{"reasoning": "The transcript covers...", "title": "Weekly Team Sync Meeting", "summary": "- Discussed Q3 roadmap priorities and agreed to focus on mobile-first approach\n- Revenue target set at $2.4M for Q3, up 15% from Q2\n- Agreed on new hire timeline: 2 backend engineers by August\n- Reviewed beta launch feedback: 87% positive, main complaint is onboarding flow\n- Sarah raised concerns about API rate limiting under load\nActionables:\n- Draft Q3 roadmap document by Friday (Mike)\n- Schedule backend interviews for next week (Lisa)\n- Create onboarding improvement proposal (Sarah)", "tags": ["meeting", "planning"]}

Transcript:
{transcript})P";

const std::string_view kCombinedUserPromptDetailed = R"P(Analyze this transcript and respond with a JSON object containing these fields:
- "reasoning": your analysis and thought process (be as detailed as needed)
- "title": a short descriptive title (maximum 6 words)
- "summary": a comprehensive, highly detailed summary that captures the full content so the reader does not need to re-read the transcript. Organize into sections with headers where appropriate (e.g., "Key Discussion Points:", "Decisions Made:", "Details & Context:", "Actionables:"). Use "- " for main bullets and "  - " for sub-bullets with additional detail. Include ALL specific names, numbers, dates, deadlines, URLs, and technical terms. Capture the substance of key statements — paraphrase closely or quote directly when exact wording matters. For each topic, provide full context: what was said, by whom if identifiable, what was decided, and reasoning given. Include problems raised, concerns, disagreements, and open questions. Do not abbreviate or skip any substantive content. Do not add introductory sentences — start directly with content. If actionable items were discussed, include a dedicated "Actionables:" section with owner and deadline for each.
- "tags": an array of 1-2 lowercase categorization tags (each max 20 characters, single words or hyphenated phrases)

Respond ONLY with valid JSON. Example format:
{"reasoning": "The transcript covers...", "title": "Weekly Team Sync Meeting", "summary": "Key Discussion Points:\n- Q3 roadmap priorities were reviewed in detail\n  - Team agreed to shift to mobile-first approach based on analytics showing 68% mobile traffic\n  - Mike proposed deprecating the legacy desktop widget, Sarah disagreed citing enterprise client dependencies\n  - Compromise reached: maintain desktop widget through Q3, revisit in October\n- Revenue targets for Q3\n  - Target set at $2.4M, representing 15% increase over Q2 actual of $2.09M\n  - Growth expected primarily from new enterprise tier launched in June\nDecisions Made:\n- Hire 2 backend engineers by August 15 to support API scaling\n- Adopt mobile-first design approach for all new features starting July 1\nActionables:\n- Draft Q3 roadmap document by Friday EOD (Mike)\n- Schedule backend engineer interviews for next Tuesday and Thursday (Lisa)\n- Create onboarding improvement proposal with mockups by July 10 (Sarah)\n- Send beta feedback report to executive team by Monday (James)", "tags": ["meeting", "planning"]}

Transcript:
{transcript})P";

}  // namespace prompts

namespace {

constexpr size_t kTranscriptCut = 2000;

}  // namespace

std::string cutTranscript(std::string_view transcript) {
    if (transcript.size() <= kTranscriptCut) return std::string(transcript);
    return std::string(transcript.substr(0, kTranscriptCut)) + "...";
}

std::string fillTranscript(std::string_view prompt, std::string_view transcript) {
    static constexpr std::string_view kPlaceholder = "{transcript}";
    std::string out;
    size_t i = 0;
    for (;;) {
        size_t j = prompt.find(kPlaceholder, i);
        if (j == std::string_view::npos) break;
        out.append(prompt.substr(i, j - i));
        out.append(transcript);
        i = j + kPlaceholder.size();
    }
    out.append(prompt.substr(i));
    return out;
}

PromptPair buildPrompts(GenerationKind kind, const Preferences& p, std::string_view transcript) {
    using namespace prompts;
    const bool detailed = p.SummaryDetailLevel == "detailed";
    std::string_view sysDefault, userDefault;
    const std::string* sysCustom = nullptr;
    const std::string* userCustom = nullptr;
    bool cut = false;
    switch (kind) {
        case GenerationKind::Title:
            sysDefault = kTitleSystemPrompt;
            userDefault = kTitleUserPrompt;
            sysCustom = &p.TitleSystemPrompt;
            userCustom = &p.TitleUserPrompt;
            cut = true;
            break;
        case GenerationKind::Summary:
            sysDefault = detailed ? kSummarySystemPromptDetailed : kSummarySystemPromptBasic;
            userDefault = detailed ? kSummaryUserPromptDetailed : kSummaryUserPromptBasic;
            sysCustom = &p.SummarySystemPrompt;
            userCustom = &p.SummaryUserPrompt;
            break;
        case GenerationKind::Tags:
            sysDefault = kTagsSystemPrompt;
            userDefault = kTagsUserPrompt;
            sysCustom = &p.TagsSystemPrompt;
            userCustom = &p.TagsUserPrompt;
            cut = true;
            break;
        case GenerationKind::Combined:
            sysDefault = detailed ? kCombinedSystemPromptDetailed : kCombinedSystemPromptBasic;
            userDefault = detailed ? kCombinedUserPromptDetailed : kCombinedUserPromptBasic;
            sysCustom = &p.CombinedSystemPrompt;
            userCustom = &p.CombinedUserPrompt;
            break;
    }
    PromptPair out;
    out.system = sysCustom->empty() ? std::string(sysDefault) : *sysCustom;
    std::string_view user = userCustom->empty() ? userDefault : std::string_view(*userCustom);
    out.user = fillTranscript(user, cut ? cutTranscript(transcript) : std::string(transcript));
    return out;
}

}  // namespace vesko
