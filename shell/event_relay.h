#pragma once
// An event sink for services built before the application exists: it forwards to the
// application once attached, and drops events before that (and after detaching).
#include <atomic>
#include <string>

#include "shell/service.h"

namespace vesko::shell {

class EventRelay : public EventSink {
public:
    void attach(EventSink* target) { target_.store(target); }
    void emit(const std::string& name, const Json& data) override {
        if (EventSink* t = target_.load()) t->emit(name, data);
    }

private:
    std::atomic<EventSink*> target_{nullptr};
};

}  // namespace vesko::shell
