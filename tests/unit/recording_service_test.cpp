// The recording's owner over its seams: capture fed by the test, the real session store,
// the synthetic streaming model with a scripted stream, a diarizer and a language model
// that answer what the test says. What follows a stop, whoever stopped it.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/fsutil.h"
#include "core/strings.h"
#include "services/recording/recording_service.h"
#include "services/sessions/session.h"
#include "services/speech/asr.h"
#include "services/toggles/toggles.h"
#include "tests/fixtures/asr_fixtures.h"
#include "tests/unit/asr_probe.h"
#include "tests/unit/scripted_stream.h"
#include "tests/unit/test_util.h"

using namespace vesko;

namespace {

constexpr const char* kStreaming = "zipformer-streaming-en";
constexpr const char* kStreamingDir = "sherpa-onnx-streaming-zipformer-en-2023-06-26";

// Polls every 5 ms and tests the predicate before the deadline, so a condition that already holds
// returns without a sleep and even a limit of 0 seconds gets one try. The steady clock keeps a
// change of the system time from cutting the wait short or stretching it.
bool waitUntil(const std::function<bool()>& pred, double seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Gives the same result for every session, whatever the audio. Its one segment spans 0 to 100 and
// belongs to the second speaker, so a transcript segment that ends up with "speaker-1" must have
// got it from here, not from a default of the first speaker.
class TwoSpeakers : public SessionDiarizer {
public:
    Result<DiarizationResult> DiarizeSession(const std::string&, const std::vector<float>&) override {
        DiarizationResult r;
        r.segments = {{"", 0, 100, "speaker-1"}};
        r.speakers = {{"speaker-0", "Speaker 1"}, {"speaker-1", "Speaker 2"}};
        return r;
    }
};

class Recordings : public ::testing::Test {
protected:
    // Also called by hand between the rounds of a table test, after TearDown, so it has to work on
    // a fixture already in use. It replaces only the two services: script, events, asked, answer
    // and the sessions on disk carry over. Preferences are saved before the services that read
    // them are built.
    void SetUp() override {
        asrtest::installModel(dir.path(), kStreaming, kStreamingDir, asrtest::modelsDir() + "/" + kStreamingDir);
        writeText(dir.path() + "/models/silero_vad.onnx", "x");
        setPrefs([](Preferences& p) {
            p.ASRModelID = kStreaming;
            p.SaveAudioEnabled = true;
            p.DiarizationEnabled = true;
        });
        recording.reset();  // it holds the speech service
        asr = std::make_unique<ASRService>(prefs, &models);
        // Each new stream gets its own decoder, but they all refer to the fixture's one script.
        // The position in the script therefore outlives a single stream, and the test can rewrite
        // it through script.mu.
        probe(*asr).setOnlineDecoderFactory(
            [this](const OnlineRecognizerHandle&) { return std::make_unique<ScriptedDecoder>(script); });
        RecordingService::Parts parts;
        parts.diarizer = &diarizer;
        parts.events = &events;
        // Stands in for the language model: it notes the text, reports each part and returns the
        // set answer. The lock covers only the list of texts, so progress runs without mu held.
        // The fields answer and answerParts are read outside the lock, so a test must set them
        // while no generation is running.
        parts.generate = [this](const std::string& text, const GenerationProgress& progress) -> Result<CombinedGeneration> {
            {
                std::lock_guard l(mu);
                asked.push_back(text);
            }
            // A long transcript goes in parts; the owner tells the page each one.
            for (int part = 1; part <= answerParts; ++part) progress(part, answerParts);
            return answer;
        };
        recording = std::make_unique<RecordingService>(prefs, audio, sessions, *asr, std::move(parts));
        asr->setRecordingOwner(recording.get());
    }
    // The recording goes first because it still holds the speech service; shutting that down first
    // would take it away from under a recording in progress.
    void TearDown() override {
        recording->ServiceShutdown();
        asr->ServiceShutdown();
    }
    // Changes a copy of the current preferences and saves the whole, so fields the callback does
    // not touch keep their values. A failed ASSERT here leaves only this helper, not the calling
    // test.
    void setPrefs(const std::function<void(Preferences&)>& change) {
        Preferences p = prefs.get();
        change(p);
        ASSERT_TRUE(prefs.SavePreferences(p));
    }
    // Makes one utterance come out of one push. The endpoint is due once 16000 samples are decoded
    // and 32000 are pushed, so it is surely reached; the decoder's reset then moves next to 1,
    // past the only utterance, and the rest yields no text. Setting next back to 0 lets a later
    // round speak again. The script has to be in place before the push, since the stream reads it
    // as samples arrive.
    void say(const std::string& text) {
        {
            std::lock_guard l(script.mu);
            script.utterances = {{16000, text}};
            script.next = 0;
            script.accepted = script.decoded = 0;
        }
        audio.push(std::vector<float>(32000, 0.1f));
        ASSERT_TRUE(waitUntil([&] { return audio.pending() == 0; }, 5));
    }
    std::vector<std::string> askedTexts() {
        std::lock_guard l(mu);
        return asked;
    }
    // The names of the events after the stop, without the live ones.
    std::vector<std::string> afterStop() {
        std::vector<std::string> out;
        bool stopped = false;
        for (const auto& name : events.names()) {
            if (name == "recording:stopped") stopped = true;
            else if (stopped && name.rfind("asr:", 0) != 0) out.push_back(name);
        }
        return out;
    }

    TempDir dir;
    PreferencesService prefs{dir.path()};
    SessionService sessions{prefs};
    asrtest::FakeAudio audio;
    asrtest::FakeModelSource models{dir.path()};
    asrtest::RecordedEvents events;
    TwoSpeakers diarizer;
    Script script;
    std::mutex mu;
    std::vector<std::string> asked;
    Result<CombinedGeneration> answer = CombinedGeneration{"Quarterly plan", "We planned the quarter.", {"plan", "q3"}};
    int answerParts = 1;
    // Members are destroyed in reverse order, so recording goes before asr, and both go before the
    // diarizer, events, script and stores they point to. Keep this order when adding members.
    std::unique_ptr<ASRService> asr;
    std::unique_ptr<RecordingService> recording;
};

// The shortcut's toggle, not the page, starts and stops: the state, the events and the
// after-stop work are the same as for the button, and speakers come before the title.
TEST_F(Recordings, AShortcutRecordingIsSeenAndGetsSpeakersThenTitleSummaryAndTags) {
    // One callable does both jobs: the first call starts a recording and the second stops it.
    auto toggle = makeToggleRecord(recording.get(), prefs);
    toggle();
    auto state = recording->GetState();
    ASSERT_TRUE(state && state->Recording);
    std::string id = state->SessionID;
    ASSERT_FALSE(id.empty());
    Json stateJson = toJson(*state);
    for (const char* key : {"recording", "sessionId", "startedAt", "duration", "audioLevel"}) {
        EXPECT_TRUE(stateJson.contains(key)) << key;
    }
    EXPECT_TRUE(parseRFC3339(state->StartedAt)) << state->StartedAt;
    ASSERT_EQ(events.named("recording:started").size(), 1u);
    EXPECT_EQ(events.named("recording:started")[0].data.at("sessionId"), id);

    say("we agreed on the plan for the next quarter");
    // Read before the stop: the endpoint inside the pushed audio has already closed the segment,
    // so the live transcript holds it.
    EXPECT_EQ(recording->GetTranscript()->size(), 1u);
    toggle();
    EXPECT_FALSE(recording->GetState()->Recording);
    EXPECT_EQ(recording->GetState()->SessionID, "");
    // The work after a stop can still be running when the toggle returns. Waiting for its last
    // event makes the order below complete before it is compared.
    ASSERT_TRUE(events.waitFor("generation:complete", 1, 10));

    // There is a single progress event because answerParts is 1. The comparison is exact, so an
    // added, missing or swapped event fails it.
    std::vector<std::string> order = {"diarization:start", "diarization:complete", "generation:started",
                                      "generation:progress", "generation:complete"};
    EXPECT_EQ(afterStop(), order);
    EXPECT_EQ(askedTexts(), std::vector<std::string>{"we agreed on the plan for the next quarter"});
    Session s = *sessions.GetSession(id);
    EXPECT_EQ(s.Title, "Quarterly plan");
    EXPECT_EQ(s.Summary, "We planned the quarter.");
    EXPECT_EQ(s.Tags, (std::vector<std::string>{"plan", "q3"}));
    ASSERT_EQ(s.Speakers.size(), 2u);  // the title's write kept the speakers
    EXPECT_EQ((*s.Segments)[0].SpeakerID, "speaker-1");
    // Compares the encoded text, not the parsed values, so the key names, their order and the
    // compact form are all fixed here.
    EXPECT_EQ(encodeJson(events.named("generation:complete")[0].data, -1),
              strf(R"({"sessionId":"%s","title":"Quarterly plan","summary":"We planned the quarter.","tags":["plan","q3"]})",
                   id.c_str()));
}

// When the back end asks the language model, and what it stores of the answer.
TEST_F(Recordings, GenerationFollowsTheLengthRuleAndTheSwitches) {
    struct Case {
        const char* name;
        std::string said;
        bool title, summary, tags;
        Result<CombinedGeneration> answer;
        bool asks;
        std::string wantTitle, wantSummary;
        std::vector<std::string> wantTags;
        std::string lastEvent;
    };
    // The case adds two spaces on each side, which makes 24 characters as spoken. A rule that
    // counted them untrimmed would ask the model, and the case would fail.
    const std::string twenty = "twenty characters ok";     // 20 after trimming: too short
    const std::string twentyOne = "twenty-one characters";  // 21
    CombinedGeneration full{"T", "S", {"a"}};
    CombinedGeneration empty{"", "", {}};
    // A single switch left on is enough to ask: with the title off the model is still asked once,
    // but its "T" is not stored. An empty answer still ends in "generation:complete", while a
    // failed one leaves the session blank and ends in "generation:error".
    const Case cases[] = {
        {"20 characters", "  " + twenty + "  ", true, true, true, full, false, "", "", {}, ""},
        {"21 characters", twentyOne, true, true, true, full, true, "T", "S", {"a"}, "generation:complete"},
        {"every switch off", twentyOne, false, false, false, full, false, "", "", {}, ""},
        {"title off", twentyOne, false, true, true, full, true, "", "S", {"a"}, "generation:complete"},
        {"empty answer keeps, clears tags", twentyOne, true, true, true, empty, true, "", "", {}, "generation:complete"},
        {"model fails", twentyOne, true, true, true, fail("failed to reach ollama: refused"), true, "", "", {},
         "generation:error"},
    };
    for (const auto& c : cases) {
        setPrefs([&](Preferences& p) {
            p.AutoGenerateTitle = c.title;
            p.AutoGenerateSummary = c.summary;
            p.AutoGenerateTags = c.tags;
            p.DiarizationEnabled = false;
        });
        answer = c.answer;
        // The lists of texts and events keep growing over the rounds, so each round compares
        // against its own starting counts.
        size_t askedBefore = askedTexts().size();
        auto events0 = events.all().size();
        auto id = recording->Start("en");
        ASSERT_TRUE(id) << c.name;
        say(c.said);
        ASSERT_TRUE(recording->Stop()) << c.name;
        // Waits for the work itself and not for an event, because the cases that ask nothing send
        // no generation event to wait for.
        recording->waitForAfterStopWork();
        EXPECT_EQ(askedTexts().size(), askedBefore + (c.asks ? 1 : 0)) << c.name;
        Session s = *sessions.GetSession(*id);
        EXPECT_EQ(s.Title, c.wantTitle) << c.name;
        EXPECT_EQ(s.Summary, c.wantSummary) << c.name;
        // Tags may be unset or an empty list; both count as no tags here.
        EXPECT_EQ(s.Tags.value_or(std::vector<std::string>{}), c.wantTags) << c.name;
        std::string last;
        auto all = events.all();
        // Keeps the last generation event of this round only. It stays empty when none was sent,
        // which is what the cases that do not ask expect.
        for (size_t i = events0; i < all.size(); ++i) {
            if (all[i].name.rfind("generation:", 0) == 0) last = all[i].name;
        }
        EXPECT_EQ(last, c.lastEvent) << c.name;
        if (c.lastEvent == "generation:error") {
            EXPECT_EQ(events.named("generation:error").back().data.at("error"), "failed to reach ollama: refused");
        }
        // Each round gets fresh services. The last SetUp leaves a live fixture behind, which the
        // TearDown that gtest runs after the test body then shuts down.
        TearDown();
        SetUp();
    }
}

// The spoken text "short" has 5 characters, so the length rule would also hold generation back
// after the stop. The one text found in askedTexts at the end therefore comes from Regenerate,
// which goes past both the rule and the switches.
TEST_F(Recordings, RegenerateAsksForEveryPartWhateverTheSwitches) {
    setPrefs([](Preferences& p) {
        p.AutoGenerateTitle = p.AutoGenerateSummary = p.AutoGenerateTags = false;
        p.DiarizationEnabled = false;
    });
    auto id = recording->Start("en");
    ASSERT_TRUE(id);
    say("short");
    ASSERT_TRUE(recording->Stop());
    // Set after the stop, when no automatic generation reads it, so that Regenerate reports parts
    // 1, 2 and 3 of 3.
    answerParts = 3;
    auto s = recording->Regenerate(*id);
    ASSERT_TRUE(s) << s.error().message;
    std::vector<std::string> progress;
    for (const auto& e : events.named("generation:progress")) progress.push_back(encodeJson(e.data, -1));
    EXPECT_EQ(progress, (std::vector<std::string>{strf(R"({"sessionId":"%s","part":1,"parts":3})", id->c_str()),
                                                  strf(R"({"sessionId":"%s","part":2,"parts":3})", id->c_str()),
                                                  strf(R"({"sessionId":"%s","part":3,"parts":3})", id->c_str())}));
    EXPECT_EQ(s->Title, "Quarterly plan");
    // Reads the session again from the store, since the returned copy alone would not prove that
    // the answer was saved.
    EXPECT_EQ(sessions.GetSession(*id)->Summary, "We planned the quarter.");
    EXPECT_EQ(askedTexts(), std::vector<std::string>{"short"});

    // An empty id, a parent directory, an id with a slash and a plain id that names no session all
    // get the same error, with the id repeated as given.
    for (const char* bad : {"", "..", "a/b", "20990101-000000"}) {
        auto r = recording->Regenerate(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().message, std::string("session not found: ") + bad);
    }
}

}  // namespace
