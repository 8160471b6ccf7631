#include "shell/app.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>

#include "core/fsutil.h"
#include "core/log.h"
#include "core/strings.h"
#include "shell/bridge_script.h"

extern "C" GResource* vesko_get_resource(void);

namespace vesko::shell {

namespace {
constexpr const char* kOrigin = "app://localhost";

// Scripts, styles and fetches from the page's own origin only: no remote loads, no
// eval, no inline script, and no frames, so every script message comes from the page
// itself (WebKit tells the view nothing of the frame that sent one). Style attributes
// stay allowed: the page sets positions of drawn rows through them.
constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; style-src-attr 'unsafe-inline'; "
    "img-src 'self' data:; font-src 'self'; connect-src 'self'; media-src 'self'; worker-src 'self'; "
    "frame-src 'none'; child-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

bool isAppUri(const char* uri) {
    if (!uri) return false;
    std::string_view u(uri);
    return u == kOrigin || u.starts_with(std::string(kOrigin) + "/");
}

std::string mimeFor(const std::string& path) {
    static const std::pair<const char*, const char*> table[] = {
        {".html", "text/html"},          {".js", "text/javascript"}, {".mjs", "text/javascript"},
        {".css", "text/css"},            {".json", "application/json"}, {".svg", "image/svg+xml"},
        {".png", "image/png"},           {".ico", "image/x-icon"},   {".woff2", "font/woff2"},
        {".woff", "font/woff"},          {".wasm", "application/wasm"}, {".txt", "text/plain"},
    };
    for (const auto& [ext, mime] : table) {
        if (path.ends_with(ext)) return mime;
    }
    return "application/octet-stream";
}
}  // namespace

// C callbacks of GTK and WebKit; each catches everything so nothing unwinds into C.
struct AppCallbacks {
    static void onScheme(WebKitURISchemeRequest* request, gpointer) {
        try {
            std::string path = webkit_uri_scheme_request_get_path(request) ?: "/";
            std::string body, mime;
            const char* uri = webkit_uri_scheme_request_get_uri(request);
            if (!isAppUri(uri) || !Application::readAsset(path, body, mime)) {
                GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path.c_str());
                webkit_uri_scheme_request_finish_error(request, err);
                g_error_free(err);
                return;
            }
            GBytes* bytes = g_bytes_new(body.data(), body.size());
            GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
            WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
            webkit_uri_scheme_response_set_content_type(resp, mime.c_str());
            SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
            soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
            webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes the headers
            webkit_uri_scheme_response_set_status(resp, 200, "OK");
            webkit_uri_scheme_request_finish_with_response(request, resp);
            g_object_unref(resp);
            g_object_unref(stream);
            g_bytes_unref(bytes);
        } catch (...) {
            GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_FAILED, "asset error");
            webkit_uri_scheme_request_finish_error(request, err);
            g_error_free(err);
        }
    }

    static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer) {
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        WebKitURIRequest* req = webkit_navigation_action_get_request(action);
        const char* uri = webkit_uri_request_get_uri(req);
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && isAppUri(uri)) {
            webkit_policy_decision_use(decision);
        } else {
            VLOG("[App] Refused navigation to %s", uri ? uri : "(none)");
            webkit_policy_decision_ignore(decision);
        }
        return TRUE;
    }

    static gboolean onMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                              gpointer data) {
        auto* app = static_cast<Application*>(data);
        try {
            char* s = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
            std::string text = s ? s : "";
            g_free(s);
            webkit_script_message_reply_ref(reply);
            JSCContext* ctx = jsc_value_get_context(value);
            g_object_ref(ctx);
            app->handlePageMessage(text, reply, ctx);
        } catch (...) {
            webkit_script_message_reply_return_error_message(reply, "bridge failure");
        }
        return TRUE;
    }

    static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        auto* app = static_cast<Application*>(data);
        if (event == WEBKIT_LOAD_STARTED) app->pageReady_ = false;
    }

    static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) {
        static_cast<Application*>(data)->quit();
        return TRUE;  // the quit path destroys the window
    }

    static gboolean onContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
        return TRUE;  // no inspector, no reload
    }

    static GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

    static gboolean onViewClose(WebKitWebView*, gpointer data) {
        static_cast<Application*>(data)->quit();
        return TRUE;
    }

    static WebKitWebView* onAutomationCreateView(WebKitAutomationSession*, gpointer data) {
        auto* app = static_cast<Application*>(data);
        return app->window_ ? app->window_->view_ : nullptr;
    }

    static void onAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, "Vesko");
        webkit_application_info_set_version(info, 0, 1, 14);
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        g_signal_connect(session, "create-web-view", G_CALLBACK(onAutomationCreateView), data);
        VLOG("[App] Automation session started");
    }

    static void onTrayItem(GtkMenuItem*, gpointer data) {
        auto* fn = static_cast<std::function<void()>*>(data);
        try {
            if (*fn) (*fn)();
        } catch (const std::exception& e) {
            VLOG("[App] Tray action failed: %s", e.what());
        }
    }

    static void onTrayConnection(AppIndicator*, gboolean connected, gpointer) {
        if (connected) {
            VLOG("[App] Tray icon shown by the desktop's tray host");
        } else {
            VLOG("[App] Warning: no tray host on this desktop; running without a tray icon");
        }
    }

    static void onTermSignal(gpointer data) { static_cast<Application*>(data)->quit(); }
};

// ---------------------------------------------------------------------------

bool Application::readAsset(const std::string& rawPath, std::string& body, std::string& mime) {
    std::string path = rawPath.empty() || rawPath == "/" ? "/index.html" : rawPath;
    if (path.find("..") != std::string::npos) return false;
    std::string key = "/vesko/dist" + path;
    GBytes* bytes = g_resource_lookup_data(vesko_get_resource(), key.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (!bytes) return false;
    gsize size = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    body.assign(data ? data : "", size);
    g_bytes_unref(bytes);
    mime = mimeFor(path);
    return true;
}

bool Application::readAssetExists() {
    std::string body, mime;
    return readAsset("/", body, mime);
}

Application::Application(AppOptions options) : options_(std::move(options)) {}

Application::~Application() {
    if (tray_) g_object_unref(tray_);
}

std::unique_ptr<Application> Application::create(AppOptions options, int argc, char** argv) {
    std::unique_ptr<Application> app(new Application(std::move(options)));
    app->instance_ = std::make_unique<SingleInstance>(app->options_.appId);
    SecondLaunch me;
    for (int i = 0; i < argc; ++i) me.args.emplace_back(argv[i]);
    if (char* cwd = getcwd(nullptr, 0)) {
        me.workingDir = cwd;
        free(cwd);
    }
    if (!app->instance_->acquire(me, app->options_.onSecondInstance)) {
        int code = app->options_.secondInstanceExitCode;
        if (app->instance_->unanswered()) {
            VLOG("[App] Another instance is running but does not respond; end it (or log out) and start again");
            code = 1;
        }
        vesko::logging::closeLog();
        std::exit(code);
    }
    gtk_init(&argc, &argv);
    const char* automation = std::getenv("VESKO_AUTOMATION");
    app->automation_ = automation && std::string(automation) == "1";
    app->setupWebContext();
    g_unix_signal_add(SIGTERM, G_SOURCE_FUNC(+[](gpointer d) -> gboolean {
                          AppCallbacks::onTermSignal(d);
                          return G_SOURCE_CONTINUE;
                      }), app.get());
    g_unix_signal_add(SIGINT, G_SOURCE_FUNC(+[](gpointer d) -> gboolean {
                          AppCallbacks::onTermSignal(d);
                          return G_SOURCE_CONTINUE;
                      }), app.get());
    return app;
}

void Application::setupWebContext() {
    context_ = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context_, "app", AppCallbacks::onScheme, this, nullptr);
    WebKitSecurityManager* sec = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(sec, "app");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, "app");
    if (automation_) {
        webkit_web_context_set_automation_allowed(context_, TRUE);
        g_signal_connect(context_, "automation-started", G_CALLBACK(AppCallbacks::onAutomationStarted), this);
        VLOG("[App] Automation enabled (VESKO_AUTOMATION=1)");
    }
}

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

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "vesko", nullptr);
    g_signal_connect(ucm, "script-message-with-reply-received::vesko", G_CALLBACK(AppCallbacks::onMessage), this);
    WebKitUserScript* script = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, automation_);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    // A small page of text needs no GPU layers. Composited, the web process starts ~70 MB
    // larger and the scrolling transcript's backing store grew ~100 MB over 300 lines.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                              ucm, "settings", settings, "is-controlled-by-automation",
                                              automation_ ? TRUE : FALSE, nullptr));
    g_object_unref(ucm);
    g_object_unref(settings);
    GdkRGBA bg{o.background[0] / 255.0, o.background[1] / 255.0, o.background[2] / 255.0, o.background[3] / 255.0};
    webkit_web_view_set_background_color(view, &bg);
    g_signal_connect(view, "decide-policy", G_CALLBACK(AppCallbacks::onDecidePolicy), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(AppCallbacks::onLoadChanged), this);
    g_signal_connect(view, "context-menu", G_CALLBACK(AppCallbacks::onContextMenu), this);
    g_signal_connect(view, "create", G_CALLBACK(AppCallbacks::onCreate), this);
    g_signal_connect(view, "close", G_CALLBACK(AppCallbacks::onViewClose), this);
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
    g_signal_connect(win, "delete-event", G_CALLBACK(AppCallbacks::onDelete), this);

    window_->widget_ = win;
    window_->view_ = view;
    std::string path = o.url.empty() || o.url.front() != '/' ? "/" + o.url : o.url;
    window_->url_ = std::string(kOrigin) + path;
    return window_.get();
}

void Application::createTray(const TrayOptions& o) {
    // AppIndicator takes icons by name from a theme path, so the built-in icon is put on disk.
    std::string iconName;
    std::string dir = joinPath(g_get_user_cache_dir(), "vesko/icons");
    if (GBytes* png = g_resource_lookup_data(vesko_get_resource(), "/vesko/icon.png", G_RESOURCE_LOOKUP_FLAGS_NONE,
                                             nullptr)) {
        gsize n = 0;
        const char* d = static_cast<const char*>(g_bytes_get_data(png, &n));
        if (mkdirAll(dir, 0755) && writeFileAtomic(joinPath(dir, "vesko-tray.png"), std::string(d, n), 0644)) {
            iconName = "vesko-tray";
        }
        g_bytes_unref(png);
    }
    tray_ = app_indicator_new(options_.appId.c_str(), iconName.empty() ? "" : iconName.c_str(),
                              APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!iconName.empty()) {
        app_indicator_set_icon_theme_path(tray_, dir.c_str());
    } else {
        app_indicator_set_label(tray_, o.label.c_str(), o.label.c_str());
    }
    app_indicator_set_title(tray_, o.tooltip.c_str());
    GtkWidget* menu = gtk_menu_new();
    for (const auto& item : o.menu) {
        GtkWidget* w;
        if (item.label.empty()) {
            w = gtk_separator_menu_item_new();
        } else {
            w = gtk_menu_item_new_with_label(item.label.c_str());
            auto* fn = new std::function<void()>(item.onClick);
            g_signal_connect_data(w, "activate", G_CALLBACK(AppCallbacks::onTrayItem), fn,
                                  +[](gpointer p, GClosure*) { delete static_cast<std::function<void()>*>(p); },
                                  GConnectFlags(0));
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
    }
    gtk_widget_show_all(menu);
    app_indicator_set_menu(tray_, GTK_MENU(menu));
    g_signal_connect(tray_, "connection-changed", G_CALLBACK(AppCallbacks::onTrayConnection), this);
    app_indicator_set_status(tray_, APP_INDICATOR_STATUS_ACTIVE);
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
        if (!r) VLOG("[App] Error shutting down %s: %s", (*it)->serviceName().c_str(), r.error().message.c_str());
    }
    workers_.stop();
    return result;
}

void Application::quit() {
    if (quitting_.exchange(true)) return;
    runOnUi([this] { doQuit(); }, false);
}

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

void Application::handlePageMessage(const std::string& text, void* replyPtr, void* ctxPtr) {
    auto* reply = static_cast<WebKitScriptMessageReply*>(replyPtr);
    auto* ctx = static_cast<JSCContext*>(ctxPtr);
    auto answer = [reply, ctx](const std::string& out) {
        JSCValue* v = jsc_value_new_string(ctx, out.c_str());
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
        webkit_script_message_reply_unref(reply);
        g_object_unref(ctx);
    };
    const char* uri = window_ && window_->view_ ? webkit_web_view_get_uri(window_->view_) : nullptr;
    if (!isAppUri(uri)) {
        answer(Bridge::errorReply("calls are accepted only from the application's own page"));
        return;
    }
    auto msg = Bridge::parseMessage(text);
    if (!msg && msg.error().message.starts_with("bridge message refused")) {
        VLOG("[App] Warning: %s", msg.error().message.c_str());
        answer(Bridge::errorReply(msg.error().message));
        return;
    }
    if (!msg || !msg->is_object()) {
        answer(Bridge::errorReply("malformed bridge message"));
        return;
    }
    std::string kind = msg->value("kind", "");
    if (kind == "ready") {
        pageReady_ = true;
        answer(Bridge::okReply(nullptr));
        flushEvents();
        return;
    }
    if (kind == "drag") {
        answer(Bridge::okReply(nullptr));
        if (window_ && window_->widget_) {
            GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
            GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
            gint x = 0, y = 0;
            if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
            gtk_window_begin_move_drag(GTK_WINDOW(window_->widget_), 1, x, y, GDK_CURRENT_TIME);
        }
        return;
    }
    if (kind != "call") {
        answer(Bridge::errorReply("unknown bridge message"));
        return;
    }
    const Json& m = *msg;
    std::string service = m.contains("service") && m["service"].is_string() ? m["service"].get<std::string>() : "";
    std::string method = m.contains("method") && m["method"].is_string() ? m["method"].get<std::string>() : "";
    Json args = m.contains("args") ? m["args"] : Json::array();
    bool queued = workers_.submit([this, service, method, args, answer] {
        std::string out = bridge_.handleCall(service, method, args);
        runOnUi([answer, out] { answer(out); }, false);
    });
    if (!queued) answer(Bridge::errorReply("the application is shutting down"));
}

void Application::emit(const std::string& name, const Json& data) {
    if (events_.push(name, data)) {
        runOnUi([this] { flushEvents(); }, false);
    }
}

// UI thread. One batch in flight at a time: the page parses a batch before the next one.
void Application::flushEvents() {
    if (!pageReady_ || dispatchInFlight_ || !window_ || !window_->view_) return;
    std::string batch = events_.takeBatch();
    if (batch.empty()) return;
    dispatchInFlight_ = true;
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    g_variant_dict_insert(&dict, "batch", "s", batch.c_str());
    GVariant* args = g_variant_dict_end(&dict);
    webkit_web_view_call_async_javascript_function(
        window_->view_, "window.__veskoDispatch(batch); return true;", -1, args, nullptr, nullptr, nullptr,
        +[](GObject* src, GAsyncResult* res, gpointer d) {
            auto* app = static_cast<Application*>(d);
            GError* err = nullptr;
            JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
            if (v) g_object_unref(v);
            if (err) {
                VLOG("[App] Warning: event delivery failed: %s", err->message);
                g_error_free(err);
            }
            app->dispatchInFlight_ = false;
            app->flushEvents();
        },
        this);
}

// ---------------------------------------------------------------------------

void Window::show() {
    app_->runOnUi([this] {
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

bool Window::isVisible() {
    auto visible = std::make_shared<std::atomic<bool>>(false);
    app_->runOnUi([this, visible] { *visible = widget_ && gtk_widget_get_visible(widget_); }, true);
    return *visible;
}

}  // namespace vesko::shell
