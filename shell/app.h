#pragma once
// The desktop shell: GTK window with a WebKit view of the built-in page, the tray,
// the single-instance guard, the bridge transport and the service lifecycle.
// Implemented by job: app.cpp (lifecycle, window), app_scheme.cpp (the page's origin),
// page_messages.cpp (the page's messages and events), tray.cpp.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "core/result.h"
#include "shell/bridge.h"
#include "shell/service.h"
#include "shell/single_instance.h"
#include "shell/ui_dispatch.h"
#include "shell/worker_pool.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _AppIndicator AppIndicator;

namespace vesko::shell {

struct AppOptions {
    std::string name;
    std::string description;
    std::string appId;  // reverse-domain, fixed
    std::vector<Service*> services;
    std::function<void(const SecondLaunch&)> onSecondInstance;
    int secondInstanceExitCode = 0;
    // Once every service has started, on the UI thread, before the loop runs.
    std::function<void()> onStarted;
    // A stretch of a session's sound as a WAV file, served to the page at
    // app://localhost/session-audio/<id>?from=<s>&seconds=<s> for its player, with the
    // whole length in seconds; unset or failing: not found.
    std::function<Result<std::pair<std::string, double>>(const std::string& sessionId, double from, double seconds)>
        sessionAudio;
};

struct WindowOptions {
    std::string name = "main";
    std::string title;
    int width = 900;
    int height = 700;
    bool alwaysOnTop = false;
    bool frameless = false;
    bool resizable = true;
    std::string url = "/";
    unsigned char background[4] = {255, 255, 255, 255};
};

struct TrayMenuItem {
    std::string label;  // "" = separator
    std::function<void()> onClick;
};

struct TrayOptions {
    std::string label;  // used when the program carries no icon
    std::string tooltip;
    std::vector<TrayMenuItem> menu;
};

class Application;

// The main window; every method is safe from any thread and runs on the UI thread.
class Window {
public:
    void show();
    void hide();
    void focus();
    bool isVisible();
    // The GTK window, as the parent of dialogs; UI thread only. Null once it is closed.
    GtkWidget* widget() const { return widget_; }

private:
    friend class Application;
    friend struct AppCallbacks;
    explicit Window(Application* app) : app_(app) {}
    Application* app_;
    GtkWidget* widget_ = nullptr;
    WebKitWebView* view_ = nullptr;
    std::string url_;
};

class Application : public EventSink {
public:
    // Initialises GTK and the single-instance guard. A second launch hands over its
    // arguments and ends the process with the configured exit code here.
    static std::unique_ptr<Application> create(AppOptions options, int argc, char** argv);
    ~Application() override;

    Window* createWindow(const WindowOptions& options);
    void createTray(const TrayOptions& options);
    // Any thread; runs on the UI thread. index counts the TrayOptions menu as given,
    // separators included. Does nothing before the tray exists, for an index past the
    // menu, or for a separator.
    void setTrayItemLabel(size_t index, const std::string& label);

    // Binds and starts the services in order, shows the page, runs the loop; at the
    // end shuts the started services down in reverse order.
    Result<void> run();
    // Any thread.
    void quit();

    // EventSink: any thread.
    void emit(const std::string& name, const Json& data) override;

    // Runs fn on the UI thread (directly when already there), and waits for it when
    // asked. Once the GTK loop has ended, fn is dropped.
    void runOnUi(std::function<void()> fn, bool wait);

    // Any thread. Lets go of the single-instance guard while a replacement of this
    // program starts, and takes it back when that start failed.
    void releaseSingleInstance() {
        if (instance_) instance_->release();
    }
    void reacquireSingleInstance() {
        if (instance_) instance_->reacquire();
    }

    // Appends a service after those given at creation (registered last).
    void addService(Service* s) { options_.services.push_back(s); }

    // The page as the program ships it (for the asset scheme).
    static bool readAsset(const std::string& path, std::string& body, std::string& mime);
    // Whether the built page is in the program at all.
    static bool readAssetExists();
    const AppOptions& options() const { return options_; }

private:
    explicit Application(AppOptions options);
    void setupWebContext();
    // page_messages.cpp; UI thread.
    void handlePageMessage(std::string text, void* reply, void* jscContext);
    void sendReply(std::function<void(const std::string&)> answer, std::string out);
    void flushReplies();
    void runCall(std::string text, std::function<void(const std::string&)> answer);
    void flushEvents();
    void doQuit();

    AppOptions options_;
    std::unique_ptr<SingleInstance> instance_;
    Bridge bridge_;
    EventQueue events_;
    WorkerPool workers_;
    UiDispatch ui_;
    std::unique_ptr<Window> window_;
    WebKitWebContext* context_ = nullptr;
    AppIndicator* tray_ = nullptr;
    std::vector<GtkWidget*> trayItems_;  // UI thread only; one per menu entry, null for a separator
    std::stop_source appContext_;
    std::atomic<bool> pageReady_{false};
    bool dispatchInFlight_ = false;  // UI thread only
    struct PendingReply {
        std::function<void(const std::string&)> answer;
        std::string text;
    };
    std::mutex repliesMu_;  // guards replies_
    std::vector<PendingReply> replies_;
    std::atomic<int> callsInFlight_{0};
    std::chrono::steady_clock::time_point lastAnswerAt_{};  // UI thread only
    std::atomic<bool> quitting_{false};
    bool loopRunning_ = false;  // UI thread only
    bool automation_ = false;

    friend class Window;
    friend struct AppCallbacks;
};

}  // namespace vesko::shell
