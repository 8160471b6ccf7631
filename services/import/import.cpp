/*
 * Turns an audio file into a stored session. ImportAudioFile runs the whole chain and reports how
 * it ended, while importFile takes the steps in order and passes the first error up. The decoded
 * samples serve three steps in turn: transcription, saving as WAV, and speaker detection. The
 * session is stored before speakers are looked for, so trouble in that last step costs only the
 * speakers. All progress events share one scale from 0 to 1.
 */
#include "services/import/import.h"

#include <chrono>

#include "core/fsutil.h"
#include "core/log.h"
#include "core/samples.h"
#include "services/audio/audio_wav.h"
#include "services/import/audio_decoder.h"
#include "services/sessions/session.h"

namespace vesko {

namespace {

// Shares of the whole import in the progress events: decoding is quick next to the
// recognizer, and diarization comes last.
constexpr double kDecodeShare = 0.1;
// Transcription reports nothing while it runs: the events go from 0.1 straight to 0.9, and the
// latter is sent only when speaker detection really starts.
constexpr double kTranscribeEnd = 0.9;

// Holds for mono audio only, where one sample is one moment: at 16000 per second, 40000 samples
// give 2.5.
double secondsOf(size_t samples) { return static_cast<double>(samples) / kSampleRate; }

// The steady clock keeps the logged times right when the system time is changed during an import.
double elapsedSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// "meeting.m4a" -> "meeting": a title until the language model writes a better one.
std::string titleFromPath(const std::string& path) {
    std::string name = baseName(path);
    size_t dot = name.rfind('.');
    // Only the last extension goes, so "talk.final.mp3" becomes "talk.final". A dot in first place
    // does not count, otherwise ".wav" would give an empty title.
    if (dot != std::string::npos && dot > 0) name.resize(dot);
    return name;
}

}  // namespace

ImportService::ImportService(PreferencesService& prefs, SessionService& sessions, Transcriber transcribe,
                             SessionDiarizer* diarizer, shell::EventSink* events)
    : prefs_(prefs), sessions_(sessions), transcribe_(std::move(transcribe)), diarizer_(diarizer), events_(events) {}

void ImportService::bindMethods(shell::Binder& b) {
    b.method("ImportAudioFile", this, &ImportService::ImportAudioFile);
    b.method("ChooseAudioFile", this, &ImportService::ChooseAudioFile);
}

Result<std::optional<std::string>> ImportService::ChooseAudioFile() {
    // Loaded once, so the null check and the call below see the same pointer.
    shell::FileChooser* chooser = chooser_.load();
    if (!chooser) return fail("no file chooser available");
    return chooser->chooseFileToOpen(
        "Import Audio", {{"Audio files",
                          {"*.wav", "*.flac", "*.mp3", "*.ogg", "*.oga", "*.opus", "*.m4a", "*.aac", "*.mp4"}},
                         {"All files", {"*"}}});
}

Result<std::string> ImportService::ImportAudioFile(std::string path, std::string language) {
    VLOGT(Import, "Importing %s (language=%s)", path.c_str(), language.c_str());
    auto id = importFile(path, language);
    if (!id) {
        VLOGT(Import, "Import of %s failed: %s", path.c_str(), id.error().message.c_str());
        // A failed import also ends at progress 1.0, so listeners must tell the outcome by
        // "status" and not by the number.
        Json data{{"path", path}, {"progress", 1.0}, {"status", "error"}, {"error", id.error().message}};
        if (events_) events_->emit("import:progress", data);
        return failWrap("failed to import audio file", id.error());
    }
    progress(path, 1.0, "complete");
    // Runs after the "complete" event, when the session and any speakers found are already stored.
    if (afterImport_) afterImport_(*id);
    return id;
}

Result<std::string> ImportService::importFile(const std::string& path, const std::string& language) {
    auto t0 = std::chrono::steady_clock::now();
    progress(path, 0, "decoding");
    // Scales the decoder's own fraction into its share: half the file decoded is reported as 0.05.
    auto samples = DecodeAudioFile(path, [&](double f) { progress(path, f * kDecodeShare, "decoding"); });
    if (!samples) return std::unexpected(samples.error());
    VLOGT(Import, "Decoded %.1fs of audio in %.2fs", secondsOf(samples->size()), elapsedSince(t0));

    progress(path, kDecodeShare, "transcribing");
    auto t1 = std::chrono::steady_clock::now();
    // The transcriber takes its samples by value, so this hands it a copy; the original is still
    // needed for the WAV file and the speakers.
    auto segments = transcribe_(*samples, language);
    if (!segments) return failWrap("failed to transcribe", segments.error());
    VLOGT(Import, "Transcribed %zu segments in %.2fs", segments->size(), elapsedSince(t1));

    auto session = storeSession(path, language, *samples, std::move(*segments));
    if (!session) return std::unexpected(session.error());
    diarize(path, session->ID, *samples);
    VLOGT(Import, "Imported %s as session %s in %.2fs", path.c_str(), session->ID.c_str(), elapsedSince(t0));
    return session->ID;
}

Result<Session> ImportService::storeSession(const std::string& path, const std::string& language,
                                            const std::vector<float>& samples, std::vector<TranscriptSegment> segments) {
    // The session must exist first, because its identifier decides where the audio is saved.
    auto created = sessions_.CreateSession(language);
    if (!created) return std::unexpected(created.error());
    Session session = std::move(*created);
    // Gathers every failure after the creation into one result, so the cleanup below stands in a
    // single place.
    auto stored = [&]() -> Result<void> {
        session.Title = titleFromPath(path);
        session.Segments = std::move(segments);
        session.Duration = secondsOf(samples.size());
        auto audioPath = sessions_.GetSessionAudioPath(session.ID);
        if (!audioPath) return std::unexpected(audioPath.error());
        if (auto r = SaveSamplesToWAV(samples, *audioPath); !r) return failWrap("failed to save audio", r.error());
        session.AudioPath = *audioPath;
        return sessions_.SaveSession(session);
    }();
    if (!stored) {
        // A failed removal is only logged; the caller gets the error that stopped the import.
        if (auto r = sessions_.DeleteSession(session.ID); !r) {
            VLOGT(Import, "Warning: could not remove the unfinished session %s: %s", session.ID.c_str(),
                 r.error().message.c_str());
        }
        return std::unexpected(stored.error());
    }
    return session;
}

void ImportService::diarize(const std::string& path, const std::string& sessionID, const std::vector<float>& samples) {
    // Recordings of one second or less are skipped: 16000 samples return here, 16001 go on.
    if (!diarizer_ || !prefs_.get().DiarizationEnabled || samples.size() <= static_cast<size_t>(kSampleRate)) return;
    progress(path, kTranscribeEnd, "diarizing");
    Result<DiarizationResult> r = diarizeOrFail(*diarizer_, sessionID, samples);
    if (!r) {
        VLOGT(Import, "Warning: speaker detection failed for session %s: %s", sessionID.c_str(),
             r.error().message.c_str());
        return;
    }
    if (r->segments.empty() || r->speakers.empty()) {
        VLOGT(Import, "No speakers detected for session %s", sessionID.c_str());
        return;
    }
    // Counted now because the speakers are moved away in the next call.
    size_t n = r->speakers.size();
    if (auto u = sessions_.UpdateDiarization(sessionID, std::move(r->segments), std::move(r->speakers)); !u) {
        VLOGT(Import, "Warning: failed to save the speakers of session %s: %s", sessionID.c_str(),
             u.error().message.c_str());
        return;
    }
    VLOGT(Import, "%zu speakers detected for session %s", n, sessionID.c_str());
}

void ImportService::progress(const std::string& path, double fraction, const char* status) {
    if (events_) events_->emit("import:progress", Json{{"path", path}, {"progress", fraction}, {"status", status}});
}

}  // namespace vesko
