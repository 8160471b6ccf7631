// The page's side of the bridge in the window: the injected script, the script messages
// ("ready", "drag", "call") and their replies, and event batches sent to the page.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "core/log.h"
#include "shell/app_internal.h"
#include "shell/bridge_script.h"

namespace vesko::shell {

// The caller owns the returned manager. The message handler is registered with replies, which is
// what makes postMessage return a promise in the page.
WebKitUserContentManager* newPageChannel(Application* app) {
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "vesko", nullptr);
    g_signal_connect(ucm, "script-message-with-reply-received::vesko", G_CALLBACK(AppCallbacks::onMessage), app);
    // Injected at document start so that window.vesko exists before the page's own scripts run,
    // and into the top frame only, so embedded frames do not get it.
    WebKitUserScript* script = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
    return ucm;
}

gboolean AppCallbacks::onMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                 gpointer data) {
    auto* app = static_cast<Application*>(data);
    try {
        char* s = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
        std::string text = s ? std::string(s) : std::string();
        g_free(s);
        webkit_script_message_reply_ref(reply);
        JSCContext* ctx = jsc_value_get_context(value);
        g_object_ref(ctx);
        app->handlePageMessage(std::move(text), reply, ctx);
    } catch (...) {
        webkit_script_message_reply_return_error_message(reply, "bridge failure");
    }
    return TRUE;
}

void AppCallbacks::onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* app = static_cast<Application*>(data);
    // A new load discards the old page's subscribers. Events stay queued until the new page sends
    // "ready".
    if (event == WEBKIT_LOAD_STARTED) app->pageReady_ = false;
}

void Application::handlePageMessage(std::string text, void* replyPtr, void* ctxPtr) {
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
    // Calls, as the page's script writes them, are read on the worker: the UI thread
    // only hands the text over, and stays free for the page; a quick method's call is
    // answered here, which costs less than the hand-over.
    if (text.starts_with(R"({"kind":"call",)")) {
        if (bridge_.isQuickCall(text)) {
            answer(bridge_.handleCallMessage(text));
            return;
        }
        runCall(std::move(text), answer);
        return;
    }
    auto msg = Bridge::parseMessage(text);
    if (!msg && msg.error().message.starts_with("bridge message refused")) {
        VLOGT(App, "Warning: %s", msg.error().message.c_str());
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
    Json args = m.contains("args") ? std::move((*msg)["args"]) : Json::array();
    bool queued = workers_.submit([this, service, method, args = std::move(args), answer] {
        sendReply(answer, bridge_.handleCall(service, method, args));
    });
    if (!queued) answer(Bridge::errorReply("the application is shutting down"));
}

namespace {

// Who answers a call: the UI thread while it waits for it (taken), or the worker's
// posted reply once the UI thread stopped waiting (posted).
struct CallHandOff {
    enum : int { pending, done, posted };
    std::atomic<int> state{pending};
    std::string out;
};

// A lone call that ends this soon is answered by the UI thread that waits for it, saving
// the hop back through the main loop; longer ones come back as posted replies.
constexpr auto kLoneCallWait = std::chrono::microseconds(150);
constexpr auto kCallsTogether = std::chrono::microseconds(40);

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

}  // namespace

// UI thread.
void Application::runCall(std::string text, std::function<void(const std::string&)> answer) {
    auto handOff = std::make_shared<CallHandOff>();
    const bool lone = ++callsInFlight_ == 1;
    bool queued = workers_.submit([this, handOff, text = std::move(text), answer] {
        std::string out = bridge_.handleCallMessage(text);
        --callsInFlight_;
        handOff->out = std::move(out);
        int expected = CallHandOff::pending;
        if (handOff->state.compare_exchange_strong(expected, CallHandOff::done)) return;
        sendReply(answer, std::move(handOff->out));
    });
    if (!queued) {
        --callsInFlight_;
        answer(Bridge::errorReply("the application is shutting down"));
        return;
    }
    // A call that comes right after an answer is one of several the page has out at
    // once: those are answered together, through the main loop.
    const auto now = std::chrono::steady_clock::now();
    if (lone && now - lastAnswerAt_ > kCallsTogether) {
        const auto until = now + kLoneCallWait;
        while (handOff->state.load(std::memory_order_acquire) == CallHandOff::pending &&
               std::chrono::steady_clock::now() < until) {
            cpuRelax();
        }
    }
    int expected = CallHandOff::pending;
    if (!handOff->state.compare_exchange_strong(expected, CallHandOff::posted)) {
        answer(handOff->out);
        lastAnswerAt_ = std::chrono::steady_clock::now();
    }
}

// Any thread. Replies that are ready together reach the page in one turn of the UI loop.
void Application::sendReply(std::function<void(const std::string&)> answer, std::string out) {
    bool first;
    {
        std::lock_guard g(repliesMu_);
        first = replies_.empty();
        replies_.push_back({std::move(answer), std::move(out)});
    }
    if (first) runOnUi([this] { flushReplies(); }, false);
}

// UI thread.
void Application::flushReplies() {
    std::vector<PendingReply> ready;
    {
        std::lock_guard g(repliesMu_);
        ready.swap(replies_);
    }
    for (auto& r : ready) r.answer(r.text);
    lastAnswerAt_ = std::chrono::steady_clock::now();
}

void Application::emit(const std::string& name, const Json& data) {
    // Only the push that finds the queue empty schedules a flush; later events ride along in the
    // same batch. If that flush cannot send yet, the "ready" message or the end of the batch in
    // flight triggers the next one.
    if (events_.push(name, data)) {
        runOnUi([this] { flushEvents(); }, false);
    }
}

// UI thread. One batch in flight at a time: the page parses a batch before the next one.
void Application::flushEvents() {
    // Checked before takeBatch, which empties the queue: events taken too early would be lost.
    if (!pageReady_ || dispatchInFlight_ || !window_ || !window_->view_) return;
    std::string batch = events_.takeBatch();
    if (batch.empty()) return;
    dispatchInFlight_ = true;
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    // The batch is passed as a named argument and not pasted into the script text, so its content
    // needs no escaping.
    g_variant_dict_insert(&dict, "batch", "s", batch.c_str());
    GVariant* args = g_variant_dict_end(&dict);
    webkit_web_view_call_async_javascript_function(
        window_->view_, "window.__veskoDispatch(batch); return true;", -1, args, nullptr, nullptr, nullptr,
        +[](GObject* src, GAsyncResult* res, gpointer d) {
            auto* app = static_cast<Application*>(d);
            GError* err = nullptr;
            JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
            if (v) g_object_unref(v);
            // A failed batch is logged and not sent again.
            if (err) {
                VLOGT(App, "Warning: event delivery failed: %s", err->message);
                g_error_free(err);
            }
            // Cleared after failures too, and before flushEvents, which would otherwise return
            // without sending what was queued meanwhile.
            app->dispatchInFlight_ = false;
            app->flushEvents();
        },
        this);
}

}  // namespace vesko::shell
