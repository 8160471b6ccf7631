/*
 * Builds the system and user text sent to the language model for each kind of generation: title,
 * summary, tags, all of them combined, and the part and merge steps for long transcripts. The
 * default texts are constants in the prompts namespace; buildPrompts picks a pair by kind, detail
 * level and style, and lets a non-empty text from the preferences replace either half. It then
 * adds the style's focus sentence and the user's own instructions to the system half where they
 * apply, and fillTranscript puts the transcript into the user half. Nothing here keeps state
 * between calls.
 */
#include "services/llm/prompts.h"

#include <optional>
#include <utility>

namespace vesko {


// The default prompts, byte for byte: line feeds, long dashes (U+2014), and in the
// combined examples a literal backslash-n. Tests check their lengths.
namespace prompts {

// The raw string delimiter P lets the texts hold quotes, parentheses and backslashes unescaped. A
// text must not contain a closing parenthesis followed by P and a double quote, as that would end
// the literal early.
const std::string_view kTitleSystemPrompt = R"P(You generate short titles. Output ONLY the title, nothing else. No thinking, no explanation, no quotes. Do not include any reasoning or thought process. Do not start with phrases like 'Okay' or 'I need to'.)P";

// The literal closes right after the placeholder, so the transcript is the last thing in the
// message, with no line feed after it. The limit of 6 words is repeated in both combined user
// prompts; change them together, or titles will differ by the way they were generated.
const std::string_view kTitleUserPrompt = R"P(Create a title for this transcript. Rules:
- Maximum 6 words
- No quotes, no explanation, no thinking
- Do NOT start with "Okay", "Let me", "I need", or similar phrases
- Your ENTIRE response must be ONLY the title itself

Transcript:
{transcript})P";

// Takes effect for a summary when the style has no prompts of its own and the detail level is
// anything but "detailed".
const std::string_view kSummarySystemPromptBasic = R"P(You write thorough bullet-point summaries that capture all substantive content. Output ONLY the summary text, nothing else. No thinking, no explanation. Do not include any reasoning or thought process. Begin directly with the bullet points.)P";

const std::string_view kSummarySystemPromptDetailed = R"P(You write comprehensive, highly detailed summaries that serve as a complete reference of the original content. Output ONLY the summary text, nothing else. No thinking, no explanation. Do not include any reasoning or thought process. Begin directly with the summary content.)P";

// A long dash is one character but three bytes in UTF-8, so size() of this text exceeds its
// character count. The "Actionables:" heading is spelled the same in the other summary, combined
// and merge prompts, which keeps summaries alike whichever path produced them.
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

// Unlike the basic list, this one asks for section headers and for sub-bullets indented by two
// spaces; the example in the detailed combined prompt shows the same layout.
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

// The limits of 2 tags and 20 characters stand here, in the user prompt below and in both combined
// user prompts, so a change has to reach all four.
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

// Asks for bare JSON without markdown fences, since the reply is meant to be one object as a whole
// and not text with an object inside it.
const std::string_view kCombinedSystemPromptBasic = R"P(You analyze transcripts and produce structured JSON output. You MUST respond with a single valid JSON object only. No text before or after the JSON. Do not wrap the JSON in markdown code fences.)P";

const std::string_view kCombinedSystemPromptDetailed = R"P(You analyze transcripts and produce structured JSON output with comprehensive, highly detailed summaries. You MUST respond with a single valid JSON object only. No text before or after the JSON. Do not wrap the JSON in markdown code fences.)P";

// In a raw string the \n inside the example stays a backslash and an n, which is how JSON writes a
// line break within a string. Real line feeds there would make the example invalid JSON, and a
// model copying it would answer in kind. The "reasoning" field comes first in both the list and
// the example, so a model that keeps the order writes its analysis before the title, summary and
// tags.
const std::string_view kCombinedUserPromptBasic = R"P(Analyze this transcript and respond with a JSON object containing these fields:
- "reasoning": your analysis and thought process (be as detailed as needed)
- "title": a short descriptive title (maximum 6 words)
- "summary": a thorough bullet-point list covering every topic, detail, and decision discussed. Each bullet starts with "- ". Include specific names, numbers, dates, and key terms mentioned. Cover all topics — do not skip or merge distinct points. Capture decisions, opinions, and conclusions. Include any problems or open questions raised. Do not add introductory sentences — start directly with bullet points. If actionable items or todos were discussed, add a separate line "Actionables:" followed by its own bullet-point list.
- "tags": an array of 1-2 lowercase categorization tags (each max 20 characters, single words or hyphenated phrases)

Respond ONLY with valid JSON. Example format:
{"reasoning": "The transcript covers...", "title": "Weekly Team Sync Meeting", "summary": "- Discussed Q3 roadmap priorities and agreed to focus on mobile-first approach\n- Revenue target set at $2.4M for Q3, up 15% from Q2\n- Agreed on new hire timeline: 2 backend engineers by August\n- Reviewed beta launch feedback: 87% positive, main complaint is onboarding flow\n- Sarah raised concerns about API rate limiting under load\nActionables:\n- Draft Q3 roadmap document by Friday (Mike)\n- Schedule backend interviews for next week (Lisa)\n- Create onboarding improvement proposal (Sarah)", "tags": ["meeting", "planning"]}

Transcript:
{transcript})P";

// Has the same four fields in the same order as the basic version; only the wording and the
// example of "summary" differ.
const std::string_view kCombinedUserPromptDetailed = R"P(Analyze this transcript and respond with a JSON object containing these fields:
- "reasoning": your analysis and thought process (be as detailed as needed)
- "title": a short descriptive title (maximum 6 words)
- "summary": a comprehensive, highly detailed summary that captures the full content so the reader does not need to re-read the transcript. Organize into sections with headers where appropriate (e.g., "Key Discussion Points:", "Decisions Made:", "Details & Context:", "Actionables:"). Use "- " for main bullets and "  - " for sub-bullets with additional detail. Include ALL specific names, numbers, dates, deadlines, URLs, and technical terms. Capture the substance of key statements — paraphrase closely or quote directly when exact wording matters. For each topic, provide full context: what was said, by whom if identifiable, what was decided, and reasoning given. Include problems raised, concerns, disagreements, and open questions. Do not abbreviate or skip any substantive content. Do not add introductory sentences — start directly with content. If actionable items were discussed, include a dedicated "Actionables:" section with owner and deadline for each.
- "tags": an array of 1-2 lowercase categorization tags (each max 20 characters, single words or hyphenated phrases)

Respond ONLY with valid JSON. Example format:
{"reasoning": "The transcript covers...", "title": "Weekly Team Sync Meeting", "summary": "Key Discussion Points:\n- Q3 roadmap priorities were reviewed in detail\n  - Team agreed to shift to mobile-first approach based on analytics showing 68% mobile traffic\n  - Mike proposed deprecating the legacy desktop widget, Sarah disagreed citing enterprise client dependencies\n  - Compromise reached: maintain desktop widget through Q3, revisit in October\n- Revenue targets for Q3\n  - Target set at $2.4M, representing 15% increase over Q2 actual of $2.09M\n  - Growth expected primarily from new enterprise tier launched in June\nDecisions Made:\n- Hire 2 backend engineers by August 15 to support API scaling\n- Adopt mobile-first design approach for all new features starting July 1\nActionables:\n- Draft Q3 roadmap document by Friday EOD (Mike)\n- Schedule backend engineer interviews for next Tuesday and Thursday (Lisa)\n- Create onboarding improvement proposal with mockups by July 10 (Sarah)\n- Send beta feedback report to executive team by Monday (James)", "tags": ["meeting", "planning"]}

Transcript:
{transcript})P";

// The lecture pair replaces both the basic and the detailed summary pair, so with this style the
// detail level has no effect on a separate summary.
const std::string_view kSummarySystemPromptLecture = R"P(You write thorough bullet-point notes of lectures that capture everything a student needs to learn. Output ONLY the notes, nothing else. No thinking, no explanation. Do not include any reasoning or thought process. Begin directly with the bullet points.)P";

const std::string_view kSummaryUserPromptLecture = R"P(Write study notes of this lecture transcript as a thorough bullet-point list covering every concept, definition, and example presented.
Rules:
- Use "- " for each bullet point
- Follow the order of the lecture; group points under the topic they belong to
- State each concept and definition precisely, with the example or argument given for it
- Include specific names, numbers, formulas, dates, sources, and key terms that were mentioned
- Capture questions from the audience and the answers given
- Do not add introductory sentences or paragraphs — start directly with bullet points
- If assignments, readings, or deadlines were announced, add a separate section "Actionables:" with its own bullet-point list
- Do NOT start with reasoning like "Okay", "Let me", "I need to", or any preamble

Transcript:
{transcript})P";

const std::string_view kSummarySystemPromptInterview = R"P(You write thorough bullet-point summaries of interviews that capture every question asked and what was answered. Output ONLY the summary text, nothing else. No thinking, no explanation. Do not include any reasoning or thought process. Begin directly with the bullet points.)P";

const std::string_view kSummaryUserPromptInterview = R"P(Summarize this interview transcript as a thorough bullet-point list of the questions asked and the answers given.
Rules:
- Use "- " for each bullet point
- For each question, give the question in brief, then the answer with its substance and reasoning
- Say who said what whenever the speakers can be told apart
- Include specific names, numbers, dates, places, and key terms that were mentioned
- Capture opinions, experiences, and examples the interviewee gave, and any points left unanswered
- Do not add introductory sentences or paragraphs — start directly with bullet points
- If follow-ups or next steps were agreed, add a separate section "Actionables:" with its own bullet-point list
- Do NOT start with reasoning like "Okay", "Let me", "I need to", or any preamble

Transcript:
{transcript})P";

const std::string_view kLectureFocus = R"P(The recording is a lecture: capture every concept, definition, example, and announcement.)P";

const std::string_view kInterviewFocus = R"P(The recording is an interview: capture every question asked and the answer given, and who said what.)P";

const std::string_view kPartSystemPrompt = R"P(You summarize one part of a longer transcript. Another step combines the parts, so keep every detail it may need. Output ONLY bullet points, nothing else. No thinking, no explanation. Begin directly with the bullet points.)P";

// Asks for action items to be kept among the bullets and not under a heading of their own; the
// merge prompt gathers them into one "Actionables:" section, so a merged summary need not repeat
// that heading for each part.
const std::string_view kPartUserPrompt = R"P(Summarize this part of a longer transcript as a bullet-point list.
Rules:
- Use "- " for each bullet point
- Keep every name, number, date, deadline, decision, and action item exactly as said
- Say who said what whenever the speakers can be told apart
- Cover every topic in this part — do not skip or merge distinct points
- Do not add introductory sentences — start directly with bullet points
- Do NOT start with reasoning like "Okay", "Let me", "I need to", or any preamble

Transcript part:
{transcript})P";

const std::string_view kMergeSystemPrompt = R"P(You combine the summaries of consecutive parts of one recording into a single summary. Output ONLY the summary text, nothing else. No thinking, no explanation. Begin directly with the bullet points.)P";

// The placeholder has the same name as in the other prompts because fillTranscript knows only that
// one, but here it stands for the summaries of the parts.
const std::string_view kMergeUserPrompt = R"P(Combine these summaries of consecutive parts of one recording into one thorough bullet-point summary.
Rules:
- Use "- " for each bullet point
- Keep every name, number, date, deadline, decision, speaker, and action item from every part
- Remove only repetition; do not drop a point because it appears in a single part
- Keep the order in which things were said
- If actionable items or todos appear, gather them in a separate section "Actionables:" with its own bullet-point list
- Do NOT start with reasoning like "Okay", "Let me", "I need to", or any preamble

Part summaries:
{transcript})P";

}  // namespace prompts

// Replaces each placeholder in one pass from left to right. Only the prompt is searched, never the
// inserted text, so a transcript that itself contains the placeholder is copied as it stands and
// cannot cause endless expansion. A prompt without the placeholder comes back unchanged.
std::string fillTranscript(std::string_view prompt, std::string_view transcript) {
    static constexpr std::string_view kPlaceholder = "{transcript}";
    std::string out;
    size_t i = 0;
    for (;;) {
        size_t j = prompt.find(kPlaceholder, i);
        if (j == std::string_view::npos) break;
        out.append(prompt.substr(i, j - i));
        out.append(transcript);
        // Continues behind the 12 characters of the placeholder. For the prompt "A {transcript} B"
        // and the transcript "hi", j is 2 and i becomes 14; the loop then finds no more, and the
        // tail " B" completes "A hi B".
        i = j + kPlaceholder.size();
    }
    // When the prompt ends with the placeholder, as the default ones do, i equals prompt.size();
    // substr accepts that position and gives an empty tail.
    out.append(prompt.substr(i));
    return out;
}

namespace {

// The style's own summary prompts; nullopt for the meeting style.
std::optional<std::pair<std::string_view, std::string_view>> styleSummaryPrompts(const std::string& style) {
    // The system prompt is first and the user prompt second; buildPrompts relies on that order.
    // The views refer to string literals, so they stay valid after the return.
    if (style == "lecture") return std::pair{prompts::kSummarySystemPromptLecture, prompts::kSummaryUserPromptLecture};
    if (style == "interview") {
        return std::pair{prompts::kSummarySystemPromptInterview, prompts::kSummaryUserPromptInterview};
    }
    // Any other value ends here too, including an empty or unknown one or one in different case,
    // such as "Lecture".
    return std::nullopt;
}

// Compares the same style names as styleSummaryPrompts; a new style has to be added to both, or it
// would shape only separate summaries or only the other kinds.
std::string_view styleFocus(const std::string& style) {
    if (style == "lecture") return prompts::kLectureFocus;
    if (style == "interview") return prompts::kInterviewFocus;
    return {};
}

void appendSentence(std::string& to, std::string_view text) {
    // Without this check an empty focus or empty instructions would leave a dangling blank line at
    // the end of the prompt.
    if (text.empty()) return;
    // The blank line goes only between texts: "A" and then "B" give "A\n\nB", while an empty start
    // gives just "B".
    to.append(to.empty() ? "" : "\n\n");
    to.append(text);
}

}  // namespace

// Chooses defaults and custom texts by kind first, then assembles both halves the same way for all
// kinds. The two halves are overridden separately, so a custom system prompt can go with the
// default user prompt and the other way round.
PromptPair buildPrompts(GenerationKind kind, const Preferences& p, std::string_view transcript) {
    using namespace prompts;
    // Only this exact word selects the detailed prompts; any other value means basic.
    const bool detailed = p.SummaryDetailLevel == "detailed";
    const auto style = styleSummaryPrompts(p.SummaryStyle);
    static const std::string kNone;
    std::string_view sysDefault, userDefault;
    // Both pointers are read without a null check after the switch, so every kind must set them in
    // its case.
    const std::string* sysCustom = nullptr;
    const std::string* userCustom = nullptr;
    std::string_view focus;
    switch (kind) {
        case GenerationKind::Title:
            sysDefault = kTitleSystemPrompt;
            userDefault = kTitleUserPrompt;
            sysCustom = &p.TitleSystemPrompt;
            userCustom = &p.TitleUserPrompt;
            break;
        case GenerationKind::Summary:
            // The style wins over the detail level: "lecture" with "detailed" gives the lecture
            // prompts. No focus is set for this kind, because the style's own prompts already say
            // what to capture.
            sysDefault = style ? style->first : detailed ? kSummarySystemPromptDetailed : kSummarySystemPromptBasic;
            userDefault = style ? style->second : detailed ? kSummaryUserPromptDetailed : kSummaryUserPromptBasic;
            sysCustom = &p.SummarySystemPrompt;
            userCustom = &p.SummaryUserPrompt;
            break;
        case GenerationKind::Tags:
            sysDefault = kTagsSystemPrompt;
            userDefault = kTagsUserPrompt;
            sysCustom = &p.TagsSystemPrompt;
            userCustom = &p.TagsUserPrompt;
            break;
        case GenerationKind::Combined:
            sysDefault = detailed ? kCombinedSystemPromptDetailed : kCombinedSystemPromptBasic;
            userDefault = detailed ? kCombinedUserPromptDetailed : kCombinedUserPromptBasic;
            sysCustom = &p.CombinedSystemPrompt;
            userCustom = &p.CombinedUserPrompt;
            // The combined prompts must keep their JSON instructions, so the style cannot replace
            // them as it does for a summary and comes in as a focus sentence instead.
            focus = styleFocus(p.SummaryStyle);
            break;
        case GenerationKind::PartSummary:
        case GenerationKind::MergeSummary:
            sysDefault = kind == GenerationKind::PartSummary ? kPartSystemPrompt : kMergeSystemPrompt;
            userDefault = kind == GenerationKind::PartSummary ? kPartUserPrompt : kMergeUserPrompt;
            // These two steps have no custom prompts in the preferences. Pointing at an empty
            // string makes the code below take the defaults and, since the system prompt then
            // counts as not customised, add the focus.
            sysCustom = userCustom = &kNone;
            focus = styleFocus(p.SummaryStyle);
            break;
    }
    PromptPair out;
    out.system = sysCustom->empty() ? std::string(sysDefault) : *sysCustom;
    // Titles and tags have strict short formats, so the summary instructions are kept out of them.
    if (kind != GenerationKind::Title && kind != GenerationKind::Tags) {
        // A custom system prompt is used without the focus sentence, but the instructions are
        // still added. With default combined prompts, the lecture style and the instructions "Use
        // French", the system text is the default, the lecture focus and "Use French", separated
        // by blank lines.
        if (sysCustom->empty()) appendSentence(out.system, focus);
        appendSentence(out.system, p.SummaryInstructions);
    }
    // A view is enough, since the text it refers to outlives the call to fillTranscript, which
    // builds its own string.
    std::string_view user = userCustom->empty() ? userDefault : std::string_view(*userCustom);
    out.user = fillTranscript(user, transcript);
    return out;
}

}  // namespace vesko
