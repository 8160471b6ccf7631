/*
 * Finds the session bus address in the environment and opens a private, blocking GDBus connection
 * to it, with GLib errors turned into Result messages.
 */
#include "core/session_bus.h"

#include <gio/gio.h>
#include <unistd.h>

#include <cstdlib>

namespace vesko {

Result<std::string> sessionBusAddress() {
    if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return std::string(a);
    if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir && *dir) {
        std::string path = std::string(dir) + "/bus";
        // Tests only that the path exists; a socket nobody listens on fails later, in connectBus.
        if (access(path.c_str(), F_OK) == 0) return "unix:path=" + path;
    }
    return fail("no session bus");
}

Result<GDBusConnection*> connectBus(const std::string& address) {
    std::string at = address;
    if (at.empty()) {
        auto found = sessionBusAddress();
        if (!found) return std::unexpected(found.error());
        at = *found;
    }
    GError* e = nullptr;
    // The message-bus flag makes GDBus send the Hello call a bus requires before any other
    // message.
    auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(at.c_str(), flags, nullptr, nullptr, &e);
    if (!bus) return fail("cannot reach the session bus: " + takeGError(e));
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    // The caller owns this reference and drops it with g_object_unref.
    return bus;
}

std::string takeGError(GError* e) {
    // Copied before the free, because the error owns its message.
    std::string text = e ? e->message : "unknown error";
    if (e) g_error_free(e);
    return text;
}

}  // namespace vesko
