/*
 * Turns one audio file into a saved session: samples stream from the decoder into a new session's
 * WAV file, are read back in parts for transcription, then once more as a whole for speaker
 * detection. Draft owns the session and its writer meanwhile, and deletes the session unless it is
 * kept, which happens only after the transcript is saved. Up to that point an error fails the
 * import; after it, speaker detection only logs its trouble. Progress goes to the event sink along
 * the way, and the follow-up callback runs last, after a successful import.
 */
#include "services/import/import.h"

#include <algorithm>
#include <chrono>

#include "core/fsutil.h"
#include "core/log.h"
#include "core/samples.h"
#include "core/strings.h"
#include "services/import/audio_decoder.h"
#include "services/sessions/session.h"

namespace vesko {

namespace {

// Shares of the whole import in the progress events: decoding is quick next to the
// recognizer, and diarization comes last.
constexpr double kDecodeShare = 0.1;
constexpr double kTranscribeEnd = 0.9;

double secondsOf(size_t samples) { return static_cast<double>(samples) / kSampleRate; }

double elapsedSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Where a part of the transcription ends: the middle of the quietest quarter second in
// the last 20 seconds of samples, so that a cut seldom falls into a word.
size_t quietCut(const std::vector<float>& samples) {
    constexpr size_t kFrame = kSampleRate / 4;
    constexpr size_t kSearch = 20 * kSampleRate;
    // Under half a second there is nothing to choose from, so the whole buffer is one part.
    if (samples.size() < 2 * kFrame) return samples.size();
    // A buffer of 20 seconds or less is searched from its middle on, so a part never shrinks below
    // half of what was read.
    size_t from = samples.size() > kSearch ? samples.size() - kSearch : samples.size() / 2;
    size_t best = samples.size() - kFrame;
    double bestEnergy = -1;
    for (size_t at = from; at + kFrame <= samples.size(); at += kFrame) {
        double e = 0;
        for (size_t i = at; i < at + kFrame; ++i) e += static_cast<double>(samples[i]) * samples[i];
        // The strict comparison keeps the earliest of equally quiet frames; -1 means that none was
        // measured yet.
        if (bestEnergy < 0 || e < bestEnergy) {
            bestEnergy = e;
            best = at;
        }
    }
    // For a part of 180 s (2880000 samples at 16 kHz) the search starts at 2560000; if that first
    // frame is the quietest, the cut falls at 2562000, or 160.125 s. The result is above zero for
    // any non-empty input, which the loop in transcribeInParts needs to advance.
    return best + kFrame / 2;
}

// "2:05:09"
std::string clockText(std::chrono::seconds t) {
    auto s = static_cast<long long>(t.count());
    // 7509 seconds give 2 hours, 125 % 60 = 5 minutes and 9 seconds.
    return strf("%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
}

// "meeting.m4a" -> "meeting": a title until the language model writes a better one.
std::string titleFromPath(const std::string& path) {
    std::string name = baseName(path);
    size_t dot = name.rfind('.');
    // Only the last extension goes ("a.b.mp3" gives "a.b"), and a name whose only dot comes first
    // stays whole, so the title does not end up empty.
    if (dot != std::string::npos && dot > 0) name.resize(dot);
    return name;
}

}  // namespace

// The services are held by reference and the diarizer and event sink as plain pointers, so all of
// them must outlive this object.
ImportService::ImportService(PreferencesService& prefs, SessionService& sessions, Transcriber transcribe,
                             SessionDiarizer* diarizer, shell::EventSink* events)
    : prefs_(prefs), sessions_(sessions), transcribe_(std::move(transcribe)), diarizer_(diarizer), events_(events) {}

void ImportService::bindMethods(shell::Binder& b) {
    b.method("ImportAudioFile", this, &ImportService::ImportAudioFile);
    b.method("ChooseAudioFile", this, &ImportService::ChooseAudioFile);
}

Result<std::optional<std::string>> ImportService::ChooseAudioFile() {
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
        // The event carries the bare message, while the caller gets it with a prefix. Progress is
        // 1 here too, so a listener must look at status to tell failure from success.
        Json data{{"path", path}, {"progress", 1.0}, {"status", "error"}, {"error", id.error().message}};
        if (events_) events_->emit("import:progress", data);
        return failWrap("failed to import audio file", id.error());
    }
    progress(path, 1.0, "complete");
    if (afterImport_) afterImport_(*id);
    return id;
}

// The session an import fills. It is made when the first samples arrive, so a file refused
// before any audio leaves nothing behind, and removed again unless the import kept it.
class ImportService::Draft {
public:
    Draft(SessionService& sessions, std::string language) : sessions_(sessions), language_(std::move(language)) {}
    Draft(const Draft&) = delete;
    Draft& operator=(const Draft&) = delete;
    // Runs on each early return of importFile. The writer is released before the session that
    // holds its file is deleted; a failed deletion can only be logged, since the import's own
    // error is already on its way to the caller.
    ~Draft() {
        if (!session_ || kept_) return;
        wav_.reset();
        if (auto r = sessions_.DeleteSession(session_->ID); !r) {
            VLOGT(Import, "Warning: could not remove the unfinished session %s: %s", session_->ID.c_str(),
                  r.error().message.c_str());
        }
    }

    Result<void> append(const float* samples, size_t n) {
        if (!wav_) {
            if (auto r = start(); !r) return r;
        }
        if (auto r = wav_->append(samples, n); !r) return failWrap("failed to save audio", r.error());
        return {};
    }

    // Null until the first samples arrived.
    WavStreamWriter* wav() const { return wav_.get(); }
    // Valid only after an append has succeeded; before that the optional is empty.
    Session& session() { return *session_; }
    void keep() { kept_ = true; }

private:
    Result<void> start() {
        auto created = sessions_.CreateSession(language_);
        if (!created) return std::unexpected(created.error());
        // Stored before the steps that can still fail, so that the destructor removes the session
        // if the audio path or the writer cannot be had.
        session_ = std::move(*created);
        auto audioPath = sessions_.GetSessionAudioPath(session_->ID);
        if (!audioPath) return std::unexpected(audioPath.error());
        auto wav = WavStreamWriter::create(*audioPath);
        if (!wav) return failWrap("failed to save audio", wav.error());
        wav_ = std::move(*wav);
        session_->AudioPath = *audioPath;
        return {};
    }

    SessionService& sessions_;
    std::string language_;
    std::optional<Session> session_;
    std::unique_ptr<WavStreamWriter> wav_;
    bool kept_ = false;
};

Result<std::string> ImportService::importFile(const std::string& path, const std::string& language) {
    auto t0 = std::chrono::steady_clock::now();
    Draft draft(sessions_, language);
    if (auto r = decodeInto(path, draft); !r) return std::unexpected(r.error());
    const WavStreamWriter& wav = *draft.wav();
    VLOGT(Import, "Decoded %.1fs of audio in %.2fs", secondsOf(wav.samples()), elapsedSince(t0));

    auto t1 = std::chrono::steady_clock::now();
    auto segments = transcribeInParts(path, wav, language);
    if (!segments) return failWrap("failed to transcribe", segments.error());
    VLOGT(Import, "Transcribed %zu segments in %.2fs", segments->size(), elapsedSince(t1));

    Session& session = draft.session();
    session.Title = titleFromPath(path);
    session.Segments = std::move(*segments);
    session.Duration = secondsOf(wav.samples());
    if (auto r = sessions_.SaveSession(session); !r) return std::unexpected(r.error());
    // From here on the session survives, so this must come after the save and before diarize,
    // whose failure must not cost the transcript.
    draft.keep();
    diarize(path, session.ID, wav);
    VLOGT(Import, "Imported %s as session %s in %.2fs", path.c_str(), session.ID.c_str(), elapsedSince(t0));
    return session.ID;
}

Result<void> ImportService::decodeInto(const std::string& path, Draft& draft) {
    progress(path, 0, "decoding");
    // The decoder's 0 to 1 is scaled to the first tenth of the import: half a file decoded shows
    // as 0.05. An error from append ends the decoding and comes back in n.
    auto n = DecodeAudioFileTo(
        path, [&](const float* s, size_t k) { return draft.append(s, k); },
        [&](double f) { progress(path, f * kDecodeShare, "decoding"); });
    if (!n) return std::unexpected(n.error());
    // The writer exists here because a decoding without a single sample fails above.
    if (auto r = draft.wav()->finish(); !r) return failWrap("failed to save audio", r.error());
    return {};
}

Result<std::vector<TranscriptSegment>> ImportService::transcribeInParts(const std::string& path,
                                                                        const WavStreamWriter& wav,
                                                                        const std::string& language) {
    const uint64_t total = wav.samples();
    // At least one second, whatever was set, so a tiny setting cannot yield empty parts. The
    // default of 180 s is 2880000 samples at 16 kHz.
    const auto part = std::max<size_t>(kSampleRate, static_cast<size_t>(partSeconds_ * kSampleRate));
    std::vector<TranscriptSegment> out;
    for (uint64_t at = 0; at < total;) {
        double done = static_cast<double>(at) / static_cast<double>(total);
        progress(path, kDecodeShare + (kTranscribeEnd - kDecodeShare) * done, "transcribing");
        auto samples = wav.read(at, part);
        if (!samples) return std::unexpected(samples.error());
        // An empty read would leave the position unchanged and the loop would never end.
        if (samples->empty()) return fail("cannot read back " + wav.path());
        // Only a part with more audio after it is cut; the last one runs to the end of the file.
        // What is dropped behind the cut is read again as the start of the next part.
        if (at + samples->size() < total) samples->resize(quietCut(*samples));
        // Taken now, because the samples are moved into the transcriber below.
        size_t n = samples->size();
        auto segments = transcribe_(std::move(*samples), language);
        if (!segments) return std::unexpected(segments.error());
        for (auto& s : *segments) {
            // The transcriber counts from the start of its part. With a part starting at sample
            // 2562000, a segment at 3 s becomes 163.125 s.
            s.StartTime += secondsOf(at);
            s.EndTime += secondsOf(at);
            out.push_back(std::move(s));
        }
        at += n;
    }
    return out;
}

void ImportService::diarize(const std::string& path, const std::string& sessionID, const WavStreamWriter& wav) {
    if (!diarizer_ || !prefs_.get().DiarizationEnabled || wav.samples() <= static_cast<uint64_t>(kSampleRate)) return;
    // Fractions of a second are dropped, so a recording of 7200.9 s still passes a limit of 7200.
    const auto whole = std::chrono::seconds(wav.samples() / kSampleRate);
    if (whole > maxDiarized_) {
        VLOGT(Import, "Speaker detection skipped for session %s: %s of audio, more than the %s it can take",
              sessionID.c_str(), clockText(whole).c_str(), clockText(maxDiarized_).c_str());
        return;
    }
    progress(path, kTranscribeEnd, "diarizing");
    // The detector takes the whole recording at once, as after a recording's stop; it
    // is the only copy held, the decoder's buffers and the transcription's parts gone.
    Result<DiarizationResult> r = [&]() -> Result<DiarizationResult> {
        // Local to the lambda, so the samples are freed before the result is looked at and stored.
        auto samples = wav.readBack();
        if (!samples) return std::unexpected(samples.error());
        return diarizeOrFail(*diarizer_, sessionID, *samples);
    }();
    if (!r) {
        VLOGT(Import, "Warning: speaker detection failed for session %s: %s", sessionID.c_str(),
              r.error().message.c_str());
        return;
    }
    if (r->segments.empty() || r->speakers.empty()) {
        VLOGT(Import, "No speakers detected for session %s", sessionID.c_str());
        return;
    }
    // Counted before the speakers are moved away, for the log line at the end.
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
