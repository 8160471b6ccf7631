/*
 * Keeps the user's preferences in memory and in preferences.json under the configuration
 * directory. The constructor starts from the defaults, fixes the paths and then loads the file,
 * whose values replace the defaults only if the whole file decodes. A save passes through a check
 * hook, the range clamp, the copy in memory, the file and last a notification hook. Two locks
 * divide the work: mu_ guards the copy in memory and is held briefly, while saveMu_ spans a whole
 * save and is taken before mu_.
 */
#include "services/preferences/preferences.h"

#include <sys/stat.h>

#include <algorithm>

#include "core/config_dirs.h"
#include "core/fsutil.h"
#include "core/log.h"
#include "core/strings.h"

namespace vesko {

// The state of a service that has read no usable file. Members not set here, such as CloudAPIKey
// and the prompts, keep the initial values of the struct itself.
Preferences DefaultPreferences() {
    Preferences p;
    p.InputDeviceID = "";
    p.LoopbackDeviceID = "";
    p.SilenceThreshold = 0.008;
    p.MinSpeechDuration = 0.15;
    // On a first run setFirstRunModel can put another identifier in its place.
    p.ASRModelID = "whisper-small.en";
    p.Language = "auto";
    p.OllamaURL = "http://localhost:11434";
    p.OllamaModel = "qwen2.5:3b-instruct-q4_K_M";
    p.DiarizationEnabled = true;
    p.MinSpeakers = 1;
    p.MaxSpeakers = 10;
    p.ClusterThreshold = 0.5;
    p.SystemAudioEnabled = true;
    p.SaveAudioEnabled = true;
    p.AutoGenerateTitle = true;
    p.AutoGenerateSummary = true;
    p.AutoGenerateTags = true;
    p.SummaryDetailLevel = "basic";
    p.SummaryLanguage = "";
    p.SummaryStyle = "meeting";
    p.SummaryInstructions = "";
    p.ContextLimit = 16384;
    p.RetentionDays = 0;
    p.ScreenRecordingEnabled = false;
    p.ScreenshotEnabled = false;
    p.ScreenshotIntervalSec = 30;
    p.ScreenRecordingFps = 15;
    p.ShowAppShortcut = "Ctrl+Shift+N";
    p.PushToTalkShortcut = "Ctrl+Space";
    p.NotesFolder = "";
    p.MeetingOffersEnabled = true;
    p.IgnoredMeetingApps = {};
    p.SilenceStopMinutes = 0;
    return p;
}

// Works on its own copy of p, so the caller's record is untouched unless moved in. Negative values
// become 0 and values above a maximum become that maximum; with a non-null changed, each
// correction adds a line such as "retentionDays -5 -> 0".
Preferences clampRanges(Preferences p, std::vector<std::string>* changed) {
    auto clamp = [&](int64_t& v, int64_t most, const char* key) {
        int64_t in = std::clamp<int64_t>(v, 0, most);
        if (in == v) return;
        if (changed) changed->push_back(strf("%s %lld -> %lld", key, static_cast<long long>(v), static_cast<long long>(in)));
        v = in;
    };
    clamp(p.RetentionDays, kMaxRetentionDays, "retentionDays");
    clamp(p.ScreenshotIntervalSec, kMaxScreenshotIntervalSec, "screenshotIntervalSec");
    clamp(p.ScreenRecordingFps, kMaxScreenRecordingFps, "screenRecordingFps");
    clamp(p.SilenceStopMinutes, kMaxSilenceStopMinutes, "silenceStopMinutes");
    return p;
}

// The names are the keys in preferences.json, used for reading and writing alike. A member without
// a row is neither saved nor loaded, and renaming a key cuts off the value in files already
// written.
const std::vector<Field<Preferences>>& preferencesFields() {
    using P = Preferences;
    static const std::vector<Field<P>> fields = {
        {"inputDeviceId", &P::InputDeviceID},
        {"loopbackDeviceId", &P::LoopbackDeviceID},
        {"silenceThreshold", &P::SilenceThreshold},
        {"minSpeechDuration", &P::MinSpeechDuration},
        {"asrModelId", &P::ASRModelID},
        {"language", &P::Language},
        {"ollamaUrl", &P::OllamaURL},
        {"ollamaModel", &P::OllamaModel},
        {"cloudApiKey", &P::CloudAPIKey, true},
        {"cloudModel", &P::CloudModel, true},
        {"diarizationEnabled", &P::DiarizationEnabled},
        {"minSpeakers", &P::MinSpeakers},
        {"maxSpeakers", &P::MaxSpeakers},
        {"clusterThreshold", &P::ClusterThreshold},
        {"systemAudioEnabled", &P::SystemAudioEnabled},
        {"saveAudioEnabled", &P::SaveAudioEnabled},
        {"autoGenerateTitle", &P::AutoGenerateTitle},
        {"autoGenerateSummary", &P::AutoGenerateSummary},
        {"autoGenerateTags", &P::AutoGenerateTags},
        {"summaryDetailLevel", &P::SummaryDetailLevel},
        {"summaryLanguage", &P::SummaryLanguage},
        {"titleSystemPrompt", &P::TitleSystemPrompt, true},
        {"titleUserPrompt", &P::TitleUserPrompt, true},
        {"summarySystemPrompt", &P::SummarySystemPrompt, true},
        {"summaryUserPrompt", &P::SummaryUserPrompt, true},
        {"tagsSystemPrompt", &P::TagsSystemPrompt, true},
        {"tagsUserPrompt", &P::TagsUserPrompt, true},
        {"combinedSystemPrompt", &P::CombinedSystemPrompt, true},
        {"combinedUserPrompt", &P::CombinedUserPrompt, true},
        {"summaryStyle", &P::SummaryStyle},
        {"summaryInstructions", &P::SummaryInstructions},
        {"contextLimit", &P::ContextLimit},
        {"retentionDays", &P::RetentionDays},
        {"screenRecordingEnabled", &P::ScreenRecordingEnabled},
        {"screenshotEnabled", &P::ScreenshotEnabled},
        {"screenshotIntervalSec", &P::ScreenshotIntervalSec},
        {"screenRecordingFps", &P::ScreenRecordingFps},
        {"showAppShortcut", &P::ShowAppShortcut},
        {"pushToTalkShortcut", &P::PushToTalkShortcut},
        {"notesFolder", &P::NotesFolder},
        {"yourName", &P::YourName, true},
        {"vocabulary", &P::Vocabulary},
        {"meetingOffersEnabled", &P::MeetingOffersEnabled},
        {"ignoredMeetingApps", &P::IgnoredMeetingApps},
        {"silenceStopMinutes", &P::SilenceStopMinutes},
    };
    return fields;
}

Json toJson(const Preferences& p) { return encodeRecord(p, preferencesFields()); }

Result<void> fromJson(const Json& j, Preferences& p) {
    return decodeRecord(j, p, preferencesFields(), "Preferences");
}

std::string encodePreferences(const Preferences& p) { return encodeJson(toJson(p), 2); }

PreferencesService::PreferencesService(std::string configDir) : preferences_(DefaultPreferences()) {
    if (configDir.empty()) {
        std::string home = homeDir();
        // With no known home directory the path is relative, ".config/vesko", and so depends on
        // the working directory.
        configDir = home.empty() ? joinPath(".config", "vesko") : joinPath(joinPath(home, ".config"), "vesko");
    }
    configDir_ = configDir;
    configPath_ = joinPath(configDir_, "preferences.json");
    makePrivateDir(configDir_);
    // Must come last, since it reads configPath_. It reports failures only to the log, so
    // construction goes on with the defaults.
    loadPreferences();
}

void PreferencesService::bindMethods(shell::Binder& b) {
    b.method("GetPreferences", this, &PreferencesService::GetPreferences);
    b.method("SavePreferences", this, &PreferencesService::SavePreferences);
    b.quick("GetVersion", this, &PreferencesService::GetVersion);
    b.quick("GetConfigDir", this, &PreferencesService::GetConfigDir);
}

void PreferencesService::loadPreferences() {
    bool noEntry = false;
    auto data = readFile(configPath_, &noEntry);
    if (!data) {
        if (!noEntry) VLOGT(Preferences, "Failed to read preferences: %s", data.error().message.c_str());
        return;
    }
    auto parsed = parseJson(*data);
    // Decoding starts from a blank record, not from DefaultPreferences, so a key the file lacks
    // does not pick up the default set there. Using a separate record also keeps a half-decoded
    // file out of preferences_.
    Preferences fresh{};
    if (parsed) {
        if (auto r = fromJson(*parsed, fresh); !r) parsed = std::unexpected(r.error());
    }
    if (!parsed) {
        VLOGT(Preferences, "Failed to parse preferences: %s", parsed.error().message.c_str());
        return;
    }
    std::vector<std::string> changed;
    // Only the copy in memory is corrected; the file keeps its out-of-range value until the next
    // save.
    fresh = clampRanges(std::move(fresh), &changed);
    for (const auto& c : changed) VLOGT(Preferences, "Warning: out of range, brought within: %s", c.c_str());
    {
        std::unique_lock lock(mu_);
        preferences_ = fresh;
    }
    VLOGT(Preferences, "Loaded preferences from %s", configPath_.c_str());
}

// Changes memory only and runs no hooks. A later SavePreferences replaces the whole record, so the
// identifier lasts only if the record passed in carries it.
void PreferencesService::setFirstRunModel(const std::string& id) {
    std::unique_lock lock(mu_);
    preferences_.ASRModelID = id;
}

Result<Preferences> PreferencesService::GetPreferences() const {
    std::shared_lock lock(mu_);
    return preferences_;
}

// SavePreferences reads both hooks without a lock, so set them before another thread can save.
void PreferencesService::setSaveHooks(std::function<Result<void>(const Preferences&)> check,
                                      std::function<void(const Preferences&)> saved) {
    checkBeforeSave_ = std::move(check);
    onSaved_ = std::move(saved);
}

// A refusal by the check hook leaves memory and file as they were. The hook sees the values before
// clamping. If writing the file fails, the error is returned and onSaved_ is not called, but
// memory already holds the new values.
Result<void> PreferencesService::SavePreferences(Preferences p) {
    if (checkBeforeSave_) {
        if (auto r = checkBeforeSave_(p); !r) return r;
    }
    {
        // Keeps the swap in memory and the write to disk together. Otherwise save A could encode
        // its bytes, save B swap and write, and A's write land last, leaving A in the file and B
        // in memory.
        std::lock_guard save(saveMu_);
        {
            // This inner scope must end before savePreferences, which locks mu_ again; a
            // std::shared_mutex cannot be locked twice by one thread.
            std::unique_lock lock(mu_);
            preferences_ = clampRanges(std::move(p));
        }
        if (auto r = savePreferences(); !r) return r;
    }
    // Runs after both locks are released, so the hook may read or save preferences itself. It gets
    // the stored, clamped record, because p has been moved from.
    if (onSaved_) onSaved_(get());
    return {};
}

// Called with saveMu_ held.
Result<void> PreferencesService::savePreferences() {
    std::string bytes;
    {
        // Held only while encoding, so readers do not wait for the disk.
        std::shared_lock lock(mu_);
        bytes = encodePreferences(preferences_);
    }
    if (auto r = makeDirs(dirName(configPath_), 0700); !r) return r;
    // Mode 0600 limits the file to its owner, as it can contain cloudApiKey.
    return writeFileAtomic(configPath_, bytes, 0600);
}

Result<std::string> PreferencesService::GetVersion() const { return std::string(VESKO_VERSION); }
Result<std::string> PreferencesService::GetConfigDir() const { return configDir_; }
Result<std::string> PreferencesService::GetSessionsDir() const { return sessionsDirIn(configDir_); }
Result<std::string> PreferencesService::GetModelsDir() const { return modelsDirIn(configDir_); }
Result<std::string> PreferencesService::GetVoiceProfilesDir() const {
    return joinPath(configDir_, "voice-profiles");
}

}  // namespace vesko
