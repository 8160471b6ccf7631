// Audio logic that needs no sound server: identifiers, device lists' rules, the level,
// the mixer, and the service's buffers fed directly through its data callbacks.
#include "services/audio/audio.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "tests/unit/test_util.h"

using namespace vesko;

namespace {

capture::DeviceId idOf(std::initializer_list<unsigned char> bytes) {
    capture::DeviceId id{};
    std::copy(bytes.begin(), bytes.end(), id.begin());
    return id;
}

std::string hexOf(const std::string& s) {
    std::string out;
    for (unsigned char c : s) out += strf("%02x", c);
    return out;
}

}  // namespace

TEST(AudioDeviceID, Encoding) {
    capture::DeviceId full{};
    full.fill(0xab);
    struct Case {
        capture::DeviceId id;
        std::string want;
    } cases[] = {
        {capture::DeviceId{}, "00"},
        {idOf({0x00, 0x01}), "0001"},
        {idOf({0x61, 0x00, 0x62}), "610062"},  // inner zeros stay
        {idOf({0xff, 0x0f}), "ff0f"},
        {capture::deviceIdFromSourceName("test_mic"), "746573745f6d6963"},
        {full, std::string(512, 'x')},
    };
    for (auto& c : cases) {
        std::string got = deviceIDString(c.id);
        if (c.want == std::string(512, 'x')) {
            std::string want;
            for (int i = 0; i < 256; ++i) want += "ab";
            EXPECT_EQ(got, want);
        } else {
            EXPECT_EQ(got, c.want);
        }
        // Encoding then decoding gives the same 256 bytes.
        auto back = parseDeviceID(got);
        ASSERT_TRUE(back.has_value()) << got;
        EXPECT_EQ(*back, c.id) << got;
    }
}

TEST(AudioDeviceID, Decoding) {
    std::string long600(600, 'a');
    capture::DeviceId allA{};
    allA.fill(0xaa);
    struct Case {
        std::string in;
        std::optional<capture::DeviceId> want;
        std::string logged;  // "" = nothing logged
    } cases[] = {
        {"", std::nullopt, ""},
        {"00", capture::DeviceId{}, ""},
        {"4A6b", idOf({0x4a, 0x6b}), ""},
        {long600, allA, ""},  // only the first 256 bytes are used
        {"0", std::nullopt, "[Audio] Failed to decode device ID \"0\": odd length hex string"},
        {"abc", std::nullopt, "[Audio] Failed to decode device ID \"abc\": odd length hex string"},
        {"abg", std::nullopt, "[Audio] Failed to decode device ID \"abg\": invalid byte: U+0067 'g'"},
        {"zz", std::nullopt, "[Audio] Failed to decode device ID \"zz\": invalid byte: U+007A 'z'"},
        {"0x12", std::nullopt, "[Audio] Failed to decode device ID \"0x12\": invalid byte: U+0078 'x'"},
        {"a\n", std::nullopt, "[Audio] Failed to decode device ID \"a\\n\": invalid byte: U+000A"},
    };
    for (auto& c : cases) {
        LogCapture log;
        auto got = parseDeviceID(c.in);
        EXPECT_EQ(got, c.want) << c.in;
        if (c.logged.empty()) {
            EXPECT_EQ(log.text(), "") << c.in;
        } else {
            EXPECT_NE(log.text().find(c.logged + "\n"), std::string::npos) << log.text();
        }
    }
}

TEST(AudioDeviceID, SourceNames) {
    EXPECT_EQ(capture::sourceNameFromDeviceId(capture::deviceIdFromSourceName("alsa_input.pci-0000_00_1f.3")),
              "alsa_input.pci-0000_00_1f.3");
    EXPECT_EQ(capture::sourceNameFromDeviceId(capture::DeviceId{}), "");
    // A name that fills the field has no terminator; all 256 bytes are the name.
    std::string huge(300, 'n');
    auto id = capture::deviceIdFromSourceName(huge);
    EXPECT_EQ(capture::sourceNameFromDeviceId(id), std::string(256, 'n'));
    EXPECT_EQ(deviceIDString(id).size(), 512u);
    EXPECT_EQ(deviceIDString(capture::deviceIdFromSourceName("test_speaker.monitor")), hexOf("test_speaker.monitor"));
}

TEST(AudioDevices, WhichListASourceJoins) {
    struct Case {
        std::string name;
        bool serverMonitor;
        bool input, loopback;
    } cases[] = {
        {"Built-in Audio Analog Stereo", false, true, false},
        {"Monitor of Built-in Audio Analog Stereo", true, false, true},
        {"Speakers", true, false, true},  // the server's word decides, whatever the name
        {"alsa_output.pci.analog-stereo.monitor", false, false, true},
        {"USB.MONITOR headset", false, false, true},
        {"Headset Monitor of Calls", false, true, true},  // "monitor of" alone: both lists
        {"MONITOR OF something", false, true, true},
        {"monitor", false, true, false},
        {"Monitorof", false, true, false},
    };
    for (auto& c : cases) {
        capture::DeviceInfo d;
        d.name = c.name;
        d.isMonitor = c.serverMonitor;
        EXPECT_EQ(isInputDevice(d), c.input) << c.name;
        EXPECT_EQ(isLoopbackDevice(d), c.loopback) << c.name;
    }
}

TEST(AudioLevel, RootMeanSquare) {
    std::vector<float> silence(1024, 0.0f);
    std::vector<float> square(1024);
    for (size_t i = 0; i < square.size(); ++i) square[i] = (i / 8) % 2 ? 1.0f : -1.0f;
    std::vector<float> sine(1600);
    for (size_t i = 0; i < sine.size(); ++i) sine[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 440 * i / 16000.0));
    EXPECT_EQ(chunkLevel(silence.data(), silence.size()), 0.0f);
    EXPECT_EQ(chunkLevel(square.data(), square.size()), 1.0f);
    EXPECT_NEAR(chunkLevel(sine.data(), sine.size()), 0.5 / std::sqrt(2.0), 1e-4);
    EXPECT_EQ(chunkLevel(nullptr, 0), 0.0f);
}

TEST(AudioJson, Records) {
    RecordingState idle;
    EXPECT_EQ(encodeJson(toJson(idle), -1), R"({"isRecording":false,"duration":0,"audioLevel":0})");
    RecordingState rec{true, 1.5, 0.1f, "abc"};
    EXPECT_EQ(encodeJson(toJson(rec), -1),
              R"({"isRecording":true,"duration":1.5,"audioLevel":0.1,"sessionId":"abc"})");
    AudioDevice d{"746573745f6d6963", "Test Mic", true, false};
    EXPECT_EQ(encodeJson(toJson(d), -1), R"({"id":"746573745f6d6963","name":"Test Mic","isInput":true,"isLoopback":false})");
    AudioDevice back;
    ASSERT_TRUE(fromJson(toJson(d), back));
    EXPECT_EQ(back, d);
}

// ---- the mixer ---------------------------------------------------------------------

namespace {

constexpr double kPeriod = 1024.0 / 16000.0;

std::vector<float> chunk(float value, size_t n = 1024) { return std::vector<float>(n, value); }

// Plays two capture threads into a mixer: the microphone delivers period k at t0 + k *
// 64 ms, system audio `phase` later. A schedule may hold a source's periods back and
// hand them over later in one go, or drop them (a source that produced nothing).
struct Feed {
    AudioMixer mixer;
    std::vector<float> out;
    double t0 = 100.0;
    float mic = 0.25f, sys = 0.5f;

    Feed() { mixer.attachSystem(t0); }
    void micAt(double t, size_t n = 1024) {
        auto m = chunk(mic, n);
        mixer.push(AudioMixer::Mic, m.data(), m.size(), t, out);
    }
    void sysAt(double t, size_t n = 1024) {
        auto s = chunk(sys, n);
        mixer.push(AudioMixer::System, s.data(), s.size(), t, out);
    }
    double at(int k) const { return t0 + k * kPeriod; }
};

size_t countOf(const std::vector<float>& v, float x, size_t from = 0, size_t to = SIZE_MAX) {
    size_t c = 0;
    for (size_t i = from; i < std::min(to, v.size()); ++i) c += std::fabs(v[i] - x) < 1e-6f;
    return c;
}

}  // namespace

TEST(AudioMixer, MicrophoneAlonePassesThrough) {
    AudioMixer mixer;
    std::vector<float> out;
    std::vector<float> in = {0.5f, -1.5f, 2.0f, 0.0f};  // unchanged, even past full scale
    mixer.push(AudioMixer::Mic, in.data(), in.size(), 1.0, out);
    EXPECT_EQ(out, in);
    auto s = chunk(0.3f);
    mixer.push(AudioMixer::System, s.data(), s.size(), 1.1, out);  // not attached: ignored
    EXPECT_EQ(out.size(), in.size());
}

TEST(AudioMixer, BothSourcesAddUpOnOneClock) {
    for (double phase : {0.0, 0.01, 0.05, 0.06}) {
        Feed f;
        for (int k = 1; k <= 100; ++k) {
            f.micAt(f.at(k));
            f.sysAt(f.at(k) + phase);
        }
        f.mixer.flush(f.out);
        // One stream, not two appended: 100 periods of time give 100 periods of samples,
        // plus the stretch by which system audio started and ended later.
        auto shift = static_cast<size_t>(std::llround(phase * 16000));
        ASSERT_EQ(f.out.size(), 100u * 1024 + shift) << phase;
        // Samples that arrived together were added together.
        EXPECT_EQ(countOf(f.out, 0.25f, 0, shift), shift) << phase;
        EXPECT_EQ(countOf(f.out, 0.75f, shift, 100u * 1024), 100u * 1024 - shift) << phase;
        EXPECT_EQ(countOf(f.out, 0.5f, 100u * 1024), shift) << phase;
        EXPECT_EQ(f.mixer.droppedSamples(), 0u);
        EXPECT_EQ(f.mixer.unpairedSamples(), 2 * shift);
    }
}

// The stream holds the whole recording (38 MB for ten minutes): growing it by exactly
// one period at a time would copy all of it on every period.
TEST(AudioMixer, LongRecordingGrowsTheStreamGeometrically) {
    Feed f;
    size_t moves = 0;
    const float* data = nullptr;
    for (int k = 1; k <= 5000; ++k) {  // 5.3 minutes of periods
        f.micAt(f.at(k));
        f.sysAt(f.at(k) + 0.01);
        if (f.out.data() != data) ++moves;
        data = f.out.data();
    }
    ASSERT_GE(f.out.size(), 4999u * 1024);
    EXPECT_LE(moves, 40u);
}

TEST(AudioMixer, SumsAreClamped) {
    Feed f;
    f.mic = f.sys = 0.8f;
    f.micAt(f.at(1));
    f.sysAt(f.at(1));
    f.mic = f.sys = -0.9f;
    f.micAt(f.at(2));
    f.sysAt(f.at(2));
    ASSERT_EQ(f.out.size(), 2048u);
    EXPECT_EQ(f.out.front(), 1.0f);
    EXPECT_EQ(f.out.back(), -1.0f);
}

// A busy machine holds up both capture threads, then hands over their backlogs at once,
// in either order or interleaved: nothing may be lost, doubled or misaligned.
TEST(AudioMixer, BacklogsOfABusyMachineCostNothing) {
    enum Order { MicFirst, SysFirst, Interleaved };
    for (Order order : {MicFirst, SysFirst, Interleaved}) {
        for (int heldPeriods : {3, 11, 40}) {
            Feed f;
            int k = 1;
            for (; k <= 20; ++k) {
                f.micAt(f.at(k));
                f.sysAt(f.at(k) + 0.01);
            }
            double late = f.at(k + heldPeriods) + 0.002;
            for (int j = 0; j < heldPeriods; ++j) {
                if (order == SysFirst) continue;
                f.micAt(late);
                if (order == Interleaved) f.sysAt(late + 0.0001);
            }
            for (int j = 0; j < heldPeriods && order != Interleaved; ++j) f.sysAt(late + 0.0002);
            for (int j = 0; j < heldPeriods && order == SysFirst; ++j) f.micAt(late + 0.0003);
            for (k += heldPeriods; k <= 100; ++k) {
                f.micAt(f.at(k));
                f.sysAt(f.at(k) + 0.01);
            }
            f.mixer.flush(f.out);
            SCOPED_TRACE(testing::Message() << "order " << order << ", held " << heldPeriods);
            EXPECT_EQ(f.mixer.droppedSamples(), 0u);
            EXPECT_EQ(f.out.size(), 100u * 1024 + 160);
            EXPECT_EQ(countOf(f.out, 0.75f), 100u * 1024 - 160);
        }
    }
}

TEST(AudioMixer, StalledSourceDoesNotStopTheStream) {
    struct Case {
        const char* name;
        std::function<bool(int)> sysAlive;
        size_t maxDropped;
    } cases[] = {
        {"never delivers", [](int) { return false; }, 0},
        // Of the first chunk after the gap, the part before the stream's end is late.
        {"gap without backlog", [](int k) { return k < 20 || k > 50; }, 1024},
    };
    for (auto& c : cases) {
        Feed f;
        for (int k = 1; k <= 100; ++k) {
            f.micAt(f.at(k));
            if (c.sysAlive(k)) f.sysAt(f.at(k) + 0.02);
            // The stream never lags the microphone by more than the stall wait and two periods.
            double lag = (k * 1024.0 - static_cast<double>(f.out.size())) / 16000.0;
            EXPECT_LE(lag, 0.3 + 2 * kPeriod) << c.name << " period " << k;
        }
        f.mixer.flush(f.out);
        // System audio's last chunk came 20 ms after the microphone's: that much more.
        EXPECT_NEAR(static_cast<double>(f.out.size()), 100.0 * 1024, 0.02 * 16000 + 1) << c.name;
        EXPECT_LE(f.mixer.droppedSamples(), c.maxDropped) << c.name;
        if (c.maxDropped) {
            // Mixed again after the gap.
            EXPECT_FLOAT_EQ(f.out[90 * 1024], 0.75f) << c.name;
        }
    }
}

TEST(AudioMixer, BacklogAfterAStallIsDroppedNotAppended) {
    // System audio stalls for 1 s while the microphone runs, then hands over that second at once.
    Feed f;
    for (int k = 1; k <= 60; ++k) {
        f.micAt(f.at(k));
        if (k < 20) f.sysAt(f.at(k) + 0.01);
        if (k == 36) {
            for (int j = 20; j <= 36; ++j) f.sysAt(f.at(k) + 0.01);
        }
        if (k > 36) f.sysAt(f.at(k) + 0.01);
    }
    f.mixer.flush(f.out);
    // The count stays with the clock: 60 periods, plus system audio's 10 ms at the end.
    EXPECT_NEAR(static_cast<double>(f.out.size()), 60.0 * 1024 + 160, 2);
    EXPECT_GE(f.mixer.droppedSamples(), 15u * 1024);
    // After the burst both sources are mixed again.
    EXPECT_FLOAT_EQ(f.out[f.out.size() - 2048], 0.75f);
}

TEST(AudioMixer, LateStarterIsAlignedByArrivalTime) {
    // The microphone runs alone for 0.2 s (less than the stall wait) before system audio
    // delivers; an impulse at the same moment in both must land at the same place.
    AudioMixer mixer;
    std::vector<float> out;
    double t0 = 50.0;
    mixer.attachSystem(t0);
    int impulsePeriod = 10;
    for (int k = 1; k <= 20; ++k) {
        double now = t0 + k * kPeriod;
        auto m = chunk(0.0f);
        if (k == impulsePeriod) m[100] = 0.4f;
        mixer.push(AudioMixer::Mic, m.data(), m.size(), now, out);
        if (now >= t0 + 0.2) {
            auto s = chunk(0.0f);
            if (k == impulsePeriod) s[100] = 0.3f;
            mixer.push(AudioMixer::System, s.data(), s.size(), now + 0.005, out);
        }
    }
    mixer.flush(out);
    std::vector<size_t> hits;
    for (size_t i = 0; i < out.size(); ++i) {
        if (out[i] != 0.0f) hits.push_back(i);
    }
    ASSERT_FALSE(hits.empty());
    // The two impulses are 5 ms (80 samples) apart, as they arrived.
    EXPECT_EQ(hits.back() - hits.front(), 80u);
    EXPECT_NEAR(static_cast<double>(out.size()), 20.0 * 1024 + 80, 1);
}

TEST(AudioMixer, FlushAndDetachKeepEverythingPending) {
    AudioMixer mixer;
    std::vector<float> out;
    mixer.attachSystem(1.0);
    // The microphone brings 500 samples, then system audio 300 that end at the same moment.
    auto m = chunk(0.1f, 500);
    mixer.push(AudioMixer::Mic, m.data(), m.size(), 1.05, out);
    EXPECT_TRUE(out.empty());  // waiting for its partner
    auto s = chunk(0.2f, 300);
    mixer.push(AudioMixer::System, s.data(), s.size(), 1.05, out);
    ASSERT_EQ(out.size(), 500u);
    EXPECT_FLOAT_EQ(out[0], 0.1f);
    EXPECT_FLOAT_EQ(out[499], 0.3f);
    s = chunk(0.2f, 100);
    mixer.push(AudioMixer::System, s.data(), s.size(), 1.06, out);
    EXPECT_EQ(out.size(), 500u);  // waiting for the microphone
    mixer.detachSystem(out);      // waits no more
    ASSERT_EQ(out.size(), 600u);
    EXPECT_FLOAT_EQ(out[599], 0.2f);
    EXPECT_FALSE(mixer.systemAttached());
    auto more = chunk(0.7f, 10);
    mixer.push(AudioMixer::Mic, more.data(), more.size(), 1.1, out);
    EXPECT_EQ(out.size(), 610u);
}

// ---- the service without a server --------------------------------------------------

TEST(AudioService, IdleStateAndBuffers) {
    TempDir dir;
    PreferencesService prefs(dir.path());
    AudioService audio(prefs);

    auto st = audio.GetRecordingState();
    ASSERT_TRUE(st);
    EXPECT_FALSE(st->IsRecording);
    EXPECT_EQ(st->Duration, 0);
    EXPECT_EQ(st->AudioLevel, 0);
    EXPECT_EQ(toJson(*st).count("sessionId"), 0u);

    {
        LogCapture log;
        EXPECT_TRUE(audio.StopRecording());
        EXPECT_NE(log.text().find("[Audio] StopRecording called but not recording, ignoring"), std::string::npos);
    }

    // The callbacks' work, fed directly.
    std::vector<float> square(1024);
    for (size_t i = 0; i < square.size(); ++i) square[i] = i % 2 ? 1.0f : -1.0f;
    audio.onMicData(square.data(), square.size());
    EXPECT_EQ(audio.GetRecordingState()->AudioLevel, 1.0f);
    audio.onMicData(nullptr, 0);  // an empty chunk changes nothing
    EXPECT_EQ(audio.GetRecordingState()->AudioLevel, 1.0f);
    std::vector<float> silence(1024, 0.0f);
    audio.onMicData(silence.data(), silence.size());
    EXPECT_EQ(audio.GetRecordingState()->AudioLevel, 0.0f);
    audio.onLoopbackData(square.data(), square.size());  // never moves the meter
    EXPECT_EQ(audio.GetRecordingState()->AudioLevel, 0.0f);

    auto first = audio.ConsumeSamples();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), 2048u);
    EXPECT_EQ((*first)[1], 1.0f);
    EXPECT_TRUE(audio.ConsumeSamples()->empty());
    EXPECT_EQ(audio.GetAllSamples()->size(), 2048u);
    EXPECT_EQ(audio.GetAllSamples()->size(), 2048u);  // GetAllSamples leaves it as it is
}

TEST(AudioService, BindsItsMethods) {
    TempDir dir;
    PreferencesService prefs(dir.path());
    AudioService audio(prefs);
    shell::Binder b(audio.serviceName());
    audio.bindMethods(b);
    std::vector<std::string> names;
    for (auto& [name, h] : b.handlers()) names.push_back(name);
    // ConsumeSamples is the live transcription's alone.
    EXPECT_EQ(names, (std::vector<std::string>{"GetAllSamples", "GetRecordingState", "ListInputDevices",
                                               "ListLoopbackDevices", "MoveSystemAudio", "StartRecording",
                                               "StopRecording"}));
    auto r = b.handlers().at("GetRecordingState")(Json::array());
    ASSERT_TRUE(r);
    EXPECT_EQ(encodeJson(*r, -1), R"({"isRecording":false,"duration":0,"audioLevel":0})");

    // With no recording to a file, the page's calls are the service's own: a stop that
    // finds nothing is ignored, and the sample in memory is read without being drained.
    EXPECT_EQ(b.handlers().at("StopRecording")(Json::array()), Json(nullptr));
    std::vector<float> chunk(1024, 0.25f);
    audio.onMicData(chunk.data(), chunk.size());
    auto all = b.handlers().at("GetAllSamples")(Json::array());
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 1024u);
    EXPECT_EQ(audio.ConsumeSamples()->size(), 1024u);
}
