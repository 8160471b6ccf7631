#pragma once
// Notices another program opening a microphone (a call starting), offers to record it in
// the Record view and through a desktop notification, and stops a recording started from
// the offer once that program has let go of the microphone for the grace; apart from
// that, stops any recording after the minutes of silence the preferences name. It reads
// the sound server's stream events only, never audio, and records nothing by itself.
//
// One task owns the server connection and the decision; page calls and notification
// actions reach it through its inbox or under mu_. Recordings start and stop through
// RecordingService, like every other start and stop.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/record.h"
#include "services/audio/audio_capture.h"
#include "services/audio/last_sound.h"
#include "services/meetings/desktop_notifications.h"
#include "services/meetings/meeting_decision.h"
#include "services/preferences/preferences.h"
#include "shell/service.h"

namespace vesko {

class RecordingService;

inline constexpr const char* kMeetingDetected = "meeting:detected";        // {"app"}
inline constexpr const char* kMeetingOfferEnded = "meeting:offer-ended";   // {"app"}
inline constexpr const char* kMeetingEnding = "meeting:ending";            // {"app","sessionId","seconds"}
inline constexpr const char* kMeetingEndingCancelled = "meeting:ending-cancelled";  // {"app","sessionId"}

// How long a recording that follows a meeting goes on after the program let go: 30 s.
// Under test automation (VESKO_AUTOMATION=1) VESKO_MEETING_GRACE_SECONDS may set another,
// so the window tests need not wait half a minute.
inline constexpr std::chrono::seconds kMeetingGrace{30};
std::chrono::milliseconds meetingGrace();

// What the Record view shows of the watch when it is built.
struct MeetingState {
    std::string Offer;      // the program offered; "" when no offer stands
    std::string Following;  // the program whose meeting the recording follows; ""
    std::string SessionID;  // that recording's session; ""
    bool Stopping = false;  // the program let go: the recording stops in StopsIn seconds
    double StopsIn = 0;
};
Json toJson(const MeetingState& s);
Result<void> fromJson(const Json& j, MeetingState& s);

class MeetingService : public shell::Service {
public:
    struct Options {
        shell::EventSink* events = nullptr;
        // When the recording last heard sound (AudioService::lastSoundAt); empty: no
        // silence stop.
        std::function<LastSound::Clock::time_point()> lastSound;
        std::chrono::milliseconds grace = kMeetingGrace;
        std::chrono::milliseconds silenceMinute{60000};  // tests shorten a minute of silence
        std::chrono::milliseconds tick{250};
        bool notifications = true;
        std::string busAddress;  // "" = the session bus
    };
    MeetingService(PreferencesService& prefs, RecordingService& recording, Options options);
    ~MeetingService() override;

    std::string serviceName() const override { return "MeetingService"; }
    void bindMethods(shell::Binder& b) override;
    Result<void> ServiceStartup(std::stop_token appContext) override;
    Result<void> ServiceShutdown() override;

    // Records the standing offer of `app`; the recording stops by itself once app has let
    // go of the microphone for the grace. Returns the session's id.
    Result<std::string> RecordOffer(std::string app);
    // Drops the offer of `app`; `always` puts app on the ignore list.
    Result<void> IgnoreOffer(std::string app, bool always);
    // The recording that follows a meeting no longer stops by itself.
    Result<void> KeepRecording();
    Result<MeetingState> GetMeetingState() const;

    // Starts and ends the watch task (ServiceStartup and ServiceShutdown call these).
    void start();
    void stop();

private:
    using Clock = std::chrono::steady_clock;
    struct Inbox {
        struct Stream {
            bool open = false;
            capture::RecordStreamInfo info;
            uint32_t index = 0;
            Clock::time_point at;
        };
        std::vector<Stream> streams;
        std::vector<std::pair<uint32_t, std::string>> actions;  // notification id, action key
    };
    struct Follow {
        std::string app;
        std::string sessionID;
        std::optional<Clock::time_point> stopAt;  // the app let go: the grace runs
    };

    void run(std::stop_token stop);
    std::unique_ptr<capture::Context> connect(bool& toldUnreachable);
    void apply(Inbox& in);
    void onChange(const meetings::Change& c);
    void offer(const std::string& app);
    // Drops the standing offer, if it is app's ("" = any), and tells the page.
    void withdraw(const std::string& app);
    // Takes notifierMu_.
    void closeNotification(uint32_t id);
    void followTick(Clock::time_point now);
    void silenceTick(Clock::time_point now);
    void onAction(uint32_t id, const std::string& key);
    void push(Inbox::Stream s);
    void emit(const char* name, const Json& data);

    PreferencesService& prefs_;
    RecordingService& recording_;
    Options options_;
    std::string ownPid_;

    // The task's own, until it is joined.
    meetings::Decision decision_;
    bool toldNoNotifications_ = false;

    // Held across calls to the notification service (they have deadlines).
    std::mutex notifierMu_;  // guards notifier_
    std::unique_ptr<DesktopNotifications> notifier_;  // opened at the first offer

    // Lock order: notifierMu_, then mu_; inboxMu_ is taken alone. None is held while
    // calling RecordingService.
    mutable std::mutex mu_;  // guards the fields below
    std::string offer_;
    uint32_t offerNotification_ = 0;  // 0: none shown
    std::optional<Follow> follow_;

    std::mutex inboxMu_;  // guards inbox_
    std::condition_variable_any wake_;
    Inbox inbox_;

    std::jthread task_;
};

}  // namespace vesko
