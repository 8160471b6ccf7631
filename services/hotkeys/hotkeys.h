#pragma once
// Ctrl+Shift+N shows or hides the window and Ctrl+Space starts or stops a recording,
// system-wide, whether or not the window has the focus.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "services/preferences/preferences.h"
#include "shell/service.h"

namespace vesko {

class HotkeyService : public shell::Service {
public:
    // Either action may be empty; a press of its combination then does nothing.
    HotkeyService(PreferencesService& prefs, std::function<void()> showWindow, std::function<void()> toggleRecord);
    ~HotkeyService() override;

    std::string serviceName() const override { return "HotkeyService"; }
    void bindMethods(shell::Binder&) override {}
    Result<void> ServiceStartup(std::stop_token appContext) override;
    Result<void> ServiceShutdown() override;

    // The combinations grabbed so far, e.g. "Ctrl+Shift+N".
    std::vector<std::string> registered() const;
    // True once both registrations were tried (whatever came of them).
    bool registrationFinished() const;

    struct Listener;

private:
    void registerHotkeys();

    PreferencesService& prefs_;
    std::function<void()> showWindow_;
    std::function<void()> toggleRecord_;
    int wakeFd_ = -1;  // an eventfd: written once, at shutdown
    std::thread xThread_;
    std::vector<std::shared_ptr<Listener>> listeners_;
    mutable std::mutex mu_;  // guards registered_, finished_
    std::vector<std::string> registered_;
    bool finished_ = false;
};

}  // namespace vesko
