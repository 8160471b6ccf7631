#pragma once
// Capture of the microphone and, when the user allows it, of what the computer plays
// (a monitor source of the sound server), as one 16000 Hz mono float stream: `samples_`,
// drained by the transcription loop, and the whole recording, either in memory
// (`allSamples_`, a voice sample) or streamed to a WAV file (a session's recording). Also the microphone level for the page's meter, and the device lists.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "services/audio/audio_capture.h"
#include "services/audio/audio_mixer.h"
#include "services/audio/levels_file.h"
#include "services/audio/source_levels.h"
#include "services/audio/last_sound.h"
#include "services/audio/sound_watch.h"
#include "services/audio/wav_stream.h"
#include "services/preferences/preferences.h"
#include "shell/service.h"

namespace vesko {

struct AudioDevice {
    std::string ID;
    std::string Name;
    bool IsInput = false;
    bool IsLoopback = false;

    bool operator==(const AudioDevice&) const = default;
};
Json toJson(const AudioDevice& d);
Result<void> fromJson(const Json& j, AudioDevice& d);

struct RecordingState {
    bool IsRecording = false;
    double Duration = 0;
    float AudioLevel = 0;
    std::string SessionID;  // omitted from the JSON when empty; this service never fills it
};
Json toJson(const RecordingState& s);
Result<void> fromJson(const Json& j, RecordingState& s);

// Identifier strings the page stores for a device: the lower-case hex of the 256-byte
// identifier field without its trailing zero bytes, at least one byte ("00").
std::string deviceIDString(const capture::DeviceId& id);
// The identifier a string names, or none (the default device). A string that is not
// hexadecimal is logged; the empty string is not.
std::optional<capture::DeviceId> parseDeviceID(const std::string& s);

// Which of the page's lists a capture source belongs to. The server marks its monitors;
// names are the fallback for servers that do not: ".monitor" in a name means system audio
// only, "monitor of" means system audio and still a microphone (any letter case).
bool isInputDevice(const capture::DeviceInfo& d);
bool isLoopbackDevice(const capture::DeviceInfo& d);

// RMS of a chunk, summed in double precision.
float chunkLevel(const float* samples, size_t n);

class AudioService : public shell::Service {
public:
    explicit AudioService(PreferencesService& prefs);
    ~AudioService() override;

    std::string serviceName() const override { return "AudioService"; }
    void bindMethods(shell::Binder& b) override;
    Result<void> ServiceStartup(std::stop_token appContext) override;
    Result<void> ServiceShutdown() override;

    Result<void> StartRecording();
    // A recording whose whole lies in a WAV file at path, written as it is captured
    // (a few tenths of a second behind), not in memory.
    Result<void> StartRecordingToFile(const std::string& path);
    // For a recording to a file, also writes the rest and fixes the header; a failure
    // there is returned after capture has stopped (the file keeps what was written).
    Result<void> StopRecording();
    // Told, from the file task and at most once per recording, when the recording's file
    // could not be written for fileGiveUp in a row: "Recording stopped: the disk is full"
    // (or "Recording stopped: <write error>"). From then on the audio is no longer kept
    // for the file, so memory stays bounded until the owner stops the recording. Called
    // with no lock of this service held, except handlerMu_; set to null before the
    // handler's owner goes (no call is running or follows once this returns).
    void onRecordingFileFailed(std::function<void(const Error&)> handler);
    // How long writes may keep failing before that; tests shorten it.
    void setFileGiveUp(std::chrono::milliseconds after) { fileGiveUp_ = after; }
    Result<RecordingState> GetRecordingState();
    Result<std::vector<float>> ConsumeSamples();
    // Returns once `atLeast` samples wait for ConsumeSamples, at `until`, or on `stop`.
    // Takes samplesMu_.
    void WaitForSamples(std::stop_token stop, std::chrono::steady_clock::time_point until, size_t atLeast);
    // The whole recording; for a recording to a file, read back from the file.
    Result<std::vector<float>> GetAllSamples();
    Result<std::vector<AudioDevice>> ListInputDevices();
    Result<std::vector<AudioDevice>> ListLoopbackDevices();
    // Moves the running recording's system audio to the monitor of the output whose
    // description (as "audio:warning" names it) or name is `output`; the recording goes on.
    Result<void> MoveSystemAudio(std::string output);

    // Warnings about sound the recording misses, told through `emit` until
    // stopSoundWatch(). Call both without holding mu_ (lock order: watchMu_, then mu_).
    void startSoundWatch(SoundWatch::Emit emit);
    void stopSoundWatch();
    // The source system audio is recorded from; "" when it is not.
    std::string systemAudioSource();
    // When the current or last recording last heard either source above the "Silence
    // Threshold" preference (its start when never).
    LastSound::Clock::time_point lastSoundAt() const { return lastSound_.at(); }

    // The data callbacks' work, callable directly by tests: one chunk as the capture
    // thread delivers it. Takes samplesMu_ only, never mu_.
    void onMicData(const float* data, size_t n);
    void onLoopbackData(const float* data, size_t n);

    // Where [start, end) seconds of the current or last recording came from (source_levels.h);
    // "" when it has no system audio. Takes samplesMu_.
    std::string segmentSource(double start, double end);
    // Its source levels so far. Takes samplesMu_.
    std::vector<SourceLevel> sourceLevels();

    // How the mixer fared in the current or last recording.
    uint64_t droppedSamples();
    uint64_t unpairedSamples();
    uint64_t receivedSamples(AudioMixer::Source src);

private:
    // The page's voice sample, bound as StartRecording, StopRecording and GetAllSamples:
    // the same as those, but while a recording to a file runs they refuse with
    // "a recording is running" instead of stopping it, and the page never reads a file.
    Result<void> startSample();
    Result<void> stopSample();
    Result<std::vector<float>> sampleSamples();
    // StopRecording's work. Call with mu_ held (write side).
    Result<void> stopLocked();
    Result<void> startRecording(std::unique_ptr<WavStreamWriter> file);
    // The file task: writes what capture gathered for the file every tick, syncs now and then.
    void fileLoop(std::stop_token stop);
    // Writes toFile_ to the file. Call with fileMu_ held, not samplesMu_.
    Result<void> writePendingLocked();
    // Counts a tick's write; after fileGiveUp_ of failures, stops keeping audio for the
    // file and returns why. Call with fileMu_ held, not samplesMu_.
    std::optional<Error> giveUpLocked(bool written);
    // Both called with mu_ held (write side).
    Result<void> startMicCapture(const Preferences& p);
    Result<void> startLoopbackCapture(const Preferences& p);
    Result<std::string> autoSelectLoopbackDevice();
    // Passes a chunk through the mixer_; what became final goes to both buffers.
    // Call with samplesMu_ held.
    void appendLocked(AudioMixer::Source src, const float* data, size_t n);
    // Copies allSamples_[from..] (just made final) to samples_. Call with samplesMu_ held.
    void mirrorLocked(size_t from);
    // Moves the mixer's new level frames to levels_; `end` closes the last one. Call with
    // samplesMu_ held.
    void collectLevelsLocked(bool end = false);
    // Appends the frames not yet in the levels file, creating it once system audio joined.
    // A failure is logged, never the recording's. Call with fileMu_ held, not samplesMu_.
    void writeLevelsLocked();
    static double monotonicNow();

    PreferencesService& prefs_;

    std::shared_mutex mu_;  // guards micCtx_ .. recordingStart_; taken before samplesMu_
    std::unique_ptr<capture::Context> micCtx_;
    std::unique_ptr<capture::Device> micDevice_;
    std::unique_ptr<capture::Context> loopbackCtx_;
    std::unique_ptr<capture::Device> loopbackDevice_;
    bool isRecording_ = false;
    bool recordingToFile_ = false;  // a session's recording runs (StartRecordingToFile)
    std::chrono::steady_clock::time_point recordingStart_{};

    // Lock order: mu_, then fileMu_, then samplesMu_.
    std::mutex samplesMu_;  // guards samples_, allSamples_, toFile_, streaming_ and mixer_
    std::vector<float> samples_;
    std::condition_variable_any samplesArrived_;  // samples_ grew
    // The whole recording in memory; while streaming to a file, only the mixer's output
    // of the current chunk.
    std::vector<float> allSamples_;
    std::vector<float> toFile_;  // captured, not yet written to file_
    bool streaming_ = false;
    bool fileAbandoned_ = false;  // the file cannot be written: toFile_ no longer grows
    AudioMixer mixer_;
    LevelTrack levels_;
    bool hasSystem_ = false;  // system audio joined the current or last recording

    std::mutex fileMu_;  // guards file_, fileError_, failedTicks_ and levelsPath_ .. levelsFailed_
    std::unique_ptr<WavStreamWriter> file_;
    Result<void> fileError_;  // the first write that failed in a run of failures (logged once)
    int failedTicks_ = 0;     // file task ticks whose write failed, in a row
    std::string levelsPath_;  // beside the recording's file; "" for a voice sample
    std::unique_ptr<LevelsFileWriter> levelsFile_;
    size_t levelsWritten_ = 0;
    bool levelsFailed_ = false;  // logged once per recording
    std::jthread fileTask_;
    std::atomic<std::chrono::milliseconds> fileGiveUp_{std::chrono::seconds(10)};
    std::mutex handlerMu_;  // guards fileFailed_; taken alone
    std::function<void(const Error&)> fileFailed_;

    // Written by the microphone callback, read by GetRecordingState: atomic, because a
    // callback must never wait on mu_.
    std::atomic<float> audioLevel_{0};
    soundwarn::SilenceRun micSilence_;  // fed by the microphone callback, lock-free
    LastSound lastSound_;  // fed by both callbacks, lock-free

    std::mutex watchMu_;  // guards watch_
    std::unique_ptr<SoundWatch> watch_;
};

}  // namespace vesko
