// A session's recording on a disk that fills up: a real tmpfs of 256 KB mounted for each
// test (CI runs as root; a machine that cannot mount skips with a message), the real
// sound server's virtual microphone, and for the owner's stop the real sherpa-onnx.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "services/audio/audio.h"
#include "services/audio/audio_wav.h"
#include "services/recording/recording_service.h"
#include "services/sessions/session.h"
#include "services/speech/asr.h"
#include "tests/fixtures/asr_fixtures.h"
#include "tests/integration/audio_test_util.h"
#include "tests/unit/test_util.h"

using namespace vesko;
using namespace audiotest;
namespace fs = std::filesystem;

namespace {

class SmallDisk {
public:
    explicit SmallDisk(const std::string& dir) : dir_(dir) {
        fs::create_directories(dir);
        mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=256k") == 0;
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    // Takes every byte left.
    void fill() {
        int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        std::string block(4096, 'x');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        ::close(fd);
    }
    void makeRoom() { fs::remove(filler()); }

private:
    std::string filler() const { return dir_ + "/filler"; }
    std::string dir_;
    bool mounted_ = false;
};

uint64_t samplesOnDisk(const std::string& wav) { return (fs::file_size(wav) - kWAVHeaderSize) / 2; }

// What the header says the file holds: brought up to date only by a sync.
uint64_t samplesInHeader(const std::string& wav) {
    std::ifstream in(wav, std::ios::binary);
    unsigned char b[kWAVHeaderSize] = {};
    in.read(reinterpret_cast<char*>(b), sizeof b);
    return (b[40] | b[41] << 8 | b[42] << 16 | static_cast<uint64_t>(b[43]) << 24) / 2;
}

class StopEvents : public shell::EventSink {
public:
    void emit(const std::string& name, const Json& data) override {
        std::lock_guard g(mu_);
        if (name == "recording:stopped") stops_.push_back(data);
    }
    std::vector<Json> stops() {
        std::lock_guard g(mu_);
        return stops_;
    }

private:
    std::mutex mu_;
    std::vector<Json> stops_;
};

class FullDisk : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("PULSE_SERVER")) {
            VESKO_MISSING_ENVIRONMENT("needs the test sound server: run under scripts/with-test-servers.sh");
        }
        prefs = std::make_unique<PreferencesService>(config());
        auto p = prefs->get();
        p.SystemAudioEnabled = false;
        p.DiarizationEnabled = false;
        ASSERT_TRUE(prefs->SavePreferences(p));
    }
    std::string config() const { return dir.path() + "/config"; }
    // Samples captured so far, by the recording's clock.
    static uint64_t captured(AudioService& audio) {
        return static_cast<uint64_t>(audio.GetRecordingState()->Duration * 16000);
    }

    TempDir dir;
    std::unique_ptr<PreferencesService> prefs;
};

#define NEEDS_A_SMALL_DISK(disk) \
    if (!(disk).mounted()) VESKO_MISSING_ENVIRONMENT("cannot mount a small tmpfs (needs root)")

// Writes that fail while the disk is full go on once there is room, and the header and
// the disk catch up again at the next sync, without a stop.
TEST_F(FullDisk, WritesAndSyncsGoOnWhenThereIsRoomAgain) {
    SmallDisk disk(dir.path() + "/disk");
    NEEDS_A_SMALL_DISK(disk);
    AudioService audio(*prefs);
    std::atomic<bool> givenUp{false};
    audio.onRecordingFileFailed([&](const Error&) { givenUp = true; });
    std::string wav = dir.path() + "/disk/audio.wav";
    ASSERT_TRUE(audio.StartRecordingToFile(wav));
    ASSERT_NO_FATAL_FAILURE(disk.fill());
    ASSERT_TRUE(waitUntil([&] { return captured(audio) >= 16000; }, 3));
    ASSERT_LT(samplesOnDisk(wav) + 8000, captured(audio)) << "the writes should be failing";

    disk.makeRoom();
    ASSERT_TRUE(waitUntil([&] { return samplesOnDisk(wav) + 8000 >= captured(audio); }, 2))
        << "the writes did not resume";
    auto synced = [&] { return samplesInHeader(wav) > 0 && samplesInHeader(wav) + 16000 * 6 >= captured(audio); };
    ASSERT_TRUE(waitUntil(synced, 7)) << "the header was not synced again";
    EXPECT_TRUE(audio.GetRecordingState()->IsRecording);
    EXPECT_FALSE(givenUp);
    ASSERT_TRUE(audio.StopRecording());
    auto saved = LoadSamplesFromWAV(wav);
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_EQ(saved->size(), samplesOnDisk(wav));
}

// A disk that stays full: the owner is told "Recording stopped: the disk is full" once,
// the audio is no longer kept for the file, and the file holds what was written, whole.
TEST_F(FullDisk, AudioIsGivenUpAndTheFileKeepsWhatWasWritten) {
    SmallDisk disk(dir.path() + "/disk");
    NEEDS_A_SMALL_DISK(disk);
    AudioService audio(*prefs);
    audio.setFileGiveUp(std::chrono::seconds(1));
    std::mutex mu;
    std::vector<std::string> told;
    audio.onRecordingFileFailed([&](const Error& e) {
        std::lock_guard g(mu);
        told.push_back(e.message);
    });
    auto toldSoFar = [&] {
        std::lock_guard g(mu);
        return told;
    };
    std::string wav = dir.path() + "/disk/audio.wav";
    ASSERT_TRUE(audio.StartRecordingToFile(wav));
    ASSERT_TRUE(waitUntil([&] { return samplesOnDisk(wav) >= 8000; }, 3));
    ASSERT_NO_FATAL_FAILURE(disk.fill());
    ASSERT_TRUE(waitUntil([&] { return !toldSoFar().empty(); }, 5)) << "the file was not given up";
    uint64_t atGiveUp = captured(audio);
    ASSERT_TRUE(waitUntil([&] { return captured(audio) >= atGiveUp + 8000; }, 3));
    EXPECT_EQ(toldSoFar(), (std::vector<std::string>{"Recording stopped: the disk is full"}));

    EXPECT_TRUE(audio.StopRecording());  // nothing is left over to write
    auto saved = LoadSamplesFromWAV(wav);
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_GE(saved->size(), 8000u);
    EXPECT_EQ(saved->size(), samplesOnDisk(wav));  // no half-written tail
    EXPECT_LT(saved->size(), atGiveUp);
}

// The recording's owner stops a recording whose disk stays full by itself and tells the
// page why; the audio written before stays in the session's folder, whole.
TEST_F(FullDisk, TheSessionsRecordingStopsWithTheReason) {
    if (asrtest::speechDir().empty()) {
        VESKO_MISSING_ENVIRONMENT("VESKO_ASR_FIXTURES is not set: run under scripts/with-test-servers.sh");
    }
    fs::create_directories(config() + "/models");
    fs::copy_file(asrtest::speechDir() + "/silero_vad_v5.onnx", config() + "/models/silero_vad.onnx");
    asrtest::installModel(config(), "whisper-tiny.en", "sherpa-onnx-whisper-tiny.en",
                          asrtest::modelsDir() + "/sherpa-onnx-whisper-tiny.en");
    auto p = prefs->get();
    p.ASRModelID = "whisper-tiny.en";
    ASSERT_TRUE(prefs->SavePreferences(p));
    SmallDisk disk(config() + "/sessions");
    NEEDS_A_SMALL_DISK(disk);
    asrtest::FakeModelSource models(config());
    SessionService sessions(*prefs);
    AudioService audio(*prefs);
    audio.setFileGiveUp(std::chrono::seconds(1));
    ASRService asr(*prefs, &models);
    StopEvents events;
    RecordingService::Parts parts;
    parts.events = &events;
    RecordingService recording(*prefs, audio, sessions, asr, std::move(parts));

    auto id = recording.Start("en");
    ASSERT_TRUE(id) << id.error().message;
    std::string wav = sessions.sessionDir(*id) + "/audio.wav";
    ASSERT_TRUE(waitUntil([&] { return samplesOnDisk(wav) >= 8000; }, 3));
    ASSERT_NO_FATAL_FAILURE(disk.fill());
    ASSERT_TRUE(waitUntil([&] { return !events.stops().empty(); }, 8)) << "the recording went on";
    EXPECT_FALSE(recording.GetState()->Recording);
    Json stopped{{"sessionId", *id}, {"error", "Recording stopped: the disk is full"}};
    EXPECT_EQ(events.stops(), std::vector<Json>{stopped});
    auto saved = LoadSamplesFromWAV(wav);
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_GE(saved->size(), 8000u);
    EXPECT_EQ(saved->size(), samplesOnDisk(wav));
}

}  // namespace
