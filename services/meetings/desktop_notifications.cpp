/*
 * Shows desktop notifications over the session bus and reports which button the user pressed.
 * Opening starts a thread that owns the bus connection and runs a private GLib main context, and
 * waits until that thread has connected or failed. Requests are then sent synchronously from the
 * caller's thread, while button presses arrive on the bus thread and are handed to the callback
 * there. Destruction stops the loop and joins the thread.
 */
#include "services/meetings/desktop_notifications.h"

#include <gio/gio.h>

#include "core/session_bus.h"

namespace vesko {
namespace {

constexpr const char* kBus = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kIface = "org.freedesktop.Notifications";
// Limits one call; notify makes two in turn, so it can block for about 6000 ms.
constexpr int kCallTimeoutMs = 3000;

}  // namespace

DesktopNotifications::DesktopNotifications(Invoked invoked) : invoked_(std::move(invoked)) {}

Result<std::unique_ptr<DesktopNotifications>> DesktopNotifications::open(const std::string& busAddress,
                                                                         Invoked invoked) {
    std::unique_ptr<DesktopNotifications> self(new DesktopNotifications(std::move(invoked)));
    self->context_ = g_main_context_new();
    // The thread keeps a raw pointer, which stays valid when the unique_ptr is moved to the
    // caller; the destructor joins the thread before the object goes.
    self->thread_ = std::thread([s = self.get(), busAddress] { s->run(busAddress); });
    std::unique_lock lock(self->mu_);
    self->readyCv_.wait(lock, [&] { return self->ready_; });
    if (!self->bus_) {
        std::string why = self->error_;
        lock.unlock();
        return fail(why);
    }
    return self;
}

DesktopNotifications::~DesktopNotifications() {
    // Set before the wakeup, so the loop sees it once its blocking iteration returns. The context
    // is released only after the join, because run uses it to the end.
    stop_ = true;
    if (context_) g_main_context_wakeup(context_);
    if (thread_.joinable()) thread_.join();
    if (context_) g_main_context_unref(context_);
}

// The connection lives and dies on this thread, whose context receives its signals.
void DesktopNotifications::run(const std::string& address) {
    // Must precede the subscription: GDBus delivers signals to the context that was the thread's
    // default when subscribing.
    g_main_context_push_thread_default(context_);
    auto connected = connectBus(address);
    GDBusConnection* bus = connected ? *connected : nullptr;
    if (bus) {
        // From the service's name only: another program on the bus could otherwise press
        // "Record" for the user.
        subscription_ = g_dbus_connection_signal_subscribe(
            bus, kBus, kIface, "ActionInvoked", kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            reinterpret_cast<GDBusSignalCallback>(&DesktopNotifications::onSignal), this, nullptr);
    }
    {
        std::lock_guard lock(mu_);
        bus_ = bus;
        if (!bus) error_ = connected.error().message;
        ready_ = true;
    }
    readyCv_.notify_all();
    while (!stop_ && bus) g_main_context_iteration(context_, TRUE);
    if (bus) {
        g_dbus_connection_signal_unsubscribe(bus, subscription_);
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
    }
    // Runs whatever closing left ready on the context, without blocking, before the context is
    // given up.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
}

// Takes over a floating parameters value; the caller must unref the returned reply. A reply that
// doesn't match replyType comes back as an error, and a null replyType accepts any.
Result<GVariant*> DesktopNotifications::call(const char* method, GVariant* parameters, const char* replyType) {
    GError* e = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus_, kBus, kPath, kIface, method, parameters,
                                                  replyType ? G_VARIANT_TYPE(replyType) : nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &e);
    if (!reply) return fail(takeGError(e));
    return reply;
}

Result<uint32_t> DesktopNotifications::notify(const std::string& summary, const std::string& body,
                                              const std::vector<Action>& actions) {
    auto caps = call("GetCapabilities", nullptr, "(as)");
    if (!caps) return fail("no notification service: " + caps.error().message);
    bool buttons = false;
    {
        GVariantIter* it = nullptr;
        g_variant_get(*caps, "(as)", &it);
        const char* cap = nullptr;
        while (g_variant_iter_next(it, "&s", &cap)) buttons = buttons || std::string(cap) == "actions";
        g_variant_iter_free(it);
        g_variant_unref(*caps);
    }
    GVariantBuilder keys;
    g_variant_builder_init(&keys, G_VARIANT_TYPE("as"));
    // Keys and labels alternate in one flat array: {"rec", "Record"} and {"no", "Ignore"} become
    // four strings. Without button support the array stays empty and the notification is still
    // sent.
    for (const auto& a : actions) {
        if (!buttons) break;
        g_variant_builder_add(&keys, "s", a.key.c_str());
        g_variant_builder_add(&keys, "s", a.label.c_str());
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("app.vesko.Vesko"));
    g_variant_builder_add(&hints, "{sv}", "category", g_variant_new_string("device"));
    // Shown until closed: the offer stands while the program holds the microphone.
    auto reply = call("Notify",
                      g_variant_new("(susss@as@a{sv}i)", "Vesko", 0u, "audio-input-microphone", summary.c_str(),
                                    body.c_str(), g_variant_builder_end(&keys), g_variant_builder_end(&hints), 0),
                      "(u)");
    if (!reply) return fail("the notification was not shown: " + reply.error().message);
    guint32 id = 0;
    g_variant_get(*reply, "(u)", &id);
    g_variant_unref(*reply);
    return static_cast<uint32_t>(id);
}

void DesktopNotifications::close(uint32_t id) {
    // A failed close is ignored.
    if (auto r = call("CloseNotification", g_variant_new("(u)", id), nullptr)) g_variant_unref(*r);
}

void DesktopNotifications::onSignal(GDBusConnection*, const char*, const char*, const char*, const char* signal,
                                    GVariant* parameters, void* data) {
    auto* self = static_cast<DesktopNotifications*>(data);
    // g_variant_get needs a matching type, so other signal shapes are dropped first.
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)")) || !self->invoked_) return;
    guint32 id = 0;
    const char* key = nullptr;
    // The key is borrowed from parameters and is valid only during this call.
    g_variant_get(parameters, "(u&s)", &id, &key);
    // An exception must not unwind through GLib's C frames. The callback must not destroy this
    // object, since the destructor would join the thread it runs on.
    try {
        self->invoked_(id, key);
    } catch (...) {
    }
}

}  // namespace vesko
