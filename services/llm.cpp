/*
 * Writes titles, summaries and tags for transcripts with a model behind an Ollama server, and
 * looks after that server: it finds or downloads the program, starts it, has the chosen model
 * pulled and stops it again. A generation builds its prompts from the preferences, waits until the
 * server answers, posts one chat request and then cleans or parses the reply. Start-up work and
 * readiness checks run on threads of their own, which end through the shared stop signal
 * bgCancel_. mu_ guards the server process and tasksMu_ the thread handles. Shutdown must signal
 * first, then join the threads, then stop the server.
 */
#include "services/llm.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <sstream>

#include "core/fsutil.h"
#include "core/log.h"
#include "core/record.h"
#include "core/strings.h"
#include "core/unicode_text.h"

namespace vesko {

// The default prompts, byte for byte: line feeds, long dashes (U+2014), and in the
// combined examples a literal backslash-n. Tests check their lengths.
namespace prompts {

// buildPrompts falls back to these texts when the matching preference is empty. They are views of
// string literals, so they stay valid for the whole run.
const std::string_view kTitleSystemPrompt = R"P(You generate short titles. Output ONLY the title, nothing else. No thinking, no explanation, no quotes. Do not include any reasoning or thought process. Do not start with phrases like 'Okay' or 'I need to'.)P";

// fillTranscript puts the text where {transcript} stands. A user prompt without that marker
// reaches the model with no transcript in it.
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

// The limits asked for here are enforced again by tagsFromReply, since a model may not keep to
// them.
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

// The keys "title", "summary" and "tags" must match those decodeCombined reads; a key renamed only
// here would leave its field empty without an error. "reasoning" is not read back. In the raw
// string the backslash-n pairs stay two characters, which keeps the example valid JSON.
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

// At the usual 500 ms between polls: the watcher gives up after 15 s, a generation
// waits up to 30 s.
constexpr int kWatchPolls = 30;
// Counts polls and not time: what each availability check takes comes on top of the pauses.
constexpr int kReadyPolls = 60;
// In bytes. Applies to titles and tags; summaries and combined generations get the whole
// transcript.
constexpr size_t kTranscriptCut = 2000;
// Kept short because the check is repeated in polling loops, where a server that accepts a
// connection but does not answer would hold up every round.
constexpr std::chrono::seconds kAvailabilityLimit{3};

// Treats a null member like a missing one, so the decoders below leave such a field at its default
// instead of reporting a wrong type.
const Json* member(const Json& object, const char* key) {
    const Json* v = findMember(object, key);
    return v && !v->is_null() ? v : nullptr;
}

// Returns Result<void>, so a function with another result type takes the error out and wraps it
// again with std::unexpected.
Result<void> typeError(const Json& v, const char* where, const char* type) {
    return fail(strf("json: cannot unmarshal %s into Go %s of type %s", jsonTypeName(v), where, type));
}

// Reads the first JSON value of a body, the way a stream decoder does: what follows
// it is not looked at. Invalid UTF-8 inside strings becomes U+FFFD.
Result<Json> decodeJsonValue(std::string_view body) {
    std::string text = sanitizeUtf8(body);
    // A body of nothing but white space gets its own short error before the parser sees it.
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) return fail("EOF");
    try {
        // Reading from a stream stops after one value: a body of {"a":1} followed by other text
        // gives the object, where decodeJsonText would fail.
        std::istringstream in(text);
        Json j;
        in >> j;
        return j;
    } catch (const std::exception& e) {
        // Parser exceptions end here and become an error result, so callers need no try block.
        return fail(e.what());
    }
}

// Strict: the whole text must be one JSON value.
Result<Json> decodeJsonText(std::string_view text) { return parseJson(sanitizeUtf8(text)); }

// A null list counts as empty and a null element as an empty string: ["a", null] gives "a" and "".
// On a wrong type the elements read so far stay in out, so callers must drop it on failure.
Result<void> decodeStringList(const Json& v, const char* where, std::vector<std::string>& out) {
    out.clear();
    if (v.is_null()) return {};
    if (!v.is_array()) return typeError(v, where, "[]string");
    for (const auto& e : v) {
        if (e.is_null()) {
            out.emplace_back();
        } else if (!e.is_string()) {
            return typeError(e, where, "string");
        } else {
            out.push_back(e.get<std::string>());
        }
    }
    return {};
}

// Missing and null fields keep what out already holds, so {} succeeds and changes nothing. An
// error can leave out partly filled, for instance with a title but no tags; both callers therefore
// decode into a fresh object and hand it on only after success. Unknown keys are passed over.
Result<void> decodeCombined(const Json& j, CombinedGeneration& out) {
    if (j.is_null()) return {};
    if (!j.is_object()) return typeError(j, "value", "llm.combinedResponse");
    if (const Json* t = member(j, "title")) {
        if (!t->is_string()) return typeError(*t, "struct field combinedResponse.title", "string");
        out.Title = t->get<std::string>();
    }
    if (const Json* s = member(j, "summary")) {
        if (!s->is_string()) return typeError(*s, "struct field combinedResponse.summary", "string");
        out.Summary = s->get<std::string>();
    }
    if (const Json* t = member(j, "tags")) {
        if (auto r = decodeStringList(*t, "struct field combinedResponse.tags", out.Tags); !r) return r;
    }
    return {};
}

// Fails both on text that is not exactly one JSON value and on fields of the wrong type.
// parseCombinedJSON uses it for the whole reply and again for each piece it cuts out.
Result<CombinedGeneration> decodeCombinedText(std::string_view text) {
    auto j = decodeJsonText(text);
    if (!j) return std::unexpected(j.error());
    CombinedGeneration g;
    if (auto r = decodeCombined(*j, g); !r) return std::unexpected(r.error());
    return g;
}

// The first choice's message content; nullopt when the reply has no choice.
Result<std::optional<std::string>> firstChoiceContent(const Json& j) {
    if (j.is_null()) return std::optional<std::string>();
    if (!j.is_object()) return std::unexpected(typeError(j, "value", "llm.chatResponse").error());
    const Json* choices = member(j, "choices");
    if (!choices) return std::optional<std::string>();
    if (!choices->is_array()) {
        return std::unexpected(typeError(*choices, "struct field chatResponse.choices", "[]llm.chatChoice").error());
    }
    // Stays nullopt for an empty list, which chatCompletion turns into an error.
    std::optional<std::string> first;
    // Every choice is checked although only the first is kept: a second one with a malformed
    // message fails the whole reply.
    for (size_t i = 0; i < choices->size(); ++i) {
        const Json& c = (*choices)[i];
        // A null choice, or one without message or content, counts as an empty text. That is
        // different from having no choice at all.
        std::string content;
        if (!c.is_null()) {
            if (!c.is_object()) return std::unexpected(typeError(c, "value", "llm.chatChoice").error());
            if (const Json* m = member(c, "message")) {
                if (!m->is_object()) {
                    return std::unexpected(typeError(*m, "struct field chatChoice.message", "llm.chatMessage").error());
                }
                if (const Json* ct = member(*m, "content")) {
                    if (!ct->is_string()) {
                        return std::unexpected(typeError(*ct, "struct field chatMessage.content", "string").error());
                    }
                    content = ct->get<std::string>();
                }
            }
        }
        if (i == 0) first = content;
    }
    return first;
}

// One element of the server's model list. ListModels passes on the name and the size.
struct TagsEntry {
    std::string Name;
    int64_t Size = 0;
    std::string ModifiedAt;
};

const std::vector<Field<TagsEntry>>& tagsEntryFields() {
    // Built on the first call; the language makes that happen once even when several threads
    // arrive together.
    static const std::vector<Field<TagsEntry>> f = {
        {"name", &TagsEntry::Name}, {"size", &TagsEntry::Size}, {"modified_at", &TagsEntry::ModifiedAt}};
    return f;
}

// One message of a running pull. Total stays 0 when a message names no size, and PullModel then
// reports a progress of 0.
struct PullStatus {
    std::string Status;
    int64_t Total = 0;
    int64_t Completed = 0;
};

const std::vector<Field<PullStatus>>& pullStatusFields() {
    static const std::vector<Field<PullStatus>> f = {
        {"status", &PullStatus::Status}, {"total", &PullStatus::Total}, {"completed", &PullStatus::Completed}};
    return f;
}

// Splits a stream of concatenated JSON values (NDJSON and the like) as bytes arrive.
class JsonValueSplitter {
public:
    // Appends data and hands out every value that is now complete.
    template <class F>
    bool feed(std::string_view data, F&& onValue) {
        // Data may be cut anywhere, even inside a string. After {"a":1}{"b the first object is
        // handed out and {"b waits; when ":2} follows, the value is scanned again from its start
        // and {"b":2} comes out.
        buf_.append(data);
        for (;;) {
            size_t start = buf_.find_first_not_of(" \t\r\n");
            if (start == std::string::npos) {
                buf_.clear();
                return true;
            }
            size_t end = valueEnd(start);
            if (end == std::string::npos) {
                // Drops the white space in front, so the unfinished value begins at the start of
                // the buffer for the next call.
                buf_.erase(0, start);
                return true;
            }
            std::string value = buf_.substr(start, end - start);
            // Removed before the callback runs, so a value is not handed out twice, even when the
            // callback stops the loop.
            buf_.erase(0, end);
            if (!onValue(value)) return false;
        }
    }
    // At the end of the data: a scalar may end here; anything else left is cut off.
    template <class F>
    Result<void> finish(F&& onValue) {
        size_t start = buf_.find_first_not_of(" \t\r\n");
        if (start == std::string::npos) return {};
        char c = buf_[start];
        // These three kinds carry their own end mark, so feed would have handed them out had they
        // been complete.
        if (c == '{' || c == '[' || c == '"') return fail("unexpected EOF");
        // A number gives no sign that it is finished: after "4" the next chunk could bring "2".
        // Only the end of the data settles it, so feed holds such a value back until now.
        std::string value = buf_.substr(start);
        buf_.clear();
        onValue(value);
        return {};
    }

private:
    // End (one past) of the value starting at `start`, npos when not complete yet.
    size_t valueEnd(size_t start) const {
        // The first character decides how the end is found. The scalar search at the bottom starts
        // one past it, so even a stray comma yields a value of at least one character and feed
        // keeps moving forward; the JSON parser then rejects it.
        char c = buf_[start];
        if (c == '{' || c == '[') {
            // Both kinds of bracket share one counter. Whether they pair up correctly is left to
            // the parser, which sees the value afterwards.
            int depth = 0;
            bool inString = false, escaped = false;
            for (size_t i = start; i < buf_.size(); ++i) {
                char ch = buf_[i];
                // Brackets inside strings do not count: {"a":"}"} ends at its last brace. A
                // backslash takes the next character with it, so an escaped quote does not close
                // the string and an escaped backslash does not escape what follows.
                if (inString) {
                    if (escaped) escaped = false;
                    else if (ch == '\\') escaped = true;
                    else if (ch == '"') inString = false;
                } else if (ch == '"') {
                    inString = true;
                } else if (ch == '{' || ch == '[') {
                    ++depth;
                } else if (ch == '}' || ch == ']') {
                    if (--depth == 0) return i + 1;
                }
            }
            return std::string::npos;
        }
        if (c == '"') {
            bool escaped = false;
            for (size_t i = start + 1; i < buf_.size(); ++i) {
                if (escaped) escaped = false;
                else if (buf_[i] == '\\') escaped = true;
                else if (buf_[i] == '"') return i + 1;
            }
            return std::string::npos;
        }
        // A bare scalar (number, literal, or garbage) ends at a delimiter.
        return buf_.find_first_of(" \t\r\n{}[],:\"", start + 1);
    }

    // Bytes received but not yet handed out. When feed has returned true, this is either empty or
    // begins with an unfinished value.
    std::string buf_;
};

Result<std::string> readSelfExe() {
    char buf[PATH_MAX + 1];
    // readlink writes no terminating zero, so the string below is built from the returned length.
    ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
    if (n < 0) return fail(strf("readlink /proc/self/exe: %s", errnoText(errno).c_str()));
    std::string path(buf, static_cast<size_t>(n));
    // Linux adds this to the link when the running file has been removed or replaced, for example
    // by an update. Without the cut, the folder next to the program would still be found, but the
    // path itself would name no file.
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
        path.erase(path.size() - deleted.size());
    }
    return path;
}

// Keeps a folder that happens to be called "ollama" from being taken for the program.
bool existsNotDir(const std::string& path) { return fileExists(path) && !isDir(path); }

// A program looked up in the directories of PATH as for execution. Relative entries
// ("" and ".") are not searched: a program from the working directory is never run.
std::optional<std::string> lookPath(const std::string& name, const std::string& pathList) {
    size_t i = 0;
    // The comparison includes the end so that the last entry is handled like the others. For
    // "/usr/bin:/bin" (13 characters) i takes the values 0 and 9, and 14 ends the loop.
    while (i <= pathList.size()) {
        size_t j = pathList.find(':', i);
        if (j == std::string::npos) j = pathList.size();
        std::string dir = pathList.substr(i, j - i);
        i = j + 1;
        if (dir.empty() || dir[0] != '/') continue;
        std::string candidate = joinPath(dir, name);
        // AT_EACCESS tests with the effective user and group, the ones that count when a program
        // is executed; the default would use the real ones.
        if (existsNotDir(candidate) && ::faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

}  // namespace

Json toJson(const LLMModel& m) {
    Json j = Json::object();
    j["id"] = m.ID;
    j["name"] = m.Name;
    j["description"] = m.Description;
    j["size"] = m.Size;
    j["installed"] = m.Installed;
    return j;
}

Result<void> fromJson(const Json& j, LLMModel& m) {
    // Decoding goes into this local record, so m changes only when the whole object was read. The
    // static table holds pointers to members and not to f, which is why it can be kept between
    // calls.
    struct Flat {
        std::string ID, Name, Description;
        int64_t Size = 0;
        bool Installed = false;
    } f;
    static const std::vector<Field<Flat>> fields = {{"id", &Flat::ID},       {"name", &Flat::Name},
                                                    {"description", &Flat::Description},
                                                    {"size", &Flat::Size},   {"installed", &Flat::Installed}};
    if (auto r = decodeRecord(j, f, fields, "LLMModel"); !r) return r;
    m = LLMModel{f.ID, f.Name, f.Description, f.Size, f.Installed};
    return {};
}

Json toJson(const CombinedGeneration& g) {
    Json j = Json::object();
    j["title"] = g.Title;
    j["summary"] = g.Summary;
    j["tags"] = g.Tags;
    return j;
}

Result<void> fromJson(const Json& j, CombinedGeneration& g) {
    // Starting from an empty object means that fields missing in j come out empty rather than
    // keeping old values of g, and that g stays untouched on an error.
    CombinedGeneration out;
    if (auto r = decodeCombined(j, out); !r) return r;
    g = std::move(out);
    return {};
}

// A text of 2000 bytes passes unchanged; one of 2001 becomes its first 2000 bytes and three dots.
std::string cutTranscript(std::string_view transcript) {
    if (transcript.size() <= kTranscriptCut) return std::string(transcript);
    // The cut counts bytes and may fall inside a multi-byte character. encodeJson later sends the
    // broken piece as U+FFFD.
    return std::string(transcript.substr(0, kTranscriptCut)) + "...";
}

// Replaces every marker in one pass over the prompt. Inserted text is not searched, so a
// transcript that itself contains {transcript} keeps those words. A prompt without the marker
// comes back as it is.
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
    // Only this exact word selects the long prompts; an empty or unknown level gives the basic
    // ones.
    const bool detailed = p.SummaryDetailLevel == "detailed";
    std::string_view sysDefault, userDefault;
    // Each case of the switch must set both pointers: they are followed below without a null
    // check.
    const std::string* sysCustom = nullptr;
    const std::string* userCustom = nullptr;
    // Set for titles and tags, which are made from the beginning of the transcript alone.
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
    // An empty preference means the default. System and user prompt are decided separately, so a
    // custom one can be paired with a default one. The results are copies and do not depend on p.
    out.system = sysCustom->empty() ? std::string(sysDefault) : *sysCustom;
    std::string_view user = userCustom->empty() ? userDefault : std::string_view(*userCustom);
    out.user = fillTranscript(user, cut ? cutTranscript(transcript) : std::string(transcript));
    return out;
}

// Splits the reply at commas and keeps the first two usable pieces: "Planning, , Budget, Q3" gives
// "planning" and "budget". Equal tags are both kept.
std::vector<std::string> tagsFromReply(std::string_view reply) {
    std::string text = trimSpace(reply);
    std::vector<std::string> tags;
    size_t i = 0;
    for (;;) {
        size_t j = text.find(',', i);
        std::string piece = trimSpace(toLowerUnicode(std::string_view(text).substr(i, j == std::string::npos ? std::string::npos : j - i)));
        // The length is in bytes, so accented letters count more than once. A piece that is too
        // long is dropped, not shortened, and uses up no place: "a-very-long-tag-name-here, work"
        // gives just "work".
        if (!piece.empty() && piece.size() <= 20 && tags.size() < 2) tags.push_back(std::move(piece));
        if (j == std::string::npos) break;
        i = j + 1;
    }
    return tags;
}

// Removes the reasoning some models put in front of their answer: "<think>plan</think> Weekly
// Sync" becomes "Weekly Sync". The first closing tag ends a block, so nesting is not followed.
std::string stripThinkBlocks(std::string_view reply) {
    static constexpr std::string_view kOpen = "<think>", kClose = "</think>";
    std::string out;
    size_t i = 0;
    for (;;) {
        size_t open = reply.find(kOpen, i);
        if (open == std::string_view::npos) break;
        size_t close = reply.find(kClose, open + kOpen.size());
        // A block that is never closed is left in the text, tag included, since nothing shows
        // where the answer would begin.
        if (close == std::string_view::npos) break;
        out.append(reply.substr(i, open - i));
        i = close + kClose.size();
    }
    out.append(reply.substr(i));
    return trimSpace(out);
}

// Works in stages: take off a code fence, parse the rest strictly, and if that fails look for an
// object inside the text. Every object that decodes is accepted, even {} with all fields empty.
// When no stage succeeds, the caller gets one general error and the details are in the log.
Result<CombinedGeneration> parseCombinedJSON(std::string_view reply) {
    static constexpr std::string_view kFence = "```";
    auto endsWithFence = [](const std::string& s) {
        return s.size() >= kFence.size() && s.compare(s.size() - kFence.size(), kFence.size(), kFence) == 0;
    };
    std::string text = trimSpace(reply);
    // rfind with position 0 tests the beginning only. This case must come before the plain fence,
    // which matches the same text and would leave the word "json" in front of the object.
    if (text.rfind("```json", 0) == 0) {
        text.erase(0, 7);
        // The closing fence is optional, so a reply that lacks it is still tried.
        if (endsWithFence(text)) text.erase(text.size() - kFence.size());
        text = trimSpace(text);
    } else if (text.rfind(kFence, 0) == 0) {
        text.erase(0, kFence.size());
        if (endsWithFence(text)) text.erase(text.size() - kFence.size());
        text = trimSpace(text);
    }

    auto strict = decodeCombinedText(text);
    if (strict) {
        VLOG("[LLM] parseCombinedJSON: strict parse succeeded, title=%s tags=%s", quote(strict->Title).c_str(),
             listText(strict->Tags).c_str());
        return strict;
    }
    VLOG("[LLM] parseCombinedJSON: strict parse failed: %s", strict.error().message.c_str());

    // Reached when a model wraps its object in talk, as in: Here it is: {"title":"A"} Enjoy. The
    // walk cuts out the part from the first opening brace to the point where the braces balance.
    size_t start = text.find('{');
    if (start != std::string::npos) {
        // Braces inside strings count like all others: the walk does not read JSON.
        int depth = 0;
        for (size_t i = start; i < text.size(); ++i) {
            if (text[i] == '{') {
                ++depth;
            } else if (text[i] == '}') {
                --depth;
                if (depth != 0) continue;
                // After a failed candidate the walk goes on with the same start. In {"title":"}{"}
                // the brace inside the string ends the first candidate, which does not parse; the
                // next balanced point yields the whole object.
                std::string candidate = text.substr(start, i - start + 1);
                std::string shown = candidate.size() > 200 ? candidate.substr(0, 200) + "..." : candidate;
                VLOG("[LLM] parseCombinedJSON: brace-matched JSON (%zu chars): %s", candidate.size(), shown.c_str());
                auto r = decodeCombinedText(candidate);
                if (r) {
                    VLOG("[LLM] parseCombinedJSON: brace-match parse succeeded, title=%s tags=%s",
                         quote(r->Title).c_str(), listText(r->Tags).c_str());
                    return r;
                }
                VLOG("[LLM] parseCombinedJSON: brace-match parse failed: %s", r.error().message.c_str());
            }
        }
    }
    return fail("failed to parse combined generation response");
}

// ---- LLMService ----

LLMService::LLMService(PreferencesService& prefs, HttpClient httpClient, shell::EventSink* events,
                       LLMOptions options)
    : prefs_(prefs), httpClient_(httpClient), events_(events), options_(std::move(options)) {}

LLMService::~LLMService() {
    // The threads use this object, so they must have ended before its members are destroyed. After
    // a ServiceShutdown the signal is already set and asking again does nothing.
    bgCancel_.request_stop();
    std::vector<std::jthread> tasks;
    {
        // Only the handles are moved under the lock. Joining while holding it could hang, because
        // a start-up task inside StartOllama needs tasksMu_ to add its watcher.
        std::lock_guard lock(tasksMu_);
        tasks = std::move(watchers_);
        if (startupTask_.joinable()) tasks.push_back(std::move(startupTask_));
    }
    tasks.clear();  // joins
}

void LLMService::bindMethods(shell::Binder& b) {
    b.method("GenerateTitle", this, &LLMService::GenerateTitle);
    b.method("GenerateSummary", this, &LLMService::GenerateSummary);
    b.method("GenerateTags", this, &LLMService::GenerateTags);
    b.method("GenerateCombined", this, &LLMService::GenerateCombined);
    b.method("IsOllamaAvailable", this, &LLMService::IsOllamaAvailable);
    b.method("IsOllamaInstalled", this, &LLMService::IsOllamaInstalled);
    b.method("StartOllama", this, &LLMService::StartOllama);
    b.method("StopOllama", this, &LLMService::StopOllama);
    b.method("ListModels", this, &LLMService::ListModels);
    b.method("PullModel", this, &LLMService::PullModel);
    b.method("DownloadOllama", this, &LLMService::DownloadOllama);
}

void LLMService::emit(const std::string& name, const Json& data) {
    if (events_) events_->emit(name, data);
}

bool LLMService::pause() {
    std::stop_token stop = bgCancel_.get_token();
    std::unique_lock lock(sleepMu_);
    // The predicate is always false, so only the poll interval or the stop signal ends the wait; a
    // spurious wake-up goes back to sleep. The lock protects no data, the wait simply requires
    // one.
    sleepCv_.wait_for(lock, stop, options_.pollInterval, [] { return false; });
    // False tells the polling loops to give up at once instead of making another availability
    // check.
    return !stop.stop_requested();
}

// ---- generation ----

Result<std::string> LLMService::generate(GenerationKind kind, const std::string& transcript) {
    // One copy serves the whole call, so the prompts and the model name come from the same state
    // even if the user changes the preferences meanwhile.
    Preferences p = prefs_.get();
    PromptPair pr = buildPrompts(kind, p, transcript);
    return chatCompletion(p.OllamaModel, pr.system, pr.user);
}

Result<std::string> LLMService::GenerateTitle(const std::string& transcript) {
    auto r = generate(GenerationKind::Title, transcript);
    if (!r) return r;
    return trimSpace(*r);
}

Result<std::string> LLMService::GenerateSummary(const std::string& transcript) {
    auto r = generate(GenerationKind::Summary, transcript);
    if (!r) return r;
    return trimSpace(*r);
}

Result<std::vector<std::string>> LLMService::GenerateTags(const std::string& transcript) {
    auto r = generate(GenerationKind::Tags, transcript);
    if (!r) return std::unexpected(r.error());
    // A reply without a usable tag gives an empty list and no error.
    return tagsFromReply(*r);
}

// Gets title, summary and tags from a single request. If the reply cannot be parsed the whole call
// fails; there is no second try with the separate generators.
Result<CombinedGeneration> LLMService::GenerateCombined(const std::string& transcript) {
    VLOG("[LLM] GenerateCombined called, transcript length: %zu chars", transcript.size());
    Preferences p = prefs_.get();
    PromptPair pr = buildPrompts(GenerationKind::Combined, p, transcript);
    VLOG("[LLM] GenerateCombined: calling chatCompletion with model=%s", quote(p.OllamaModel).c_str());
    auto reply = chatCompletion(p.OllamaModel, pr.system, pr.user);
    if (!reply) {
        VLOG("[LLM] GenerateCombined: chatCompletion FAILED: %s", reply.error().message.c_str());
        return std::unexpected(reply.error());
    }
    VLOG("[LLM] GenerateCombined: chatCompletion returned %zu chars, parsing JSON...", reply->size());
    // Logged whole and before parsing, so a reply that does not parse can still be looked up.
    VLOG("[LLM] GenerateCombined: raw LLM response:\n---\n%s\n---", reply->c_str());
    auto parsed = parseCombinedJSON(*reply);
    if (!parsed) {
        VLOG("[LLM] GenerateCombined: parseCombinedJSON FAILED: %s", parsed.error().message.c_str());
        return parsed;
    }
    const std::string& s = parsed->Summary;
    std::string shown = s.size() > 100 ? s.substr(0, 100) + "..." : s;
    VLOG("[LLM] GenerateCombined: parsed result: title=%s summary=%s (len=%zu) tags=%s",
         quote(parsed->Title).c_str(), quote(shown).c_str(), s.size(), listText(parsed->Tags).c_str());
    return parsed;
}

Result<std::string> LLMService::chatCompletion(const std::string& model, const std::string& systemPrompt,
                                               const std::string& userPrompt) {
    // This can block for long: it may download the program, start the server and poll until it
    // answers. It comes first so that a generation also works when nothing is running yet.
    if (auto r = ensureOllamaReady(); !r) return std::unexpected(r.error());

    Json body = Json::object();
    body["model"] = model;
    body["messages"] = Json::array({Json{{"role", "system"}, {"content", systemPrompt}},
                                    Json{{"role", "user"}, {"content", userPrompt}}});
    // Asks for the reply in one piece; decodeJsonValue below reads a single value and would see
    // only the start of a streamed answer.
    body["stream"] = false;
    HttpRequest req;
    req.method = "POST";
    req.url = prefs_.get().OllamaURL + "/v1/chat/completions";
    req.headers = {{"Content-Type", "application/json"}};
    req.body = encodeJson(body, -1);  // invalid UTF-8 goes out as U+FFFD

    // The stop token ends a running generation at shutdown instead of waiting for the model to
    // finish.
    auto resp = httpClient_.send(req, bgCancel_.get_token());
    if (!resp) return failWrap("ollama request failed", resp.error());
    // Tested before any parsing, so the server's own explanation in the body reaches the caller.
    if (resp->status != 200) return fail(strf("ollama returned status %ld: %s", resp->status, resp->body.c_str()));
    auto j = decodeJsonValue(resp->body);
    if (!j) return std::unexpected(j.error());
    auto content = firstChoiceContent(*j);
    if (!content) return std::unexpected(content.error());
    // Only a reply without a choice is an error. An empty content passes and is returned as an
    // empty string.
    if (!*content) return fail("no response from ollama");
    // Done here, so no generator sees a closed think block. For combined replies that matters
    // most, as braces in the reasoning could mislead the search for the object.
    return stripThinkBlocks(**content);
}

// ---- the server ----

Result<std::string> LLMService::ollamaInstallDir() {
    // A function set in the options takes the place of the lookup in /proc. For a program at
    // /opt/app/prog the result is /opt/app/ollama.
    auto exe = options_.executablePath ? options_.executablePath() : readSelfExe();
    if (!exe) return failWrap("cannot determine executable path", exe.error());
    return joinPath(dirName(*exe), "ollama");
}

// Looks in three places and the first hit wins: the copy next to the program, the well-known
// paths, then PATH. A copy in the install folder thus takes precedence over one installed on the
// system.
Result<std::string> LLMService::findOllamaBinary() {
    auto dir = ollamaInstallDir();
    if (!dir) {
        // Not knowing the own folder rules out just the first place, so this is logged and the
        // search goes on.
        VLOG("[LLM] Could not determine ollama install dir: %s", dir.error().message.c_str());
    } else {
        std::string p = joinPath(joinPath(*dir, "bin"), "ollama");
        VLOG("[LLM] Checking for ollama at: %s", p.c_str());
        if (existsNotDir(p)) {
            VLOG("[LLM] Found ollama binary at: %s", p.c_str());
            return p;
        }
    }
    for (const auto& p : options_.wellKnownPaths) {
        if (existsNotDir(p)) {
            VLOG("[LLM] Found ollama at well-known path: %s", p.c_str());
            return p;
        }
    }
    VLOG("[LLM] Checking for ollama in PATH...");
    std::string pathList;
    // A search path in the options replaces the environment altogether, even when it is empty;
    // then nothing is found in this step.
    if (options_.searchPath) {
        pathList = *options_.searchPath;
    } else if (const char* env = std::getenv("PATH")) {
        pathList = env;
    }
    if (auto p = lookPath("ollama", pathList)) {
        VLOG("[LLM] Found ollama in PATH: %s", p->c_str());
        return *p;
    }
    VLOG("[LLM] Ollama binary not found anywhere");
    return fail("ollama binary not found (checked next to executable, well-known paths, and PATH)");
}

bool LLMService::isOllamaAvailable() {
    // Uses a client of its own for the short time limit, as httpClient_ also carries long
    // generations and pulls.
    HttpClient client(kAvailabilityLimit);
    HttpRequest req;
    req.url = prefs_.get().OllamaURL + "/api/tags";
    auto resp = client.send(req, bgCancel_.get_token());
    // A refused connection, a timeout, a cancelled request and any status but 200 all count as not
    // available.
    return resp && resp->status == 200;
}

// An unreachable server is the value false here, not an error.
Result<bool> LLMService::IsOllamaAvailable() { return isOllamaAvailable(); }

Result<bool> LLMService::IsOllamaInstalled() { return findOllamaBinary().has_value(); }

// Holds mu_ for writing from the check of ollamaProcess_ to storing the new process;
// takes tasksMu_ inside it (order: mu_, then tasksMu_).
Result<void> LLMService::StartOllama() {
    VLOG("[LLM] StartOllama called");
    std::unique_lock lock(mu_);
    // A call still in flight at shutdown must not leave a server behind that nobody stops.
    if (bgCancel_.stop_requested()) return fail("ollama not started: the application is shutting down");
    if (ollamaProcess_) {
        // This says only that the process is alive, not that it answers yet. Callers that need an
        // answer poll for it, as ensureOllamaReady does.
        if (!ollamaProcess_->exited()) {
            VLOG("[LLM] Ollama process already running, skipping start");
            return {};
        }
        // A server that died on its own would otherwise block every later start.
        VLOG("[LLM] Previous ollama process (PID: %d) has exited, starting a new one",
             static_cast<int>(ollamaProcess_->pid()));
        ollamaProcess_.reset();
    }
    auto bin = findOllamaBinary();
    if (!bin) return failWrap("ollama not found", bin.error());
    VLOG("[LLM] Starting ollama serve: %s", bin->c_str());
    // Success from here on means that the process was launched; the server may need a while before
    // it accepts requests.
    auto proc = Process::start(*bin, {"serve"});
    if (!proc) return failWrap("failed to start ollama", proc.error());
    ollamaProcess_ = std::move(*proc);
    VLOG("[LLM] Started ollama (PID: %d)", static_cast<int>(ollamaProcess_->pid()));
    // The watcher list is shared with shutdown, which takes the handles out under the same mutex.
    std::lock_guard tasks(tasksMu_);
    watchers_.emplace_back([this](std::stop_token st) { watchReadiness(st); });
    return {};
}

// The thread's own stop token is not used: the loop ends through pause, which listens to
// bgCancel_. Whoever joins this thread must signal bgCancel_ first or wait until the polls and a
// pull have run their course.
void LLMService::watchReadiness(std::stop_token) {
    for (int i = 0; i < kWatchPolls; ++i) {
        // Pauses before the first check, since a server launched a moment ago is unlikely to
        // answer yet.
        if (!pause()) return;
        if (isOllamaAvailable()) {
            VLOG("[LLM] Ollama is ready");
            emit("llm:ready", Json(nullptr));
            // Runs on the watcher's thread after the ready event, so listeners can react while a
            // long pull is still going on.
            ensureModelPulled();
            return;
        }
    }
    VLOG("[LLM] WARNING: Ollama did not become ready within 15 seconds");
}

// Takes mu_ only when it is free at once: shutdown never waits on a start in progress.
Result<void> LLMService::StopOllama() {
    std::unique_lock lock(mu_, std::try_to_lock);
    if (!lock.owns_lock()) {
        VLOG("[LLM] StopOllama: lock busy, skipping stop (the start-up task ends through its stop signal)");
        return {};
    }
    // Empty when the server was started by someone else; such a server is used but not stopped.
    if (ollamaProcess_) {
        VLOG("[LLM] Killing ollama process...");
        ollamaProcess_->signal(SIGKILL);
        // Waiting after the kill makes sure the process has ended before its handle is dropped.
        ollamaProcess_->wait();
        ollamaProcess_.reset();
        VLOG("[LLM] Stopped ollama");
    }
    return {};
}

// Returns success only after the server has answered a check. Otherwise it goes through the stages
// needed: download when no program is found, start, then poll. The caller's thread is blocked
// throughout.
Result<void> LLMService::ensureOllamaReady() {
    VLOG("[LLM] ensureOllamaReady: checking availability...");
    if (isOllamaAvailable()) {
        VLOG("[LLM] ensureOllamaReady: already available");
        return {};
    }
    if (!findOllamaBinary()) {
        VLOG("[LLM] ensureOllamaReady: not installed, downloading...");
        if (auto r = DownloadOllama(); !r) return failWrap("failed to download ollama", r.error());
    }
    VLOG("[LLM] ensureOllamaReady: starting ollama...");
    // If the background task has already launched the server, this returns success without
    // starting a second one, and the loop below waits for the first.
    if (auto r = StartOllama(); !r) return failWrap("failed to start ollama", r.error());
    VLOG("[LLM] ensureOllamaReady: waiting for ollama to become ready...");
    for (int i = 0; i < kReadyPolls; ++i) {
        // Shutdown gets its own message, so it is not mistaken for a server that failed to come
        // up.
        if (!pause()) return fail("ollama did not become ready: the application is shutting down");
        if (isOllamaAvailable()) {
            VLOG("[LLM] ensureOllamaReady: ollama is ready");
            return {};
        }
    }
    return fail("ollama did not become ready within 30 seconds");
}

Result<std::vector<LLMModel>> LLMService::ListModels() {
    HttpRequest req;
    req.url = prefs_.get().OllamaURL + "/api/tags";
    auto resp = httpClient_.send(req, bgCancel_.get_token());
    if (!resp) return failWrap("failed to connect to ollama", resp.error());
    auto j = decodeJsonValue(resp->body);
    if (!j) return std::unexpected(j.error());
    std::vector<LLMModel> out;
    // A null reply, like one without "models", is an empty list and not an error.
    if (j->is_null()) return out;
    if (!j->is_object()) return std::unexpected(typeError(*j, "value", "llm.tagsResponse").error());
    const Json* models = member(*j, "models");
    if (!models) return out;
    if (!models->is_array()) {
        return std::unexpected(typeError(*models, "struct field tagsResponse.models", "[]llm.ollamaModel").error());
    }
    for (const auto& m : *models) {
        TagsEntry e;
        // One malformed entry fails the whole call; no partial list is returned.
        if (auto r = decodeRecord(m, e, tagsEntryFields(), "ollamaModel"); !r) return std::unexpected(r.error());
        // The server knows models by name alone, so the name is also the identifier. Installed is
        // always true, because the list holds just what the server already has.
        out.push_back(LLMModel{e.Name, e.Name, "", e.Size, true});
    }
    return out;
}

// Blocks until the pull has ended and reports each message of the server as an event. Success
// needs more than a finished transfer: every value decoded, no error member among them, and status
// 200.
Result<void> LLMService::PullModel(const std::string& model) {
    Json body = Json::object();
    body["name"] = model;
    HttpRequest req;
    req.method = "POST";
    req.url = prefs_.get().OllamaURL + "/api/pull";
    req.headers = {{"Content-Type", "application/json"}};
    req.body = encodeJson(body, -1);

    // Chunks arrive as the network cuts them, not one message at a time, so they are put together
    // again here.
    JsonValueSplitter splitter;
    // The two errors act differently. A message that cannot be decoded stops the transfer at once,
    // while an error sent by the server is remembered and the stream is read to its end.
    std::optional<Error> decodeError;
    std::string serverError;
    long status = 0;
    auto onValue = [&](const std::string& text) {
        auto j = decodeJsonText(text);
        PullStatus st;
        if (j) {
            // Puts a record of the wrong shape into the same result as broken JSON, so one check
            // below handles both.
            if (auto r = decodeRecord(*j, st, pullStatusFields(), "pullResponse"); !r) j = std::unexpected(r.error());
        }
        if (!j) {
            decodeError = j.error();
            return false;
        }
        // The server reports a failed pull as an "error" member, before or during the stream.
        if (const Json* e = member(*j, "error"); e && e->is_string() && !e->get<std::string>().empty()) {
            serverError = e->get<std::string>();
        }
        DownloadProgress p;
        p.ModelID = model;
        // Completed 250 of Total 1000 gives 0.25. Messages without a total give 0, which also
        // avoids dividing by zero.
        p.Progress = st.Total > 0 ? static_cast<double>(st.Completed) / static_cast<double>(st.Total) : 0;
        p.BytesDone = st.Completed;
        p.BytesTotal = st.Total;
        p.Status = st.Status;
        emit("llm:pull-progress", toJson(p));
        return true;
    };
    bool started = false;
    auto r = httpClient_.stream(
        req,
        [&](long st, int64_t) {
            // Set once the response has begun. A failure before that gets the "failed to pull
            // model" context, a later one is passed on as it is.
            started = true;
            status = st;
        },
        [&](std::string_view data) { return splitter.feed(data, onValue); }, bgCancel_.get_token());
    // Looked at before r: when the callback stops the stream, the transfer may report a failure
    // too, and the decode error is the actual cause.
    if (decodeError) return std::unexpected(*decodeError);
    if (!r) {
        if (!started) return failWrap("failed to pull model", r.error());
        return std::unexpected(r.error());
    }
    // Catches a stream that breaks off inside an object, and hands a last scalar without a
    // delimiter to onValue.
    if (auto f = splitter.finish(onValue); !f) return f;
    // Asked again because finish may just have called onValue, whose return value it does not pass
    // on.
    if (decodeError) return std::unexpected(*decodeError);
    // A stream that ends cleanly is not yet a pulled model.
    if (!serverError.empty()) return fail("failed to pull model: " + serverError);
    if (status != 200) return fail(strf("failed to pull model: HTTP %ld", status));
    VLOG("[LLM] Model pulled: %s", model.c_str());
    return {};
}

void LLMService::ensureModelPulled() {
    std::string model = prefs_.get().OllamaModel;
    // No model chosen means nothing to pull.
    if (model.empty()) return;
    auto models = ListModels();
    if (!models) {
        VLOG("[LLM] Failed to list models for auto-pull: %s", models.error().message.c_str());
        // Without the list there is no telling whether the model is there, so no pull is tried.
        return;
    }
    for (const auto& m : *models) {
        // The names must be equal to the letter, tag included; a model that differs only in its
        // tag is pulled.
        if (m.Name == model) {
            VLOG("[LLM] Model %s already installed", model.c_str());
            return;
        }
    }
    VLOG("[LLM] Auto-pulling model %s...", model.c_str());
    // A failed pull is only logged, as nobody waits for the result on this background thread.
    if (auto r = PullModel(model); !r) VLOG("[LLM] Auto-pull failed: %s", r.error().message.c_str());
}

// ---- lifecycle ----

void LLMService::startupTask() {
    VLOG("[LLM] Background: checking if ollama is already available...");
    // A server that already answers is used as it is. No process handle is kept for it, so
    // StopOllama will leave it running.
    if (isOllamaAvailable()) {
        VLOG("[LLM] Background: ollama already running externally");
        emit("llm:ready", Json(nullptr));
        ensureModelPulled();
        return;
    }
    VLOG("[LLM] Background: ollama not available, checking if binary is installed...");
    if (!findOllamaBinary()) {
        VLOG("[LLM] Background: ollama binary not found, starting download...");
        if (auto r = DownloadOllama(); !r) {
            VLOG("[LLM] Background: ollama download failed: %s", r.error().message.c_str());
            // Without the program there is nothing to start. A later generation tries the download
            // again through ensureOllamaReady.
            return;
        }
        VLOG("[LLM] Background: ollama download completed successfully");
    } else {
        VLOG("[LLM] Background: ollama binary found, starting it...");
    }
    // A download can take long enough for the application to be closed meanwhile. StartOllama
    // repeats this test under its lock.
    if (bgCancel_.stop_requested()) {
        VLOG("[LLM] Background: shutdown requested, aborting startup");
        return;
    }
    // Here the ready event and the model pull are left to the watcher that StartOllama launches.
    if (auto r = StartOllama(); !r) VLOG("[LLM] Background: auto-start failed: %s", r.error().message.c_str());
}

// Returns at once, so a missing or slow server does not delay the application's start. The token
// passed in is not used; the background work listens to bgCancel_.
Result<void> LLMService::ServiceStartup(std::stop_token) {
    VLOG("[LLM] Service starting...");
    {
        std::lock_guard lock(tasksMu_);
        startupTask_ = std::jthread([this] { startupTask(); });
    }
    VLOG("[LLM] Service started (ollama check running in background)");
    return {};
}

Result<void> LLMService::ServiceShutdown() {
    // Must come before the join: without the signal, shutdown would sit through the remaining
    // polls or a whole model pull.
    bgCancel_.request_stop();
    // The tasks see the stop signal in their waits and transfers and end promptly;
    // joining them first means no start is half done when the server is stopped.
    std::vector<std::jthread> tasks;
    {
        std::lock_guard lock(tasksMu_);
        tasks = std::move(watchers_);
        // The standard promises only a valid state after a move; clearing makes the list certainly
        // empty.
        watchers_.clear();
        if (startupTask_.joinable()) tasks.push_back(std::move(startupTask_));
    }
    // Joins with tasksMu_ released, for the same reason as in the destructor.
    tasks.clear();
    // Its result can be ignored, as it reports success even when the lock is busy and nothing was
    // stopped.
    StopOllama();
    VLOG("[LLM] Service stopped");
    return {};
}

}  // namespace vesko
