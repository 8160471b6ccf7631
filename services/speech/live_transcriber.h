#pragma once
// The live transcription of one recording: every 100 ms the samples capture gathered
// are taken and decoded, with the streaming recognizer or with the detector and the
// offline recognizer; each accepted segment is kept and sent as "asr:segment", the words
// still being said as "asr:partial".
#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "services/recording/audio_input.h"
#include "services/sessions/session_record.h"
#include "services/speech/partial_text.h"
#include "services/speech/recognizers.h"
#include "shell/service.h"

namespace vesko {

class LiveTranscriber {
public:
    // events may be null (no events).
    LiveTranscriber(AudioInput& audio, shell::EventSink* events);
    // Ends a task that still runs.
    ~LiveTranscriber();
    LiveTranscriber(const LiveTranscriber&) = delete;
    LiveTranscriber& operator=(const LiveTranscriber&) = delete;

    // Empties the transcript. Not while a task runs.
    void clear();
    // Empties the transcript and starts the task with these objects. Not while a task runs.
    void start(LiveRecognizers recognizers);
    // Ends the task and waits for it; nothing is decoded after this returns.
    void endTask();
    // After endTask: gives the detector what capture still holds, flushes it, decodes the
    // speech it still held, lets the recognizers go, and returns the whole transcript
    // that the filter keeps.
    std::vector<TranscriptSegment> finish();

    // The segments so far (or of the last transcription until the next start).
    std::vector<TranscriptSegment> segments() const;
    size_t segmentCount() const;

private:
    // The streaming path's state for one transcription; lives in the task.
    struct StreamingState {
        std::unique_ptr<OnlineDecoder> decoder;
        const void* recognizer = nullptr;  // the one decoder belongs to
        uint64_t utteranceStart = 0;       // sample offset where the current utterance began
    };

    // Takes mu_ only to append a segment, never across a native call.
    void loop(std::stop_token stop);
    void processStreaming(const std::vector<float>& batch, uint64_t offset, StreamingState& state);
    void processOfflineWithVAD(const std::vector<float>& batch);
    void flushPendingSpeech();
    // Takes mu_ to append, emits after releasing it.
    void addSegment(std::string text, double start, double end);
    void emit(const std::string& name, const Json& data);

    AudioInput& audio_;
    shell::EventSink* events_;

    // Written by start before the task begins; used by the task, and after it ended by
    // finish. Never by two threads at once.
    LiveRecognizers rec_;
    std::vector<float> vadCarry_;  // samples short of a whole detector window
    LivePartialText partial_{[this](const std::string& text) { emit("asr:partial", Json{{"text", text}}); }};
    std::jthread task_;

    mutable std::shared_mutex mu_;  // guards segments_
    std::vector<TranscriptSegment> segments_;
};

}  // namespace vesko
