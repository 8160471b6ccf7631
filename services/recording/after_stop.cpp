/*
 * Works on a finished session in the background. A call to start() puts a thread on tasks_, and
 * that thread goes through run(): speaker detection first, with its result stored in the session
 * and reported by events, then generation as the preferences say. mu_ covers the list and the
 * cancelled flag but not the work, so tasks run side by side. Ending takes two calls in order,
 * cancel() and then join().
 */
#include "services/recording/after_stop.h"

#include "core/log.h"
#include "core/samples.h"

namespace vesko {
namespace {

Json sessionEvent(const std::string& sessionID) { return Json{{"sessionId", sessionID}}; }

}  // namespace

AfterStopWork::AfterStopWork(PreferencesService& prefs, SessionStore& sessions, SessionDiarizer* diarizer,
                             SessionGeneration* generation, shell::EventSink* events)
    : prefs_(prefs), sessions_(sessions), diarizer_(diarizer), generation_(generation), events_(events) {}

AfterStopWork::~AfterStopWork() {
    cancel();
    join();
}

void AfterStopWork::emit(const std::string& name, const Json& data) {
    if (events_) events_->emit(name, data);
}

bool AfterStopWork::wantsSamples() const { return diarizer_ && prefs_.get().DiarizationEnabled; }

void AfterStopWork::start(const std::string& sessionID, std::vector<float> samples) {
    std::lock_guard g(mu_);
    // cancelled_ is not set back, so after a cancel a new session gets no task and its samples are
    // dropped.
    if (cancelled_) return;
    // Finished tasks are joined here, so the list stays as long as the running ones.
    for (auto it = tasks_.begin(); it != tasks_.end();) {
        // The flag is the last thing a task sets, so this join returns almost at once although mu_
        // is held.
        if (it->done->load()) {
            it->thread.join();
            it = tasks_.erase(it);
        } else {
            ++it;
        }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto& task = tasks_.emplace_back();
    task.done = done;
    // The recording is moved into the task, not copied, and its memory goes when the thread ends.
    task.thread = std::jthread([this, done, sessionID, samples = std::move(samples)](std::stop_token st) {
        run(st, sessionID, samples);
        done->store(true);
    });
}

void AfterStopWork::cancel() {
    std::lock_guard g(mu_);
    cancelled_ = true;
    for (auto& t : tasks_) t.thread.request_stop();
}

void AfterStopWork::join() {
    std::list<Task> tasks;
    {
        // The list is taken out so that the waiting happens without mu_. Tasks taken out are
        // beyond the reach of cancel(), which is why cancel() has to come first.
        std::lock_guard g(mu_);
        tasks.swap(tasks_);
    }
    for (auto& t : tasks) {
        if (t.thread.joinable()) t.thread.join();
    }
}

void AfterStopWork::run(std::stop_token stop, const std::string& sessionID, const std::vector<float>& samples) {
    // More than one second: shorter carries no speaker worth telling apart.
    if (diarizer_ && samples.size() > static_cast<size_t>(kSampleRate) && prefs_.get().DiarizationEnabled) {
        diarize(sessionID, samples);
    }
    // The stop request is looked at only here, between the two steps. A failed detection does not
    // prevent generation.
    if (stop.stop_requested() || !generation_) return;
    generation_->generateAsPreferred(sessionID, prefs_.get());
}

void AfterStopWork::diarize(const std::string& sessionID, const std::vector<float>& samples) {
    VLOGT(ASR, "Starting auto-diarization for session %s", sessionID.c_str());
    emit("diarization:start", sessionEvent(sessionID));
    Result<DiarizationResult> r = diarizeOrFail(*diarizer_, sessionID, samples);
    if (!r) {
        VLOGT(ASR, "Auto-diarization failed: %s", r.error().message.c_str());
        Json data = sessionEvent(sessionID);
        data["error"] = r.error().message;
        emit("diarization:error", data);
        return;
    }
    Json data = sessionEvent(sessionID);
    if (!r->segments.empty() && !r->speakers.empty()) {
        // Counted before the call below moves the list away.
        size_t speakers = r->speakers.size();
        if (auto u = sessions_.UpdateDiarization(sessionID, std::move(r->segments), std::move(r->speakers)); !u) {
            VLOGT(ASR, "Failed to save diarized session: %s", u.error().message.c_str());
        }
        VLOGT(ASR, "Auto-diarization complete for session %s: %zu speakers", sessionID.c_str(), speakers);
        data["speakers"] = speakers;
    } else {
        VLOGT(ASR, "Auto-diarization: no speakers detected for session %s", sessionID.c_str());
        data["speakers"] = 0;
    }
    emit("diarization:complete", data);
}

}  // namespace vesko
