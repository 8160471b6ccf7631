/*
 * Runs one background task that watches record streams, offers to record a program's meeting and
 * stops recordings on its own. Stream callbacks and notification clicks only queue into the inbox
 * and wake the task, which on each pass applies the inbox, asks the decision for starts and ends,
 * then ticks the follow and the silence stop. Page calls run on their caller's thread and share
 * the offer and the follow with the task under mu_. Events and calls to other services are made
 * with mu_ released, so the state they need is copied out first.
 */
#include "services/meetings/meeting_service.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "core/log.h"
#include "core/strings.h"
#include "services/meetings/meeting_watch.h"
#include "services/recording/recording_service.h"

namespace vesko {
namespace {

// One table drives both directions of the JSON conversion, so a field added here is written and
// read alike.
const std::vector<Field<MeetingState>>& stateFields() {
    static const std::vector<Field<MeetingState>> f = {
        {"offer", &MeetingState::Offer},         {"following", &MeetingState::Following},
        {"sessionId", &MeetingState::SessionID}, {"stopping", &MeetingState::Stopping},
        {"stopsIn", &MeetingState::StopsIn},
    };
    return f;
}

constexpr std::chrono::seconds kReconnectAfter{2};

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

// The override applies only with VESKO_AUTOMATION exactly "1" and a whole positive number of
// seconds: "5" gives 5 s, while "5s", "0" and "" fall back to the default.
std::chrono::milliseconds meetingGrace() {
    const char* automation = std::getenv("VESKO_AUTOMATION");
    const char* v = std::getenv("VESKO_MEETING_GRACE_SECONDS");
    if (!automation || std::string_view(automation) != "1" || !v) return kMeetingGrace;
    char* end = nullptr;
    long long n = std::strtoll(v, &end, 10);
    if (end == v || *end != '\0' || n <= 0) return kMeetingGrace;
    return std::chrono::seconds(n);
}

Json toJson(const MeetingState& s) { return encodeRecord(s, stateFields()); }
Result<void> fromJson(const Json& j, MeetingState& s) { return decodeRecord(j, s, stateFields(), "MeetingState"); }

MeetingService::MeetingService(PreferencesService& prefs, RecordingService& recording, Options options)
    : prefs_(prefs), recording_(recording), options_(std::move(options)), ownPid_(std::to_string(getpid())) {}

MeetingService::~MeetingService() { stop(); }

void MeetingService::bindMethods(shell::Binder& b) {
    b.method("RecordOffer", this, &MeetingService::RecordOffer);
    b.method("IgnoreOffer", this, &MeetingService::IgnoreOffer);
    b.method("KeepRecording", this, &MeetingService::KeepRecording);
    b.method("GetMeetingState", this, &MeetingService::GetMeetingState);
}

Result<void> MeetingService::ServiceStartup(std::stop_token) {
    start();
    VLOGT(Meetings, "Service started");
    return {};
}

Result<void> MeetingService::ServiceShutdown() {
    stop();
    VLOGT(Meetings, "Service stopped");
    return {};
}

void MeetingService::start() {
    if (task_.joinable()) return;
    task_ = std::jthread([this](std::stop_token st) { run(st); });
}

void MeetingService::stop() {
    // Lets stop() be called twice, as when the destructor follows ServiceShutdown().
    if (!task_.joinable()) return;
    task_.request_stop();
    task_.join();
    // With the task joined first, it can no longer open a notifier. The notifier is destroyed here
    // because its callback writes to inbox_, which is declared after it and so would be destroyed
    // before it.
    std::lock_guard n(notifierMu_);
    notifier_.reset();
}

void MeetingService::emit(const char* name, const Json& data) {
    VLOGT(Meetings, "%s %s", name, data.dump().c_str());
    if (options_.events) options_.events->emit(name, data);
}

// --- page calls

Result<std::string> MeetingService::RecordOffer(std::string app) {
    {
        std::lock_guard lock(mu_);
        // An answer to an offer that was withdrawn or replaced fails here instead of recording for
        // the wrong program.
        if (offer_.empty() || offer_ != app) return fail(app + " no longer uses the microphone");
    }
    std::string language = prefs_.get().Language;
    if (language.empty()) language = "auto";
    VLOGT(Meetings, "Recording the meeting of %s", app.c_str());
    // A start that fails leaves the offer standing, to be answered again.
    auto id = recording_.Start(language);
    if (!id) return id;
    // Called without mu_, which withdraw() locks itself; the follow is then set under a lock of
    // its own.
    withdraw(app);
    {
        std::lock_guard lock(mu_);
        follow_ = Follow{app, *id, std::nullopt};
    }
    wake_.notify_all();  // the program may have let go already
    return id;
}

Result<void> MeetingService::IgnoreOffer(std::string app, bool always) {
    withdraw(app);
    if (!always) return {};
    Preferences p = prefs_.get();
    // The comparison ignores letter case, so "caller" is not added beside "Caller".
    if (meetings::isIgnored(p.IgnoredMeetingApps, app)) return {};
    p.IgnoredMeetingApps.push_back(app);
    if (auto r = prefs_.SavePreferences(p); !r) return failWrap("failed to save the ignore list", r.error());
    VLOGT(Meetings, "%s is ignored from now on", app.c_str());
    return {};
}

Result<void> MeetingService::KeepRecording() {
    std::optional<Follow> was;
    {
        std::lock_guard lock(mu_);
        // Taking the follow out leaves the recording running with nothing that ties it to the
        // program; followTick() then finds no follow and returns. The silence stop still applies.
        was.swap(follow_);
    }
    // The page hears of a cancelled ending only if the grace was running.
    if (was && was->stopAt) emit(kMeetingEndingCancelled, Json{{"app", was->app}, {"sessionId", was->sessionID}});
    return {};
}

Result<MeetingState> MeetingService::GetMeetingState() const {
    std::lock_guard lock(mu_);
    MeetingState s;
    s.Offer = offer_;
    if (follow_) {
        s.Following = follow_->app;
        s.SessionID = follow_->sessionID;
        if (follow_->stopAt) {
            s.Stopping = true;
            // The deadline may have passed before the task's next pass, hence the floor at zero.
            s.StopsIn = std::max(0.0, seconds(*follow_->stopAt - Clock::now()));
        }
    }
    return s;
}

// --- the offer

void MeetingService::offer(const std::string& app) {
    {
        std::lock_guard lock(mu_);
        if (!offer_.empty()) return;  // one offer at a time; the first program's stands
        offer_ = app;
    }
    // The page is told first, so the offer stands there even when no desktop notification can be
    // shown.
    emit(kMeetingDetected, Json{{"app", app}});
    if (!options_.notifications) return;
    // Held until notify() has returned and the id is stored, with mu_ taken inside it as the lock
    // order asks.
    std::lock_guard n(notifierMu_);
    if (!notifier_) {
        auto opened = DesktopNotifications::open(options_.busAddress,
                                                 [this](uint32_t id, const std::string& key) { onAction(id, key); });
        if (!opened) {
            // Logged once per run of failures; the next notification that is shown clears the
            // flag.
            if (!toldNoNotifications_) VLOGT(Meetings, "No desktop notifications: %s", opened.error().message.c_str());
            toldNoNotifications_ = true;
            return;
        }
        notifier_ = std::move(*opened);
    }
    auto id = notifier_->notify(app + " is using the microphone", "Record it with Vesko?",
                                {{"Record", "Record"}, {"Ignore", "Ignore"}});
    if (!id) {
        if (!toldNoNotifications_) VLOGT(Meetings, "No desktop notification: %s", id.error().message.c_str());
        toldNoNotifications_ = true;
        return;
    }
    toldNoNotifications_ = false;
    bool stale = false;
    {
        std::lock_guard lock(mu_);
        if (offer_ == app) offerNotification_ = *id;
        else stale = true;  // answered in the Record view meanwhile
    }
    // withdraw() had no id to close when the offer was answered, so the notification has to be
    // closed here.
    if (stale) notifier_->close(*id);
}

void MeetingService::closeNotification(uint32_t id) {
    if (id == 0) return;
    std::lock_guard n(notifierMu_);
    if (notifier_) notifier_->close(id);
}

void MeetingService::withdraw(const std::string& app) {
    uint32_t notification = 0;
    std::string was;
    {
        std::lock_guard lock(mu_);
        if (offer_.empty() || (!app.empty() && offer_ != app)) return;
        // Swapping under the lock lets one caller win: a second withdraw() of the same offer finds
        // it empty and sends no event.
        was.swap(offer_);
        notification = offerNotification_;
        offerNotification_ = 0;
    }
    emit(kMeetingOfferEnded, Json{{"app", was}});
    // Called with mu_ released, because closeNotification() takes notifierMu_, which comes before
    // mu_ in the lock order.
    closeNotification(notification);
}

void MeetingService::onAction(uint32_t id, const std::string& key) {
    {
        // Runs on the notifier's thread, so it only queues. Answering here could wait for
        // notifierMu_, which stop() holds while it destroys the notifier.
        std::lock_guard lock(inboxMu_);
        inbox_.actions.emplace_back(id, key);
    }
    wake_.notify_all();
}

// --- the task

void MeetingService::push(Inbox::Stream s) {
    {
        std::lock_guard lock(inboxMu_);
        inbox_.streams.push_back(std::move(s));
    }
    wake_.notify_all();
}

std::unique_ptr<capture::Context> MeetingService::connect(bool& toldUnreachable) {
    auto opened = capture::Context::open();
    if (opened) {
        capture::RecordStreamEvents events;
        events.opened = [this](const capture::RecordStreamInfo& info) {
            // Stamped on arrival, so a task busy elsewhere does not make the stream look younger
            // than it is.
            push({true, info, info.index, Clock::now()});
        };
        events.closed = [this](uint32_t index) { push({false, {}, index, Clock::now()}); };
        // A failed watch replaces the opened context with its error, so both kinds of failure take
        // the same path below.
        if (auto r = (*opened)->watchRecordStreams(std::move(events)); !r) opened = std::unexpected(r.error());
    }
    if (!opened) {
        if (!toldUnreachable) VLOGT(Meetings, "Warning: cannot watch the sound server: %s", opened.error().message.c_str());
        toldUnreachable = true;
        return nullptr;
    }
    toldUnreachable = false;
    return std::move(*opened);
}

void MeetingService::run(std::stop_token stop) {
    std::unique_ptr<capture::Context> ctx;
    bool toldUnreachable = false;
    // The clock's epoch lies in the past, so the first pass connects at once.
    Clock::time_point nextConnect{};
    while (!stop.stop_requested()) {
        auto now = Clock::now();
        if (ctx && !ctx->connected()) {
            ctx.reset();  // its callbacks have ended: what it told before is stale
            std::lock_guard lock(inboxMu_);
            // Queued streams belong to the old connection and go together with the table; queued
            // actions stay, since they come from the notification service. The next update() then
            // reports the running meetings as ended.
            inbox_.streams.clear();
            decision_.closeAll();
        }
        if (!ctx && now >= nextConnect) {
            ctx = connect(toldUnreachable);
            if (!ctx) nextConnect = now + kReconnectAfter;
        }
        Inbox in;
        {
            // Swapped out whole, so callbacks wait only for this moment and not for the work of
            // applying the events.
            std::lock_guard lock(inboxMu_);
            std::swap(in, inbox_);
        }
        // Inbox first, then the decision, then the ticks: followTick() asks which streams are open
        // and needs this pass's events in place.
        apply(in);
        for (const auto& c : decision_.update(Clock::now())) onChange(c);
        if (recording_.isRecording()) withdraw("");  // an offer stands only while nothing records
        followTick(Clock::now());
        silenceTick(Clock::now());

        auto until = Clock::now() + options_.tick;
        // A young stream may come of age before the tick is over, so the wait is cut short to its
        // due time.
        if (auto due = decision_.nextDue(); due && *due < until) until = *due;
        std::unique_lock lock(inboxMu_);
        // The predicate is checked before sleeping, so something queued during the pass is not
        // missed; a stop request also ends the wait.
        wake_.wait_until(lock, stop, until, [&] { return !inbox_.streams.empty() || !inbox_.actions.empty(); });
    }
    ctx.reset();
}

void MeetingService::apply(Inbox& in) {
    for (const auto& s : in.streams) {
        std::optional<std::string> app;
        // Left empty for a closed stream and for one that does not count, so an open stream whose
        // new properties rule it out is dropped. Erasing an index that is not in the table does
        // nothing.
        if (s.open) app = meetings::countingProgram(s.info, ownPid_);
        if (app) {
            decision_.opened(s.at, s.index, *app);
        } else {
            decision_.closed(s.index);
        }
    }
    for (const auto& [id, key] : in.actions) {
        std::string app;
        {
            std::lock_guard lock(mu_);
            // A click on an earlier offer's notification carries another id and is passed over; an
            // id of 0 would otherwise match the state with none shown.
            if (id == 0 || id != offerNotification_) continue;
            app = offer_;
        }
        // mu_ is released by now, since both answers lock it themselves.
        if (key == "Record") {
            if (auto r = RecordOffer(app); !r) VLOGT(Meetings, "Warning: %s", r.error().message.c_str());
        } else if (key == "Ignore") {
            (void)IgnoreOffer(app, false);
        }
    }
}

void MeetingService::onChange(const meetings::Change& c) {
    if (c.kind == meetings::Change::Ended) {
        VLOGT(Meetings, "%s let go of the microphone", c.app.c_str());
        // Touches only an offer of this very program. A recording that follows it is left to
        // followTick(), which grants the grace.
        withdraw(c.app);
        return;
    }
    Preferences p = prefs_.get();
    // A start passed over here or below is not kept for later: the program is offered again only
    // after this meeting has ended and another has started.
    if (!p.MeetingOffersEnabled) return;
    if (meetings::isIgnored(p.IgnoredMeetingApps, c.app)) {
        VLOGT(Meetings, "%s uses the microphone (ignored)", c.app.c_str());
        return;
    }
    if (recording_.isRecording()) {
        VLOGT(Meetings, "%s uses the microphone while a recording runs", c.app.c_str());
        return;
    }
    offer(c.app);
}

void MeetingService::followTick(Clock::time_point now) {
    // Asked before mu_ is taken, as no lock may be held while calling RecordingService.
    std::string sessionID = recording_.recordingSessionID();
    std::optional<Follow> f;
    {
        std::lock_guard lock(mu_);
        if (follow_ && follow_->sessionID != sessionID) follow_.reset();  // stopped otherwise
        // Work goes on with a copy, and each later lock checks that the follow is still of the
        // same session before changing it.
        f = follow_;
    }
    if (!f) return;
    bool holds = decision_.holds(f->app);
    // With a grace of 30 s, letting go at 100 s sets stopAt to 130 s; taking the microphone again
    // at 110 s clears it; otherwise the first pass at 130 s or later stops the recording.
    if (!holds && !f->stopAt) {
        {
            std::lock_guard lock(mu_);
            if (!follow_ || follow_->sessionID != f->sessionID) return;
            follow_->stopAt = now + options_.grace;
        }
        emit(kMeetingEnding, Json{{"app", f->app}, {"sessionId", f->sessionID},
                                  {"seconds", std::chrono::duration<double>(options_.grace).count()}});
    } else if (holds && f->stopAt) {
        {
            std::lock_guard lock(mu_);
            if (follow_ && follow_->sessionID == f->sessionID) follow_->stopAt.reset();
        }
        emit(kMeetingEndingCancelled, Json{{"app", f->app}, {"sessionId", f->sessionID}});
    } else if (f->stopAt && now >= *f->stopAt) {
        {
            std::lock_guard lock(mu_);
            if (!follow_ || follow_->sessionID != f->sessionID || !follow_->stopAt) return;  // kept meanwhile
            // Cleared before the stop, so a KeepRecording() that comes after this finds no ending
            // to cancel.
            follow_.reset();
        }
        recording_.stopFor(f->sessionID, "Recording stopped: " + f->app + " closed the microphone");
    }
}

void MeetingService::silenceTick(Clock::time_point now) {
    if (!options_.lastSound) return;
    int64_t minutes = prefs_.get().SilenceStopMinutes;
    // Zero or a negative number turns the silence stop off.
    if (minutes <= 0) return;
    std::string sessionID = recording_.recordingSessionID();
    if (sessionID.empty() || !recording_.isRecording()) return;
    // Five minutes at 60000 ms each make 300 s since the last sound.
    if (now - options_.lastSound() < minutes * options_.silenceMinute) return;
    VLOGT(Meetings, "No sound for %lld minutes: stopping session %s", static_cast<long long>(minutes),
          sessionID.c_str());
    recording_.stopFor(sessionID, strf("Recording stopped after %lld minute%s of silence",
                                       static_cast<long long>(minutes), minutes == 1 ? "" : "s"));
}

}  // namespace vesko
