#pragma once
// The desktop's session bus, which the shortcut portal and the notification service are
// reached on.
#include <string>

#include "core/result.h"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GError GError;

namespace vesko {

// $DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus when that socket exists. Never
// starts a bus (an autolaunched one would outlive us).
Result<std::string> sessionBusAddress();

// A connection of the caller's own to the bus at address ("" = the session bus), which
// never ends the process when the bus goes. Signals subscribed on it arrive on the
// context that is the thread's default at subscription. Errors say "cannot reach the
// session bus: <reason>".
Result<GDBusConnection*> connectBus(const std::string& address);

// The error's message; frees it.
std::string takeGError(GError* e);

}  // namespace vesko
