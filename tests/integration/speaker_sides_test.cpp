// Speakers by where they were heard, against the test sound server and the real
// sherpa-onnx with the synthetic speaker models: one voice into the virtual microphone
// (the user), two other voices through the virtual speaker whose monitor is recorded (the
// far side of a call), alternating; with headphones and with loudspeakers that the
// microphone also hears.
#include "services/audio/audio.h"
#include "services/audio/levels_file.h"
#include "services/sessions/session.h"
#include "services/speakers/diarization.h"
#include "services/speakers/speaker_sides.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "core/fsutil.h"
#include "tests/fixtures/asr_fixtures.h"
#include "tests/integration/audio_test_util.h"

using namespace vesko;
using namespace audiotest;
namespace fs = std::filesystem;

namespace {

// Short espeak-ng utterances, made once per run.
struct Voices {
    TempDir dir;
    std::string make(const std::string& name, const std::string& voice, const std::string& text) {
        std::string raw = dir.path() + "/" + name + "-raw.wav", out = dir.path() + "/" + name + ".wav";
        if (!fs::exists(out)) {
            run({"espeak-ng", "-v", voice, "-w", raw, text});
            run({"sox", "-D", raw, "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", out});
        }
        return out;
    }
};
Voices& voices() {
    static Voices v;
    return v;
}

enum Who { Me, Remote1, Remote2, DoubleTalk };
struct Turn {
    Who who;
    std::string file;
};

std::string me(int n) {
    static const char* lines[] = {"Good morning, can everyone hear me well?", "Thanks, that plan works for me.",
                                  "Let us meet again next week then."};
    return voices().make("me-" + std::to_string(n), "en-us", lines[n]);
}
std::string remote1(int n) {
    static const char* lines[] = {"Yes, we hear you clearly today.", "I will send the notes after the call."};
    return voices().make("r1-" + std::to_string(n), "en-us+f3", lines[n]);
}
std::string remote2() { return voices().make("r2", "en-us+m7", "The budget is ready for review now."); }

// A linear gain as the server's volume (cubic).
std::string volumeOf(double gain) { return std::to_string(static_cast<int>(std::cbrt(gain) * 65536)); }

class SpeakersBySource : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("PULSE_SERVER") || !std::getenv("VESKO_SPEAKER_FIXTURES")) {
            VESKO_MISSING_ENVIRONMENT("needs the test servers: run under scripts/with-test-servers.sh");
        }
        env.set("VESKO_DOWNLOAD_BASE_URL", "http://127.0.0.1:9");
        fs::create_directories(dir.path() + "/models/diarization");
        fs::copy(asrtest::modelsDir() + "/diarization", dir.path() + "/models/diarization",
                 fs::copy_options::recursive);
        prefs = std::make_unique<PreferencesService>(dir.path());
        Preferences p = prefs->get();
        p.SystemAudioEnabled = true;
        p.LoopbackDeviceID = hexOf("test_speaker.monitor");
        p.YourName = "Ada";
        ASSERT_TRUE(prefs->SavePreferences(p));
        models = std::make_unique<ModelManager>(*prefs, nullptr);
        sessions = std::make_unique<SessionService>(*prefs);
        diarizer = std::make_unique<DiarizationService>(*prefs, *models, *sessions);
        ASSERT_TRUE(diarizer->ServiceStartup({}));
    }

    // Records the turns one after the other into a new session whose segments are the
    // turns' spans, each with the source the capture found; returns the session's id.
    std::string record(const std::vector<Turn>& turns, double echo, bool systemAudio = true) {
        Preferences p = prefs->get();
        p.SystemAudioEnabled = systemAudio;
        EXPECT_TRUE(prefs->SavePreferences(p));
        auto s = sessions->CreateSession("en");
        EXPECT_TRUE(s);
        std::string wav = *sessions->GetSessionAudioPath(s->ID);
        AudioService audio(*prefs);
        EXPECT_TRUE(audio.StartRecordingToFile(wav));
        auto at = [&] { return audio.GetRecordingState()->Duration; };
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::vector<TranscriptSegment> segs;
        for (const auto& t : turns) {
            std::vector<std::unique_ptr<Child>> players;
            double start = at();
            auto play = [&](const std::string& sink, const std::string& file, double gain) {
                players.push_back(std::make_unique<Child>(std::vector<std::string>{
                    "paplay", "--device=" + sink, "--volume=" + volumeOf(gain), file}));
            };
            bool remote = t.who != Me;
            play(remote ? "test_speaker" : "test_mic_feed", t.file, 1.0);
            if (remote && echo > 0) play("test_mic_feed", t.file, echo);
            if (t.who == DoubleTalk) play("test_mic_feed", me(2), 1.0);
            for (auto& p : players) EXPECT_EQ(p->wait(), 0);
            auto [from, to] = loudSpan(Sounds::samples(t.file));
            segs.push_back({"line", start + from, start + to, ""});
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        // Appended while recording: the file already holds the levels so far.
        auto partial = readLevelsFile(levelsPathBeside(wav));
        EXPECT_EQ(partial && partial->size() >= 10, systemAudio);
        EXPECT_TRUE(audio.StopRecording());
        for (auto& seg : segs) seg.Source = audio.segmentSource(seg.StartTime + 0.1, seg.EndTime);
        auto onDisk = readLevelsFile(levelsPathBeside(wav));
        EXPECT_EQ(static_cast<bool>(onDisk), systemAudio);
        if (onDisk) {
            EXPECT_EQ(onDisk->size(), audio.sourceLevels().size());
        }

        Session saved = *sessions->GetSession(s->ID);
        saved.Segments = segs;
        saved.AudioPath = wav;
        EXPECT_TRUE(sessions->SaveSession(saved));
        return s->ID;
    }

    // After speaker detection: the user's lines are speaker-me, every remote voice keeps
    // one id of its own that is never the user's, double talk is "both".
    void expectSides(const std::string& id, const std::vector<Turn>& turns) {
        auto speakers = diarizer->DiarizeExistingSession(id);
        ASSERT_TRUE(speakers) << speakers.error().message;
        Session s = *sessions->GetSession(id);
        ASSERT_EQ(s.Segments->size(), turns.size());
        std::map<Who, std::set<std::string>> idsOf;
        for (size_t i = 0; i < turns.size(); ++i) {
            const auto& seg = (*s.Segments)[i];
            Who who = turns[i].who;
            const char* want = who == Me ? "microphone" : who == DoubleTalk ? "both" : "system";
            EXPECT_EQ(seg.Source, want) << i;
            EXPECT_EQ(seg.SpeakerID == kMeSpeakerID, who == Me) << i << " " << seg.SpeakerID;
            if (who != DoubleTalk) idsOf[who].insert(seg.SpeakerID);
        }
        EXPECT_EQ(idsOf[Remote1].size(), 1u);
        EXPECT_EQ(idsOf[Remote2].size(), 1u);
        EXPECT_NE(*idsOf[Remote1].begin(), *idsOf[Remote2].begin());
        // Only speakers with lines; the user by the preference's name.
        for (const auto& sp : s.Speakers) {
            bool hasLine = std::any_of(s.Segments->begin(), s.Segments->end(),
                                       [&](const TranscriptSegment& g) { return g.SpeakerID == sp.ID; });
            EXPECT_TRUE(hasLine) << sp.ID;
            if (sp.ID == kMeSpeakerID) {
                EXPECT_EQ(sp.Label, "Ada");
            }
        }
    }

    ScopedEnv env;
    TempDir dir;
    std::unique_ptr<PreferencesService> prefs;
    std::unique_ptr<ModelManager> models;
    std::unique_ptr<SessionService> sessions;
    std::unique_ptr<DiarizationService> diarizer;
};

}  // namespace

TEST_F(SpeakersBySource, HeadphonesAndLoudspeakersKeepTheUserApartFromTheCall) {
    std::vector<Turn> call = {{Me, me(0)}, {Remote1, remote1(0)}, {Me, me(1)}, {Remote2, remote2()}};
    // Headphones: the microphone hears the user alone.
    std::string id = record(call, 0);
    expectSides(id, call);
    // Segments without a source (made after the recording) take it from the levels file.
    Session s = *sessions->GetSession(id);
    std::vector<std::string> found;
    for (auto& seg : *s.Segments) {
        found.push_back(seg.SpeakerID);
        seg.Source.clear();
        seg.SpeakerID.clear();
    }
    ASSERT_TRUE(sessions->SaveSession(s));
    ASSERT_TRUE(diarizer->DiarizeExistingSession(id));
    std::vector<std::string> again;
    Session detected = *sessions->GetSession(id);
    for (const auto& seg : *detected.Segments) again.push_back(seg.SpeakerID);
    EXPECT_EQ(again, found);

    // Loudspeakers: the microphone also hears the far side, more quietly; and both talk at once.
    call.push_back({DoubleTalk, remote1(1)});
    expectSides(record(call, 0.3), call);
}

TEST_F(SpeakersBySource, WithoutSystemAudioSegmentsHaveNoSource) {
    std::string id = record({{Me, me(0)}}, 0, false);
    Session s = *sessions->GetSession(id);
    ASSERT_EQ(s.Segments->size(), 1u);
    EXPECT_EQ((*s.Segments)[0].Source, "");
}
