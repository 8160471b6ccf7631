#pragma once
// Registered only with VESKO_AUTOMATION=1: hooks for the end-to-end tests and the
// shell benchmark (events from a back-end thread, round trips of arbitrary data).
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "shell/service.h"

namespace vesko::shell {

class AutomationService : public Service {
public:
    // quit: what the tray's "Quit" does.
    AutomationService(EventSink* events, std::function<void()> quit) : events_(events), quit_(std::move(quit)) {}
    ~AutomationService() override;
    std::string serviceName() const override { return "AutomationService"; }
    void bindMethods(Binder& b) override;
    Result<void> ServiceShutdown() override;

    // Returns its argument unchanged.
    Result<Json> Echo(Json value);
    // Emits `count` events named `name` from a new back-end thread; payloads are `data`
    // with "seq" set when `data` is an object.
    Result<void> EmitEvents(std::string name, Json data, int64_t count);
    // Sleeps, then returns: shows that a slow call does not block other calls.
    Result<std::string> Sleep(int64_t millis);
    // The tray's "Quit", for tests of the forced exit.
    Result<void> Quit();
    // Makes this service's shutdown take `millis` (a hanging service).
    Result<void> SetShutdownDelay(int64_t millis);

private:
    EventSink* events_;
    std::function<void()> quit_;
    std::atomic<int64_t> shutdownDelayMs_{0};
    std::mutex mu_;
    std::vector<std::jthread> emitters_;
};

}  // namespace vesko::shell
