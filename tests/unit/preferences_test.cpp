/*
 * Checks how PreferencesService turns preferences.json into a Preferences record and back. Each
 * test works in its own TempDir: it saves through one service or plants a file by hand, then
 * builds a fresh service on the same folder, so that what it reads comes from disk and not from
 * the first one's memory. A file that cannot be read or parsed is refused as a whole and gives the
 * defaults with a log line, while a readable file that lacks keys does not take those keys from
 * the defaults. A LogCapture has to exist before the service is built, or the lines logged while
 * loading are missed.
 */
#include "services/preferences/preferences.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/fsutil.h"
#include "tests/unit/test_util.h"

using namespace vesko;

namespace {

// The exact bytes of a saved default record: two spaces of indent, keys in a fixed order and no
// newline after the last brace. Some empty strings are written, such as summaryLanguage, while
// others leave their key out altogether, such as cloudApiKey. A new or moved key has to be changed
// here too, because the comparison is byte for byte.
const char* kDefaultFile = R"({
  "inputDeviceId": "",
  "loopbackDeviceId": "",
  "silenceThreshold": 0.008,
  "minSpeechDuration": 0.15,
  "asrModelId": "whisper-small.en",
  "language": "auto",
  "ollamaUrl": "http://localhost:11434",
  "ollamaModel": "qwen2.5:3b-instruct-q4_K_M",
  "diarizationEnabled": true,
  "minSpeakers": 1,
  "maxSpeakers": 10,
  "clusterThreshold": 0.5,
  "systemAudioEnabled": true,
  "saveAudioEnabled": true,
  "autoGenerateTitle": true,
  "autoGenerateSummary": true,
  "autoGenerateTags": true,
  "summaryDetailLevel": "basic",
  "summaryLanguage": "",
  "summaryStyle": "meeting",
  "summaryInstructions": "",
  "contextLimit": 16384,
  "retentionDays": 0,
  "screenRecordingEnabled": false,
  "screenshotEnabled": false,
  "screenshotIntervalSec": 30,
  "screenRecordingFps": 15,
  "showAppShortcut": "Ctrl+Shift+N",
  "pushToTalkShortcut": "Ctrl+Space",
  "notesFolder": "",
  "vocabulary": "",
  "meetingOffersEnabled": true,
  "ignoredMeetingApps": [],
  "silenceStopMinutes": 0
})";

// Masks off the file type bits, so a result compares directly with a mode such as 0600. The struct
// starts zeroed: for a missing path stat fills in nothing and the result is 0, which matches none
// of the modes expected here.
mode_t fileMode(const std::string& path) {
    struct stat st{};
    stat(path.c_str(), &st);
    return st.st_mode & 0777;
}

}  // namespace

TEST(Preferences, FirstStartHasDefaultsAndWritesNothing) {
    TempDir dir;
    PreferencesService svc(dir.path());
    EXPECT_EQ(*svc.GetPreferences(), DefaultPreferences());
    // Reading must not create the file; it first appears with a save.
    EXPECT_FALSE(fileExists(dir.path() + "/preferences.json"));
    EXPECT_EQ(*svc.GetVersion(), VESKO_VERSION);
    EXPECT_EQ(*svc.GetSessionsDir(), dir.path() + "/sessions");
    EXPECT_EQ(*svc.GetModelsDir(), dir.path() + "/models");
    EXPECT_EQ(*svc.GetVoiceProfilesDir(), dir.path() + "/voice-profiles");
}

TEST(Preferences, SaveWritesExactBytesAndRoundTrips) {
    TempDir dir;
    // Neither nested nor vesko exists yet, so the save has to create both levels.
    std::string conf = dir.path() + "/nested/vesko";
    PreferencesService svc(conf);
    ASSERT_TRUE(svc.SavePreferences(DefaultPreferences()));
    std::string path = conf + "/preferences.json";
    EXPECT_EQ(*readFile(path), kDefaultFile);
    // The file holds API keys in plain text, hence no access for group or others; the folder made
    // for it is closed in the same way.
    EXPECT_EQ(fileMode(path), 0600u);
    EXPECT_EQ(fileMode(conf), 0700u);

    // Read back and saved again: same bytes.
    PreferencesService again(conf);
    ASSERT_TRUE(again.SavePreferences(*again.GetPreferences()));
    EXPECT_EQ(*readFile(path), kDefaultFile);
}

TEST(Preferences, OmittedKeysAppearOnlyWhenSetAndKeySecretsOwnerOnly) {
    TempDir dir;
    PreferencesService svc(dir.path());
    Preferences p = DefaultPreferences();
    p.CloudAPIKey = "sk-123";
    p.CombinedUserPrompt = "Say \"hi\"\n";
    // 1e-7 has to come out with its shortest exponent; printf's %g would write 1e-07 and break the
    // match below.
    p.SilenceThreshold = 1e-7;
    // A negative speaker count is written as it is: the clamping tested further down covers times
    // and rates, not this field.
    p.MaxSpeakers = -3;
    ASSERT_TRUE(svc.SavePreferences(p));
    std::string text = *readFile(svc.configPath());
    // The search text runs on into the next key, so it pins the place as well as the value:
    // cloudApiKey comes right before diarizationEnabled, where a default file has ollamaModel.
    EXPECT_NE(text.find("\"cloudApiKey\": \"sk-123\",\n  \"diarizationEnabled\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"combinedUserPrompt\": \"Say \\\"hi\\\"\\n\",\n  \"summaryStyle\""), std::string::npos);
    EXPECT_NE(text.find("\"silenceThreshold\": 1e-7,"), std::string::npos);
    EXPECT_NE(text.find("\"maxSpeakers\": -3,"), std::string::npos);
    EXPECT_EQ(text.find("cloudModel"), std::string::npos);
    EXPECT_EQ(fileMode(svc.configPath()), 0600u);

    // With the key cleared there is no secret left in the file, yet its mode must not widen. The
    // missing cloudApiKey then reads back as an empty string, so the reread record equals p.
    p.CloudAPIKey.clear();
    ASSERT_TRUE(svc.SavePreferences(p));
    EXPECT_EQ(fileMode(svc.configPath()), 0600u);
    PreferencesService reread(dir.path());
    EXPECT_EQ(*reread.GetPreferences(), p);
}

// A key the file lacks ends up as in Preferences{}, not as in DefaultPreferences(): ollamaUrl
// becomes empty and diarizationEnabled false, though the defaults have a URL and true. Unknown
// keys are skipped without refusing the file.
TEST(Preferences, DecodesIntoEmptyRecordNotDefaults) {
    TempDir dir;
    writeText(dir.path() + "/preferences.json", R"({"language":"de","unknownKey":[1,2],"MAXSPEAKERS":4})");
    PreferencesService svc(dir.path());
    Preferences p = *svc.GetPreferences();
    Preferences want{};
    want.Language = "de";
    want.MaxSpeakers = 4;  // member names match ignoring case
    EXPECT_EQ(p, want);
    EXPECT_EQ(p.OllamaURL, "");
    EXPECT_FALSE(p.DiarizationEnabled);
}

TEST(Preferences, BadFilesKeepDefaultsAndLogWhy) {
    struct Case {
        const char* name;
        std::string content;
        const char* logged;
    };
    // One bad value refuses the whole file. 2.5 is not rounded to 2 for an integer field, and an
    // array at the top level counts as a parse failure even though it is valid JSON.
    const Case cases[] = {
        {"not json", "{not json", "[Preferences] Failed to parse preferences: "},
        {"wrong type", R"({"maxSpeakers":"ten"})", "[Preferences] Failed to parse preferences: "},
        {"fraction for integer", R"({"maxSpeakers":2.5})", "[Preferences] Failed to parse preferences: "},
        {"not an object", "[1,2]", "[Preferences] Failed to parse preferences: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        writeText(dir.path() + "/preferences.json", c.content);
        LogCapture log;
        PreferencesService svc(dir.path());
        EXPECT_EQ(*svc.GetPreferences(), DefaultPreferences());
        EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
        EXPECT_EQ(*readFile(dir.path() + "/preferences.json"), c.content);  // left until the next save
    }
}

// A directory under the file's name fails the read for root as well, whom file modes would not
// stop. The log has to say "read" here and not "parse", which tells the two failures apart.
TEST(Preferences, UnreadableFileLogsReadFailure) {
    TempDir dir;
    std::filesystem::create_directories(dir.path() + "/preferences.json");  // a directory cannot be read as a file
    LogCapture log;
    PreferencesService svc(dir.path());
    EXPECT_EQ(*svc.GetPreferences(), DefaultPreferences());
    EXPECT_NE(log.text().find("[Preferences] Failed to read preferences: "), std::string::npos) << log.text();
}

TEST(Preferences, CopiesAreIndependentAndSaveErrorsReturned) {
    TempDir dir;
    writeText(dir.path() + "/blocker", "x");
    PreferencesService svc(dir.path() + "/blocker/vesko");  // parent is a file: cannot create the directory
    // p is a copy, so changing its language leaves the service at "auto" until p is handed to
    // SavePreferences.
    Preferences p = *svc.GetPreferences();
    p.Language = "fr";
    EXPECT_EQ(svc.GetPreferences()->Language, "auto");
    // The write fails, but the new record is taken over in memory all the same: the caller gets
    // the error and the running program goes on with "fr".
    auto r = svc.SavePreferences(p);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("mkdir " + dir.path() + "/blocker/vesko: not a directory"), std::string::npos) << r.error().message;
    EXPECT_EQ(svc.GetPreferences()->Language, "fr");  // stays current in memory
}

TEST(Preferences, GenerationKeysRoundTripAndRejectWrongTypes) {
    TempDir dir;
    PreferencesService svc(dir.path());
    Preferences p = DefaultPreferences();
    p.SummaryStyle = "lecture";
    p.SummaryInstructions = "Name every \"speaker\".\n";
    p.ContextLimit = 8192;
    ASSERT_TRUE(svc.SavePreferences(p));
    std::string text = *readFile(svc.configPath());
    EXPECT_NE(text.find("\"summaryStyle\": \"lecture\",\n  \"summaryInstructions\": \"Name every \\\"speaker\\\".\\n\",\n"
                        "  \"contextLimit\": 8192,\n"),
              std::string::npos)
        << text;
    PreferencesService reread(dir.path());
    EXPECT_EQ(*reread.GetPreferences(), p);

    // A file from before these keys decodes them as empty: generation reads that as its defaults.
    writeText(dir.path() + "/preferences.json", R"({"language":"de"})");
    PreferencesService older(dir.path());
    // 0 and the empty string, not the 16384 and "meeting" of a default record, so code that uses
    // these fields has to cope with both.
    EXPECT_EQ(older.GetPreferences()->ContextLimit, 0);
    EXPECT_EQ(older.GetPreferences()->SummaryStyle, "");

    const char* wrong[] = {R"({"contextLimit":"16k"})", R"({"contextLimit":4096.5})", R"({"summaryStyle":1})",
                           R"({"summaryInstructions":false})"};
    for (const char* content : wrong) {
        SCOPED_TRACE(content);
        writeText(dir.path() + "/preferences.json", content);
        LogCapture log;
        PreferencesService bad(dir.path());
        // The defaults come back complete: a contextLimit of "16k" gives 16384 again, not the 0 of
        // a file without the key.
        EXPECT_EQ(*bad.GetPreferences(), DefaultPreferences());
        EXPECT_NE(log.text().find("[Preferences] Failed to parse preferences: "), std::string::npos);
    }
}

// Numbers that become times or rates are brought within range whether they come from the
// file or from a save: days x 86400 must never pass 64 bits, nor an interval overflow.
TEST(Preferences, TimesAndRatesAreClampedOnLoadAndSave) {
    // The pointer to member lets one loop check four different fields. Both ends are covered:
    // 86401 seconds becomes 86400 and -1 becomes 0. Unclamped, 1000000000000000 days times 86400
    // would be 8.64e19, past the 9.22e18 a signed 64-bit number holds; 36500 days give 3153600000.
    struct Case {
        const char* key;
        int64_t Preferences::*field;
        int64_t in, kept;
    } cases[] = {
        {"retentionDays", &Preferences::RetentionDays, 0, 0},
        {"retentionDays", &Preferences::RetentionDays, 30, 30},
        {"retentionDays", &Preferences::RetentionDays, 36500, 36500},
        {"retentionDays", &Preferences::RetentionDays, 1000000000000000, 36500},
        {"retentionDays", &Preferences::RetentionDays, -1, 0},
        {"screenshotIntervalSec", &Preferences::ScreenshotIntervalSec, 0, 0},
        {"screenshotIntervalSec", &Preferences::ScreenshotIntervalSec, 86401, 86400},
        {"screenshotIntervalSec", &Preferences::ScreenshotIntervalSec, -5, 0},
        {"screenRecordingFps", &Preferences::ScreenRecordingFps, 30, 30},
        {"screenRecordingFps", &Preferences::ScreenRecordingFps, 1000000, 60},
        {"screenRecordingFps", &Preferences::ScreenRecordingFps, -1, 0},
        {"silenceStopMinutes", &Preferences::SilenceStopMinutes, 15, 15},
        {"silenceStopMinutes", &Preferences::SilenceStopMinutes, 100000, 1440},
        {"silenceStopMinutes", &Preferences::SilenceStopMinutes, -2, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + std::to_string(c.in));
        TempDir dir;
        writeText(dir.path() + "/preferences.json", "{\"" + std::string(c.key) + "\": " + std::to_string(c.in) + "}");
        LogCapture log;
        PreferencesService loaded(dir.path());
        EXPECT_EQ(loaded.get().*c.field, c.kept);
        bool warned = log.text().find("[Preferences] Warning: out of range, brought within: " + std::string(c.key)) !=
                      std::string::npos;
        // The warning appears exactly when the value was changed: 36500 days load silently, -1 is
        // kept as 0 and logged.
        EXPECT_EQ(warned, c.in != c.kept);

        // Second half, the save path: the raw value goes in through SavePreferences, and both the
        // record in memory and the file must hold the clamped one.
        Preferences p = DefaultPreferences();
        p.*c.field = c.in;
        ASSERT_TRUE(loaded.SavePreferences(p));
        EXPECT_EQ(loaded.get().*c.field, c.kept);
        EXPECT_NE(readFile(dir.path() + "/preferences.json")->find("\"" + std::string(c.key) + "\": " + std::to_string(c.kept)),
                  std::string::npos);
    }
}

// The meeting offer's keys: a file from before them keeps the offer on; the ignore list is
// a list of names, each kept as written, and anything else in its place refuses the file.
TEST(Preferences, MeetingKeysRoundTripAndAnOlderFileKeepsTheOfferOn) {
    TempDir dir;
    PreferencesService svc(dir.path());
    Preferences p = DefaultPreferences();
    p.MeetingOffersEnabled = false;
    p.IgnoredMeetingApps = {"Firefox", "ZOOM VoiceEngine"};
    p.SilenceStopMinutes = 5;
    ASSERT_TRUE(svc.SavePreferences(p));
    std::string text = *readFile(svc.configPath());
    // A filled list takes one line per name at four spaces, while an empty one is written as [] on
    // the key's own line. silenceStopMinutes is the last key, so no comma follows it.
    EXPECT_NE(text.find("\n  \"meetingOffersEnabled\": false,\n  \"ignoredMeetingApps\": [\n"
                        "    \"Firefox\",\n    \"ZOOM VoiceEngine\"\n  ],\n  \"silenceStopMinutes\": 5\n}"),
              std::string::npos)
        << text;
    PreferencesService reread(dir.path());
    EXPECT_EQ(*reread.GetPreferences(), p);

    writeText(dir.path() + "/preferences.json", R"({"language":"de"})");
    PreferencesService older(dir.path());
    // Unlike diarizationEnabled, this bool is true when its key is missing; a plain false would
    // switch the offer off for everyone with an older file.
    EXPECT_TRUE(older.GetPreferences()->MeetingOffersEnabled);
    EXPECT_TRUE(older.GetPreferences()->IgnoredMeetingApps.empty());
    EXPECT_EQ(older.GetPreferences()->SilenceStopMinutes, 0);

    // The message names the JSON type found and the type wanted. A bad list is reported against
    // []string, a bad item inside a good list against string, so the 3 after "Firefox" gives the
    // second form.
    struct Case {
        const char* content;
        const char* error;
    } wrong[] = {
        {R"({"ignoredMeetingApps":"Firefox"})",
         "json: cannot unmarshal string into field Preferences.ignoredMeetingApps of type []string"},
        {R"({"ignoredMeetingApps":["Firefox",3]})",
         "json: cannot unmarshal number into field Preferences.ignoredMeetingApps of type string"},
        {R"({"meetingOffersEnabled":"yes"})",
         "json: cannot unmarshal string into field Preferences.meetingOffersEnabled of type bool"},
    };
    for (const auto& c : wrong) {
        SCOPED_TRACE(c.content);
        writeText(dir.path() + "/preferences.json", c.content);
        LogCapture log;
        PreferencesService bad(dir.path());
        EXPECT_EQ(*bad.GetPreferences(), DefaultPreferences());
        EXPECT_NE(log.text().find(std::string("[Preferences] Failed to parse preferences: ") + c.error), std::string::npos)
            << log.text();
    }
}
