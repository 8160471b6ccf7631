#pragma once
// Screen video and periodic screenshots of a session, into sessions/<id>/screen/, by
// running ffmpeg's X11 screen grab.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "services/preferences/preferences.h"
#include "shell/service.h"

namespace vesko {

class Process;

class ScreenService : public shell::Service {
public:
    // secondUnit: how long one second of ScreenshotIntervalSec lasts (tests shorten it).
    // screenshotLimit: how long one screenshot may take before its ffmpeg is killed.
    explicit ScreenService(PreferencesService& prefs,
                           std::chrono::milliseconds secondUnit = std::chrono::seconds(1),
                           std::chrono::milliseconds screenshotLimit = std::chrono::seconds(30));

    std::string serviceName() const override { return "ScreenService"; }
    void bindMethods(shell::Binder& b) override;
    Result<void> ServiceStartup(std::stop_token) override;
    Result<void> ServiceShutdown() override;

    Result<void> StartRecording(std::string sessionID);
    Result<void> StopRecording();
    Result<bool> IsRecording();
    Result<std::string> GetVideoPath(std::string sessionID);
    Result<std::vector<std::string>> GetScreenshots(std::string sessionID);
    Result<std::string> TakeScreenshot(std::string sessionID);

    struct StopSignal;

private:
    Result<std::string> screenDir(const std::string& sessionID);
    Result<std::string> createScreenDir(const std::string& sessionID);
    Result<void> startFFmpegRecording(const std::string& dir, int fps, const std::string& ffmpeg);

    PreferencesService& prefs_;
    std::chrono::milliseconds secondUnit_;
    std::chrono::milliseconds screenshotLimit_;
    std::mutex mu_;  // guards the fields below; never held while a screenshot is taken
    bool isRecording_ = false;
    std::shared_ptr<Process> ffmpegCmd_;
    std::shared_ptr<std::atomic<bool>> ffmpegInterrupted_;  // set before our SIGINT
    std::shared_ptr<StopSignal> screenshotStop_;
    std::string sessionDir_;
};

}  // namespace vesko
