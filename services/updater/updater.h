#pragma once
// UpdaterService: asks the update server for a newer program file, downloads it,
// proves it whole (SHA-256 from the manifest) and made by us (Ed25519 signature
// beside it, checked against a key built into the program), puts it in place of the
// running program file (the old one kept as ".bak"), starts it and ends this process.
#include <chrono>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>

#include "core/result.h"
#include "services/updater/release_key.h"
#include "services/updater/update_check.h"
#include "shell/service.h"

namespace vesko {

struct UpdaterOptions {
    std::string version = VESKO_VERSION;
    // Unset: updateManifestURL() at every check.
    std::optional<std::string> manifestURL;
    // Whose signature a new program file must carry (Ed25519, hex). The program keeps
    // the release key; tests build an updater with a key of their own.
    std::string publicKeyHex = kReleasePublicKey;
    // Path of the running program file; unset means the one the kernel reports.
    std::function<Result<std::string>()> executablePath;
    // Asked whether a package owns the program file (`dpkg-query -S <path>`).
    std::string dpkgQuery = "/usr/bin/dpkg-query";
    // Runs just before the new program starts, and again if it cannot be started:
    // the program lets go of its single-instance guard so that the new process is not
    // turned away while this one is still ending.
    std::function<void()> releaseInstance;
    std::function<void()> reacquireInstance;
    // How this process ends after starting the new one.
    std::function<void()> exitProcess;
    std::chrono::milliseconds relaunchOverlap{500};
};

class UpdaterService : public shell::Service {
public:
    // events may be null: nothing is emitted then.
    UpdaterService(shell::EventSink* events, UpdaterOptions options);

    std::string serviceName() const override { return "UpdaterService"; }
    void bindMethods(shell::Binder& b) override;
    Result<void> ServiceStartup(std::stop_token) override { return {}; }
    Result<void> ServiceShutdown() override { return {}; }

    Result<std::string> GetCurrentVersion();
    Result<std::string> GetState();
    Result<std::optional<UpdateInfo>> GetUpdateInfo();
    Result<std::string> GetLastError();
    Result<std::optional<UpdateInfo>> CheckForUpdate();
    // Returns only on failure: on success this process ends.
    Result<void> DownloadAndApply();

private:
    Result<UpdateManifest> fetchManifest();
    Result<void> downloadFile(const std::string& url, const std::string& dest, int64_t fallbackSize);
    Result<void> verifySignature(const std::string& url, const std::string& path);
    Result<void> installUpdate(const std::string& newPath);
    Result<std::string> programPath();
    void setState(const std::string& state);
    void setLastError(const std::string& text);
    // State "error", lastError = cause; returns context wrapped around cause.
    std::unexpected<Error> failWith(const std::string& context, const Error& cause);

    shell::EventSink* events_;
    UpdaterOptions options_;

    std::shared_mutex mu_;  // guards state_, updateInfo_, lastError_
    std::string state_ = "idle";
    std::optional<UpdateInfo> updateInfo_;
    std::string lastError_;
};

}  // namespace vesko
