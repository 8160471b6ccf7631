#pragma once
// An EventSink for services built before the application object exists: events go to
// the sink attached later and are dropped while none is attached.
#include <atomic>

#include "shell/service.h"

namespace vesko::shell {

class EventRelay : public EventSink {
public:
    // Any thread. nullptr detaches.
    void attach(EventSink* target) { target_.store(target); }

    void emit(const std::string& name, const Json& data) override {
        if (EventSink* t = target_.load()) t->emit(name, data);
    }

private:
    std::atomic<EventSink*> target_{nullptr};
};

}  // namespace vesko::shell
