#include "services/recording/recording.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>

#include "core/atomic_file.h"
#include "core/config_dirs.h"
#include "core/dir_list.h"
#include "core/fsutil.h"
#include "core/log.h"
#include "core/samples.h"
#include "core/strings.h"
#include "services/audio/audio_wav.h"
#include "services/audio/wav_stream.h"

namespace vesko {
namespace {

double secondsSince(const Timestamp& t) {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    // Seconds and nanoseconds are subtracted apart as integers, and the second difference may be
    // negative. From 10 s 900000000 ns to 12 s 100000000 ns gives 2 + (-0.8) = 1.2.
    double elapsed = static_cast<double>(ns / 1000000000 - t.seconds) + static_cast<double>(ns % 1000000000 - t.nanos) / 1e9;
    return std::max(elapsed, 0.0);  // a clock set back during the recording
}

std::string dirOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// lstat does not follow links, so a dangling link counts as existing. An lstat error of any kind
// reads as absent.
bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

Result<void> createMarker(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return fail(strf("open %s: %s", path.c_str(), errnoText(errno).c_str()));
    ::close(fd);
    // A power cut must not lose the marker, or the recording is never recovered.
    return syncDir(dirOf(path));
}

// A file already missing is no failure, so callers may remove one that was perhaps never created.
void removeFile(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        VLOGT(Recording, "Warning: could not remove %s: %s", path.c_str(), errnoText(errno).c_str());
    }
}

}  // namespace

RecordingCoordinator::RecordingCoordinator(PreferencesService& prefs, AudioInput& audio, SessionStore& sessions,
                                           std::chrono::milliseconds checkpointPeriod)
    : prefs_(prefs), audio_(audio), sessions_(sessions), checkpointPeriod_(checkpointPeriod) {}

RecordingCoordinator::~RecordingCoordinator() { stopCheckpoints(); }

// --- start and checkpoints

Result<Session> RecordingCoordinator::start(const std::string& language, Transcript transcript) {
    VLOGT(ASR, "Creating new session...");
    auto session = sessions_.CreateSession(language);
    if (!session) {
        VLOGT(ASR, "Failed to create session: %s", session.error().message.c_str());
        return std::unexpected(session.error());
    }
    auto path = sessions_.GetSessionAudioPath(session->ID);
    if (!path) return std::unexpected(path.error());
    Running run{*session, *path, joinPath(dirOf(*path), kRecordingMarker)};
    // The marker comes before the first sample: a file without it is never taken for a
    // recording cut short.
    if (auto r = createMarker(run.marker); !r) return failWrap("failed to start recording", r.error());

    VLOGT(ASR, "Starting audio recording...");
    if (auto r = audio_.StartRecordingToFile(run.audioPath); !r) {
        VLOGT(ASR, "Failed to start audio recording: %s", r.error().message.c_str());
        removeFile(run.audioPath);
        removeFile(run.marker);
        return failWrap("failed to start recording", r.error());
    }
    {
        // running_ must be filled before the checkpoints start: their thread copies the session
        // from it and ends at once when it finds none.
        std::lock_guard g(runMu_);
        running_ = std::move(run);
    }
    startCheckpoints(std::move(transcript));
    return *session;
}

void RecordingCoordinator::startCheckpoints(Transcript transcript) {
    checkpoints_ = std::jthread([this, t = std::move(transcript)](std::stop_token st) { checkpointLoop(st, t); });
}

// Call this without runMu_ held. A thread just started still needs that lock to copy the session,
// and the join would wait for it for ever. A second call does nothing, since a joined thread is no
// longer joinable.
void RecordingCoordinator::stopCheckpoints() {
    if (!checkpoints_.joinable()) return;
    checkpoints_.request_stop();
    checkpoints_.join();
}

void RecordingCoordinator::checkpointLoop(std::stop_token stop, Transcript transcript) {
    std::mutex m;
    std::condition_variable_any cv;
    Session base;
    {
        std::lock_guard g(runMu_);
        if (!running_) return;
        // Copied once, so the later rounds need no lock and go on unharmed when stop() empties
        // running_.
        base = running_->session;
        base.AudioPath = running_->audioPath;  // a recovered session finds its audio
    }
    // Number of segments in the last checkpoint that succeeded. With 3 written, a transcript of 3
    // is skipped and one of 4 is saved whole. A failed save leaves the number alone, so the next
    // round tries again even without a new segment.
    size_t written = 0;
    for (;;) {
        {
            std::unique_lock l(m);
            // The predicate is false throughout, so the wait ends only when the period is over or
            // a stop is requested, and a stop need not sit out the period. The first checkpoint
            // comes one period after the start.
            cv.wait_for(l, stop, checkpointPeriod_, [] { return false; });
        }
        if (stop.stop_requested()) return;
        std::vector<TranscriptSegment> segments = transcript();
        // The audio's length is in its file; only a new segment is worth a write.
        if (segments.size() == written) continue;
        Session s = base;
        s.Segments = std::move(segments);
        s.Duration = secondsSince(s.CreatedAt);
        size_t n = s.Segments->size();
        if (auto r = sessions_.SaveSession(std::move(s)); !r) {
            VLOGT(Recording, "Warning: checkpoint of session %s failed: %s", base.ID.c_str(), r.error().message.c_str());
            continue;
        }
        written = n;
    }
}

// --- stop

Result<std::optional<RecordingCoordinator::Stopped>> RecordingCoordinator::stop(const StopSteps& steps) {
    std::optional<Running> run;
    {
        std::lock_guard g(runMu_);
        run = std::move(running_);
        // A moved-from optional still holds a value, so without the reset a second stop would find
        // a recording here.
        running_.reset();
    }
    if (!run) return std::optional<Stopped>();
    const std::string& id = run->session.ID;
    if (steps.endLiveTask) steps.endLiveTask();
    // Joined before the final save, or a late checkpoint could overwrite the finished session with
    // an older transcript.
    stopCheckpoints();

    // Capture stops first, so that the file is the whole recording and the detector sees
    // no sample the saved audio lacks.
    Result<void> audioSaved = audio_.StopRecording();
    if (!audioSaved) VLOGT(ASR, "Failed to save audio: %s", audioSaved.error().message.c_str());
    struct stat st {};
    bool hasAudio = ::stat(run->audioPath.c_str(), &st) == 0 && static_cast<size_t>(st.st_size) > kWAVHeaderSize;
    // A sample is two bytes, so 32000 bytes after the header are 16000 samples, one second at 16
    // kHz. A file with nothing but a header counts as no audio.
    size_t recorded = hasAudio ? (static_cast<size_t>(st.st_size) - kWAVHeaderSize) / 2 : 0;
    VLOGT(ASR, "Collected %zu audio samples (%.1fs)", recorded, static_cast<double>(recorded) / kSampleRate);

    std::vector<TranscriptSegment> segments = steps.finalTranscript ? steps.finalTranscript() : std::vector<TranscriptSegment>{};

    // The stored session is read again, so what was saved into it since the start is kept. If that
    // fails, the audio and the marker stay in place.
    auto found = sessions_.GetSession(id);
    if (!found) return std::unexpected(found.error());
    Session session = std::move(*found);
    session.Segments = std::move(segments);
    session.Duration = secondsSince(session.CreatedAt);

    Preferences p = prefs_.get();
    // A file that could not be written whole stays, whatever the preference: it may be
    // all that is left of the recording.
    bool keepAudio = hasAudio && (p.SaveAudioEnabled || !audioSaved);
    // An empty path is saved before the file is deleted further down, so the saved session does
    // not point at audio that is about to go.
    session.AudioPath = keepAudio ? run->audioPath : "";

    if (auto r = sessions_.SaveSession(session); !r) {
        // The marker stays: the next start recovers the session from the file and the
        // last checkpoint.
        VLOGT(ASR, "Failed to save session: %s", r.error().message.c_str());
        return failWrap("failed to save session", r.error());
    }

    // Stays empty when the read fails. The stop still succeeds then, just without samples for
    // speaker detection.
    std::vector<float> samples;
    if (steps.wantSamples && hasAudio) {
        // Read back from the file: the recording was never whole in memory.
        auto loaded = LoadSamplesFromWAV(run->audioPath);
        if (loaded) samples = std::move(*loaded);
        else VLOGT(ASR, "Warning: audio for speaker detection not read: %s", loaded.error().message.c_str());
    }
    // The audio goes before the marker: a crash between the two leaves the marker, and the next
    // start finishes the job.
    if (!keepAudio) removeFile(run->audioPath);
    removeFile(run->marker);

    // The audio error is returned only now, with the session saved and the marker gone. The caller
    // sees a failure, yet the transcript is stored and no recovery will follow.
    if (!audioSaved) return failWrap("failed to save audio", audioSaved.error());
    return std::optional<Stopped>(Stopped{std::move(session), std::move(samples)});
}

// --- recovery

std::vector<std::string> RecordingCoordinator::recoverInterrupted() {
    std::vector<std::string> recovered;
    std::string root = sessionsDirIn(prefs_.configDir());
    auto entries = listDir(root);
    if (!entries) return recovered;  // no sessions yet
    std::vector<std::string> ids;  // in name order, which is creation order
    for (auto& e : *entries) {
        // A link in the sessions folder is no session of ours, wherever it points.
        if (e.isDir && exists(joinPath(joinPath(root, e.name), kRecordingMarker))) ids.push_back(std::move(e.name));
    }
    for (const auto& id : ids) {
        if (auto r = recoverOne(id, joinPath(root, id)); !r) {
            VLOGT(Recording, "Failed to recover session %s: %s", id.c_str(), r.error().message.c_str());
            continue;
        }
        recovered.push_back(id);
    }
    return recovered;
}

Result<void> RecordingCoordinator::recoverOne(const std::string& id, const std::string& dir) {
    auto found = sessions_.GetSession(id);
    if (!found) return std::unexpected(found.error());
    Session s = std::move(*found);
    s.ID = id;  // the folder is the session, whatever its record says
    std::string audio = joinPath(dir, "audio.wav");
    uint64_t samples = 0;
    bool hasAudio = false;
    bool foreign = false;  // an audio.wav we did not write: never changed or removed
    if (exists(audio)) {
        auto n = repairWAVFile(audio);
        if (!n) return std::unexpected(n.error());
        foreign = !n->samples;
        if (foreign) {
            VLOGT(Recording, "Warning: %s is not a recording of ours to change (%s); left as it is", audio.c_str(),
                  n->leftBecause.c_str());
        }
        samples = n->samples.value_or(0);
        hasAudio = samples > 0;
    }
    if (hasAudio) s.Duration = static_cast<double>(samples) / kSampleRate;
    bool keep = hasAudio && prefs_.get().SaveAudioEnabled;
    s.AudioPath = keep ? audio : "";
    s.Recovered = true;
    if (!s.Segments) s.Segments = std::vector<TranscriptSegment>{};
    size_t segments = s.Segments->size();
    if (auto r = sessions_.SaveSession(s); !r) return r;
    if (!keep && !foreign) removeFile(audio);
    removeFile(joinPath(dir, kRecordingMarker));
    VLOGT(Recording, "Recovered session %s: %.1fs of audio, %zu segments", id.c_str(),
         static_cast<double>(samples) / kSampleRate, segments);
    return {};
}

}  // namespace vesko
