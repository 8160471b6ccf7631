#pragma once
// A stand-in desktop notification service (org.freedesktop.Notifications) on a private
// session bus: it shows buttons ("actions" among its capabilities), records what it was
// asked to show and close, and sends ActionInvoked on demand.
#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/fake_portal.h"

namespace vesko::notifytest {

inline const char* kIntrospection = R"xml(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/></method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
</node>)xml";

class FakeNotifications {
public:
    struct Shown {
        uint32_t id;
        std::string appName, summary, body;
        std::vector<std::string> actions;  // key, label, key, label...
        std::chrono::steady_clock::time_point at;
    };

    explicit FakeNotifications(const std::string& address) {
        context_ = g_main_context_new();
        thread_ = std::thread([this, address] { run(address); });
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, std::chrono::seconds(5), [&] { return ready_; });
    }
    ~FakeNotifications() {
        stop_ = true;
        g_main_context_wakeup(context_);
        thread_.join();
        g_main_context_unref(context_);
    }
    bool ok() {
        std::lock_guard lock(mu_);
        return owned_;
    }
    std::vector<Shown> shown() {
        std::lock_guard lock(mu_);
        return shown_;
    }
    std::vector<uint32_t> closed() {
        std::lock_guard lock(mu_);
        return closed_;
    }
    // The user chose the action `key` of notification `id`.
    void invoke(uint32_t id, const std::string& key) {
        struct Args {
            FakeNotifications* self;
            uint32_t id;
            std::string key;
        };
        g_main_context_invoke_full(
            context_, G_PRIORITY_DEFAULT,
            [](void* data) -> gboolean {
                auto* a = static_cast<Args*>(data);
                g_dbus_connection_emit_signal(a->self->bus_, nullptr, "/org/freedesktop/Notifications",
                                              "org.freedesktop.Notifications", "ActionInvoked",
                                              g_variant_new("(us)", a->id, a->key.c_str()), nullptr);
                g_dbus_connection_flush_sync(a->self->bus_, nullptr, nullptr);
                return G_SOURCE_REMOVE;
            },
            new Args{this, id, key}, [](void* data) { delete static_cast<Args*>(data); });
    }

private:
    void run(const std::string& address) {
        g_main_context_push_thread_default(context_);
        auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
        bus_ = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, nullptr);
        node_ = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
        bool owned = false;
        if (bus_ && node_) {
            static const GDBusInterfaceVTable vtable = {&FakeNotifications::onCall, nullptr, nullptr, {}};
            g_dbus_connection_register_object(bus_, "/org/freedesktop/Notifications", node_->interfaces[0], &vtable,
                                              this, nullptr, nullptr);
            GVariant* r = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "RequestName",
                                                      g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
                                                      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            if (r) {
                guint32 code = 0;
                g_variant_get(r, "(u)", &code);
                owned = code == 1;
                g_variant_unref(r);
            }
        }
        {
            std::lock_guard lock(mu_);
            owned_ = owned;
            ready_ = true;
        }
        cv_.notify_all();
        while (!stop_) g_main_context_iteration(context_, TRUE);
        if (bus_) {
            g_dbus_connection_close_sync(bus_, nullptr, nullptr);
            g_object_unref(bus_);
        }
        if (node_) g_dbus_node_info_unref(node_);
        g_main_context_pop_thread_default(context_);
    }

    static void onCall(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* params,
                       GDBusMethodInvocation* inv, void* data) {
        auto* self = static_cast<FakeNotifications*>(data);
        std::string m = method;
        if (m == "GetCapabilities") {
            const char* caps[] = {"actions", "body"};
            g_dbus_method_invocation_return_value(inv, g_variant_new("(@as)", g_variant_new_strv(caps, 2)));
        } else if (m == "Notify") {
            const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
            guint32 replaces = 0;
            GVariant* actions = nullptr;
            g_variant_get(params, "(&su&s&s&s@asa{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, nullptr,
                          nullptr);
            Shown s{0, app, summary, body, {}, std::chrono::steady_clock::now()};
            gsize n = 0;
            const gchar** keys = g_variant_get_strv(actions, &n);
            for (gsize i = 0; i < n; ++i) s.actions.push_back(keys[i]);
            g_free(keys);
            g_variant_unref(actions);
            {
                std::lock_guard lock(self->mu_);
                s.id = ++self->lastId_;
                self->shown_.push_back(s);
            }
            g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", s.id));
        } else if (m == "CloseNotification") {
            guint32 id = 0;
            g_variant_get(params, "(u)", &id);
            {
                std::lock_guard lock(self->mu_);
                self->closed_.push_back(id);
            }
            g_dbus_method_invocation_return_value(inv, nullptr);
        } else {
            g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod", method);
        }
    }

    GMainContext* context_ = nullptr;
    GDBusConnection* bus_ = nullptr;
    GDBusNodeInfo* node_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::condition_variable cv_;
    bool ready_ = false, owned_ = false;
    uint32_t lastId_ = 0;
    std::vector<Shown> shown_;
    std::vector<uint32_t> closed_;
};

}  // namespace vesko::notifytest
