// The application's life and its window: GTK start, the single-instance guard, the web
// context, the main window, the run of the services around the GTK loop, and the quit.
#include <glib-unix.h>
#include <unistd.h>

#include <cstdlib>

#include "core/log.h"
#include "core/strings.h"
#include "shell/app_internal.h"

namespace vesko::shell {

// TRUE keeps GTK from destroying the widget itself, which would leave widget_ and view_ dangling;
// doQuit() destroys the window and clears both pointers together.
gboolean AppCallbacks::onDelete(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<Application*>(data)->quit();
    return TRUE;  // the quit path destroys the window
}

// Reached when the page calls window.close(). It takes the same path as the window's close button,
// so the services are shut down either way.
gboolean AppCallbacks::onViewClose(WebKitWebView*, gpointer data) {
    static_cast<Application*>(data)->quit();
    return TRUE;
}

// Hands the automation session the one existing view instead of making another. The answer is null
// before createWindow() and after doQuit() has cleared view_.
WebKitWebView* AppCallbacks::onAutomationCreateView(WebKitAutomationSession*, gpointer data) {
    auto* app = static_cast<Application*>(data);
    return app->window_ ? app->window_->view_ : nullptr;
}

void AppCallbacks::onAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "Vesko");
    webkit_application_info_set_version(info, VESKO_VERSION_MAJOR, VESKO_VERSION_MINOR, VESKO_VERSION_PATCH);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(onAutomationCreateView), data);
    VLOGT(App, "Automation session started");
}

// GLib calls this from the main loop, not in signal context, so quit() may lock and allocate.
// G_SOURCE_CONTINUE keeps the handler installed: a second SIGTERM during shutdown does not kill
// the process, and quitting_ makes the repeat harmless.
gboolean AppCallbacks::onTermSignal(gpointer data) {
    static_cast<Application*>(data)->quit();
    return G_SOURCE_CONTINUE;
}

namespace {
gboolean onContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
    return TRUE;  // no inspector, no reload
}

// A null view refuses the request, so window.open() in the page opens nothing.
GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }
}  // namespace

Application::Application(AppOptions options) : options_(std::move(options)) {}

Application::~Application() {
    if (tray_) g_object_unref(tray_);
}

// The guard comes before GTK so that a second launch leaves without opening a display. The
// arguments are copied first because gtk_init() removes the options it recognises from argv.
std::unique_ptr<Application> Application::create(AppOptions options, int argc, char** argv) {
    std::unique_ptr<Application> app(new Application(std::move(options)));
    app->instance_ = std::make_unique<SingleInstance>(app->options_.appId);
    SecondLaunch me;
    for (int i = 0; i < argc; ++i) me.args.emplace_back(argv[i]);
    if (char* cwd = getcwd(nullptr, 0)) {
        me.workingDir = cwd;
        free(cwd);
    }
    // std::exit() does not destroy locals, so app is not torn down here and the log has to be
    // closed by hand. An instance that holds the guard but stays silent gives exit code 1 instead
    // of the configured one.
    if (!app->instance_->acquire(me, app->options_.onSecondInstance)) {
        int code = app->options_.secondInstanceExitCode;
        if (app->instance_->unanswered()) {
            VLOGT(App, "Another instance is running but does not respond; end it (or log out) and start again");
            code = 1;
        }
        vesko::logging::closeLog();
        std::exit(code);
    }
    gtk_init(&argc, &argv);
    // Only the exact value "1" turns automation on; "true" does not. It must be settled before
    // setupWebContext(), which reads automation_, as createWindow() does later.
    const char* automation = std::getenv("VESKO_AUTOMATION");
    app->automation_ = automation && std::string(automation) == "1";
    app->setupWebContext();
    g_unix_signal_add(SIGTERM, AppCallbacks::onTermSignal, app.get());
    g_unix_signal_add(SIGINT, AppCallbacks::onTermSignal, app.get());
    return app;
}

void Application::setupWebContext() {
    context_ = webkit_web_context_get_default();
    serveAppScheme(context_, this);
    if (automation_) {
        webkit_web_context_set_automation_allowed(context_, TRUE);
        g_signal_connect(context_, "automation-started", G_CALLBACK(AppCallbacks::onAutomationStarted), this);
        VLOGT(App, "Automation enabled (VESKO_AUTOMATION=1)");
    }
}

// Builds the window without showing or loading it; run() does both once the services are up. The
// returned pointer belongs to window_ and is valid until the next createWindow() or the end of the
// application.
Window* Application::createWindow(const WindowOptions& o) {
    window_.reset(new Window(this));
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_set_name(win, o.name.c_str());
    gtk_window_set_title(GTK_WINDOW(win), o.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(win), o.width, o.height);
    gtk_window_set_decorated(GTK_WINDOW(win), !o.frameless);
    gtk_window_set_keep_above(GTK_WINDOW(win), o.alwaysOnTop);
    gtk_window_set_resizable(GTK_WINDOW(win), o.resizable);
    if (GdkPixbuf* icon = gdk_pixbuf_new_from_resource("/vesko/icon.png", nullptr)) {
        gtk_window_set_icon(GTK_WINDOW(win), icon);
        g_object_unref(icon);
    }
    std::string css = strf("window { background-color: rgba(%d,%d,%d,%.3f); }", o.background[0], o.background[1],
                           o.background[2], o.background[3] / 255.0);
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(win), GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);

    WebKitUserContentManager* ucm = newPageChannel(this);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, automation_);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    // A small page of text needs no GPU layers. Composited, the web process starts ~70 MB
    // larger and the scrolling transcript's backing store grew ~100 MB over 300 lines.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    // The context, content manager and automation flag can be set only at construction, hence
    // g_object_new() instead of setters. The view takes its own references, so the local ones are
    // dropped below.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                              ucm, "settings", settings, "is-controlled-by-automation",
                                              automation_ ? TRUE : FALSE, nullptr));
    g_object_unref(ucm);
    g_object_unref(settings);
    // GdkRGBA wants all four channels from 0 to 1, so 255 becomes 1.0 and 51 becomes 0.2; the CSS
    // rule above scales the alpha alone.
    GdkRGBA bg{o.background[0] / 255.0, o.background[1] / 255.0, o.background[2] / 255.0, o.background[3] / 255.0};
    webkit_web_view_set_background_color(view, &bg);
    keepToAppOrigin(view);
    g_signal_connect(view, "load-changed", G_CALLBACK(AppCallbacks::onLoadChanged), this);
    g_signal_connect(view, "context-menu", G_CALLBACK(onContextMenu), this);
    g_signal_connect(view, "create", G_CALLBACK(onCreate), this);
    g_signal_connect(view, "close", G_CALLBACK(AppCallbacks::onViewClose), this);
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
    g_signal_connect(win, "delete-event", G_CALLBACK(AppCallbacks::onDelete), this);

    window_->widget_ = win;
    window_->view_ = view;
    // Guarantees exactly one added slash when it is missing: "" gives "/", "settings" gives
    // "/settings", and "/" stays. The empty test must come first, as front() on an empty string is
    // undefined.
    std::string path = o.url.empty() || o.url.front() != '/' ? "/" + o.url : o.url;
    window_->url_ = std::string(kOrigin) + path;
    return window_.get();
}

Result<void> Application::run() {
    std::vector<Service*> started;
    Result<void> result{};
    for (Service* s : options_.services) {
        bridge_.bind(*s);
        auto r = s->ServiceStartup(appContext_.get_token());
        if (!r) {
            result = fail(strf("error starting service %s: %s", s->serviceName().c_str(), r.error().message.c_str()));
            break;
        }
        started.push_back(s);
    }
    if (result && !quitting_) {
        if (options_.onStarted) options_.onStarted();
        if (window_) {
            webkit_web_view_load_uri(window_->view_, window_->url_.c_str());
            gtk_widget_show_all(window_->widget_);
        }
        loopRunning_ = true;
        gtk_main();
        loopRunning_ = false;
    }
    ui_.close();
    appContext_.request_stop();
    for (auto it = started.rbegin(); it != started.rend(); ++it) {
        auto r = (*it)->ServiceShutdown();
        if (!r) VLOGT(App, "Error shutting down %s: %s", (*it)->serviceName().c_str(), r.error().message.c_str());
    }
    workers_.stop();
    return result;
}

// The exchange lets only the first caller through, so doQuit() is requested once however many
// threads, signals or clicks ask. A caller on another thread does not wait for the window to go.
void Application::quit() {
    if (quitting_.exchange(true)) return;
    runOnUi([this] { doQuit(); }, false);
}

// Clearing the pointers lets Window methods that run later see that the widget is gone, while the
// Window object itself stays valid for those who hold it.
void Application::doQuit() {
    if (window_ && window_->widget_) {
        gtk_widget_destroy(window_->widget_);
        window_->widget_ = nullptr;
        window_->view_ = nullptr;
    }
    if (loopRunning_) {
        // What is queued after this would meet no window.
        ui_.close();
        gtk_main_quit();
    }
}

void Application::runOnUi(std::function<void()> fn, bool wait) { ui_.run(std::move(fn), wait); }

// ---------------------------------------------------------------------------

void Window::show() {
    app_->runOnUi([this] {
        // Tested when the function runs, not when show() is called, because the window may be
        // destroyed while the call is queued.
        if (widget_) {
            gtk_widget_show(widget_);
            gtk_window_present(GTK_WINDOW(widget_));
        }
    }, false);
}

void Window::hide() {
    app_->runOnUi([this] {
        if (widget_) gtk_widget_hide(widget_);
    }, false);
}

void Window::focus() {
    app_->runOnUi([this] {
        if (widget_) gtk_window_present(GTK_WINDOW(widget_));
    }, false);
}

// Waits for the UI thread's answer. False is also the result when the window is closed or the
// function is dropped; the shared flag stays alive for as long as either side still holds it.
bool Window::isVisible() {
    auto visible = std::make_shared<std::atomic<bool>>(false);
    app_->runOnUi([this, visible] { *visible = widget_ && gtk_widget_get_visible(widget_); }, true);
    return *visible;
}

}  // namespace vesko::shell
