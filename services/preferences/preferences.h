#pragma once
// The settings record, its file preferences.json, and the configuration directory.
#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <mutex>
#include <string>
#include <vector>

#include "core/record.h"
#include "shell/service.h"

namespace vesko {

struct Preferences {
    std::string InputDeviceID;
    std::string LoopbackDeviceID;
    double SilenceThreshold = 0;
    double MinSpeechDuration = 0;
    std::string ASRModelID;
    std::string Language;
    std::string OllamaURL;
    std::string OllamaModel;
    std::string CloudAPIKey;
    std::string CloudModel;
    bool DiarizationEnabled = false;
    int64_t MinSpeakers = 0;
    int64_t MaxSpeakers = 0;
    double ClusterThreshold = 0;
    bool SystemAudioEnabled = false;
    bool SaveAudioEnabled = false;
    bool AutoGenerateTitle = false;
    bool AutoGenerateSummary = false;
    bool AutoGenerateTags = false;
    std::string SummaryDetailLevel;
    std::string SummaryLanguage;
    std::string TitleSystemPrompt;
    std::string TitleUserPrompt;
    std::string SummarySystemPrompt;
    std::string SummaryUserPrompt;
    std::string TagsSystemPrompt;
    std::string TagsUserPrompt;
    std::string CombinedSystemPrompt;
    std::string CombinedUserPrompt;
    std::string SummaryStyle;         // "meeting", "lecture" or "interview"
    std::string SummaryInstructions;  // appended to the built-in system prompt
    int64_t ContextLimit = 0;         // most tokens of context a request may ask for (memory)
    int64_t RetentionDays = 0;
    bool ScreenRecordingEnabled = false;
    bool ScreenshotEnabled = false;
    int64_t ScreenshotIntervalSec = 0;
    int64_t ScreenRecordingFps = 0;
    std::string ShowAppShortcut;
    std::string PushToTalkShortcut;
    std::string NotesFolder;  // "" = off; a leading "~/" is the home directory
    std::string YourName;     // the label of the microphone's voice; "" = "You"
    std::string Vocabulary;   // terms the recognizer should favour, one per line, optional ":boost"
    // Offer to record when another program opens a microphone. True also for a stored
    // record that lacks it, written before the offer existed.
    bool MeetingOffersEnabled = true;
    std::vector<std::string> IgnoredMeetingApps;  // programs never offered, as their streams name them
    int64_t SilenceStopMinutes = 0;  // stop a recording after this long without sound; 0 = never

    bool operator==(const Preferences&) const = default;
};

// The record as a fresh install has it.
Preferences DefaultPreferences();

// Bounds of the numbers that become times or rates: a value past them, from the page or
// an edited file, is brought to the nearest bound on load and on save. 0 keeps its
// meaning (keep forever; the built-in interval and frame rate).
inline constexpr int64_t kMaxRetentionDays = 36500;
inline constexpr int64_t kMaxScreenshotIntervalSec = 86400;
inline constexpr int64_t kMaxScreenRecordingFps = 60;
inline constexpr int64_t kMaxSilenceStopMinutes = 1440;
// The record with those values in range; names each value changed in changed, when given.
Preferences clampRanges(Preferences p, std::vector<std::string>* changed = nullptr);

// The file's key order and omit-when-empty rules.
const std::vector<Field<Preferences>>& preferencesFields();
Json toJson(const Preferences& p);
Result<void> fromJson(const Json& j, Preferences& p);

// Bytes of preferences.json for a record.
std::string encodePreferences(const Preferences& p);

class PreferencesService : public shell::Service {
public:
    // configDir "" = $HOME/.config/vesko (".config/vesko" when the home is unknown).
    explicit PreferencesService(std::string configDir = "");

    std::string serviceName() const override { return "PreferencesService"; }
    void bindMethods(shell::Binder& b) override;

    Result<Preferences> GetPreferences() const;
    Result<void> SavePreferences(Preferences p);
    Result<std::string> GetVersion() const;
    Result<std::string> GetConfigDir() const;
    Result<std::string> GetSessionsDir() const;
    Result<std::string> GetModelsDir() const;
    Result<std::string> GetVoiceProfilesDir() const;

    // Set before the services start. `check` may refuse a record before it is saved (its
    // text reaches the page as it stands); `saved` hears of each record saved, outside
    // this service's locks.
    void setSaveHooks(std::function<Result<void>(const Preferences&)> check,
                      std::function<void(const Preferences&)> saved);

    // The speech model a first run starts with, in memory only: the file is written at
    // the first save, as for every default.
    void setFirstRunModel(const std::string& id);

    // Plain accessors for other services.
    Preferences get() const { return *GetPreferences(); }
    const std::string& configDir() const { return configDir_; }
    const std::string& configPath() const { return configPath_; }

private:
    void loadPreferences();
    Result<void> savePreferences();

    std::string configDir_;
    std::string configPath_;
    mutable std::shared_mutex mu_;  // guards preferences_
    std::mutex saveMu_;             // one save at a time, so the file holds the last record saved
    std::function<Result<void>(const Preferences&)> checkBeforeSave_;
    std::function<void(const Preferences&)> onSaved_;
    Preferences preferences_;
};

}  // namespace vesko
