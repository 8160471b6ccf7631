/*
 * Plays the desktop's side of the portal exchange and lets a test steer it. CreateSession puts a
 * session object on the bus, BindShortcuts records the triggers asked for, and both answer through
 * respond, which returns a request handle first and sends the outcome as a signal. The switches
 * set by answerBindWith and holdBindAnswers are read while a BindShortcuts call is handled, so
 * they must be set before that call. Held answers wait in held_ until releaseBindAnswers. The
 * records and held_ are guarded by mu_, while the two switches are atomics.
 */
#pragma once
// A private session bus (dbus-daemon) with a stand-in desktop portal speaking the
// GlobalShortcuts interface as documented: CreateSession and BindShortcuts answer
// through Request objects' Response signal, sessions close, Activated is sent on demand.
// It binds every shortcut with its preferred trigger and records what it was asked, or
// answers BindShortcuts as a dismissed dialog or a refusing desktop does.
#include <gio/gio.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/integration/fake_bus_service.h"

namespace vesko::portaltest {

// The order of the interfaces matters, as the code picks them by position: 0 and 1 are served at
// the desktop path, 2 at each session's own path.
inline const char* kIntrospection = R"xml(<node>
  <interface name="org.freedesktop.portal.GlobalShortcuts">
    <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="BindShortcuts"><arg type="o" direction="in"/><arg type="a(sa{sv})" direction="in"/>
      <arg type="s" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <property name="version" type="u" access="read"/>
    <signal name="Activated"><arg type="o"/><arg type="s"/><arg type="t"/><arg type="a{sv}"/></signal>
  </interface>
  <interface name="org.freedesktop.host.portal.Registry">
    <method name="Register"><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/></method>
  </interface>
  <interface name="org.freedesktop.portal.Session">
    <method name="Close"/>
  </interface>
</node>)xml";

using bustest::PrivateBus;

class FakePortal : public bustest::FakeBusService {
public:
    // One BindShortcuts call as asked for, whatever answer it got.
    struct Binding {
        std::string session;
        std::map<std::string, std::string> triggers;  // id -> preferred trigger
    };

    explicit FakePortal(const std::string& address) {
        start(address, kIntrospection, "org.freedesktop.portal.Desktop", [this](GDBusConnection* bus, GDBusNodeInfo* node) {
            static const GDBusInterfaceVTable vtable = {&FakePortal::onCall, &FakePortal::onGetProperty, nullptr, {}};
            // Stops before index 2: the Session interface is registered by CreateSession, once a
            // session path is known.
            for (int i = 0; i < 2; ++i) {
                g_dbus_connection_register_object(bus, "/org/freedesktop/portal/desktop", node->interfaces[i], &vtable,
                                                  this, nullptr, nullptr);
            }
        });
    }
    // Stops here rather than in the base destructor, because the handlers use members of this
    // class, which are gone by then.
    ~FakePortal() { stop(); }
    std::string registeredApp() {
        std::lock_guard lock(mu_);
        return app_;
    }
    std::vector<Binding> bindings() {
        std::lock_guard lock(mu_);
        return bindings_;
    }
    std::vector<std::string> closed() {
        std::lock_guard lock(mu_);
        return closed_;
    }
    // The Response code BindShortcuts answers with: 0 bound, 1 cancelled by the user,
    // 2 refused.
    void answerBindWith(guint32 code) { bindAnswer_ = code; }
    // Keeps BindShortcuts' answers back, as a desktop does while its dialog is open,
    // until releaseBindAnswers sends them and answers at once again.
    void holdBindAnswers() { holdBinds_ = true; }
    void releaseBindAnswers() {
        // Cleared before the list is drained: a BindShortcuts handled after the swap is then
        // answered directly and does not stay behind in held_.
        holdBinds_ = false;
        onBusThread([this] {
            std::vector<Held> held;
            {
                std::lock_guard lock(mu_);
                // Taking the whole list under the lock sends each answer once, and lets the
                // signals go out without holding mu_.
                held.swap(held_);
            }
            for (auto& h : held) emitResponse(h.sender, h.path, h.results, h.code);
        });
    }
    // Sends Activated for the shortcut on the given session (default: the last bound).
    void activate(const std::string& id, std::string session = "") {
        // The last bound session is the newest record, even if it was closed since or its binding
        // was refused.
        if (session.empty()) {
            std::lock_guard lock(mu_);
            if (!bindings_.empty()) session = bindings_.back().session;
        }
        // The casts count here: "t" reads 64 bits from the variable arguments, where a plain 0
        // would pass an int. The empty options array needs its element type spelled out, having no
        // element to take it from.
        broadcast("/org/freedesktop/portal/desktop", "org.freedesktop.portal.GlobalShortcuts", "Activated",
                  g_variant_new("(ost@a{sv})", session.c_str(), id.c_str(), guint64(0),
                                g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)));
    }

private:
    // Reads any string option, not just tokens; a key that is absent or holds another type gives
    // "". The result is a copy, so it outlives options.
    static std::string token(GVariant* options, const char* key) {
        const char* t = nullptr;
        return g_variant_lookup(options, key, "&s", &t) ? t : "";
    }

    // Answers a request as the portal does: the handle now, the Response signal after.
    void respond(const char* sender, const std::string& handleToken, GVariant* results, GDBusMethodInvocation* inv,
                 guint32 code = 0, bool hold = false) {
        // The path follows the portal's rule, which lets a client work it out and subscribe before
        // it calls: sender ":1.5" loses its colon and becomes "1_5", so token "t1" gives
        // ".../request/1_5/t1".
        std::string s = sender + 1;
        for (char& c : s) c = c == '.' ? '_' : c;
        std::string path = "/org/freedesktop/portal/desktop/request/" + s + "/" + handleToken;
        g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", path.c_str()));
        if (hold) {
            std::lock_guard lock(mu_);
            // results comes in floating; sinking it makes it a reference of our own, which held_
            // keeps until emitResponse releases it.
            held_.push_back({sender, path, g_variant_ref_sink(results), code});
            return;
        }
        emitResponse(sender, path, g_variant_ref_sink(results), code);
    }
    // Takes the reference to results.
    void emitResponse(const std::string& sender, const std::string& path, GVariant* results, guint32 code) {
        // Addressed to the caller alone, not broadcast. No object is registered at the request
        // path, and a signal needs none. The tuple takes its own reference to results, so ours is
        // dropped afterwards.
        g_dbus_connection_emit_signal(bus_, sender.c_str(), path.c_str(), "org.freedesktop.portal.Request", "Response",
                                      g_variant_new("(u@a{sv})", code, results), nullptr);
        g_variant_unref(results);
    }

    // Serves the desktop object and the session objects alike, choosing by method name only. That
    // works while no two interfaces in kIntrospection share a method name; a new one that does
    // would need iface checked as well.
    static void onCall(GDBusConnection*, const char* sender, const char* path, const char* iface, const char* method,
                       GVariant* params, GDBusMethodInvocation* inv, void* data) {
        auto* self = static_cast<FakePortal*>(data);
        std::string m = method;
        if (m == "Register") {
            const char* app = nullptr;
            g_variant_get(params, "(&sa{sv})", &app, nullptr);
            std::lock_guard lock(self->mu_);
            self->app_ = app;
            g_dbus_method_invocation_return_value(inv, nullptr);
        } else if (m == "Close") {
            {
                std::lock_guard lock(self->mu_);
                // Close has no arguments: the object path it was called on is the session handle.
                self->closed_.push_back(path);
            }
            g_dbus_method_invocation_return_value(inv, nullptr);
        } else if (m == "CreateSession") {
            GVariant* options = g_variant_get_child_value(params, 0);
            std::string s = sender + 1;
            for (char& c : s) c = c == '.' ? '_' : c;
            std::string session =
                "/org/freedesktop/portal/desktop/session/" + s + "/" + token(options, "session_handle_token");
            static const GDBusInterfaceVTable vtable = {&FakePortal::onCall, nullptr, nullptr, {}};
            // Registered before the answer goes out, so the client can call Close as soon as it
            // learns the handle.
            g_dbus_connection_register_object(self->bus_, session.c_str(), self->node_->interfaces[2], &vtable, self,
                                              nullptr, nullptr);
            GVariantBuilder b;
            g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
            g_variant_builder_add(&b, "{sv}", "session_handle", g_variant_new_string(session.c_str()));
            // Leaves code and hold at their defaults: sessions are created at once even while
            // bindings are refused or held.
            self->respond(sender, token(options, "handle_token"), g_variant_builder_end(&b), inv);
            g_variant_unref(options);
        } else if (m == "BindShortcuts") {
            const char* session = nullptr;
            GVariant* shortcuts = nullptr;
            GVariant* options = nullptr;
            g_variant_get(params, "(&o@a(sa{sv})&s@a{sv})", &session, &shortcuts, nullptr, &options);
            Binding binding{session, {}};
            GVariantBuilder bound;
            g_variant_builder_init(&bound, G_VARIANT_TYPE("a(sa{sv})"));
            GVariantIter it;
            g_variant_iter_init(&it, shortcuts);
            const char* id = nullptr;
            GVariant* props = nullptr;
            // props is a new reference on each round and is released at the end of the loop body,
            // whereas id only points into shortcuts.
            while (g_variant_iter_next(&it, "(&s@a{sv})", &id, &props)) {
                std::string trigger = token(props, "preferred_trigger");
                // An id listed twice keeps its last trigger here, though the answer lists both
                // entries.
                binding.triggers[id] = trigger;
                GVariantBuilder p;
                g_variant_builder_init(&p, G_VARIANT_TYPE("a{sv}"));
                g_variant_builder_add(&p, "{sv}", "description", g_variant_new_string(token(props, "description").c_str()));
                // Differs from the trigger asked for, so a test can tell which of the two a client
                // shows: "CTRL+space" comes back as "Press CTRL+space".
                g_variant_builder_add(&p, "{sv}", "trigger_description", g_variant_new_string(("Press " + trigger).c_str()));
                // Without an @, a{sv} takes the builder itself and ends it, so p needs no
                // g_variant_builder_end.
                g_variant_builder_add(&bound, "(sa{sv})", id, &p);
                g_variant_unref(props);
            }
            {
                std::lock_guard lock(self->mu_);
                // Recorded before the answer is chosen, so bindings() also counts a binding that
                // is cancelled, refused or still held.
                self->bindings_.push_back(binding);
            }
            GVariantBuilder b;
            g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
            // Read once, so that the code sent and the presence of the list agree even if a test
            // changes the answer meanwhile.
            const guint32 code = self->bindAnswer_;
            GVariant* boundList = g_variant_builder_end(&bound);
            if (code == 0) g_variant_builder_add(&b, "{sv}", "shortcuts", boundList);
            else g_variant_unref(g_variant_ref_sink(boundList));
            self->respond(sender, token(options, "handle_token"), g_variant_builder_end(&b), inv, code,
                          self->holdBinds_);
            g_variant_unref(shortcuts);
            g_variant_unref(options);
        } else {
            g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod", iface);
        }
    }

    // Reads no shared state, so it takes no lock. version is the one property kIntrospection
    // declares.
    static GVariant* onGetProperty(GDBusConnection*, const char*, const char*, const char*, const char* name, GError**,
                                   void*) {
        return std::string(name) == "version" ? g_variant_new_uint32(1) : nullptr;
    }

    // Set by the test and read in onCall without mu_, hence atomic.
    std::atomic<guint32> bindAnswer_{0};
    std::atomic<bool> holdBinds_{false};
    // An answer kept back, with all that emitResponse needs to send it later; results is an owned
    // reference.
    struct Held {
        std::string sender, path;
        GVariant* results;
        guint32 code;
    };
    std::vector<Held> held_;  // guarded by mu_, as the records below
    std::string app_;
    std::vector<Binding> bindings_;
    std::vector<std::string> closed_;
};

}  // namespace vesko::portaltest
