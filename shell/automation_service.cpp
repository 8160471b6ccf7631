#include "shell/automation_service.h"

#include <chrono>

namespace vesko::shell {

AutomationService::~AutomationService() { ServiceShutdown(); }

void AutomationService::bindMethods(Binder& b) {
    b.quick("Echo", this, &AutomationService::Echo);
    b.method("EmitEvents", this, &AutomationService::EmitEvents);
    b.method("Sleep", this, &AutomationService::Sleep);
    b.method("Quit", this, &AutomationService::Quit);
    b.method("SetShutdownDelay", this, &AutomationService::SetShutdownDelay);
}

Result<Json> AutomationService::Echo(Json value) { return value; }

// Returns before the events are sent. A count of 3 gives seq 0, 1, 2, replacing any "seq" in data;
// zero or less sends none.
Result<void> AutomationService::EmitEvents(std::string name, Json data, int64_t count) {
    std::lock_guard lock(mu_);
    emitters_.emplace_back([this, name, data, count](std::stop_token st) {
        for (int64_t i = 0; i < count && !st.stop_requested(); ++i) {
            Json payload = data;
            if (payload.is_object()) payload["seq"] = i;
            events_->emit(name, payload);
        }
    });
    return {};
}

Result<std::string> AutomationService::Sleep(int64_t millis) {
    // Capped at ten seconds: 60000 sleeps 10000 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(millis, 10000)));
    return std::string("slept");
}

Result<void> AutomationService::Quit() {
    if (quit_) quit_();
    return {};
}

Result<void> AutomationService::SetShutdownDelay(int64_t millis) {
    shutdownDelayMs_ = millis;
    return {};
}

Result<void> AutomationService::ServiceShutdown() {
    // The exchange spends the delay once, so the destructor's second call does not wait again.
    if (int64_t ms = shutdownDelayMs_.exchange(0); ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
    std::vector<std::jthread> emitters;
    {
        std::lock_guard lock(mu_);
        emitters.swap(emitters_);
    }
    emitters.clear();  // requests stop and joins
    return {};
}

}  // namespace vesko::shell
