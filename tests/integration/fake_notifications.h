/*
 * Answers notification calls over D-Bus and keeps a record of them for a test to read back. The
 * constructor registers one object whose calls land in onCall; Notify and CloseNotification append
 * to shown_ and closed_ under mu_, and the getters copy those lists out under the same lock. In
 * the other direction invoke sends a signal and touches no record. A record is stored before its
 * call is answered, so a client that has its reply can count on the record being there.
 */
#pragma once
// A stand-in desktop notification service (org.freedesktop.Notifications) on a private
// session bus: it shows buttons ("actions" among its capabilities), records what it was
// asked to show and close, and sends ActionInvoked on demand.
#include <gio/gio.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "tests/integration/fake_bus_service.h"

namespace vesko::notifytest {

// GDBus checks incoming calls against this XML before onCall runs, so the format strings there
// must change together with the signatures here.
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

class FakeNotifications : public bustest::FakeBusService {
public:
    // One Notify call as received; the icon, the replaced id, the hints and the timeout are not
    // kept.
    struct Shown {
        uint32_t id;
        std::string appName, summary, body;
        std::vector<std::string> actions;  // key, label, key, label...
        std::chrono::steady_clock::time_point at;
    };

    explicit FakeNotifications(const std::string& address) {
        start(address, kIntrospection, "org.freedesktop.Notifications", [this](GDBusConnection* bus, GDBusNodeInfo* node) {
            static const GDBusInterfaceVTable vtable = {&FakeNotifications::onCall, nullptr, nullptr, {}};
            g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node->interfaces[0], &vtable, this,
                                              nullptr, nullptr);
        });
    }
    // The members of this class are destroyed before the base destructor runs, and onCall reaches
    // them through `this`, so stop is called while they still exist.
    ~FakeNotifications() { stop(); }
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
        // Sent as given, without a look at shown_: an id that was never handed out goes out too.
        broadcast("/org/freedesktop/Notifications", "org.freedesktop.Notifications", "ActionInvoked",
                  g_variant_new("(us)", id, key.c_str()));
    }

private:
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
            // The & strings point into params and are copied by Shown below; @as hands over a
            // reference that must be released; the two null pointers skip the hints and the
            // timeout.
            g_variant_get(params, "(&su&s&s&s@asa{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, nullptr,
                          nullptr);
            Shown s{0, app, summary, body, {}, std::chrono::steady_clock::now()};
            gsize n = 0;
            const gchar** keys = g_variant_get_strv(actions, &n);
            // Only the array is ours to free. Its strings belong to actions, so they are copied
            // before the unref.
            for (gsize i = 0; i < n; ++i) s.actions.push_back(keys[i]);
            g_free(keys);
            g_variant_unref(actions);
            {
                std::lock_guard lock(self->mu_);
                // The first notification gets id 1, since 0 in the protocol means "replaces
                // nothing". A Notify that names an id to replace still gets a new id and a record
                // of its own.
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

    uint32_t lastId_ = 0;  // guarded by mu_, as the records below
    std::vector<Shown> shown_;
    std::vector<uint32_t> closed_;
};

}  // namespace vesko::notifytest
