// The tray icon and its menu (AppIndicator, shown by the desktop's tray host).
#include <libayatana-appindicator/app-indicator.h>

#include <exception>
#include <functional>
#include <string>

#include "core/fsutil.h"
#include "core/log.h"
#include "shell/app_internal.h"

namespace vesko::shell {

namespace {

// Handles a click on a menu item; `data` is the heap copy newMenuItem made. The call comes from
// GLib's C code, which a C++ exception must not unwind through, so std::exception ends here in a
// log line. An item given no action holds an empty function, which would throw if called.
void onTrayItem(GtkMenuItem*, gpointer data) {
    auto* fn = static_cast<std::function<void()>*>(data);
    try {
        if (*fn) (*fn)();
    } catch (const std::exception& e) {
        VLOGT(App, "Tray action failed: %s", e.what());
    }
}

void onTrayConnection(AppIndicator*, gboolean connected, gpointer) {
    if (connected) {
        VLOGT(App, "Tray icon shown by the desktop's tray host");
    } else {
        VLOGT(App, "Warning: no tray host on this desktop; running without a tray icon");
    }
}

// AppIndicator takes icons by name from a theme path, so the built-in icon is put on
// disk. Returns the icon's name, or "" when it could not be written.
std::string writeTrayIcon(const std::string& dir) {
    // Stays empty when the resource is missing or a write fails, which tells createTray to fall
    // back to a text label.
    std::string name;
    GBytes* png = g_resource_lookup_data(vesko_get_resource(), "/vesko/icon.png", G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (!png) return name;
    gsize n = 0;
    const char* d = static_cast<const char*>(g_bytes_get_data(png, &n));
    // The length is passed because PNG data holds zero bytes, at which a plain C string would end.
    // The icon's name is the file's name without ".png".
    if (mkdirAll(dir, 0755) && writeFileAtomic(joinPath(dir, "vesko-tray.png"), std::string(d, n), 0644)) {
        name = "vesko-tray";
    }
    // `d` points into this buffer, so it is let go after the write.
    g_bytes_unref(png);
    return name;
}

GtkWidget* newMenuItem(const TrayMenuItem& item) {
    if (item.label.empty()) return gtk_separator_menu_item_new();
    GtkWidget* w = gtk_menu_item_new_with_label(item.label.c_str());
    // A copy on the heap, since the handler outlives the TrayOptions it came from. The closure's
    // destroy notifier deletes it when the handler goes away with the widget.
    auto* fn = new std::function<void()>(item.onClick);
    g_signal_connect_data(w, "activate", G_CALLBACK(onTrayItem), fn,
                          +[](gpointer p, GClosure*) { delete static_cast<std::function<void()>*>(p); },
                          GConnectFlags(0));
    return w;
}

}  // namespace

void Application::createTray(const TrayOptions& o) {
    std::string dir = joinPath(g_get_user_cache_dir(), "vesko/icons");
    std::string iconName = writeTrayIcon(dir);
    tray_ = app_indicator_new(options_.appId.c_str(), iconName.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!iconName.empty()) {
        app_indicator_set_icon_theme_path(tray_, dir.c_str());
    } else {
        app_indicator_set_label(tray_, o.label.c_str(), o.label.c_str());
    }
    app_indicator_set_title(tray_, o.tooltip.c_str());
    GtkWidget* menu = gtk_menu_new();
    trayItems_.clear();
    for (const auto& item : o.menu) {
        GtkWidget* w = newMenuItem(item);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
        // Separators keep a null slot so that indexes match positions in o.menu: in "Open", "",
        // "Quit", the last stays at 2.
        trayItems_.push_back(item.label.empty() ? nullptr : w);
    }
    gtk_widget_show_all(menu);
    app_indicator_set_menu(tray_, GTK_MENU(menu));
    g_signal_connect(tray_, "connection-changed", G_CALLBACK(onTrayConnection), this);
    app_indicator_set_status(tray_, APP_INDICATOR_STATUS_ACTIVE);
}

void Application::setTrayItemLabel(size_t index, const std::string& label) {
    // The job owns a copy of the label and can outlast this call. The index is checked inside it,
    // against the list as it is when the job runs.
    runOnUi([this, index, label] {
        if (index >= trayItems_.size() || !trayItems_[index]) return;
        gtk_menu_item_set_label(GTK_MENU_ITEM(trayItems_[index]), label.c_str());
    }, false);
}

}  // namespace vesko::shell
