#pragma once
// What follows a stopped recording, in the background and in one fixed order: speaker
// detection over the recording, then title, summary and tags as the preferences say.
// One task per stopped recording; several may run at once.
#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "services/preferences/preferences.h"
#include "services/recording/session_generation.h"
#include "services/sessions/session_store.h"
#include "services/speakers/diarizer.h"
#include "shell/service.h"

namespace vesko {

class AfterStopWork {
public:
    // diarizer, generation and events may be null (that step is skipped, no events).
    AfterStopWork(PreferencesService& prefs, SessionStore& sessions, SessionDiarizer* diarizer,
                  SessionGeneration* generation, shell::EventSink* events);
    // Joins the tasks still running.
    ~AfterStopWork();
    AfterStopWork(const AfterStopWork&) = delete;
    AfterStopWork& operator=(const AfterStopWork&) = delete;

    // Whether speaker detection will be asked for, so the stop reads the recording back.
    bool wantsSamples() const;
    // Starts the work for a saved session. samples: the whole recording (may be empty: no
    // speaker detection).
    void start(const std::string& sessionID, std::vector<float> samples);
    // The steps not begun yet are skipped; a step under way ends by itself.
    void cancel();
    void join();

private:
    struct Task {
        std::shared_ptr<std::atomic<bool>> done;
        std::jthread thread;
    };
    void run(std::stop_token stop, const std::string& sessionID, const std::vector<float>& samples);
    void diarize(const std::string& sessionID, const std::vector<float>& samples);
    void emit(const std::string& name, const Json& data);

    PreferencesService& prefs_;
    SessionStore& sessions_;
    SessionDiarizer* diarizer_;
    SessionGeneration* generation_;
    shell::EventSink* events_;

    std::mutex mu_;  // guards tasks_ and cancelled_
    std::list<Task> tasks_;
    bool cancelled_ = false;
};

}  // namespace vesko
