// Import of audio files into sessions: espeak-ng speech encoded at test time by ffmpeg into
// each offered format, decoded by the real libav, transcribed by the real sherpa-onnx
// (synthetic Whisper: speech -> "hello world", the real Silero VAD); files that are cut
// short, empty, not audio or missing; a failing recognizer or speaker detection, and a file
// longer than speaker detection takes; the progress events along the way.
#include "services/import/import.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "core/fsutil.h"
#include "core/strings.h"
#include "services/audio/audio_wav.h"
#include "services/import/audio_decoder.h"
#include "services/sessions/session.h"
#include "services/speech/asr.h"
#include "tests/fixtures/asr_fixtures.h"
#include "tests/unit/test_util.h"

using namespace vesko;
namespace fs = std::filesystem;

namespace {

class EventLog : public shell::EventSink {
public:
    void emit(const std::string& name, const Json& data) override {
        std::lock_guard g(mu_);
        if (name == "import:progress") events_.push_back(data);
    }
    std::vector<Json> events() {
        std::lock_guard g(mu_);
        return events_;
    }
    // The statuses in order, each run of one status once.
    std::vector<std::string> statuses() {
        std::vector<std::string> out;
        for (const auto& e : events()) {
            std::string s = e.value("status", "");
            if (out.empty() || out.back() != s) out.push_back(s);
        }
        return out;
    }

private:
    std::mutex mu_;
    std::vector<Json> events_;
};

// One speaker over the whole file, or a failure.
class ScriptedDiarizer : public SessionDiarizer {
public:
    std::optional<std::string> error;
    int calls = 0;
    Result<DiarizationResult> DiarizeSession(const std::string&, const std::vector<float>& samples) override {
        ++calls;
        if (error) return fail(*error);
        double end = static_cast<double>(samples.size()) / 16000;
        return DiarizationResult{{{"", 0, end, "speaker-0"}}, {{"speaker-0", "Speaker 1"}}};
    }
};

void run(const std::string& command) {
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Two phrases with a pause between them, as espeak-ng speaks them (22050 Hz mono).
std::string makeSpeech(const std::string& dir) {
    std::string a = dir + "/a.wav", b = dir + "/b.wav", pause = dir + "/pause.wav", out = dir + "/speech.wav";
    run("espeak-ng -v en-us -w " + a + " 'hello world, this is the first phrase'");
    run("espeak-ng -v en-us -w " + b + " 'and this is the second phrase of the recording'");
    run("sox -n -r 22050 -c 1 -b 16 " + pause + " trim 0 1.5");
    run("sox -D " + a + " " + pause + " " + b + " " + out);
    return out;
}

std::string encode(const std::string& source, const std::string& out, const std::string& codecArgs) {
    run("ffmpeg -nostdin -loglevel error -y -i " + source + " -ac 2 " + codecArgs + " " + out);
    return out;
}

void put32(std::string& s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i) & 0xFF);
}

// A 16-bit mono WAV file declaring rate and holding n samples of a quiet hum; sparse
// (holes read as silence, no disk taken) when n is large.
std::string wavAtRate(const std::string& path, uint32_t rate, uint64_t n, bool sparse = false) {
    std::string bytes = wavHeader(n);
    put32(bytes, 24, rate);
    put32(bytes, 28, static_cast<uint32_t>(uint64_t{rate} * 2));
    if (!sparse) {
        for (uint64_t i = 0; i < n; ++i) {
            auto v = static_cast<uint16_t>(static_cast<int16_t>(3000 * std::sin(0.05 * static_cast<double>(i))));
            bytes += static_cast<char>(v & 0xFF);
            bytes += static_cast<char>(v >> 8);
        }
    }
    writeText(path, bytes);
    if (sparse) fs::resize_file(path, kWAVHeaderSize + 2 * n);
    return path;
}

// The most this process has held in memory since the last reset (kB).
long peakResidentKB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

bool resetPeakResident() {
    std::ofstream refs("/proc/self/clear_refs");
    refs << "5";
    refs.flush();
    return static_cast<bool>(refs);
}

class ImportIntegration : public ::testing::Test {
protected:
    void SetUp() override {
        if (asrtest::speechDir().empty()) {
            VESKO_MISSING_ENVIRONMENT("VESKO_ASR_FIXTURES is not set: run under scripts/with-test-servers.sh");
        }
        fs::create_directories(dir.path() + "/config/models");
        fs::copy_file(asrtest::speechDir() + "/silero_vad_v5.onnx", dir.path() + "/config/models/silero_vad.onnx");
        asrtest::installModel(config(), "whisper-tiny.en", "sherpa-onnx-whisper-tiny.en",
                              asrtest::modelsDir() + "/sherpa-onnx-whisper-tiny.en");
        prefs = std::make_unique<PreferencesService>(config());
        auto p = prefs->get();
        p.ASRModelID = "whisper-tiny.en";
        p.DiarizationEnabled = false;
        ASSERT_TRUE(prefs->SavePreferences(p));
        models = std::make_unique<asrtest::FakeModelSource>(config());
        sessions = std::make_unique<SessionService>(*prefs);
        asr = std::make_unique<ASRService>(*prefs, models.get());
        importer = std::make_unique<ImportService>(*prefs, *sessions, transcriber(), &diarizer, &events);
    }

    std::string config() const { return dir.path() + "/config"; }
    ImportService::Transcriber transcriber() {
        return [this](std::vector<float> s, std::string language) -> Result<std::vector<TranscriptSegment>> {
            if (transcribeError) return fail(*transcribeError);
            return asr->TranscribeAudio(std::move(s), std::move(language));
        };
    }
    size_t sessionCount() {
        auto list = sessions->ListSessions("", "");
        return list && *list ? (*list)->size() : 0;
    }
    void setDiarization(bool on) {
        auto p = prefs->get();
        p.DiarizationEnabled = on;
        ASSERT_TRUE(prefs->SavePreferences(p));
    }

    TempDir dir;
    std::unique_ptr<PreferencesService> prefs;
    std::unique_ptr<asrtest::FakeModelSource> models;
    std::unique_ptr<SessionService> sessions;
    asrtest::FakeAudio audio;
    std::unique_ptr<ASRService> asr;
    ScriptedDiarizer diarizer;
    EventLog events;
    std::optional<std::string> transcribeError;
    std::unique_ptr<ImportService> importer;
};

// Every offered format, stereo at 44.1 kHz (Opus: 48 kHz), becomes the same session: two phrases where
// they are spoken, the file's length, the language asked for, and its audio as
// audio.wav at 16 kHz; the events run from decoding to complete.
TEST_F(ImportIntegration, EachFormatBecomesASession) {
    std::string speech = makeSpeech(dir.path());
    auto reference = DecodeAudioFile(speech);
    ASSERT_TRUE(reference) << reference.error().text();
    double seconds = static_cast<double>(reference->size()) / 16000;
    auto want = asr->TranscribeAudio(*reference, "en");
    ASSERT_TRUE(want) << want.error().text();
    ASSERT_EQ(want->size(), 2u);

    struct Case {
        const char* file;
        const char* codec;
    } cases[] = {
        {"meeting.wav", "-ar 44100 -c:a pcm_s16le"},
        {"meeting.flac", "-ar 44100 -c:a flac"},
        {"meeting.mp3", "-ar 44100 -c:a libmp3lame -b:a 64k"},
        {"meeting.ogg", "-ar 44100 -c:a libvorbis"},
        {"meeting.opus", "-ar 48000 -c:a libopus -b:a 32k"},
        {"meeting.m4a", "-ar 44100 -c:a aac -b:a 64k"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        std::string file;
        ASSERT_NO_FATAL_FAILURE(file = encode(speech, dir.path() + "/" + c.file, c.codec));
        size_t before = events.events().size();
        auto id = importer->ImportAudioFile(file, "en");
        ASSERT_TRUE(id) << id.error().text();
        auto s = sessions->GetSession(*id);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->Language, "en");
        EXPECT_EQ(s->Title, "meeting");
        EXPECT_NEAR(s->Duration, seconds, 0.1);
        ASSERT_TRUE(s->Segments);
        ASSERT_EQ(s->Segments->size(), want->size());
        for (size_t i = 0; i < want->size(); ++i) {
            EXPECT_EQ((*s->Segments)[i].Text, (*want)[i].Text);
            EXPECT_NEAR((*s->Segments)[i].StartTime, (*want)[i].StartTime, 0.1);
            EXPECT_NEAR((*s->Segments)[i].EndTime, (*want)[i].EndTime, 0.1);
        }
        EXPECT_TRUE(s->Speakers.empty());  // speaker detection is off
        ASSERT_EQ(s->AudioPath, sessions->sessionDir(*id) + "/audio.wav");
        auto saved = LoadSamplesFromWAV(s->AudioPath);
        ASSERT_TRUE(saved);
        EXPECT_NEAR(static_cast<double>(saved->size()) / 16000, s->Duration, 0.001);

        std::vector<Json> all = events.events();
        std::vector<Json> mine(all.begin() + static_cast<long>(before), all.end());
        ASSERT_FALSE(mine.empty());
        double last = -1;
        std::vector<std::string> statuses;
        for (const auto& e : mine) {
            EXPECT_EQ(e.value("path", ""), file);
            double p = e.value("progress", -1.0);
            EXPECT_GE(p, last);
            last = p;
            std::string st = e.value("status", "");
            if (statuses.empty() || statuses.back() != st) statuses.push_back(st);
        }
        EXPECT_EQ(statuses, (std::vector<std::string>{"decoding", "transcribing", "complete"}));
        EXPECT_EQ(last, 1.0);
    }
    EXPECT_EQ(diarizer.calls, 0);
}

// With speaker detection on, the speakers are in the session when the import returns;
// a detection that fails leaves the session as transcribed.
TEST_F(ImportIntegration, SpeakersWhenDetectionIsOn) {
    setDiarization(true);
    std::string file = encode(makeSpeech(dir.path()), dir.path() + "/talk.flac", "-c:a flac");
    auto id = importer->ImportAudioFile(file, "auto");
    ASSERT_TRUE(id) << id.error().text();
    auto s = sessions->GetSession(*id);
    ASSERT_TRUE(s && s->Segments && !s->Segments->empty());
    EXPECT_EQ(s->Speakers, (std::vector<Speaker>{{"speaker-0", "Speaker 1"}}));
    for (const auto& seg : *s->Segments) EXPECT_EQ(seg.SpeakerID, "speaker-0");
    EXPECT_EQ(events.statuses(), (std::vector<std::string>{"decoding", "transcribing", "diarizing", "complete"}));

    diarizer.error = "no speaker model installed";
    auto again = importer->ImportAudioFile(file, "auto");
    ASSERT_TRUE(again) << again.error().text();
    auto plain = sessions->GetSession(*again);
    ASSERT_TRUE(plain && plain->Segments && !plain->Segments->empty());
    EXPECT_TRUE(plain->Speakers.empty());
    EXPECT_EQ(diarizer.calls, 2);

    // Longer than speaker detection takes: the transcript without speakers, and why.
    diarizer.error.reset();
    importer->setMaxDiarized(std::chrono::seconds(1));
    LogCapture log;
    auto longer = importer->ImportAudioFile(file, "auto");
    ASSERT_TRUE(longer) << longer.error().text();
    auto unlabelled = sessions->GetSession(*longer);
    ASSERT_TRUE(unlabelled && unlabelled->Segments && !unlabelled->Segments->empty());
    EXPECT_TRUE(unlabelled->Speakers.empty());
    EXPECT_EQ(diarizer.calls, 2);
    const std::string why = strf(": 0:00:%02d of audio, more than the 0:00:01 it can take",
                                 static_cast<int>(unlabelled->Duration));
    EXPECT_NE(log.text().find("[Import] Speaker detection skipped for session " + *longer + why),
              std::string::npos)
        << log.text();
}

// A file cut in the middle of its audio imports what it holds; one cut before any audio,
// an empty file, text named .mp3, a list of other files, a directory, a named pipe, a
// missing file and a failing recognizer give a clear error, an "error" event, and leave
// no session behind.
TEST_F(ImportIntegration, DamagedAndForeignFiles) {
    std::string speech = makeSpeech(dir.path());
    std::string mp3 = encode(speech, dir.path() + "/full.mp3", "-c:a libmp3lame -b:a 64k");
    std::string m4a = encode(speech, dir.path() + "/full.m4a", "-c:a aac -b:a 64k");
    auto full = DecodeAudioFile(mp3);
    ASSERT_TRUE(full);
    auto cut = [&](const std::string& from, const std::string& name, double share) {
        std::string bytes = *readFile(from);
        std::string to = dir.path() + "/" + name;
        writeText(to, bytes.substr(0, static_cast<size_t>(static_cast<double>(bytes.size()) * share)));
        return to;
    };

    std::string halfMp3 = cut(mp3, "half.mp3", 0.5);
    auto half = importer->ImportAudioFile(halfMp3, "en");
    ASSERT_TRUE(half) << half.error().text();
    auto s = sessions->GetSession(*half);
    ASSERT_TRUE(s);
    double fullSeconds = static_cast<double>(full->size()) / 16000;
    EXPECT_NEAR(s->Duration, fullSeconds / 2, 0.3);
    ASSERT_TRUE(sessions->DeleteSession(*half));

    std::string empty = dir.path() + "/empty.wav";
    writeText(empty, "");
    std::string text = dir.path() + "/notes.mp3";
    writeText(text, "These are meeting notes, not a recording.\nSecond line.\n");
    std::string headerOnly = dir.path() + "/header.wav";  // the 44-byte header of a WAV file
    writeText(headerOnly, readFile(speech)->substr(0, 44));
    std::string halfM4a = cut(m4a, "half.m4a", 0.5);  // its index sits at the end
    fs::create_directories(dir.path() + "/folder.wav");
    // Lists that name other files: the library would read those (or the network) on the
    // list's behalf, were their formats allowed.
    std::string concat = dir.path() + "/list.wav";
    writeText(concat, "ffconcat version 1.0\nfile '" + speech + "'\n");
    std::string playlist = dir.path() + "/list.m4a";
    writeText(playlist, "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\nfile://" + speech + "\n#EXT-X-ENDLIST\n");
    // The library itself would follow this one (a relative name beside the list): only
    // the import's own list of formats stops it.
    std::string sibling = dir.path() + "/sibling.wav";
    writeText(sibling, "ffconcat version 1.0\nfile 'speech.wav'\n");
    std::string fifo = dir.path() + "/pipe.wav";  // opening it for reading would wait for a writer
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string unsupported = " is not an audio file in a supported format (WAV, FLAC, MP3, Ogg, Opus, M4A, AAC) or is damaged";
    struct Case {
        std::string path;
        std::string error;
    } cases[] = {
        {empty, empty + " is empty"},
        {text, text + unsupported},
        {headerOnly, headerOnly + " holds no audio"},
        {halfM4a, halfM4a + unsupported},
        {concat, concat + unsupported},
        {playlist, playlist + unsupported},
        {sibling, sibling + unsupported},
        {fifo, fifo + " is not a file"},
        {dir.path() + "/folder.wav", dir.path() + "/folder.wav is not a file"},
        {dir.path() + "/missing.flac", "cannot read " + dir.path() + "/missing.flac: no such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        size_t before = events.events().size();
        auto r = importer->ImportAudioFile(c.path, "en");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "failed to import audio file: " + c.error);
        auto last = events.events().back();
        EXPECT_GT(events.events().size(), before);
        EXPECT_EQ(last.value("status", ""), "error");
        EXPECT_EQ(last.value("error", ""), c.error);
        EXPECT_EQ(sessionCount(), 0u);
    }

    transcribeError = "no offline recognizer loaded";
    auto r = importer->ImportAudioFile(mp3, "en");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "failed to import audio file: failed to transcribe: no offline recognizer loaded");
    EXPECT_EQ(sessionCount(), 0u);
    EXPECT_TRUE(fs::is_empty(config() + "/sessions"));
}

// The declared sample rate decides before anything is decoded: outside 4 to 384 kHz a
// file is refused (0 Hz already by the library) (at 1 Hz, 20 KB would be three hours at 16 kHz), and so is a file
// declaring more than 24 hours; within, the audio arrives at 16 kHz.
TEST(ImportDecoder, SourceRatesAndLength) {
    TempDir dir;
    const std::string rates = " outside the supported 4000 to 384000 Hz";
    const std::string foreign = "is not an audio file in a supported format (WAV, FLAC, MP3, Ogg, Opus, M4A, AAC) or is damaged";
    struct Case {
        const char* name;
        uint32_t rate;
        uint64_t samples;
        bool sparse;
        std::string error;  // "" when it decodes
    } cases[] = {
        {"zero.wav", 0, 10000, false, foreign},
        {"one.wav", 1, 10000, false, "has a sample rate of 1 Hz," + rates},
        {"low.wav", 8000, 8000, false, ""},
        {"high.wav", 384000, 384000, false, ""},
        {"huge.wav", 10000000, 10000, false, "has a sample rate of 10000000 Hz," + rates},
        {"day.wav", 8000, uint64_t{25} * 3600 * 8000, true, "is longer than 24 hours"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = wavAtRate(dir.path() + "/" + c.name, c.rate, c.samples, c.sparse);
        ASSERT_TRUE(resetPeakResident());
        auto samples = DecodeAudioFile(path);
        if (!kUnderAddressSanitizer) EXPECT_LT(peakResidentKB(), 400 * 1024);
        if (!c.error.empty()) {
            ASSERT_FALSE(samples);
            EXPECT_EQ(samples.error().text(), path + " " + c.error);
            continue;
        }
        ASSERT_TRUE(samples) << samples.error().text();
        EXPECT_NEAR(static_cast<double>(samples->size()), 16000.0 * static_cast<double>(c.samples) / c.rate, 16);
    }
}

// A recording cut into parts for the recognizer: each part is short, the parts cover the
// whole file in order, times count from the start of the file, the progress moves between
// the parts, and memory stays far below what three hours of samples take (690 MB).
TEST_F(ImportIntegration, LongFileInPartsAndBoundedMemory) {
    std::vector<size_t> parts;
    importer = std::make_unique<ImportService>(
        *prefs, *sessions,
        [&](std::vector<float> s, std::string) -> Result<std::vector<TranscriptSegment>> {
            parts.push_back(s.size());
            return std::vector<TranscriptSegment>{{"part", 0.5, 1.5, ""}};
        },
        nullptr, &events);
    std::string path = wavAtRate(dir.path() + "/three-hours.wav", 8000, uint64_t{3} * 3600 * 8000, true);
    ASSERT_TRUE(resetPeakResident());
    long before = peakResidentKB();
    auto id = importer->ImportAudioFile(path, "en");
    ASSERT_TRUE(id) << id.error().text();
    long grew = peakResidentKB() - before;
    if (!kUnderAddressSanitizer) EXPECT_LT(grew, 100 * 1024) << "peak resident size grew by " << grew << " kB";

    auto s = sessions->GetSession(*id);
    ASSERT_TRUE(s && s->Segments);
    EXPECT_NEAR(s->Duration, 3 * 3600, 0.01);
    ASSERT_EQ(s->Segments->size(), parts.size());
    size_t at = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
        EXPECT_LE(parts[i], 180u * 16000);
        EXPECT_NEAR((*s->Segments)[i].StartTime, static_cast<double>(at) / 16000 + 0.5, 1e-6);
        at += parts[i];
    }
    EXPECT_EQ(at, 3u * 3600 * 16000);
    std::set<double> moving;
    for (const auto& e : events.events()) {
        if (e.value("status", "") == "transcribing") moving.insert(e.value("progress", 0.0));
    }
    EXPECT_EQ(moving.size(), parts.size());
}

// Speech cut into parts of a few seconds gives the transcript of the whole at once: the
// cuts fall into the pauses, and each part's times are moved to where it starts.
TEST_F(ImportIntegration, PartsCutAtPauses) {
    std::string speech = makeSpeech(dir.path());
    std::string pause = dir.path() + "/pause.wav", file = dir.path() + "/thrice.wav";
    run("sox " + speech + " " + pause + " " + speech + " " + pause + " " + speech + " " + file);
    auto whole = DecodeAudioFile(file);
    ASSERT_TRUE(whole);
    auto want = asr->TranscribeAudio(*whole, "en");
    ASSERT_TRUE(want) << want.error().text();
    ASSERT_EQ(want->size(), 6u);

    importer->setPartSeconds(7);
    auto id = importer->ImportAudioFile(file, "en");
    ASSERT_TRUE(id) << id.error().text();
    auto s = sessions->GetSession(*id);
    ASSERT_TRUE(s && s->Segments);
    ASSERT_EQ(s->Segments->size(), want->size());
    for (size_t i = 0; i < want->size(); ++i) {
        EXPECT_EQ((*s->Segments)[i].Text, (*want)[i].Text);
        EXPECT_NEAR((*s->Segments)[i].StartTime, (*want)[i].StartTime, 0.1);
        // A phrase just before a cut keeps some of the pause the cut fell in.
        EXPECT_NEAR((*s->Segments)[i].EndTime, (*want)[i].EndTime, 0.5);
    }
}

}  // namespace
