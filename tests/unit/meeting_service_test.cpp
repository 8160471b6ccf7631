// What the page reaches of the meeting watch: its bound methods, its state as JSON, and
// the answers to an offer that no longer stands. No sound server is needed: the watch
// task is not started.
#include <gtest/gtest.h>

#include "services/meetings/meeting_service.h"
#include "services/recording/recording_service.h"
#include "services/sessions/session.h"
#include "services/speech/asr.h"
#include "tests/fixtures/asr_fixtures.h"
#include "tests/unit/test_util.h"

using namespace vesko;

TEST(MeetingService, BindsItsMethodsAndAnswersWithoutAnOffer) {
    TempDir dir;
    PreferencesService prefs(dir.path());
    SessionService sessions(prefs);
    asrtest::FakeAudio audio;
    asrtest::FakeModelSource models(dir.path());
    ASRService asr(prefs, &models);
    RecordingService recording(prefs, audio, sessions, asr, RecordingService::Parts{});
    MeetingService meetings(prefs, recording, MeetingService::Options{});

    shell::Binder b(meetings.serviceName());
    meetings.bindMethods(b);
    std::vector<std::string> names;
    for (auto& [name, h] : b.handlers()) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"GetMeetingState", "IgnoreOffer", "KeepRecording", "RecordOffer"}));
    auto state = b.handlers().at("GetMeetingState")(Json::array());
    ASSERT_TRUE(state);
    EXPECT_EQ(encodeJson(*state, -1), R"({"offer":"","following":"","sessionId":"","stopping":false,"stopsIn":0})");

    auto record = b.handlers().at("RecordOffer")(Json::array({"Zoom"}));
    ASSERT_FALSE(record);
    EXPECT_EQ(record.error().message, "Zoom no longer uses the microphone");
    EXPECT_FALSE(recording.isRecording());
    // Ignoring what is gone is no fault; "always" still puts the name on the list, once.
    EXPECT_TRUE(b.handlers().at("IgnoreOffer")(Json::array({"Zoom", false})));
    EXPECT_TRUE(prefs.get().IgnoredMeetingApps.empty());
    EXPECT_TRUE(b.handlers().at("IgnoreOffer")(Json::array({"Zoom", true})));
    EXPECT_TRUE(b.handlers().at("IgnoreOffer")(Json::array({"zoom", true})));
    EXPECT_EQ(prefs.get().IgnoredMeetingApps, std::vector<std::string>{"Zoom"});
    EXPECT_TRUE(b.handlers().at("KeepRecording")(Json::array()));
}
