#pragma once
// What the window code's files (app.cpp, app_scheme.cpp, page_messages.cpp, tray.cpp)
// share. It brings in GTK and WebKit, so nothing outside those files includes it.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/app.h"

extern "C" GResource* vesko_get_resource(void);

namespace vesko::shell {

inline constexpr const char* kOrigin = "app://localhost";

// Whether uri is the page's own origin or a path below it.
bool isAppUri(const char* uri);

// app_scheme.cpp: serves app://localhost from the page built into the program.
void serveAppScheme(WebKitWebContext* context, Application* app);
// app_scheme.cpp: navigation stays on the page's own origin; anything else is refused.
void keepToAppOrigin(WebKitWebView* view);
// page_messages.cpp: the way in for the page's messages: the bridge script injected at
// document start and the handler of its messages. The caller owns the reference.
WebKitUserContentManager* newPageChannel(Application* app);

// C callbacks that reach the application's private state; each catches everything so
// nothing unwinds into C.
struct AppCallbacks {
    // page_messages.cpp
    static gboolean onMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                              gpointer app);
    static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer app);
    // app.cpp
    static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer app);
    static gboolean onViewClose(WebKitWebView*, gpointer app);
    static WebKitWebView* onAutomationCreateView(WebKitAutomationSession*, gpointer app);
    static void onAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer app);
    static gboolean onTermSignal(gpointer app);
};

}  // namespace vesko::shell
