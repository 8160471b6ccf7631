#pragma once
// A direct client of the desktop's notification service (org.freedesktop.Notifications
// on the session bus), so that a test can stand in for the service on a private bus.
// Its signals arrive on a thread of its own with a GMainContext of its own.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/result.h"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GMainContext GMainContext;
typedef struct _GVariant GVariant;

namespace vesko {

class DesktopNotifications {
public:
    struct Action {
        std::string key;
        std::string label;
    };
    // Told on the client's thread when the user chose an action of a notification of ours.
    using Invoked = std::function<void(uint32_t id, const std::string& key)>;

    // busAddress "" = the session bus, never started for us. Fails when no bus answers.
    static Result<std::unique_ptr<DesktopNotifications>> open(const std::string& busAddress, Invoked invoked);
    ~DesktopNotifications();
    DesktopNotifications(const DesktopNotifications&) = delete;
    DesktopNotifications& operator=(const DesktopNotifications&) = delete;

    // Shows a notification until it is closed; the actions only when the service shows
    // buttons. Fails when no notification service answers. Any thread.
    Result<uint32_t> notify(const std::string& summary, const std::string& body, const std::vector<Action>& actions);
    void close(uint32_t id);

private:
    DesktopNotifications(Invoked invoked);
    void run(const std::string& address);
    Result<GVariant*> call(const char* method, GVariant* parameters, const char* replyType);
    static void onSignal(GDBusConnection*, const char*, const char*, const char*, const char* signal,
                         GVariant* parameters, void* self);

    Invoked invoked_;
    GMainContext* context_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;  // guards bus_, ready_ and error_ until ready_; bus_ is fixed after
    std::condition_variable readyCv_;
    bool ready_ = false;
    std::string error_;
    GDBusConnection* bus_ = nullptr;
    unsigned subscription_ = 0;
};

}  // namespace vesko
