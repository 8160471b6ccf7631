// Speaker diarization and voice profiles against the real sherpa-onnx, with the
// synthetic segmentation and embedding models and two espeak-ng voices (a low en-us
// voice A, a high en-us+f3 voice B). Broken models run in a child process: the test
// proves the process survives.
#include "services/sessions/session.h"
#include "services/speakers/diarization.h"
#include "sherpa-onnx/c-api/c-api.h"
#include "tests/unit/diarization_probe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "core/fsutil.h"
#include "services/audio/audio_wav.h"
#include "tests/fixtures/asr_fixtures.h"
#include "tests/integration/child_survives.h"
#include "tests/unit/test_util.h"

using namespace vesko;
namespace fs = std::filesystem;

namespace {

// Matched whole: expectSurvives escapes the parentheses and expects a newline straight after the
// text, so even a suffix added to the service's message would fail the broken model tests.
constexpr const char* kCannotCreate = "failed to create speaker diarization pipeline (check model files)";
// Used to build the path of the copied model and again in the expected "not found" message, so the
// two cannot drift apart.
constexpr const char* kEmbeddingFile = "3dspeaker_speech_eres2net_base_sv_zh-cn_3dspeaker_16k.onnx";

// An unset variable gives a null pointer, which a std::string must not be built from. It becomes
// an empty string here, and SetUp tests for that before loading a voice.
std::string speakerDir() {
    const char* dir = std::getenv("VESKO_SPEAKER_FIXTURES");
    return dir ? dir : "";
}

// A failed load is recorded as a test failure but does not stop the caller, which gets an empty
// vector instead of a dereferenced error.
std::vector<float> voice(const std::string& name) {
    auto s = LoadSamplesFromWAV(speakerDir() + "/" + name + ".wav");
    EXPECT_TRUE(s) << name;
    return s ? *s : std::vector<float>{};
}

// Seconds of the first and last sample louder than -34 dBFS.
struct Span {
    double start, end;
};
// offset is where the utterance begins in the whole dialogue, in samples at 16 kHz. The end is
// exclusive, hence the + 1: with offset 24000, first 1600 and last 17599, the span is 25600 /
// 16000 = 1.6 s to 41600 / 16000 = 2.6 s. If nothing is loud enough, the result is a span one
// sample long at offset.
Span voiced(const std::vector<float>& s, size_t offset) {
    size_t first = 0, last = 0;
    bool any = false;
    for (size_t i = 0; i < s.size(); ++i) {
        if (std::fabs(s[i]) > 0.02f) {
            // first is set once, while last moves with each loud sample, so pauses inside an
            // utterance stay within its span.
            if (!any) first = i;
            last = i;
            any = true;
        }
    }
    return {static_cast<double>(offset + first) / 16000, static_cast<double>(offset + last + 1) / 16000};
}

// Utterances one after the other with half a second of silence between them; spans
// tells where each one's voice is.
struct Dialogue {
    std::vector<float> samples;
    std::vector<Span> spans;

    // The order matters: the silence goes in first, so that samples.size() is then the position
    // where the utterance will start, and the span is taken before the insert moves it. After a
    // first utterance of 32000 samples, the second starts at 40000, which is 2.5 s. No silence
    // precedes the first one.
    void add(const std::vector<float>& utterance) {
        if (!samples.empty()) samples.resize(samples.size() + 8000, 0.0f);
        spans.push_back(voiced(utterance, samples.size()));
        samples.insert(samples.end(), utterance.begin(), utterance.end());
    }
};

// Keeps the order of the segments and any repeats, so one comparison checks the count, the order
// and the speaker of each line.
std::vector<std::string> speakerIDs(const std::vector<TranscriptSegment>& segs) {
    std::vector<std::string> out;
    for (const auto& s : segs) out.push_back(s.SpeakerID);
    return out;
}

using Ids = std::vector<std::string>;
using Speakers = std::vector<Speaker>;

class DiarizationIntegration : public ::testing::Test {
protected:
    void SetUp() override {
        if (speakerDir().empty()) {
            VESKO_MISSING_ENVIRONMENT("VESKO_SPEAKER_FIXTURES is not set: run under scripts/with-test-servers.sh");
        }
        // In this style the child of a death test runs the test binary again from the start of the
        // test, instead of going on from a fork. SetUp therefore runs in the child too, with a
        // temporary directory of its own.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        // Nothing is fetched: a missing model fails at once.
        env.set("VESKO_DOWNLOAD_BASE_URL", "http://127.0.0.1:9");
        // The tests overwrite and delete model files, so they work on a copy and leave the shared
        // fixtures as they were. Copying onto an existing directory puts the contents directly
        // into it.
        fs::create_directories(modelDir());
        fs::copy(asrtest::modelsDir() + "/diarization", modelDir(), fs::copy_options::recursive);
        prefs = std::make_unique<PreferencesService>(dir.path());
        models = std::make_unique<ModelManager>(*prefs, nullptr);
        sessions = std::make_unique<SessionService>(*prefs);
        start();
        a1 = voice("voice-a-1");
        b1 = voice("voice-b-1");
        a2 = voice("voice-a-2");
        // The order A, B, A is what the tests rely on: the third utterance must be given the first
        // speaker again, not a third one.
        dialogue.add(a1);
        dialogue.add(b1);
        dialogue.add(a2);
    }

    // Also serves as a restart: the new service takes the place of the old one, which is destroyed
    // before ServiceStartup runs, while the preferences, the sessions and the files on disk stay.
    // An empty clock is passed on unless a test gives its own.
    void start(DiarizationService::Clock clock = {}) {
        svc = std::make_unique<DiarizationService>(*prefs, *models, *sessions, std::move(clock));
        ASSERT_TRUE(svc->ServiceStartup({}));
    }
    std::string modelDir() const { return dir.path() + "/models/diarization"; }
    std::string segmentationPath() const { return modelDir() + "/sherpa-onnx-pyannote-segmentation-3-0/model.onnx"; }
    std::string embeddingPath() const { return modelDir() + "/" + kEmbeddingFile; }
    std::string broken(const std::string& name) const { return asrtest::modelsDir() + "/broken/" + name; }
    // Starts from the current preferences, so the other settings are kept. Leaving out the
    // threshold sets it back to 0.5 and does not keep the last one.
    void setPrefs(int64_t maxSpeakers, double threshold = 0.5) {
        auto p = prefs->get();
        p.MaxSpeakers = maxSpeakers;
        p.ClusterThreshold = threshold;
        ASSERT_TRUE(prefs->SavePreferences(p));
    }
    // The three spans of the dialogue, each in one segment of the expected speaker.
    void expectDialogue(const DiarizationResult& r, const Ids& ids) {
        // Has to be an ASSERT, because the loop below indexes three segments. It leaves only this
        // helper, so the calling test goes on after a failure.
        ASSERT_EQ(r.segments.size(), 3u);
        EXPECT_EQ(speakerIDs(r.segments), ids);
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_TRUE(r.segments[i].Text.empty());
            // The tolerance is smaller than the half second of silence between utterances, so a
            // boundary that passes cannot reach into the neighbouring voice.
            EXPECT_NEAR(r.segments[i].StartTime, dialogue.spans[i].start, 0.35) << i;
            EXPECT_NEAR(r.segments[i].EndTime, dialogue.spans[i].end, 0.35) << i;
        }
    }

    ScopedEnv env;  // first: restored after the services have stopped
    // Declared before the services, so it is destroyed after them and they never outlive their
    // directory. In the same way svc goes before the three objects it was built from.
    TempDir dir;
    std::unique_ptr<PreferencesService> prefs;
    std::unique_ptr<ModelManager> models;
    std::unique_ptr<SessionService> sessions;
    std::unique_ptr<DiarizationService> svc;
    std::vector<float> a1, b1, a2;
    Dialogue dialogue;
};

TEST_F(DiarizationIntegration, TwoVoicesInTurnAreTwoSpeakersInOrder) {
    // 10 is the default; 0 clusters by threshold only; 2 is exactly what is found.
    for (int64_t maxSpeakers : {10, 0, 2}) {
        // The service is not restarted between the rounds, so a saved limit has to reach the one
        // already running.
        setPrefs(maxSpeakers);
        LogCapture log;
        auto r = svc->DiarizeSession("s1", dialogue.samples);
        ASSERT_TRUE(r) << r.error().message;
        expectDialogue(*r, {"speaker-0", "speaker-1", "speaker-0"});
        // Ids count from 0 and default labels from 1, so speaker-0 is shown as "Speaker 1".
        EXPECT_EQ(r->speakers, (Speakers{{"speaker-0", "Speaker 1"}, {"speaker-1", "Speaker 2"}}));
        std::string text = log.text();
        EXPECT_NE(text.find(strf("[Diarization] Processing %zu samples (%.1f seconds) for session s1",
                                 dialogue.samples.size(), dialogue.samples.size() / 16000.0)),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("[Diarization] Found 3 segments across 2 speakers for session s1"), std::string::npos);
        // Two speakers are found each time. That is not above 10 or 2, and a limit of 0 must not
        // be read as "more than zero is too many", so no round may cluster a second time.
        EXPECT_EQ(text.find("clustering again"), std::string::npos) << maxSpeakers;
    }
    // No profiles: no extractor.
    EXPECT_FALSE(probe(*svc).extractorLoaded());
}

TEST_F(DiarizationIntegration, MaxSpeakersBoundsTheCount) {
    // One less than the voices present: the first clustering finds two, and a second one has to
    // merge them, which the log line proves.
    setPrefs(1);
    LogCapture log;
    auto r = svc->DiarizeSession("s1", dialogue.samples);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_NE(log.text().find("[Diarization] 2 speakers are more than the maximum of 1, clustering again"),
              std::string::npos);
    // front() and back() below need at least one segment. The exact number is left open, since one
    // merged speaker may come out as one segment or several; only the outer bounds and the ids are
    // checked.
    ASSERT_FALSE(r->segments.empty());
    for (const auto& s : r->segments) EXPECT_EQ(s.SpeakerID, "speaker-0");
    EXPECT_EQ(r->speakers, (Speakers{{"speaker-0", "Speaker 1"}}));
    EXPECT_NEAR(r->segments.front().StartTime, dialogue.spans.front().start, 0.35);
    EXPECT_NEAR(r->segments.back().EndTime, dialogue.spans.back().end, 0.35);

    // A threshold the library would refuse: clustered into the maximum from the start.
    setPrefs(1, -1.0);
    r = svc->DiarizeSession("s1", dialogue.samples);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->speakers, (Speakers{{"speaker-0", "Speaker 1"}}));
}

TEST_F(DiarizationIntegration, SilenceFindsNobody) {
    // Runs from a single sample to five seconds. Even input that short has to give an empty
    // success and not an error.
    for (size_t n : {size_t{1}, size_t{16000}, size_t{5 * 16000}}) {
        LogCapture log;
        auto r = svc->DiarizeSession("quiet", std::vector<float>(n, 0.0f));
        ASSERT_TRUE(r) << n << ": " << r.error().message;
        EXPECT_TRUE(r->segments.empty());
        EXPECT_TRUE(r->speakers.empty());
        EXPECT_NE(log.text().find("[Diarization] No speaker segments detected"), std::string::npos) << n;
    }
}

TEST_F(DiarizationIntegration, ProfilesNameTheMatchingSpeakers) {
    // With no profiles, identification succeeds with an empty name and a similarity of 0, so
    // callers must test the name and not only the result.
    auto none = svc->IdentifySpeaker(a1);
    ASSERT_TRUE(none) << none.error().message;
    EXPECT_EQ(*none, (SpeakerIdentity{"", 0}));

    // This recording is not part of the dialogue, so a match has to come from the voice and not
    // from identical samples.
    auto alice = svc->CreateVoiceProfile("Alice", voice("voice-a-3"));
    ASSERT_TRUE(alice) << alice.error().message;
    EXPECT_EQ(alice->Name, "Alice");
    EXPECT_EQ(alice->Embedding.size(), 18u);
    EXPECT_TRUE(fileExists(dir.path() + "/voice-profiles/" + alice->ID + ".json"));
    // A voice is personal data: owner-only.
    auto mode = [](const std::string& p) { return static_cast<unsigned>(std::filesystem::status(p).permissions()); };
    EXPECT_EQ(mode(dir.path() + "/voice-profiles"), 0700u);
    EXPECT_EQ(mode(dir.path() + "/voice-profiles/" + alice->ID + ".json"), 0600u);

    // A matched speaker is labelled with the profile's name; the segments keep its id.
    LogCapture log;
    auto r = svc->DiarizeSession("s1", dialogue.samples);
    ASSERT_TRUE(r) << r.error().message;
    expectDialogue(*r, {"speaker-0", "speaker-1", "speaker-0"});
    EXPECT_EQ(r->speakers, (Speakers{{"speaker-0", "Alice"}, {"speaker-1", "Speaker 2"}}));
    // The searched text stops after "0.9", so any score printed as 0.9 and further digits passes,
    // while 0.89 or 1.0 does not.
    EXPECT_NE(log.text().find("[Diarization] Matched speaker 0 to profile 'Alice' (score: 0.9"), std::string::npos)
        << log.text();

    auto beth = svc->CreateVoiceProfile("Beth", voice("voice-b-2"));
    ASSERT_TRUE(beth) << beth.error().message;
    r = svc->DiarizeSession("s1", dialogue.samples);
    ASSERT_TRUE(r);
    expectDialogue(*r, {"speaker-0", "speaker-1", "speaker-0"});
    EXPECT_EQ(r->speakers, (Speakers{{"speaker-0", "Alice"}, {"speaker-1", "Beth"}}));

    auto who = svc->IdentifySpeaker(b1);
    ASSERT_TRUE(who) << who.error().message;
    EXPECT_EQ(who->Name, "Beth");
    EXPECT_GT(who->Similarity, 0.9);
    who = svc->IdentifySpeaker(a2);
    EXPECT_EQ(who->Name, "Alice");

    // Loaded again at the next start; the manager learns them when the extractor loads.
    start();
    // Startup alone must not load the extractor. The call that follows has to load it and hand it
    // the stored profiles before it can name Beth.
    EXPECT_FALSE(probe(*svc).extractorLoaded());
    who = svc->IdentifySpeaker(b1);
    ASSERT_TRUE(who) << who.error().message;
    EXPECT_EQ(who->Name, "Beth");
    r = svc->DiarizeSession("s1", dialogue.samples);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->speakers, (Speakers{{"speaker-0", "Alice"}, {"speaker-1", "Beth"}}));

    // A deleted profile names nobody, in the matching and in the manager.
    ASSERT_TRUE(svc->DeleteVoiceProfile(beth->ID));
    r = svc->DiarizeSession("s1", dialogue.samples);
    ASSERT_TRUE(r);
    // The default label follows the speaker's own id, not the count of unnamed speakers, so the
    // voice is "Speaker 2" again although it is the only one without a profile.
    EXPECT_EQ(r->speakers, (Speakers{{"speaker-0", "Alice"}, {"speaker-1", "Speaker 2"}}));
    who = svc->IdentifySpeaker(b1);
    ASSERT_TRUE(who);
    EXPECT_EQ(who->Name, "");
}

TEST_F(DiarizationIntegration, ProfileSampleLengthsAndIdentifiers) {
    Timestamp fixed = *parseRFC3339("2025-03-01T10:00:00.25+01:00");
    // A frozen clock puts every profile of this test into the same second, which forces the
    // identifiers to collide.
    start([fixed] { return fixed; });
    // One sample short of a second at 16 kHz, the longest input that must still be refused.
    auto r = svc->CreateVoiceProfile("Short", std::vector<float>(a1.begin(), a1.begin() + 15999));
    EXPECT_EQ(r.error().message, "need at least 1 second of audio for a voice profile");

    // One second is enough; three in the same second get their own identifiers.
    std::vector<float> second(a1.begin() + 8000, a1.begin() + 24000);
    Ids ids;
    for (const char* name : {"One", "Two", "Three"}) {
        r = svc->CreateVoiceProfile(name, second);
        ASSERT_TRUE(r) << r.error().message;
        // The creation time keeps the quarter second that the identifier leaves out.
        EXPECT_EQ(r->CreatedAt, fixed);
        ids.push_back(r->ID);
    }
    // The identifier uses the time in the timestamp's own offset: 10:00 at +01:00 gives 100000,
    // where UTC would give 090000. The first profile has no suffix, and the numbering of the later
    // ones starts at 02.
    EXPECT_EQ(ids, (Ids{"20250301-100000", "20250301-100000-02", "20250301-100000-03"}));
    for (const auto& id : ids) EXPECT_TRUE(fileExists(dir.path() + "/voice-profiles/" + id + ".json")) << id;

    // A file left on disk, unknown to this run, keeps its identifier too.
    ASSERT_TRUE(svc->DeleteVoiceProfile("20250301-100000"));
    writeText(dir.path() + "/voice-profiles/20250301-100000.json", "{}");
    r = svc->CreateVoiceProfile("Four", second);
    ASSERT_TRUE(r);
    // The plain identifier is taken by the file just written, and 02 and 03 by profiles still in
    // use, so 04 is the first free one. Checking only the profiles in memory would overwrite the
    // file.
    EXPECT_EQ(r->ID, "20250301-100000-04");

    auto bytes = readFile(dir.path() + "/voice-profiles/" + ids[1] + ".json");
    ASSERT_TRUE(bytes);
    auto back = decodeVoiceProfile(*bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Name, "Two");
    EXPECT_EQ(back->Embedding.size(), 18u);
}

TEST_F(DiarizationIntegration, ProfileFromASessionSpeaker) {
    auto s = sessions->CreateSession("en");
    ASSERT_TRUE(s);
    std::string path = *sessions->GetSessionAudioPath(s->ID);
    ASSERT_TRUE(SaveSamplesToWAV(dialogue.samples, path));
    s->AudioPath = path;
    const auto& sp = dialogue.spans;
    // No speaker list is set here: these segments alone tie speaker-0 to its two stretches of the
    // audio.
    s->Segments = std::vector<TranscriptSegment>{{"one", sp[0].start, sp[0].end, "speaker-0"},
                                                 {"two", sp[1].start, sp[1].end, "speaker-1"},
                                                 {"three", sp[2].start, sp[2].end, "speaker-0"}};
    ASSERT_TRUE(sessions->SaveSession(*s));

    auto alice = svc->CreateVoiceProfileFromSession(s->ID, "speaker-0", "Alice");
    ASSERT_TRUE(alice) << alice.error().message;
    auto who = svc->IdentifySpeaker(voice("voice-a-3"));
    ASSERT_TRUE(who);
    EXPECT_EQ(who->Name, "Alice");
    EXPECT_GT(who->Similarity, 0.9);
    who = svc->IdentifySpeaker(voice("voice-b-2"));
    // The other voice must stay unnamed, or the profile would match more than the chosen speaker.
    EXPECT_EQ(who->Name, "");
}

// The page names a diarized speaker by the label it shows, twice, then enrols the renamed
// speaker by her name: the profile is made from that speaker's audio, so it recognises her voice.
TEST_F(DiarizationIntegration, ProfileFromASpeakerRenamedTwice) {
    auto s = sessions->CreateSession("en");
    ASSERT_TRUE(s);
    std::string path = *sessions->GetSessionAudioPath(s->ID);
    ASSERT_TRUE(SaveSamplesToWAV(dialogue.samples, path));
    s->AudioPath = path;
    const auto& sp = dialogue.spans;
    s->Segments = std::vector<TranscriptSegment>{{"one", sp[0].start, sp[0].end, "speaker-0"},
                                                 {"two", sp[1].start, sp[1].end, "speaker-1"},
                                                 {"three", sp[2].start, sp[2].end, "speaker-0"}};
    s->Speakers = {{"speaker-0", "Speaker 1"}, {"speaker-1", "Speaker 2"}};
    ASSERT_TRUE(sessions->SaveSession(*s));

    ASSERT_TRUE(svc->RenameSpeaker(s->ID, "Speaker 1", "Ali"));
    // The second rename finds the speaker by the label the first one gave, so that label must
    // already be stored.
    ASSERT_TRUE(svc->RenameSpeaker(s->ID, "Ali", "Alice"));
    auto renamed = sessions->GetSession(s->ID);
    // Renaming touches only the label. The ids in the segments stay, because they link each line
    // to its speaker.
    EXPECT_EQ(speakerIDs(*renamed->Segments), (Ids{"speaker-0", "speaker-1", "speaker-0"}));
    EXPECT_EQ(renamed->Speakers, (Speakers{{"speaker-0", "Alice"}, {"speaker-1", "Speaker 2"}}));

    // The speaker is given by label here and by id in ProfileFromASessionSpeaker, so the lookup
    // has to accept both.
    auto alice = svc->CreateVoiceProfileFromSession(s->ID, "Alice", "Alice");
    ASSERT_TRUE(alice) << alice.error().message;
    auto who = svc->IdentifySpeaker(voice("voice-a-3"));
    ASSERT_TRUE(who);
    EXPECT_EQ(who->Name, "Alice");
    EXPECT_EQ(svc->IdentifySpeaker(voice("voice-b-2"))->Name, "");
}

TEST_F(DiarizationIntegration, ExistingSessionIsDiarizedAndSaved) {
    auto s = sessions->CreateSession("en");
    ASSERT_TRUE(s);
    std::string path = *sessions->GetSessionAudioPath(s->ID);
    ASSERT_TRUE(SaveSamplesToWAV(dialogue.samples, path));
    s->AudioPath = path;
    s->Title = "Planning";
    const auto& sp = dialogue.spans;
    // Transcript segments as recognition makes them: a little inside the voice.
    s->Segments = std::vector<TranscriptSegment>{{"one", sp[0].start + 0.2, sp[0].end - 0.2, ""},
                                                 {"two", sp[1].start + 0.2, sp[1].end - 0.2, ""},
                                                 {"three", sp[2].start + 0.2, sp[2].end - 0.2, ""},
                                                 {"after", 40.0, 41.0, "kept"}};
    ASSERT_TRUE(sessions->SaveSession(*s));

    LogCapture log;
    auto r = svc->DiarizeExistingSession(s->ID);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, (Speakers{{"speaker-0", "Speaker 1"}, {"speaker-1", "Speaker 2"}}));
    EXPECT_NE(log.text().find("[Diarization] Diarized existing session " + s->ID + ": 2 speakers"), std::string::npos);

    SessionService fresh(*prefs);  // what is on disk
    auto saved = fresh.GetSession(s->ID);
    ASSERT_TRUE(saved);
    // The line at 40 to 41 s overlaps no detected voice, so it keeps the id it had instead of
    // being cleared, and "kept" does not appear among the session's speakers.
    EXPECT_EQ(speakerIDs(*saved->Segments), (Ids{"speaker-0", "speaker-1", "speaker-0", "kept"}));
    EXPECT_EQ((*saved->Segments)[1].Text, "two");
    EXPECT_EQ(saved->Speakers, *r);
    EXPECT_EQ(saved->Title, "Planning");

    // A voice the transcript has no line of is not listed as a speaker.
    s->Segments = std::vector<TranscriptSegment>{{"one", sp[0].start + 0.2, sp[0].end - 0.2, ""},
                                                 {"three", sp[2].start + 0.2, sp[2].end - 0.2, ""}};
    // The second run starts without labels, so the speakers it returns are its own result and not
    // left from the first.
    s->Speakers.clear();
    ASSERT_TRUE(sessions->SaveSession(*s));
    r = svc->DiarizeExistingSession(s->ID);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, (Speakers{{"speaker-0", "Speaker 1"}}));

    // Silence: nothing found, the session is left as it was.
    auto quiet = sessions->CreateSession("en");
    std::string quietPath = *sessions->GetSessionAudioPath(quiet->ID);
    ASSERT_TRUE(SaveSamplesToWAV(std::vector<float>(3 * 16000, 0.0f), quietPath));
    quiet->AudioPath = quietPath;
    quiet->Segments = std::vector<TranscriptSegment>{{"hm", 0.5, 1.0, "speaker-7"}};
    ASSERT_TRUE(sessions->SaveSession(*quiet));
    std::string file = dir.path() + "/sessions/" + quiet->ID + "/session.json";
    // Taken before the call and compared byte for byte afterwards, so a change to any field would
    // show, including those this test does not name.
    std::string before = *readFile(file);
    r = svc->DiarizeExistingSession(quiet->ID);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(r->empty());
    EXPECT_EQ(*readFile(file), before);

    auto gone = svc->DiarizeExistingSession("20000101-000000");
    EXPECT_EQ(gone.error().message, "failed to load session audio: session not found: 20000101-000000");
}

TEST_F(DiarizationIntegration, CallsAtTheSameTime) {
    auto alice = svc->CreateVoiceProfile("Alice", voice("voice-a-3"));
    ASSERT_TRUE(alice);
    // Sized before the threads start, so each writes to its own element and nothing is moved
    // meanwhile. The "not run" error makes a result that was never stored fail the checks below.
    std::vector<Result<DiarizationResult>> results(3, fail("not run"));
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < results.size(); ++i) {
        // i is captured by value because the loop changes it while the threads run; the rest is
        // shared by reference.
        threads.emplace_back([&, i] { results[i] = svc->DiarizeSession("s" + std::to_string(i), dialogue.samples); });
    }
    Result<VoiceProfile> beth = fail("not run");
    threads.emplace_back([&] { beth = svc->CreateVoiceProfile("Beth", voice("voice-b-2")); });
    std::vector<Result<SpeakerIdentity>> who(20, fail("not run"));
    threads.emplace_back([&] {
        for (auto& w : who) w = svc->IdentifySpeaker(a1);
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 50; ++i) (void)svc->ListVoiceProfiles();
    });
    // Destroying a jthread joins it, so all results are complete from here on. beth and who are
    // declared after threads and would be destroyed before it, so nothing may leave the test ahead
    // of this line.
    threads.clear();
    for (const auto& r : results) {
        ASSERT_TRUE(r) << r.error().message;
        ASSERT_EQ(r->speakers.size(), 2u);
        // Only Alice is certain. Beth's profile is created at the same time, so the second speaker
        // may be labelled "Beth" or "Speaker 2", depending on which call gets there first.
        EXPECT_EQ(r->speakers[0].Label, "Alice");
    }
    ASSERT_TRUE(beth);
    for (const auto& w : who) {
        ASSERT_TRUE(w);
        EXPECT_EQ(w->Name, "Alice");
    }
    // The identifications above have loaded the extractor, so this shows that shutdown releases
    // it.
    ASSERT_TRUE(svc->ServiceShutdown());
    EXPECT_FALSE(probe(*svc).extractorLoaded());
}

// --- broken models (tests/integration/child_survives.h)

class DiarizationBadModelDeathTest : public DiarizationIntegration {
protected:
    // Like enroll and identify, this turns success or failure into one string, because the child's
    // standard error is all the parent can compare.
    std::string diarize() {
        auto r = svc->DiarizeSession("s1", dialogue.samples);
        return r ? strf("%zu speakers", r->speakers.size()) : r.error().message;
    }
    std::string enroll() {
        auto r = svc->CreateVoiceProfile("Alice", a1);
        return r ? "created" : r.error().message;
    }
    // The configuration directory reads CONFIG: a child has a directory of its own.
    std::string identify() {
        auto r = svc->IdentifySpeaker(a1);
        if (r) return "identified";
        std::string m = r.error().message;
        if (auto at = m.find(dir.path()); at != std::string::npos) m.replace(at, dir.path().size(), "CONFIG");
        return m;
    }
    // Overwriting has to be asked for: SetUp has already put a file at the target, and by default
    // copy_file reports an existing target as an error.
    void put(const std::string& from, const std::string& to) { fs::copy_file(from, to, fs::copy_options::overwrite_existing); }
};

TEST_F(DiarizationBadModelDeathTest, SegmentationModel) {
    // Taken from the shared fixtures, since the test's own copy is overwritten in the first round.
    std::string good = asrtest::modelsDir() + "/diarization/sherpa-onnx-pyannote-segmentation-3-0/model.onnx";
    for (const char* bad : {"segmentation-missing-metadata.onnx", "segmentation-wrong-window.onnx", "garbage.onnx",
                            "empty.onnx", "not-a-vad.onnx"}) {
        // The child repeats the test from its start and skips the earlier death tests, so it makes
        // the same replacements in its own directory. Changes to the files therefore belong in the
        // test body before expectSurvives.
        put(broken(bad), segmentationPath());
        expectSurvives([&] { return diarize(); }, kCannotCreate);
    }
    // Missing, and no way to fetch it.
    fs::remove(segmentationPath());
    // The first 78 characters end exactly after "Get". What follows in the message is left out of
    // the comparison.
    expectSurvives([&] { return diarize().substr(0, 78); },
                   "failed to download diarization models: segmentation model download failed: Get");
    put(good, segmentationPath());
    // The control case: the same call succeeds with the good file, so the failures above come from
    // the replaced files and not from the setup.
    expectSurvives([&] { return diarize(); }, "2 speakers");
}

TEST_F(DiarizationBadModelDeathTest, EmbeddingModel) {
    for (const char* bad : {"embedding-missing-metadata.onnx", "embedding-unknown-framework.onnx",
                            "embedding-wrong-dim.onnx", "garbage.onnx", "empty.onnx"}) {
        put(broken(bad), embeddingPath());
        // Fails even without any voice profile, because the pipeline itself needs the embedding
        // model. Hence the pipeline message here and the extractor message in the next two calls.
        expectSurvives([&] { return diarize(); }, kCannotCreate);
        // Enrolment puts its own prefix before the error that identify returns bare.
        expectSurvives([&] { return enroll(); }, "failed to load embedding extractor: failed to create speaker embedding extractor");
        expectSurvives([&] { return identify(); }, "failed to create speaker embedding extractor");
    }
    fs::remove(embeddingPath());
    // A missing file is reported apart from an unusable one, with its path, in which identify has
    // replaced the child's own directory by CONFIG.
    expectSurvives([&] { return identify(); },
                   "embedding model not found at CONFIG/models/diarization/" + std::string(kEmbeddingFile));
}

// Why the checks exist: handed the same files unchecked, the library ends the process.
bool endedAbnormally(int status) { return !(WIFEXITED(status) && WEXITSTATUS(status) == 0); }

TEST_F(DiarizationBadModelDeathTest, TheLibraryEndsTheProcessOnUncheckedFiles) {
    std::string seg = broken("segmentation-missing-metadata.onnx");
    // The good model, so that only the segmentation file can end the process.
    std::string emb = embeddingPath();
    // _Exit(0) is reached only if the library returns, and endedAbnormally then rejects the exit
    // and fails the test. A signal and a non-zero exit code both count as the expected end, and
    // the empty pattern accepts any output.
    EXPECT_EXIT(
        {
            SherpaOnnxOfflineSpeakerDiarizationConfig c{};
            c.segmentation.pyannote.model = seg.c_str();
            c.segmentation.num_threads = 1;
            c.segmentation.provider = "cpu";
            c.embedding.model = emb.c_str();
            c.embedding.num_threads = 1;
            c.embedding.provider = "cpu";
            c.clustering.threshold = 0.5f;
            SherpaOnnxCreateOfflineSpeakerDiarization(&c);
            std::_Exit(0);
        },
        endedAbnormally, "");
    std::string unknown = broken("embedding-unknown-framework.onnx");
    // A null extractor would skip the use and reach _Exit(0), so a plain refusal by the library
    // also fails this check.
    EXPECT_EXIT(
        {
            SherpaOnnxSpeakerEmbeddingExtractorConfig c{};
            c.model = unknown.c_str();
            c.num_threads = 1;
            c.provider = "cpu";
            // Created, broken inside: the first use ends the process.
            if (const auto* e = SherpaOnnxCreateSpeakerEmbeddingExtractor(&c)) SherpaOnnxSpeakerEmbeddingExtractorDim(e);
            std::_Exit(0);
        },
        endedAbnormally, "");
}

}  // namespace
