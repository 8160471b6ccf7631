#include "services/audio/audio.h"

#include <algorithm>
#include <condition_variable>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "core/log.h"
#include "core/strings.h"

namespace vesko {
namespace {

// The file task's tick: at most this much audio lives only in memory.
constexpr std::chrono::milliseconds kFileWritePeriod{200};

// What the server opens when system audio is wanted but no source is named.
constexpr const char* kDefaultMonitor = "@DEFAULT_MONITOR@";

// The page's answer while a session's recording holds the capture.
constexpr const char* kRecordingRunning = "a recording is running";

// A level that is not a number reads as silence.
Json float32Json(float f) { return std::isfinite(f) ? shortestFloat32(f) : 0.0; }

}  // namespace

Json toJson(const RecordingState& s) {
    Json out = Json::object();
    out["isRecording"] = s.IsRecording;
    out["duration"] = s.Duration;
    out["audioLevel"] = float32Json(s.AudioLevel);
    // The key is left out when there is no session, so a reader has to treat a missing sessionId
    // as none.
    if (!s.SessionID.empty()) out["sessionId"] = s.SessionID;
    return out;
}

// Lenient on purpose of the checks below: null, a missing member or a member of the wrong type
// leaves the field as the caller had it. A value that is neither null nor an object is the one
// failure.
Result<void> fromJson(const Json& j, RecordingState& s) {
    if (j.is_null()) return {};
    if (!j.is_object()) return fail("expected an object for RecordingState");
    if (const Json* v = findMember(j, "isRecording"); v && v->is_boolean()) s.IsRecording = v->get<bool>();
    if (const Json* v = findMember(j, "duration"); v && v->is_number()) s.Duration = v->get<double>();
    if (const Json* v = findMember(j, "audioLevel"); v && v->is_number()) {
        s.AudioLevel = static_cast<float>(v->get<double>());
    }
    if (const Json* v = findMember(j, "sessionId"); v && v->is_string()) s.SessionID = v->get<std::string>();
    return {};
}

// Root mean square of the chunk: samples 0.5 and -0.5 give sqrt((0.25 + 0.25) / 2) = 0.5. The sum
// is kept in double so long chunks lose little precision, and the early return avoids 0 / 0, which
// would be NaN.
float chunkLevel(const float* samples, size_t n) {
    if (n == 0) return 0;
    double sum = 0;
    for (size_t i = 0; i < n; ++i) sum += static_cast<double>(samples[i]) * samples[i];
    return static_cast<float>(std::sqrt(sum / static_cast<double>(n)));
}

// ---- the service -------------------------------------------------------------------

AudioService::AudioService(PreferencesService& p) : prefs_(p) {}

AudioService::~AudioService() {
    stopSoundWatch();  // it asks for the devices under mu_
    // The devices' callbacks write the buffers below: stop them before anything goes.
    std::unique_lock lock(mu_);
    loopbackDevice_.reset();
    loopbackCtx_.reset();
    micDevice_.reset();
    micCtx_.reset();
}

// ConsumeSamples stays unbound: it drains what the live transcription has yet to read.
void AudioService::bindMethods(shell::Binder& b) {
    b.method("StartRecording", this, &AudioService::startSample);
    b.method("StopRecording", this, &AudioService::stopSample);
    b.method("GetRecordingState", this, &AudioService::GetRecordingState);
    b.method("GetAllSamples", this, &AudioService::sampleSamples);
    b.method("ListInputDevices", this, &AudioService::ListInputDevices);
    b.method("ListLoopbackDevices", this, &AudioService::ListLoopbackDevices);
    b.method("MoveSystemAudio", this, &AudioService::MoveSystemAudio);
}

Result<void> AudioService::ServiceStartup(std::stop_token) {
    VLOGT(Audio, "Service started");
    return {};
}

Result<void> AudioService::ServiceShutdown() {
    (void)StopRecording();
    {
        // Stopping has already finished the file, so the writer can go. From here GetAllSamples
        // answers from memory instead of reading back.
        std::lock_guard f(fileMu_);
        file_.reset();
    }
    VLOGT(Audio, "Service stopped");
    return {};
}

// Seconds on the steady clock, which changes to the wall clock do not move. The mixer gets its
// times for attaching and for pushed chunks from here, so they can be compared.
double AudioService::monotonicNow() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

Result<void> AudioService::StartRecording() { return startRecording(nullptr); }

Result<void> AudioService::startSample() {
    {
        // Held for the check alone: startRecording locks mu_ exclusively, and taking it again on
        // the same thread would deadlock.
        std::shared_lock lock(mu_);
        if (recordingToFile_) return fail(kRecordingRunning);
    }
    // A recording that starts in between makes startRecording refuse: nothing is stopped.
    return startRecording(nullptr);
}

Result<void> AudioService::stopSample() {
    // The check and the stop share one exclusive lock, so no file recording can begin between
    // them. That is why this calls stopLocked and not StopRecording, which would lock mu_ a second
    // time.
    std::unique_lock lock(mu_);
    if (recordingToFile_) return fail(kRecordingRunning);
    return stopLocked();
}

// Only what capture holds in memory: while streaming to a file that is nothing of the
// recording, and a file of hours would not fit in a reply.
Result<std::vector<float>> AudioService::sampleSamples() {
    std::shared_lock lock(mu_);
    if (recordingToFile_) return fail(kRecordingRunning);
    std::lock_guard s(samplesMu_);
    return allSamples_;
}

Result<void> AudioService::StartRecordingToFile(const std::string& path) {
    {
        std::shared_lock lock(mu_);
        // Checked before the file is made, so a second start leaves the first one's file alone.
        if (isRecording_) {
            VLOGT(Audio, "StartRecording called but already recording");
            return fail("already recording");
        }
    }
    auto file = WavStreamWriter::create(path);
    if (!file) return std::unexpected(file.error());
    // The lock of the check above is gone by now, so startRecording tests isRecording_ again and
    // refuses if another start came first.
    return startRecording(std::move(*file));
}

Result<void> AudioService::startRecording(std::unique_ptr<WavStreamWriter> file) {
    std::unique_lock lock(mu_);
    if (isRecording_) {
        VLOGT(Audio, "StartRecording called but already recording");
        return fail("already recording");
    }
    bool toFile = file != nullptr;
    {
        std::lock_guard f(fileMu_);
        file_ = std::move(file);
        fileError_ = {};
        failedTicks_ = 0;
        levelsPath_ = file_ ? levelsPathBeside(file_->path()) : "";
        levelsFile_.reset();
        levelsWritten_ = 0;
        levelsFailed_ = false;
        std::lock_guard s(samplesMu_);
        fileAbandoned_ = false;
        samples_.clear();
        allSamples_.clear();
        allSamples_.shrink_to_fit();  // the last recording may have been hours long
        toFile_.clear();
        toFile_.shrink_to_fit();
        streaming_ = toFile;
        mixer_.reset();
        levels_.clear();
        hasSystem_ = false;
    }
    Preferences p = prefs_.get();
    lastSound_.start(static_cast<float>(p.SilenceThreshold));  // before any callback runs
    if (auto r = startMicCapture(p); !r) {
        std::lock_guard f(fileMu_);
        file_.reset();
        return r;
    }
    if (toFile) fileTask_ = std::jthread([this](std::stop_token st) { fileLoop(st); });
    if (p.SystemAudioEnabled) {
        if (auto r = startLoopbackCapture(p); !r) {
            VLOGT(Audio, "System audio capture failed (continuing with mic only): %s", r.error().message.c_str());
        }
    }
    isRecording_ = true;
    recordingToFile_ = toFile;
    recordingStart_ = std::chrono::steady_clock::now();
    if (loopbackDevice_) {
        VLOGT(Audio, "Recording started (mic + system audio)");
    } else {
        VLOGT(Audio, "Recording started (mic only)");
    }
    return {};
}

// Opens a context, initialises a device on it and starts it. micDevice_ is set only once the
// device runs; every failure after the context is stored releases it again, so a later start
// begins from nothing.
Result<void> AudioService::startMicCapture(const Preferences& p) {
    VLOGT(Audio, "Initializing microphone capture...");
    auto ctx = capture::Context::open();
    if (!ctx) return failWrap("failed to init mic audio context", ctx.error());
    micCtx_ = std::move(*ctx);

    std::string source;  // the server's default source
    if (!p.InputDeviceID.empty()) {
        // An identifier that does not decode leaves source empty, and the default source is used
        // instead of failing the recording.
        if (auto id = parseDeviceID(p.InputDeviceID)) {
            source = capture::sourceNameFromDeviceId(*id);
            VLOGT(Audio, "Using input device: %s", p.InputDeviceID.c_str());
        }
    }
    auto dev = capture::Device::init(
        *micCtx_, source, "Microphone", [this](const float* d, size_t n) { onMicData(d, n); },
        [](const std::string& why) { VLOGT(Audio, "Warning: microphone capture ended: %s", why.c_str()); });
    if (!dev) {
        micCtx_.reset();
        return failWrap("failed to init mic capture device", dev.error());
    }
    if (auto r = (*dev)->start(); !r) {
        dev->reset();
        micCtx_.reset();
        return failWrap("failed to start mic capture", r.error());
    }
    micDevice_ = std::move(*dev);
    VLOGT(Audio, "Microphone capture started");
    return {};
}

Result<void> AudioService::startLoopbackCapture(const Preferences& p) {
    std::string deviceID = p.LoopbackDeviceID;
    if (deviceID.empty()) {
        auto chosen = autoSelectLoopbackDevice();
        if (!chosen) return failWrap("loopback auto-detect failed", chosen.error());
        if (chosen->empty()) {
            VLOGT(Audio, "No system audio devices available, skipping loopback");
            return {};
        }
        deviceID = *chosen;
        VLOGT(Audio, "Auto-selected system audio device: %s", deviceID.c_str());
    }
    VLOGT(Audio, "Initializing system audio capture (device: %s)...", deviceID.c_str());
    auto ctx = capture::Context::open();
    if (!ctx) return failWrap("failed to init loopback audio context", ctx.error());
    loopbackCtx_ = std::move(*ctx);

    // An identifier that does not decode means the default: for system audio that is
    // the default speaker's monitor, never the default source (the microphone again).
    std::string source = kDefaultMonitor;
    if (auto id = parseDeviceID(deviceID)) {
        std::string name = capture::sourceNameFromDeviceId(*id);
        if (!name.empty()) source = name;
    }
    auto dev = capture::Device::init(
        *loopbackCtx_, source, "System audio", [this](const float* d, size_t n) { onLoopbackData(d, n); },
        [](const std::string& why) { VLOGT(Audio, "Warning: system audio capture ended: %s", why.c_str()); });
    if (!dev) {
        loopbackCtx_.reset();
        return failWrap("failed to init loopback device", dev.error());
    }
    {
        std::lock_guard s(samplesMu_);
        mixer_.attachSystem(monotonicNow());
        hasSystem_ = true;
    }
    if (auto r = (*dev)->start(); !r) {
        dev->reset();
        {
            std::lock_guard s(samplesMu_);
            size_t from = allSamples_.size();
            mixer_.detachSystem(allSamples_);
            mirrorLocked(from);
            collectLevelsLocked();
            hasSystem_ = false;
        }
        loopbackCtx_.reset();
        return failWrap("failed to start loopback capture", r.error());
    }
    loopbackDevice_ = std::move(*dev);
    VLOGT(Audio, "System audio capture started");
    return {};
}

Result<void> AudioService::StopRecording() {
    std::unique_lock lock(mu_);
    return stopLocked();
}

Result<void> AudioService::stopLocked() {
    if (!isRecording_) {
        VLOGT(Audio, "StopRecording called but not recording, ignoring");
        return {};
    }
    if (loopbackDevice_) {
        VLOGT(Audio, "Stopping system audio capture...");
        loopbackDevice_->stop();
        loopbackDevice_.reset();
        VLOGT(Audio, "System audio capture stopped");
    }
    {
        // What system audio left pending joins the stream before the microphone stops.
        std::lock_guard s(samplesMu_);
        size_t from = allSamples_.size();
        mixer_.detachSystem(allSamples_);
        mirrorLocked(from);
    }
    loopbackCtx_.reset();
    if (micDevice_) {
        VLOGT(Audio, "Stopping microphone capture...");
        micDevice_->stop();
        micDevice_.reset();
        VLOGT(Audio, "Microphone capture stopped");
    }
    {
        std::lock_guard s(samplesMu_);
        collectLevelsLocked(true);
    }
    micCtx_.reset();
    isRecording_ = false;
    recordingToFile_ = false;
    Result<void> saved;
    if (fileTask_.joinable()) {
        fileTask_.request_stop();
        fileTask_.join();
    }
    {
        std::lock_guard f(fileMu_);
        if (file_) {
            // A write that failed earlier was retried in place: only the last ones decide.
            saved = writePendingLocked();
            if (auto r = file_->finish(); !r && saved) saved = r;
            if (levelsFile_) (void)levelsFile_->sync();
        }
    }
    if (!saved) {
        VLOGT(Audio, "Recording stopped; its file is incomplete: %s", saved.error().message.c_str());
        return saved;
    }
    VLOGT(Audio, "Recording stopped successfully");
    return {};
}

void AudioService::fileLoop(std::stop_token stop) {
    constexpr auto kWritePeriod = kFileWritePeriod;
    constexpr int kTicksPerSync = 25;  // the header and the disk catch up every 5 s
    std::mutex m;
    std::condition_variable_any cv;
    int sinceSync = 0;
    while (true) {
        {
            std::unique_lock l(m);
            cv.wait_for(l, stop, kWritePeriod, [] { return false; });
        }
        if (stop.stop_requested()) return;
        std::optional<Error> gaveUp;
        {
            std::lock_guard f(fileMu_);
            bool written = static_cast<bool>(writePendingLocked());
            // A sync waits for a write that went through, then catches up at once.
            if (written && ++sinceSync >= kTicksPerSync && file_) {
                auto r = file_->sync();
                // One the disk has no room for fails like a write: tried again at the next
                // tick, and counted toward the stop.
                bool full = !r && file_->outOfSpace();
                if (!full) sinceSync = 0;
                if (!r && fileError_) VLOGT(Audio, "Warning: %s", r.error().message.c_str());
                if (full) {
                    if (fileError_) fileError_ = r;
                    written = false;
                }
            }
            gaveUp = giveUpLocked(written);
        }
        if (gaveUp) {
            std::lock_guard h(handlerMu_);
            if (fileFailed_) fileFailed_(*gaveUp);
            return;
        }
    }
}

std::optional<Error> AudioService::giveUpLocked(bool written) {
    if (written) {
        if (failedTicks_ > 0) VLOGT(Audio, "Writing %s again", file_ ? file_->path().c_str() : "the recording");
        failedTicks_ = 0;
        fileError_ = {};
        return std::nullopt;
    }
    ++failedTicks_;
    if (failedTicks_ * kFileWritePeriod < fileGiveUp_.load()) return std::nullopt;
    {
        std::lock_guard s(samplesMu_);
        fileAbandoned_ = true;
        toFile_.clear();
        toFile_.shrink_to_fit();
    }
    Error why = file_ && file_->outOfSpace() ? Error("Recording stopped: the disk is full")
                                             : wrap("Recording stopped", fileError_.error());
    VLOGT(Audio, "%s; %s keeps what was written", why.message.c_str(), file_ ? file_->path().c_str() : "the file");
    return why;
}

void AudioService::onRecordingFileFailed(std::function<void(const Error&)> handler) {
    std::lock_guard h(handlerMu_);
    fileFailed_ = std::move(handler);
}

Result<void> AudioService::writePendingLocked() {
    writeLevelsLocked();
    std::vector<float> batch;
    {
        std::lock_guard s(samplesMu_);
        batch.swap(toFile_);
    }
    if (!file_ || batch.empty()) return {};
    auto r = file_->append(batch.data(), batch.size());
    if (!r) {
        // Kept for the next try: a disk that fills up may have room again after a while.
        std::lock_guard s(samplesMu_);
        if (!fileAbandoned_) toFile_.insert(toFile_.begin(), batch.begin(), batch.end());
        if (fileError_) {
            VLOGT(Audio, "Warning: %s", r.error().message.c_str());
            fileError_ = r;
        }
    }
    return r;
}

Result<RecordingState> AudioService::GetRecordingState() {
    std::shared_lock lock(mu_);
    RecordingState st;
    st.IsRecording = isRecording_;
    if (isRecording_) {
        st.Duration = std::chrono::duration<double>(std::chrono::steady_clock::now() - recordingStart_).count();
    }
    st.AudioLevel = audioLevel_.load();
    return st;
}

// Hands over what has arrived since the last call and leaves allSamples_ and toFile_ alone.
// Copying and then clearing keeps the capacity of samples_, so the callbacks can refill it with
// fewer allocations.
Result<std::vector<float>> AudioService::ConsumeSamples() {
    std::lock_guard lock(samplesMu_);
    std::vector<float> out(samples_);
    samples_.clear();
    return out;
}

void AudioService::WaitForSamples(std::stop_token stop, std::chrono::steady_clock::time_point until, size_t atLeast) {
    std::unique_lock lock(samplesMu_);
    samplesArrived_.wait_until(lock, stop, until, [&] { return samples_.size() >= atLeast; });
}

// With a file, the pending samples are written first so that the read-back includes them; this
// works during a recording and after it. Holding fileMu_ across both steps keeps the background
// task from writing in between.
Result<std::vector<float>> AudioService::GetAllSamples() {
    {
        std::lock_guard f(fileMu_);
        if (file_) {
            (void)writePendingLocked();
            return file_->readBack();
        }
    }
    std::lock_guard lock(samplesMu_);
    return allSamples_;
}

uint64_t AudioService::droppedSamples() {
    std::lock_guard lock(samplesMu_);
    return mixer_.droppedSamples();
}

uint64_t AudioService::unpairedSamples() {
    std::lock_guard lock(samplesMu_);
    return mixer_.unpairedSamples();
}

uint64_t AudioService::receivedSamples(AudioMixer::Source src) {
    std::lock_guard lock(samplesMu_);
    return mixer_.received(src);
}

void AudioService::appendLocked(AudioMixer::Source src, const float* data, size_t n) {
    size_t from = allSamples_.size();
    mixer_.push(src, data, n, monotonicNow(), allSamples_);
    mirrorLocked(from);
    collectLevelsLocked();
}

void AudioService::mirrorLocked(size_t from) {
    auto begin = allSamples_.begin() + static_cast<std::ptrdiff_t>(from);
    if (begin != allSamples_.end()) {
        samples_.insert(samples_.end(), begin, allSamples_.end());
        samplesArrived_.notify_all();
    }
    if (streaming_) {
        if (!fileAbandoned_) toFile_.insert(toFile_.end(), begin, allSamples_.end());
        allSamples_.clear();
    }
}

void AudioService::onMicData(const float* data, size_t n) {
    if (n == 0) return;
    float level = chunkLevel(data, n);
    audioLevel_.store(level);
    lastSound_.feed(level);
    micSilence_.feed(data, n);
    std::lock_guard lock(samplesMu_);
    appendLocked(AudioMixer::Mic, data, n);
}

void AudioService::onLoopbackData(const float* data, size_t n) {
    if (n == 0) return;
    lastSound_.feed(chunkLevel(data, n));
    std::lock_guard lock(samplesMu_);
    appendLocked(AudioMixer::System, data, n);
}

// ---- devices -----------------------------------------------------------------------

Result<std::vector<AudioDevice>> AudioService::ListInputDevices() {
    auto ctx = capture::Context::open();
    if (!ctx) return failWrap("failed to init audio context", ctx.error());
    auto devices = (*ctx)->captureDevices();
    if (!devices) return failWrap("failed to enumerate capture devices", devices.error());
    std::vector<AudioDevice> out;
    for (const auto& d : *devices) {
        if (isInputDevice(d)) out.push_back({deviceIDString(d.id), d.name, true, false});
    }
    return out;
}

// Softer than ListInputDevices: when enumeration fails the list is empty and the failure is
// logged, so system audio is skipped rather than reported as an error. A context that does not
// open is still an error.
Result<std::vector<AudioDevice>> AudioService::ListLoopbackDevices() {
    auto ctx = capture::Context::open();
    if (!ctx) return failWrap("failed to init audio context", ctx.error());
    auto devices = (*ctx)->captureDevices();
    if (!devices) {
        VLOGT(Audio, "Capture device enumeration failed: %s", devices.error().message.c_str());
        return std::vector<AudioDevice>{};
    }
    std::vector<AudioDevice> out;
    for (const auto& d : *devices) {
        if (isLoopbackDevice(d)) out.push_back({deviceIDString(d.id), d.name, false, true});
    }
    return out;
}

Result<std::string> AudioService::autoSelectLoopbackDevice() {
    auto devices = ListLoopbackDevices();
    if (!devices) return std::unexpected(devices.error());
    // Empty text tells startLoopbackCapture that there is nothing to record from, which differs
    // from a failure.
    if (devices->empty()) return std::string();
    VLOGT(Audio, "Auto-detect found %d system audio device(s)", static_cast<int>(devices->size()));
    return devices->front().ID;
}

}  // namespace vesko
