#pragma once
// UpdaterService: asks the update server for a newer program file and installs it.
// The release key (built in) signs a statement naming the platform, version, size and
// SHA-256 of each release (update_check.h); the statement for the offer is checked
// before anything is downloaded, the download is capped at its size and hashed as it is
// written into a file beside the running program, and that same file is renamed into
// place (the old one kept as ".bak"). The new program is then started and must confirm
// its start over an inherited socket; only then does this process leave, through the
// program's own quit path, while the new one waits for it to end before starting its
// services. Without the confirmation the old file is put back and this process goes on.
// Refused while a recording runs; one update at a time.
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>

#include "core/atomic_file.h"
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
    // Runs just before the new program starts, and (reacquire) when it could not be
    // started or did not confirm: the program lets go of its single-instance guard so
    // that the new process is not turned away while this one still runs.
    std::function<void()> releaseInstance;
    std::function<void()> reacquireInstance;
    // True while a recording (of sound or of the screen) runs: an update is refused then,
    // as ending this process would cut it short.
    std::function<bool()> recordingActive;
    // Ends this program through its normal quit path once the new one has confirmed its
    // start (setQuit for the program, whose quit exists only after the application does).
    // Unset: DownloadAndApply returns and the caller ends the process.
    std::function<void()> quit;
    // How long the new program has to confirm its start before it is ended and the old
    // file put back.
    std::chrono::milliseconds confirmTimeout{15000};
};

// The environment variable through which an updating process hands the new program one
// end of a Unix socket pair (a decimal descriptor number). One byte from the new program
// confirms its start; the old process's end closes when it has ended.
inline constexpr const char* kUpdateConfirmFdVar = "VESKO_UPDATE_CONFIRM_FD";
inline constexpr const char* kStopRecordingFirst = "stop the recording before updating";

// In a program started by an update, once it holds the single-instance guard and has
// made its window, before its services start: confirms the start, then waits until the
// updating process has ended (at most waitForOld; it quits at once and is forced out
// after 5 s), so that the two never run their services at once. Does nothing when the
// program was not started by an update; the variable is removed either way.
void confirmUpdatedStart(std::chrono::milliseconds waitForOld = std::chrono::seconds(10));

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
    // On success the new program runs and this one has been asked to quit (options.quit).
    // Errors: "no update available", "an update is already in progress", "stop the
    // recording before updating", or a failure of one step, wrapped by the step's words.
    Result<void> DownloadAndApply();

    // Before ServiceStartup.
    void setQuit(std::function<void()> quit) { options_.quit = std::move(quit); }

private:
    Result<UpdateManifest> fetchManifest();
    Result<void> apply(const UpdateInfo& info);
    // The download written into out, capped at size bytes; returns the SHA-256 (hex) of
    // exactly the bytes written.
    Result<std::string> downloadInto(AtomicFile& out, const std::string& url, int64_t size);
    Result<void> verifySignature(const std::string& url, const std::string& statement);
    // Backup link, then staged renamed over current.
    Result<void> installUpdate(AtomicFile& staged, const std::string& current, const std::string& backup);
    // Starts current and waits for its confirmation; on failure ends it and puts backup back.
    Result<void> relaunch(const std::string& current, const std::string& backup);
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
    std::atomic<bool> applying_{false};  // a DownloadAndApply runs (or has handed over)
    int handoverFd_ = -1;                 // after a handover: open until this process ends
};

}  // namespace vesko
