// LLMService on transcripts longer than the model's context, against the fake server,
// which cuts prompts from the front as the real one does: every fact of a two-hour
// meeting must reach the summary, and no request may be cut.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <set>

#include "services/llm/context_plan.h"
#include "services/llm/llm.h"
#include "services/llm/prompts.h"
#include "tests/integration/llm_fakes.h"

using namespace vesko;
using namespace llmtest;

namespace {

// Runs LLMService against a scripted fake Ollama server and follows planted facts through long
// transcripts. The generator puts numbered facts into filler text, a server scripted with this
// pattern echoes the facts it meets, and the tests count the distinct ones in replies and in the
// recorded requests, so a fact lost on the way shows as a lower count. The pattern serves both the
// script and the counting, and has to match the sentence the generator writes. Each test scripts
// its server before the first call and reads the request record afterwards; that record grows over
// all calls of a test.
const char* kFactPattern = "fact \\d+: the budget code is K\\d+";

// A meeting of `minutes` at 150 words a minute, as segment texts joined by single spaces,
// with `facts` facts ("fact 17: the budget code is K17.") spread evenly. Fixed seed.
std::string meetingTranscript(int minutes, int facts) {
    // None of the filler words can form a match for kFactPattern, so only planted facts are
    // counted.
    static const char* kWords[] = {"we",     "should", "review", "the",      "schedule", "and",   "then",   "talk",
                                   "about",  "next",   "steps",  "for",      "team",     "while", "keeping", "an",
                                   "eye",    "on",     "costs",  "customers", "release",  "plan",  "quality", "today"};
    const int words = minutes * 150;
    // A fixed start value gives the same transcript on every run, so counts and positions can be
    // asserted.
    uint32_t seed = 12345;
    auto next = [&] {
        // Unsigned arithmetic wraps at 32 bits by definition. The low bits of such a generator
        // repeat after very few steps (the lowest simply alternates), so they are shifted out
        // before callers take a remainder.
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    std::string out;
    int written = 0, fact = 0;
    while (written < words) {
        // The fact due at this point of the meeting goes in first.
        if (fact < facts && written >= static_cast<int64_t>(fact) * words / facts + words / (2 * facts)) {
            // With 120 minutes and 40 facts, words is 18000 and the facts fall due 450 words
            // apart: the first at word 225, the last at 17775. The counter goes up before the text
            // is written, so numbering starts at 1.
            ++fact;
            out += strf("fact %d: the budget code is K%d. ", fact, fact);
            // The fact sentence has seven space-separated words; change this number together with
            // the text, or the word count drifts.
            written += 7;
            continue;
        }
        // A sentence has 8 to 17 words. Facts go in between sentences only, so one can come up to
        // 16 words after its due point, and the whole text can exceed the wanted length by as
        // much.
        int n = 8 + static_cast<int>(next() % 10);
        for (int i = 0; i < n; ++i) {
            out += kWords[next() % std::size(kWords)];
            out += i + 1 < n ? " " : ". ";
        }
        written += n;
    }
    // Drops the space after the last sentence, so that spaces plus one equals the number of words.
    // It needs a non-empty text, hence minutes above zero.
    out.pop_back();
    return out;
}

// Returns the distinct facts: one repeated in several partial summaries counts once, so a size of
// 40 means that 40 different facts are there.
std::set<std::string> factsIn(const std::string& text) {
    std::set<std::string> out;
    std::regex re(kFactPattern);
    // The iterator keeps pointers into the text and to the regex, which is why the regex is a
    // named local and not a temporary.
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
        out.insert(it->str());
    }
    return out;
}

// Message 0 is the system prompt and message 1 the user prompt, which carries the meeting; the
// request must have both.
std::string userOf(const Json& request) { return request["body"]["messages"][1]["content"].get<std::string>(); }

// An LLMService with its own preferences in a temporary directory. The member order matters: prefs
// needs the directory, llm is built from prefs, and destruction runs the other way round.
struct Service {
    TempDir tmp;
    PreferencesService prefs{tmp.path() + "/config"};
    std::unique_ptr<LLMService> llm;
    // The limit is the HTTP client's base time for a request; the generous default keeps it out of
    // the way of tests that are not about time.
    Service(const FakeServer& server, int64_t contextLimit, const std::string& style = "meeting",
            const std::string& instructions = "", std::chrono::milliseconds limit = std::chrono::seconds(120)) {
        Preferences p = prefs.get();
        p.OllamaURL = server.url();
        p.OllamaModel = "llama3.2:latest";
        p.ContextLimit = contextLimit;
        p.SummaryStyle = style;
        p.SummaryInstructions = instructions;
        // EXPECT and not ASSERT, because a fatal assertion returns from the function, which
        // GoogleTest does not allow in a constructor.
        EXPECT_TRUE(prefs.SavePreferences(p));
        LLMOptions options;
        options.wellKnownPaths = {};
        options.searchPath = "";
        llm = std::make_unique<LLMService>(prefs, HttpClient(limit), nullptr, options);
    }
};

// Every chat request was evaluated whole, within the context it got and asked for.
void expectNothingCut(const std::vector<Json>& requests, int64_t cap) {
    // An empty list passes without a check, so the number of requests has to be asserted
    // separately.
    for (const auto& r : requests) {
        SCOPED_TRACE(r["path"].get<std::string>());
        EXPECT_EQ(r["evaluated"], r["promptTokens"]);
        EXPECT_LE(r["promptTokens"].get<int64_t>(), r["numCtx"].get<int64_t>());
        EXPECT_LE(r["numCtx"].get<int64_t>(), cap);
    }
}

}  // namespace

// Checks the generator itself, since the other tests rely on its length and on the spread of its
// facts.
TEST(LLMLongTranscript, TheGeneratedMeetingHasItsFactsInOrder) {
    std::string t = meetingTranscript(120, 40);
    size_t words = std::count(t.begin(), t.end(), ' ') + 1;
    EXPECT_NEAR(static_cast<double>(words), 18000, 200);
    EXPECT_EQ(factsIn(t).size(), 40u);
    // The first fact is due 1/80 into the text and must lie within the first 1/40; the last is due
    // at about 98.8% and must lie beyond 95%. The colon keeps "fact 1" from matching "fact 17".
    EXPECT_LT(t.find("fact 1: "), t.size() / 40);
    EXPECT_GT(t.find("fact 40: "), t.size() * 38 / 40);
}

TEST(LLMLongTranscript, EveryFactReachesTheSummaryAndNoRequestIsCut) {
    const std::string transcript = meetingTranscript(120, 40);
    struct Case {
        const char* name;
        Json contextLength;
        int64_t limit, cap;
    };
    // The cap is the smaller of the model's context length and the user's limit: 32768 and 16384
    // give 16384, 8192 and 16384 give 8192.
    const Case cases[] = {
        {"default budget", 32768, 16384, 16384},
        {"a model with less than the budget", 8192, 16384, 8192},
        {"a small budget", 32768, 4096, 4096},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each case, so its request record holds this case alone and the single
        // /api/show can be counted.
        FakeServer server({"--models", "llama3.2"});
        server.script({{"echo", kFactPattern}, {"contextLength", c.contextLength}});
        Service s(server, c.limit);
        std::vector<std::pair<int, int>> progress;
        auto r = s.llm->GenerateCombined(transcript, [&](int part, int parts) { progress.push_back({part, parts}); });
        ASSERT_TRUE(r) << r.error().message;
        // Counts the facts after all parts have been brought together, so a loss in a part or in
        // the joining shows here.
        EXPECT_EQ(factsIn(r->Summary).size(), 40u) << r->Summary;
        EXPECT_EQ(r->Title, "Fake Meeting Title");
        EXPECT_EQ(r->Tags, (std::vector<std::string>{"fake", "meeting"}));

        auto chats = server.requests("/api/chat");
        ASSERT_GE(chats.size(), 4u);
        expectNothingCut(chats, c.cap);
        for (const auto& q : chats) EXPECT_EQ(q["numCtx"], c.cap);  // one size: the model is not reloaded
        EXPECT_EQ(server.requests("/api/show").size(), 1u);
        // The title and tags were asked of the whole meeting: all its facts, and the JSON instructions.
        EXPECT_EQ(factsIn(userOf(chats.back())).size(), 40u);
        EXPECT_NE(chats.back()["body"]["messages"][0]["content"].get<std::string>().find("JSON"), std::string::npos);

        // The pairs must run (1, n), (2, n) up to (n, n), where n is the number of calls: the
        // total is known from the first report on, and no part is skipped or reported twice.
        ASSERT_GE(progress.size(), 2u);
        for (size_t i = 0; i < progress.size(); ++i) {
            EXPECT_EQ(progress[i], std::make_pair(static_cast<int>(i + 1), static_cast<int>(progress.size())));
        }
    }
}

TEST(LLMLongTranscript, SummaryTitleAndTagsEachSeeTheWholeMeeting) {
    const std::string transcript = meetingTranscript(120, 40);
    FakeServer server({"--models", "llama3.2"});
    server.script({{"echo", kFactPattern}});
    Service s(server, 16384);

    auto summary = s.llm->GenerateSummary(transcript);
    ASSERT_TRUE(summary) << summary.error().message;
    EXPECT_EQ(factsIn(*summary).size(), 40u);

    auto title = s.llm->GenerateTitle(transcript);
    ASSERT_TRUE(title) << title.error().message;
    EXPECT_EQ(*title, "Fake Meeting Title");
    // Read directly after the call, so the last recorded request is the one that asked for the
    // title; the tags below are checked the same way.
    auto last = server.requests("/api/chat").back();
    EXPECT_EQ(last["body"]["messages"][0]["content"], prompts::kTitleSystemPrompt);
    EXPECT_EQ(factsIn(userOf(last)).size(), 40u);

    auto tags = s.llm->GenerateTags(transcript);
    ASSERT_TRUE(tags) << tags.error().message;
    EXPECT_EQ(*tags, (std::vector<std::string>{"fake", "meeting"}));
    last = server.requests("/api/chat").back();
    EXPECT_EQ(last["body"]["messages"][0]["content"], prompts::kTagsSystemPrompt);
    EXPECT_EQ(factsIn(userOf(last)).size(), 40u);
    // The record was not reset in between, so this covers the requests of all three calls.
    expectNothingCut(server.requests("/api/chat"), 16384);
}

// An older server, or one speaking only the OpenAI-compatible API: 4,096 tokens a request.
TEST(LLMLongTranscript, AServerWithoutTheNativeRoutesGetsPartsThatFitItsDefault) {
    FakeServer server({"--models", "llama3.2"});
    server.script({{"echo", kFactPattern}, {"native", false}});
    Service s(server, 16384);
    LogCapture log;
    auto r = s.llm->GenerateCombined(meetingTranscript(60, 20));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(factsIn(r->Summary).size(), 20u);
    EXPECT_TRUE(server.requests("/api/chat").empty());
    auto chats = server.requests("/v1/chat/completions");
    ASSERT_GE(chats.size(), 4u);
    expectNothingCut(chats, kDefaultContextTokens);
    // The size of the context is asked for through "options" on the native route; here none may be
    // sent, and the parts have to fit the default instead.
    for (const auto& q : chats) EXPECT_FALSE(q["body"].contains("options"));
    EXPECT_NE(log.text().find("[LLM] The server has no /api/show: using /v1/chat/completions with 4096 tokens of context\n"),
              std::string::npos);

    // A short one still goes in one request.
    auto shortOne = s.llm->GenerateCombined("hello world hello world");
    ASSERT_TRUE(shortOne);
    EXPECT_EQ(shortOne->Summary, "");  // the echo found no fact
    // One request more than before: summary, title and tags of a short transcript are asked for
    // together.
    EXPECT_EQ(server.requests("/v1/chat/completions").size(), chats.size() + 1);

    // /api/show answers but /api/chat does not: the request goes again on the other route.
    FakeServer partial({"--models", "llama3.2"});
    // The list answers chat requests in turn: the first with a 404, while the empty object changes
    // nothing about the next.
    partial.script({{"chat", Json::array({Json{{"status", 404}, {"body", "404 page not found"}}, Json::object()})}});
    Service t(partial, 16384);
    auto title = t.llm->GenerateTitle("hello world");
    ASSERT_TRUE(title) << title.error().message;
    EXPECT_EQ(*title, "Fake Meeting Title");
    EXPECT_EQ(partial.requests("/api/chat").size(), 1u);
    EXPECT_EQ(partial.requests("/v1/chat/completions").size(), 1u);
    // The second title must not try /api/chat again, so that count stays at 1 after this call.
    ASSERT_TRUE(t.llm->GenerateTitle("hello again"));
    EXPECT_EQ(partial.requests("/api/chat").size(), 1u);  // remembered
}

// A server that gives less context than asked: the reply's prompt_eval_count shows the
// cut, and the transcript goes again in parts that fit what the server took.
TEST(LLMLongTranscript, AShortfallInTheEvaluatedPromptSplitsFurther) {
    FakeServer server({"--models", "llama3.2"});
    // The context stays at 4096 tokens whatever num_ctx asks for. Half an hour is about 4500
    // words, too much for that but within the budget of 16384, so the service first tries it
    // whole.
    server.script({{"echo", kFactPattern}, {"ignoreNumCtx", true}});
    Service s(server, 16384);
    LogCapture log;
    std::vector<std::pair<int, int>> progress;
    const std::string transcript = meetingTranscript(30, 10);
    auto r = s.llm->GenerateCombined(transcript, [&](int part, int parts) { progress.push_back({part, parts}); });
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(factsIn(r->Summary).size(), 10u) << r->Summary;

    auto chats = server.requests("/api/chat");
    ASSERT_GE(chats.size(), 4u);
    // The first request asked for the whole transcript at once and was cut to 4096 tokens.
    EXPECT_GT(chats[0]["body"]["options"]["num_ctx"].get<int64_t>(), 4096);
    // An evaluated count of 4096 alone could be a prompt that just fits; together with the larger
    // promptTokens below it proves a cut.
    EXPECT_EQ(chats[0]["evaluated"], 4096);
    EXPECT_GT(chats[0]["promptTokens"].get<int64_t>(), 4096);
    EXPECT_NE(log.text().find("[LLM] The server evaluated 4096 tokens of about "), std::string::npos);
    // Then nothing more was cut, and every request asked for what the server gives.
    expectNothingCut({chats.begin() + 1, chats.end()}, 4096);
    for (size_t i = 1; i < chats.size(); ++i) EXPECT_EQ(chats[i]["body"]["options"]["num_ctx"], 4096);
    // One report for the attempt with the whole text, then at least two for the parts. The total
    // changes after the first attempt, so only the first pair and the end of the last run are
    // checked.
    ASSERT_GE(progress.size(), 3u);
    EXPECT_EQ(progress.front(), std::make_pair(1, 1));
    EXPECT_EQ(progress.back().first, progress.back().second);
}

TEST(LLMLongTranscript, StyleAndInstructionsReachEverySummaryRequest) {
    FakeServer server({"--models", "llama3.2"});
    server.script({{"echo", kFactPattern}});
    Service s(server, 4096, "interview", "Name the speakers.");
    ASSERT_TRUE(s.llm->GenerateSummary("Who are you? I am the new hire."));
    auto chats = server.requests("/api/chat");
    // A short transcript takes one request, whose system prompt is exactly the style's prompt, a
    // blank line and the instructions.
    ASSERT_EQ(chats.size(), 1u);
    EXPECT_EQ(chats[0]["body"]["messages"][0]["content"],
              std::string(prompts::kSummarySystemPromptInterview) + "\n\nName the speakers.");

    ASSERT_TRUE(s.llm->GenerateSummary(meetingTranscript(20, 4)));
    chats = server.requests("/api/chat");
    ASSERT_GE(chats.size(), 4u);
    // Starts at 1 because entry 0 is the short request from above. The prompts for parts have
    // their own wording, so only the style's focus and the closing instructions are looked for.
    for (size_t i = 1; i < chats.size(); ++i) {
        std::string system = chats[i]["body"]["messages"][0]["content"];
        EXPECT_NE(system.find(prompts::kInterviewFocus), std::string::npos) << system;
        EXPECT_TRUE(system.ends_with("\n\nName the speakers.")) << system;
    }
}

// The request limit grows with the prompt: a long prompt's slow evaluation is waited
// for, a server that keeps a short one waiting as long is given up on.
TEST(LLMLongTranscript, TheRequestLimitGrowsWithThePrompt) {
    FakeServer server({"--models", "llama3.2"});
    // Both calls below meet the same delay of 3 seconds, so only the length of the prompt can make
    // their outcomes differ.
    server.script({{"chat", {{"delay", 3}}}});
    Service s(server, 16384, "meeting", "", std::chrono::seconds(1));
    // Starts from the saved preferences to keep the server URL and model. The prompts shrink to
    // almost nothing, so that the transcript alone decides the size of the request; longer fixed
    // prompts would raise the short call's limit as well.
    Preferences p = s.prefs.get();
    p.SummarySystemPrompt = "S";
    p.SummaryUserPrompt = "{transcript}";
    ASSERT_TRUE(s.prefs.SavePreferences(p));
    auto started = std::chrono::steady_clock::now();
    auto shortOne = s.llm->GenerateSummary("a short meeting");  // a limit of about 2 s
    ASSERT_FALSE(shortOne);
    // Just under the server's delay of 3 seconds, so the failure came from the limit and not from
    // a late reply.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2900));
    // Searching backwards from position 0 can only match at the start, so this tests the prefix
    // and leaves the rest of the message open.
    EXPECT_EQ(shortOne.error().message.rfind("ollama request failed: Post \"" + server.url() + "/api/chat\": ", 0), 0u)
        << shortOne.error().message;
    // About 2,000 tokens: 40 s more.
    auto longOne = s.llm->GenerateSummary(meetingTranscript(4, 1));
    EXPECT_TRUE(longOne) << longOne.error().message;
}

// ---- figures (scripts/bench-llm.sh) ----

TEST(LLMFigures, DISABLED_LongTranscripts) {
    // GoogleTest skips a test with the DISABLED_ prefix unless disabled tests are asked for, so
    // this table stays out of normal runs.
    std::printf("%-8s %-9s %-15s %-28s %-8s %s\n", "minutes", "bytes", "chat requests", "largest prompt (tokens)",
                "num_ctx", "time against the fake");
    for (int minutes : {10, 60, 120}) {
        FakeServer server({"--models", "llama3.2"});
        server.script({{"echo", kFactPattern}});
        Service s(server, 16384);
        // Forty facts also fit the shortest meeting: at 1500 words the last is due at word 1480,
        // and a sentence of 17 words cannot carry the text past its end before then.
        const std::string transcript = meetingTranscript(minutes, 40);
        auto t0 = std::chrono::steady_clock::now();
        auto r = s.llm->GenerateCombined(transcript);
        // Times the service and the HTTP exchange with the fake; no model runs, so it says nothing
        // about real generation speed.
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(factsIn(r->Summary).size(), 40u);
        auto chats = server.requests("/api/chat");
        int64_t largest = 0, estimate = 0, ctx = 0;
        for (const auto& q : chats) {
            // The three maxima are taken independently, so the largest counted prompt and the
            // largest estimate may come from different requests.
            largest = std::max(largest, q["promptTokens"].get<int64_t>());
            std::string sent = q["body"]["messages"][0]["content"].get<std::string>() + userOf(q);
            estimate = std::max(estimate, estimateTokens(sent.size()));
            ctx = std::max(ctx, q["numCtx"].get<int64_t>());
        }
        std::printf("%-8d %-9zu %-15zu %-28s %-8lld %.0f ms\n", minutes, transcript.size(), chats.size(),
                    strf("%lld (estimate %lld)", static_cast<long long>(largest), static_cast<long long>(estimate)).c_str(),
                    static_cast<long long>(ctx), ms);
        // The minutes are part of the key because a later value under the same key would replace
        // the earlier one.
        RecordProperty(strf("chat_requests_%dmin", minutes), static_cast<int>(chats.size()));
        RecordProperty(strf("largest_prompt_tokens_%dmin", minutes), static_cast<int>(largest));
        RecordProperty(strf("ms_%dmin", minutes), static_cast<int>(ms));
    }
}
