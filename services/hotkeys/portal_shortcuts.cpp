/*
 * Binds shortcuts through the desktop portal's D-Bus interface and passes presses back to a
 * callback. open connects, checks that the interface is there and listens for presses; each bind
 * then closes the old session, opens a new one and reports what the desktop accepted. The portal
 * answers those steps with a signal on a request object, so request blocks on a private context
 * until the signal, the deadline or a cancel. Presses arrive on the context that was the thread's
 * default in open, and session_ decides whether they still count.
 */
#include "services/hotkeys/portal_shortcuts.h"

#include <gio/gio.h>
#include <unistd.h>


#include "core/log.h"
#include "core/session_bus.h"
#include "core/strings.h"

namespace vesko {

namespace {

constexpr const char* kPortalBus = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kShortcutsIface = "org.freedesktop.portal.GlobalShortcuts";
// Limits the wait for a method's direct reply; the answer that follows as a signal is limited by
// options_.replyTimeout instead.
constexpr int kCallTimeoutMs = 5000;

// On success the caller owns the reply and must unref it. Floating parameters are consumed by the
// call, and a null replyType accepts a reply of any type.
Result<GVariant*> callPortal(GDBusConnection* bus, const char* path, const char* iface, const char* method,
                             GVariant* parameters, const char* replyType) {
    GError* e = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, kPortalBus, path, iface, method, parameters,
                                                  replyType ? G_VARIANT_TYPE(replyType) : nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &e);
    if (!reply) return fail(takeGError(e));
    return reply;
}

// What a Request's Response signal brought.
struct Pending {
    bool done = false;
    guint32 code = 2;
    GVariant* results = nullptr;
    bool released = false;  // the bus no longer holds it
};

void onResponse(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters, void* data) {
    auto* p = static_cast<Pending*>(data);
    // Only the first well-formed answer counts; a second one would overwrite results and leak the
    // first reference.
    if (p->done || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
    g_variant_get(parameters, "(u@a{sv})", &p->code, &p->results);
    p->done = true;
}

// Request paths carry the caller's bus name in this form: ":1.42" becomes "1_42".
std::string senderPath(GDBusConnection* bus) {
    std::string name = g_dbus_connection_get_unique_name(bus);  // ":1.42"
    std::string out;
    for (char c : name.substr(name.empty() ? 0 : 1)) out += c == '.' ? '_' : c;
    return out;
}

std::string lookupString(GVariant* dict, const char* key) {
    const char* s = nullptr;
    // s points into dict, so returning a std::string copies it before the caller releases dict. A
    // value may be a plain string or an object path.
    if (g_variant_lookup(dict, key, "&s", &s) || g_variant_lookup(dict, key, "&o", &s)) return s;
    return "";
}

}  // namespace

PortalShortcuts::PortalShortcuts(GDBusConnection* bus, PortalOptions options, ActivatedFn activated)
    : bus_(bus), options_(std::move(options)), activated_(std::move(activated)) {
    requestPrefix_ = std::string(kPortalPath) + "/request/" + senderPath(bus_) + "/";
}

Result<std::unique_ptr<PortalShortcuts>> PortalShortcuts::open(const PortalOptions& options, ActivatedFn activated) {
    auto connected = connectBus(options.busAddress);
    if (!connected) return std::unexpected(connected.error());
    GDBusConnection* bus = *connected;
    // From here self owns the connection, so an early return below closes it through the
    // destructor.
    std::unique_ptr<PortalShortcuts> self(new PortalShortcuts(bus, options, std::move(activated)));

    // A program outside a sandbox tells the portal which .desktop file it is; portals
    // older than the registry lack the call, which is no obstacle.
    if (access("/.flatpak-info", F_OK) != 0 && !options.appId.empty()) {
        if (auto r = callPortal(bus, kPortalPath, "org.freedesktop.host.portal.Registry", "Register",
                                g_variant_new("(sa{sv})", options.appId.c_str(), nullptr), nullptr)) {
            g_variant_unref(*r);
        }
    }
    auto version = callPortal(bus, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
                              g_variant_new("(ss)", kShortcutsIface, "version"), "(v)");
    // The version number itself is not used; a reply only shows that the interface exists.
    if (!version) return fail("the desktop portal offers no global shortcuts: " + version.error().message);
    g_variant_unref(*version);

    self->activatedSubscription_ = g_dbus_connection_signal_subscribe(
        bus, kPortalBus, kShortcutsIface, "Activated", kPortalPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        reinterpret_cast<GDBusSignalCallback>(&PortalShortcuts::onActivated), self.get(), nullptr);
    return self;
}

PortalShortcuts::~PortalShortcuts() {
    // Needs the connection, so it comes before the close.
    closeSession();
    if (activatedSubscription_) g_dbus_connection_signal_unsubscribe(bus_, activatedSubscription_);
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
}

void PortalShortcuts::onActivated(GDBusConnection*, const char*, const char*, const char*, const char*,
                                  GVariant* parameters, void* data) {
    auto* self = static_cast<PortalShortcuts*>(data);
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})"))) return;
    const char* session = nullptr;
    const char* id = nullptr;
    g_variant_get(parameters, "(&o&sta{sv})", &session, &id, nullptr, nullptr);
    // Presses of an earlier session (closed on a rebind) may still be on their way.
    if (self->session_.empty() || self->session_ != session || !self->activated_) return;
    self->activated_(id);
}

// Calls a method that answers through a Request object, and waits for the answer on a
// context of its own: waiting on the thread's context would run whatever else is queued
// there (a rebind asked for meanwhile) inside this call. The signal is subscribed before
// the call: a fast portal may answer before the call returns.
Result<GVariant*> PortalShortcuts::request(const char* method, GVariant* parameters, const std::string& token) {
    Pending pending;
    const std::string path = requestPrefix_ + token;
    GMainContext* wait = g_main_context_new();
    g_main_context_push_thread_default(wait);
    unsigned sub = g_dbus_connection_signal_subscribe(
        bus_, kPortalBus, "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, reinterpret_cast<GDBusSignalCallback>(&onResponse), &pending,
        [](void* p) { static_cast<Pending*>(p)->released = true; });
    auto reply = callPortal(bus_, kPortalPath, kShortcutsIface, method, parameters, "(o)");
    if (reply) {
        g_variant_unref(*reply);
        GSource* tick = g_timeout_source_new(100);  // wakes the wait to look at the clock and the cancel flag
        g_source_set_callback(tick, [](void*) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
        g_source_attach(tick, wait);
        auto deadline = std::chrono::steady_clock::now() + options_.replyTimeout;
        while (!pending.done && std::chrono::steady_clock::now() < deadline &&
               !(options_.cancel && options_.cancel->load())) {
            g_main_context_iteration(wait, TRUE);
        }
        g_source_destroy(tick);
        g_source_unref(tick);
    }
    // Also reached after a failed call: the subscription was made before it and still points at
    // pending on this stack.
    g_dbus_connection_signal_unsubscribe(bus_, sub);
    // The bus lets go of `pending` on this context; it lives on this stack.
    while (!pending.released) g_main_context_iteration(wait, TRUE);
    g_main_context_pop_thread_default(wait);
    g_main_context_unref(wait);
    if (!reply) return std::unexpected(reply.error());

    // A cancel and a passed deadline both end here, with the same message.
    if (!pending.done) return fail("the desktop portal did not answer");
    if (pending.code != 0) {
        if (pending.results) g_variant_unref(pending.results);
        return fail(pending.code == 1 ? "the request was cancelled on the desktop" : "the desktop portal refused");
    }
    // The caller takes over the reference that onResponse obtained.
    return pending.results;
}

Result<std::string> PortalShortcuts::createSession() {
    // One counter serves both kinds of request, so their paths differ. With tokens_ at 0, a bind
    // uses vesko1 and vesko_session1 here and vesko2 for BindShortcuts; the next bind starts at
    // vesko3, so a late answer to an old request matches nothing.
    std::string token = strf("vesko%u", ++tokens_);
    std::string sessionToken = strf("vesko_session%u", tokens_);
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(sessionToken.c_str()));
    // g_variant_new ends the builder it is given and frees what it held, so no clear is needed
    // afterwards.
    auto results = request("CreateSession", g_variant_new("(a{sv})", &options), token);
    if (!results) return fail("cannot open a shortcut session: " + results.error().message);
    std::string handle = lookupString(*results, "session_handle");
    g_variant_unref(*results);
    // A missing session_handle comes back as "", which is no object path, so it is caught here as
    // well.
    if (!g_variant_is_object_path(handle.c_str())) return fail("cannot open a shortcut session: the portal gave no session");
    return handle;
}

void PortalShortcuts::closeSession() {
    if (session_.empty()) return;
    if (auto r = callPortal(bus_, session_.c_str(), "org.freedesktop.portal.Session", "Close", nullptr, nullptr)) {
        g_variant_unref(*r);
    }
    // Cleared even when the call failed; onActivated then drops presses until a new session is
    // set.
    session_.clear();
}

// A fresh session for each binding: a session's shortcuts cannot be changed once bound.
std::vector<ShortcutOutcome> PortalShortcuts::bind(const std::vector<ShortcutRequest>& requests) {
    // Comes before the check for empty requests, so switching both shortcuts off still ends the
    // old session.
    closeSession();
    std::vector<ShortcutOutcome> out;
    // One entry per request, in the same order, whichever way bind returns; the trigger starts as
    // the text that was asked for.
    for (const auto& r : requests) out.push_back({r.id, false, r.shortcut.text, ""});
    if (requests.empty()) return out;
    auto failAll = [&out](const std::string& why) {
        for (auto& o : out) o.error = why;
        return out;
    };
    auto session = createSession();
    if (!session) return failAll(session.error().message);
    // Set before BindShortcuts, so a press right after the binding is recognised, and the next
    // closeSession ends this session even if the binding fails.
    session_ = *session;

    GVariantBuilder shortcuts;
    g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
    for (const auto& r : requests) {
        GVariantBuilder props;
        g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&props, "{sv}", "description", g_variant_new_string(r.description.c_str()));
        g_variant_builder_add(&props, "{sv}", "preferred_trigger", g_variant_new_string(r.shortcut.trigger.c_str()));
        // Adding props ends that builder, so each round starts a fresh one.
        g_variant_builder_add(&shortcuts, "(sa{sv})", r.id.c_str(), &props);
    }
    std::string token = strf("vesko%u", ++tokens_);
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    auto results = request("BindShortcuts",
                           g_variant_new("(oa(sa{sv})sa{sv})", session_.c_str(), &shortcuts, "", &options), token);
    if (!results) return failAll(results.error().message);

    // What the desktop bound, by id; an id it left out is not bound.
    GVariant* bound = g_variant_lookup_value(*results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"));
    // bound holds a reference of its own, so results can go first.
    g_variant_unref(*results);
    // Assumed for each entry until the list below names it. With two requests and only show-window
    // returned, toggle-recording keeps this error and stays unbound.
    for (auto& o : out) o.error = "the desktop did not bind it";
    if (!bound) return out;
    GVariantIter it;
    g_variant_iter_init(&it, bound);
    const char* id = nullptr;
    GVariant* props = nullptr;
    // id is borrowed, but props is a new reference on each round; leaving the loop before its
    // unref would leak it.
    while (g_variant_iter_next(&it, "(&s@a{sv})", &id, &props)) {
        for (auto& o : out) {
            if (o.id != id) continue;
            o.bound = true;
            o.error.clear();
            // The desktop may have settled on other keys than those asked for, so its own
            // description, when there is one, replaces the requested text.
            if (std::string t = lookupString(props, "trigger_description"); !t.empty()) o.trigger = t;
        }
        g_variant_unref(props);
    }
    g_variant_unref(bound);
    return out;
}

}  // namespace vesko
