// Prompts, the transcript cut, reply post-processing and reply parsing.
#include "services/llm/llm.h"
#include "services/llm/replies.h"
#include "services/llm/prompts.h"

#include <gtest/gtest.h>

#include "core/unicode_text.h"
#include "tests/unit/test_util.h"

using namespace vesko;
using namespace vesko::prompts;

namespace {

// Starts from the defaults, so every custom prompt field keeps its default and only the level
// differs. The level is stored unchecked, which lets odd values such as "DETAILED" reach
// buildPrompts.
Preferences prefsWithLevel(const std::string& level) {
    Preferences p = DefaultPreferences();
    p.SummaryDetailLevel = level;
    return p;
}

}  // namespace

// The sizes pin the exact text: changing even one character of a prompt means updating its number
// here. They count UTF-8 bytes, not characters, so a long dash adds three.
TEST(LLMPrompts, DefaultsHaveTheirExactLengthsAndShape) {
    const std::tuple<const char*, std::string_view, size_t, bool> cases[] = {
        {"title system", kTitleSystemPrompt, 206, false},
        {"title user", kTitleUserPrompt, 247, true},
        {"summary system basic", kSummarySystemPromptBasic, 240, false},
        {"summary system detailed", kSummarySystemPromptDetailed, 273, false},
        {"summary user basic", kSummaryUserPromptBasic, 855, true},
        {"summary user detailed", kSummaryUserPromptDetailed, 1227, true},
        {"tags system", kTagsSystemPrompt, 245, false},
        {"tags user", kTagsUserPrompt, 382, true},
        {"combined system basic", kCombinedSystemPromptBasic, 194, false},
        {"combined system detailed", kCombinedSystemPromptDetailed, 240, false},
        {"combined user basic", kCombinedUserPromptBasic, 1560, true},
        {"combined user detailed", kCombinedUserPromptDetailed, 2470, true},
    };
    for (auto [name, text, bytes, user] : cases) {
        // Names the prompt in the failure output, since all rows share the same checks.
        SCOPED_TRACE(name);
        EXPECT_EQ(text.size(), bytes);
        EXPECT_NE(text.back(), '\n');
        EXPECT_EQ(text.find('\r'), std::string_view::npos);
        if (user) {
            // The transcript has to come last in a default user prompt. System prompts must not
            // hold the placeholder, because buildPrompts does not fill them and the model would
            // see it literally.
            EXPECT_TRUE(text.ends_with("\n\nTranscript:\n{transcript}"));
        } else {
            EXPECT_EQ(text.find("{transcript}"), std::string_view::npos);
        }
    }
    // Long dashes, and the example's backslash-n kept as two characters.
    EXPECT_NE(kSummaryUserPromptBasic.find("discussed \u2014 do not skip"), std::string_view::npos);
    // Inside a JSON string a line break must be written as this escape. A real newline in the
    // example would show the model a form that a strict JSON parser refuses.
    EXPECT_NE(kCombinedUserPromptBasic.find("mobile-first approach\\n- Revenue"), std::string_view::npos);
    EXPECT_NE(kCombinedUserPromptDetailed.find("Key Discussion Points:\\n- Q3"), std::string_view::npos);
}

// Only the exact lower-case word "detailed" picks the long prompts. An empty, unknown or
// differently capitalised level falls back to basic, and title and tags ignore the level
// altogether.
TEST(LLMPrompts, DetailLevelSelectsSummaryAndCombinedDefaultsOnly) {
    const std::pair<const char*, bool> levels[] = {
        {"detailed", true}, {"basic", false}, {"", false}, {"Detailed", false}, {"DETAILED", false}, {"other", false},
    };
    for (auto [level, detailed] : levels) {
        SCOPED_TRACE(level);
        Preferences p = prefsWithLevel(level);
        auto s = buildPrompts(GenerationKind::Summary, p, "T");
        EXPECT_EQ(s.system, detailed ? kSummarySystemPromptDetailed : kSummarySystemPromptBasic);
        // The expected text is built with fillTranscript too, so this checks only which prompt was
        // chosen. The filling itself is checked against literal strings in
        // CustomPromptsReplaceDefaultsOneByOne.
        EXPECT_EQ(s.user, fillTranscript(detailed ? kSummaryUserPromptDetailed : kSummaryUserPromptBasic, "T"));
        auto c = buildPrompts(GenerationKind::Combined, p, "T");
        EXPECT_EQ(c.system, detailed ? kCombinedSystemPromptDetailed : kCombinedSystemPromptBasic);
        EXPECT_EQ(c.user, fillTranscript(detailed ? kCombinedUserPromptDetailed : kCombinedUserPromptBasic, "T"));
        auto t = buildPrompts(GenerationKind::Title, p, "T");
        EXPECT_EQ(t.system, kTitleSystemPrompt);
        EXPECT_EQ(t.user, fillTranscript(kTitleUserPrompt, "T"));
        auto g = buildPrompts(GenerationKind::Tags, p, "T");
        EXPECT_EQ(g.system, kTagsSystemPrompt);
        EXPECT_EQ(g.user, fillTranscript(kTagsUserPrompt, "T"));
    }
}

// The system and user halves of each kind are overridden independently. A custom half replaces its
// own default and leaves the other half, and the other kinds, untouched.
TEST(LLMPrompts, CustomPromptsReplaceDefaultsOneByOne) {
    Preferences p = DefaultPreferences();
    p.TitleSystemPrompt = "Custom system {transcript}";
    auto a = buildPrompts(GenerationKind::Title, p, "hello");
    EXPECT_EQ(a.system, "Custom system {transcript}");  // system prompts are never filled
    EXPECT_EQ(a.user, fillTranscript(kTitleUserPrompt, "hello"));

    // Resetting drops the custom system prompt of the previous case, so the default is expected
    // again below.
    p = DefaultPreferences();
    // Every occurrence is filled, not only the first: with "x" the two placeholders give "A x B
    // x".
    p.TitleUserPrompt = "A {transcript} B {transcript}";
    auto b = buildPrompts(GenerationKind::Title, p, "x");
    EXPECT_EQ(b.system, kTitleSystemPrompt);
    EXPECT_EQ(b.user, "A x B x");

    p = DefaultPreferences();
    p.SummaryDetailLevel = "detailed";
    // Without a placeholder nothing is appended, so the transcript does not appear in the user
    // message at all.
    p.SummaryUserPrompt = "No placeholder";
    p.CombinedSystemPrompt = "S";
    p.TagsUserPrompt = "tags: {transcript}";
    EXPECT_EQ(buildPrompts(GenerationKind::Summary, p, "x").user, "No placeholder");
    // The half that was not customised still follows the detail level, hence the detailed system
    // prompt beside a custom user prompt.
    EXPECT_EQ(buildPrompts(GenerationKind::Summary, p, "x").system, kSummarySystemPromptDetailed);
    EXPECT_EQ(buildPrompts(GenerationKind::Combined, p, "x").system, "S");
    EXPECT_EQ(buildPrompts(GenerationKind::Combined, p, "x").user, fillTranscript(kCombinedUserPromptDetailed, "x"));
    EXPECT_EQ(buildPrompts(GenerationKind::Tags, p, "x").user, "tags: x");

    // A transcript that itself holds the placeholder is inserted as it is.
    EXPECT_EQ(fillTranscript("<{transcript}>", "a {transcript} b"), "<a {transcript} b>");
}

// buildPrompts must not shorten the transcript for any kind, not even for title and tags, whose
// answers are short.
TEST(LLMPrompts, EveryKindCarriesTheWholeText) {
    // 5000 ASCII bytes plus one two-byte letter make 5002 bytes and 5001 characters. A cut at
    // 5000, counted either way, or one that splits the last letter, would break the comparison.
    const std::string over = std::string(5000, 'a') + "\xC3\xA9";
    Preferences p = DefaultPreferences();
    // A bare placeholder makes the user message equal to the transcript, so the whole text can be
    // compared without any prompt around it.
    p.TitleUserPrompt = p.TagsUserPrompt = p.SummaryUserPrompt = p.CombinedUserPrompt = "{transcript}";
    for (auto kind : {GenerationKind::Title, GenerationKind::Tags, GenerationKind::Summary, GenerationKind::Combined}) {
        EXPECT_EQ(buildPrompts(kind, p, over).user, over);
    }
    // Part and merge requests use their built-in user prompts even while all four custom ones are
    // set. Those prompts end in a colon, a newline and the placeholder, so the filled message must
    // end with the full text.
    for (auto kind : {GenerationKind::PartSummary, GenerationKind::MergeSummary}) {
        EXPECT_TRUE(buildPrompts(kind, p, over).user.ends_with(":\n" + over));  // custom prompts do not apply
    }
}

// A style works in two ways. Summary swaps in its own system and user prompts, while combined,
// part and merge keep their base system prompt and gain a focus paragraph. The extra instructions
// come last in all four.
TEST(LLMPrompts, StyleAndInstructionsReachTheSystemPrompts) {
    struct Case {
        const char* style;
        std::string_view summarySystem, summaryUser, focus;
    };
    // Styles are matched exactly: "Lecture" with a capital gets the same prompts as "meeting" and
    // the empty style, and no focus.
    const Case cases[] = {
        {"meeting", kSummarySystemPromptBasic, kSummaryUserPromptBasic, ""},
        {"", kSummarySystemPromptBasic, kSummaryUserPromptBasic, ""},
        {"Lecture", kSummarySystemPromptBasic, kSummaryUserPromptBasic, ""},
        {"lecture", kSummarySystemPromptLecture, kSummaryUserPromptLecture, kLectureFocus},
        {"interview", kSummarySystemPromptInterview, kSummaryUserPromptInterview, kInterviewFocus},
    };
    for (const auto& c : cases) {
        // Each style runs with and without instructions, so the five rows give ten combinations.
        for (const char* extra : {"", "Write in German."}) {
            SCOPED_TRACE(std::string(c.style) + " / " + extra);
            Preferences p = DefaultPreferences();
            p.SummaryStyle = c.style;
            p.SummaryInstructions = extra;
            // Builds the expected system prompt as base, focus and instructions with a blank line
            // between them. An empty part adds nothing, not even its blank line, so style
            // "meeting" without instructions must give the bare base prompt.
            auto tail = [&](std::string_view base, std::string_view focus) {
                std::string want(base);
                if (!focus.empty()) want += "\n\n" + std::string(focus);
                if (*extra) want += std::string("\n\n") + extra;
                return want;
            };
            auto s = buildPrompts(GenerationKind::Summary, p, "T");
            // The focus is empty here because the summary prompt of a style already differs in its
            // base text.
            EXPECT_EQ(s.system, tail(c.summarySystem, ""));
            EXPECT_EQ(s.user, fillTranscript(c.summaryUser, "T"));
            EXPECT_EQ(buildPrompts(GenerationKind::Combined, p, "T").system, tail(kCombinedSystemPromptBasic, c.focus));
            EXPECT_EQ(buildPrompts(GenerationKind::PartSummary, p, "T").system, tail(kPartSystemPrompt, c.focus));
            EXPECT_EQ(buildPrompts(GenerationKind::MergeSummary, p, "T").system, tail(kMergeSystemPrompt, c.focus));
            // Title and tags keep their own prompts.
            EXPECT_EQ(buildPrompts(GenerationKind::Title, p, "T").system, kTitleSystemPrompt);
            EXPECT_EQ(buildPrompts(GenerationKind::Tags, p, "T").system, kTagsSystemPrompt);
        }
    }
    // A custom system prompt stays as written, with the instructions after it.
    Preferences p = DefaultPreferences();
    // The lecture style is set on purpose: its focus must not show up after a custom system
    // prompt, although the instructions still do.
    p.SummaryStyle = "lecture";
    p.CombinedSystemPrompt = "Mine.";
    p.SummaryInstructions = "Short.";
    EXPECT_EQ(buildPrompts(GenerationKind::Combined, p, "T").system, "Mine.\n\nShort.");
    // The fake server tells requests apart by these words in the system prompt.
    for (auto text : {kSummarySystemPromptLecture, kSummarySystemPromptInterview, kPartSystemPrompt, kMergeSystemPrompt}) {
        // If one of these words slipped into a prompt, the fake server would answer it as another
        // kind of request. The search is case-sensitive.
        for (auto word : {"JSON", "title", "tags"}) EXPECT_EQ(text.find(word), std::string_view::npos) << text;
    }
    // Each of these prompts may label the text in its own words, but the label must end in a colon
    // and the placeholder must stand alone on the last line.
    for (auto text : {kSummaryUserPromptLecture, kSummaryUserPromptInterview, kPartUserPrompt, kMergeUserPrompt}) {
        EXPECT_TRUE(text.ends_with(":\n{transcript}")) << text;
    }
}

// The reply is split at commas, then each piece is trimmed and lower-cased. Empty pieces and those
// over 20 bytes are dropped, and the first two left are kept. Dropping comes before the limit: an
// overlong first tag still leaves "short" and "other".
TEST(LLMReplies, TagsArePostProcessed) {
    // Some literals are split, as in "\xC3\x9C" "ber", because a hex escape swallows every hex
    // digit that follows, and "b" and "e" are hex digits.
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"Meeting, PLANNING, Budget", {"meeting", "planning"}},
        {"averyveryverylongtagthatexceeds, short, other", {"short", "other"}},
        {" , ,Work,, ", {"work"}},
        {"", {}},
        {"   ", {}},
        {"abcdefghijklmnopqrst,abcdefghijklmnopqrstu", {"abcdefghijklmnopqrst"}},  // 20 kept, 21 dropped
        {"\xC3\x89\xC3\x89\xC3\x89\xC3\x89\xC3\x89\xC3\x89\xC3\x89\xC3\x89\xC3\x89\xC3\x89\xC3\x89, x", {"x"}},  // 22 bytes
        {"\xC3\x84RGER, \xC3\x9C" "ber", {"\xC3\xA4rger", "\xC3\xBC" "ber"}},
        {"\xC2\xA0 team-sync \xE3\x80\x80\n", {"team-sync"}},
        {"one", {"one"}},
    };
    for (const auto& [reply, want] : cases) EXPECT_EQ(tagsFromReply(reply), want) << reply;
}

TEST(LLMReplies, UnicodeTrimAndLowerCase) {
    // Unicode spaces such as U+0085, U+2003, U+2028 and U+3000 are trimmed like ASCII ones. The
    // space between x and y stays.
    EXPECT_EQ(trimSpace("\t\v\f\r\n \xC2\x85\xE2\x80\x83x y\xE2\x80\xA8\xE3\x80\x80"), "x y");
    EXPECT_EQ(trimSpace("\xFF a \xFF"), "\xFF a \xFF");  // invalid bytes are text
    EXPECT_EQ(lowerText("\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x99\xCE\x91 ABC"), "\xCF\x83\xCE\xBF\xCF\x86\xCE\xB9\xCE\xB1 abc");
    // Unlike trimSpace, lowerText replaces an invalid byte with U+FFFD, so the result can be
    // longer than the input: three bytes become five here.
    EXPECT_EQ(lowerText("A\xFFZ"), "a\xEF\xBF\xBDz");
}

// A block runs from an opening tag to the nearest closing tag, across line breaks, and both tags
// must be lower case without attributes. In the nested case the removal stops at the first closing
// tag and leaves "z</think>w". An unclosed tag removes nothing, so the answer behind it is kept.
// Only the ends are trimmed, hence the double space in "Part one  part two".
TEST(LLMReplies, ThinkBlocksAreStripped) {
    const std::pair<const char*, const char*> cases[] = {
        {"<think>reasoning</think>  My Title \n", "My Title"},
        {"<think>a</think> Part one <think>b</think> part two ", "Part one  part two"},
        {"<think>only reasoning</think>", ""},
        {"  <think>unclosed answer  ", "<think>unclosed answer"},
        {"answer</think> tail", "answer</think> tail"},
        {"<think>line\nbreaks\n</think>\nX", "X"},
        {"<think>x<think>y</think>z</think>w", "z</think>w"},
        {"<THINK>x</THINK>y", "<THINK>x</THINK>y"},
        {"<think attr>x</think>y", "<think attr>x</think>y"},
        {"a<think></think>b", "ab"},
    };
    for (auto [in, want] : cases) EXPECT_EQ(stripThinkBlocks(in), want) << in;
}

// Parsing has two stages: the whole reply without its code fence is decoded strictly, and if that
// fails, the first balanced pair of braces is tried. A second object is not tried when the first
// one does not decode.
TEST(LLMReplies, CombinedRepliesParse) {
    struct Case {
        const char* name;
        std::string reply;
        bool ok;
        const char* title;
        std::vector<std::string> tags;
        std::string logged;  // a line the attempt must log
    };
    const std::string obj = R"({"title":"T","summary":"S","tags":["a","b"]})";
    // The brace matching counts braces inside strings too. Here the depth goes 1, 2, 1 and never
    // returns to 0, so behind a sentence no candidate is found. Alone, the strict stage decodes
    // it, since it knows strings.
    const std::string braceInString = R"({"title":"uses { inside","summary":"S","tags":[]})";
    const Case cases[] = {
        {"json fence with blank lines", "```json\n\n" + obj + "\n\n```", true, "T", {"a", "b"}, "strict parse succeeded"},
        {"plain fence", "```\n" + obj + "\n```", true, "T", {"a", "b"}, "strict parse succeeded"},
        {"JSON in capitals stays and is passed over", "```JSON\n" + obj + "\n```", true, "T", {"a", "b"},
         "brace-match parse succeeded"},
        {"sentences around", "Here it is: " + obj + " Hope this helps.", true, "T", {"a", "b"},
         strf("brace-matched JSON (%zu chars): %s", obj.size(), obj.c_str())},
        {"brace inside a string, with a sentence before", "Result: " + braceInString, false, "", {},
         "strict parse failed"},
        {"brace inside a string, alone", braceInString, true, "uses { inside", {}, "strict parse succeeded"},
        {"two objects, first decodes", R"(A {"title":"one"} B {"title":"two"})", true, "one", {}, "brace-match"},
        {"two objects, first does not decode", R"(A {"title":1} B {"title":"two"})", false, "", {},
         "brace-match parse failed"},
        {"no brace at all", "I cannot do that.", false, "", {}, "strict parse failed"},
        {"reasoning member and other letter case",
         R"({"reasoning":"r","Title":"Big","SUMMARY":"s","Tags":["X","Y","Z","W","V"]})", true, "Big",
         {"X", "Y", "Z", "W", "V"}, "strict parse succeeded"},
        {"tags as text", R"({"title":"T","tags":"a, b"})", false, "", {}, "strict parse failed"},
        {"number as title", R"(x {"title":5})", false, "", {}, "brace-match parse failed"},
        {"null and missing members", R"({"title":null,"summary":"S"})", true, "", {}, "strict parse succeeded"},
        {"text after the object", obj + " trailing", true, "T", {"a", "b"}, "brace-match parse succeeded"},
        {"a stray closing brace before", "} " + obj, true, "T", {"a", "b"}, "brace-match parse succeeded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh capture for each case keeps a log line of an earlier case from satisfying this
        // one.
        LogCapture log;
        auto r = parseCombinedJSON(c.reply);
        // The mismatch can go either way, so error() is read only when there is no value. ASSERT
        // stops here because the checks below use the value or the error.
        ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().message);
        if (c.ok) {
            EXPECT_EQ(r->Title, c.title);
            // Tags are taken as they came: five capital letters stay five and stay capital,
            // without the limit and lower-casing of tagsFromReply.
            EXPECT_EQ(r->Tags, c.tags);
        } else {
            // The caller gets one fixed message for every failure; which stage failed is visible
            // only in the log.
            EXPECT_EQ(r.error().message, "failed to parse combined generation response");
        }
        EXPECT_NE(log.text().find(std::string("[LLM] parseCombinedJSON: ") + c.logged), std::string::npos)
            << log.text();
    }
}

TEST(LLMReplies, ParseLogsShowValuesAndCutLongCandidates) {
    LogCapture log;
    // 300 letters push the candidate past the 200 bytes that the log shows.
    std::string longSummary(300, 's');
    // The leading "Sure: " makes the strict stage fail, so the brace-matched candidate gets
    // logged.
    auto r = parseCombinedJSON("Sure: {\"title\":\"Q \\\"x\\\"\",\"summary\":\"" + longSummary + "\",\"tags\":[\"a\",\"b\"]}");
    ASSERT_TRUE(r);
    std::string text = log.text();
    std::string candidate = "{\"title\":\"Q \\\"x\\\"\",\"summary\":\"" + longSummary + "\",\"tags\":[\"a\",\"b\"]}";
    // The logged count is the full length, 349, while the text stops after 200 bytes, within the
    // summary, and ends in three dots.
    EXPECT_NE(text.find(strf("brace-matched JSON (%zu chars): %s...\n", candidate.size(), candidate.substr(0, 200).c_str())),
              std::string::npos)
        << text;
    // The title is logged as a quoted string with its own quotes escaped, and the tags as a
    // bracketed list separated by spaces.
    EXPECT_NE(text.find("brace-match parse succeeded, title=\"Q \\\"x\\\"\" tags=[a b]"), std::string::npos) << text;
}

TEST(LLMReplies, ServerAnswersAreRead) {
    // The result is dereferenced unchecked, so every text passed here must be valid JSON.
    auto parse = [](const char* text) { return *decodeJsonText(text); };
    auto native = nativeChatAnswer(parse(R"({"message":{"role":"assistant","content":"hi"},"done":true,"prompt_eval_count":812})"));
    ASSERT_TRUE(native);
    EXPECT_EQ(native->content, "hi");
    EXPECT_EQ(native->promptEvalCount, 812);
    // The messages follow the wording of Go's encoding/json, with the Go type names in it, and are
    // compared to the letter.
    const std::pair<const char*, const char*> bad[] = {
        {R"({"message":{"content":5}})", "json: cannot unmarshal number into Go struct field chatMessage.content of type string"},
        {R"({"message":"hi"})",
         "json: cannot unmarshal string into Go struct field nativeChatResponse.message of type llm.chatMessage"},
        {"[1]", "json: cannot unmarshal array into Go value of type llm.nativeChatResponse"},
    };
    for (auto [text, error] : bad) EXPECT_EQ(nativeChatAnswer(parse(text)).error().message, error) << text;
    // A missing message leaves the content unset, while an empty message object gives an empty
    // string. A token count of the wrong type does not make the answer fail.
    EXPECT_FALSE(nativeChatAnswer(parse(R"({"done":true})"))->content);
    EXPECT_EQ(nativeChatAnswer(parse(R"({"message":{},"prompt_eval_count":"9"})"))->content, "");

    // The architecture names the key to read: "qwen2" leads to "qwen2.context_length", so 32768
    // wins over the llama entry. Without an architecture the result is 0, even if some context
    // length is present.
    const std::pair<const char*, int64_t> show[] = {
        {R"({"model_info":{"general.architecture":"qwen2","qwen2.context_length":32768,"llama.context_length":2048}})", 32768},
        {R"({"model_info":{"general.architecture":"llama"}})", 0},
        {R"({"model_info":{"llama.context_length":8192}})", 0},
        {R"({"details":{}})", 0},
    };
    for (auto [text, length] : show) EXPECT_EQ(contextLengthOf(parse(text)), length) << text;

    EXPECT_EQ(usagePromptTokens(parse(R"({"usage":{"prompt_tokens":4096}})")), 4096);
    // A reply without usage counts as 0 tokens rather than as an error.
    EXPECT_EQ(usagePromptTokens(parse(R"({"choices":[]})")), 0);
    EXPECT_TRUE(isServerError(R"({"error":"model 'x' not found"})"));
    EXPECT_FALSE(isServerError("404 page not found"));
    EXPECT_FALSE(isServerError(R"({"models":[]})"));
}

TEST(LLMService, BindsThePageMethods) {
    TempDir tmp;
    PreferencesService prefs(tmp.path());
    LLMService llm(prefs, HttpClient(), nullptr);
    shell::Binder b(llm.serviceName());
    llm.bindMethods(b);
    std::vector<std::string> names;
    for (const auto& [name, handler] : b.handlers()) names.push_back(name);
    // StopOllama is the service's own (at shutdown): from the page it would kill a generation.
    // Generation goes through the recording's owner, which stores what it brings.
    EXPECT_EQ(names, (std::vector<std::string>{"DownloadOllama", "IsOllamaAvailable", "IsOllamaInstalled", "ListModels",
                                               "PullModel", "StartOllama"}));
    EXPECT_EQ(b.service(), "LLMService");
    // Results cross as the page expects them.
    EXPECT_EQ(toJson(CombinedGeneration{"T", "S", {}}), Json({{"title", "T"}, {"summary", "S"}, {"tags", Json::array()}}));
}
