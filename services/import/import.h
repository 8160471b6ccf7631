#pragma once
// Import of an existing recording: decodes an audio file, transcribes it on the batch
// path, finds its speakers when speaker detection is on, and stores it as a session
// with its audio, as if it had been recorded.
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "services/audio/wav_stream.h"
#include "services/preferences/preferences.h"
#include "services/sessions/session_record.h"
#include "services/speakers/diarizer.h"
#include "shell/file_chooser.h"
#include "shell/service.h"

namespace vesko {

class SessionService;

class ImportService : public shell::Service {
public:
    // The batch transcription of the speech service (ASRService::TranscribeAudio).
    using Transcriber =
        std::function<Result<std::vector<TranscriptSegment>>(std::vector<float> samples, std::string language)>;

    // diarizer and events may be null (no speaker detection, no events).
    ImportService(PreferencesService& prefs, SessionService& sessions, Transcriber transcribe,
                  SessionDiarizer* diarizer, shell::EventSink* events);

    std::string serviceName() const override { return "ImportService"; }
    void bindMethods(shell::Binder& b) override;

    // The window's file chooser; null (the default) makes ChooseAudioFile fail. Set once,
    // before the page can call.
    void setFileChooser(shell::FileChooser* chooser) { chooser_.store(chooser); }
    // Runs with the new session's identifier after each import (title, summary and tags in
    // the background). Set once, before ServiceStartup.
    void setAfterImport(std::function<void(const std::string& sessionID)> after) { afterImport_ = std::move(after); }

    // The audio is transcribed in parts of about this length, cut where it is quietest near
    // the end of each, so that memory stays the same whatever the file's length. Tests set
    // shorter parts; set before ServiceStartup.
    void setPartSeconds(double seconds) { partSeconds_ = seconds; }
    // Speaker detection takes the whole recording at once, and the native pipeline's
    // memory grows with the square of its length (about 4 GB at two hours): a longer
    // import keeps its transcript without speakers, and the log says why. Tests set a
    // shorter limit; set before ServiceStartup.
    void setMaxDiarized(std::chrono::seconds longest) { maxDiarized_ = longest; }

    // Returns the new session's identifier. Emits "import:progress" {"path", "progress",
    // "status"}: "decoding", "transcribing" (once per part), "diarizing", then "complete"
    // or "error" (with "error"). progress is the share of the whole import done, 0 to 1.
    // A failure leaves no session behind.
    Result<std::string> ImportAudioFile(std::string path, std::string language);
    // The path the user picked, or nullopt (null) when they cancelled.
    Result<std::optional<std::string>> ChooseAudioFile();

private:
    class Draft;

    Result<std::string> importFile(const std::string& path, const std::string& language);
    // Decodes the file straight into a new session's audio.wav.
    Result<void> decodeInto(const std::string& path, Draft& draft);
    // Times count from the start of the file.
    Result<std::vector<TranscriptSegment>> transcribeInParts(const std::string& path, const WavStreamWriter& wav,
                                                             const std::string& language);
    // Speakers are a bonus: a failure is logged and the session stays as it is.
    void diarize(const std::string& path, const std::string& sessionID, const WavStreamWriter& wav);
    void progress(const std::string& path, double fraction, const char* status);

    PreferencesService& prefs_;
    SessionService& sessions_;
    Transcriber transcribe_;
    SessionDiarizer* diarizer_;
    shell::EventSink* events_;
    std::atomic<shell::FileChooser*> chooser_{nullptr};
    std::function<void(const std::string&)> afterImport_;
    double partSeconds_ = 180;
    std::chrono::seconds maxDiarized_{2 * 3600};
};

}  // namespace vesko
