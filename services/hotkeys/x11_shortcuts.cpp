/*
 * Connects X11 key grabs to a GLib main context and reports each press by its shortcut id. open()
 * watches the display connection's descriptor, and onReadable() passes what arrives to
 * deliverPresses(). That looks up each grab index in the map bind() fills.
 */
#include "services/hotkeys/x11_shortcuts.h"

#include <glib-unix.h>
#include <glib.h>

#include <cstdlib>
#include <string_view>

#include "core/log.h"

namespace vesko {

bool isX11Session() {
    const char* type = std::getenv("XDG_SESSION_TYPE");
    // The declared session type wins; with any other value or none, DISPLAY counts only if
    // WAYLAND_DISPLAY is unset or empty.
    if (type && std::string_view(type) == "wayland") return false;
    if (type && std::string_view(type) == "x11") return true;
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const char* display = std::getenv("DISPLAY");
    return !(wayland && *wayland) && display && *display;
}

X11Shortcuts::X11Shortcuts(std::unique_ptr<X11Hotkeys> keys, ActivatedFn activated)
    : keys_(std::move(keys)), activated_(std::move(activated)) {}

Result<std::unique_ptr<X11Shortcuts>> X11Shortcuts::open(GMainContext* context, ActivatedFn activated) {
    auto keys = X11Hotkeys::open();
    if (!keys) return std::unexpected(keys.error());
    std::unique_ptr<X11Shortcuts> self(new X11Shortcuts(std::move(*keys), std::move(activated)));
    self->source_ = g_unix_fd_source_new(self->keys_->fd(), static_cast<GIOCondition>(G_IO_IN | G_IO_ERR | G_IO_HUP));
    // The source keeps a bare pointer to the object, which stays valid when the unique_ptr is
    // moved; the destructor must destroy the source before the object goes.
    g_source_set_callback(self->source_, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(&X11Shortcuts::onReadable)),
                          self.get(), nullptr);
    g_source_attach(self->source_, context);
    return self;
}

X11Shortcuts::~X11Shortcuts() {
    if (source_) {
        g_source_destroy(source_);
        g_source_unref(source_);
    }
    // keys_ releases the grabs and closes the connection.
}

int X11Shortcuts::onReadable(int, unsigned condition, void* data) {
    auto* self = static_cast<X11Shortcuts*>(data);
    // Presses are read before the hang-up check, so those that came with it still count.
    self->deliverPresses();
    if (condition & (G_IO_ERR | G_IO_HUP)) {
        VLOGT(Hotkeys, "X11 connection lost; global shortcuts are off");
        // This detaches the source, but source_ keeps its own reference for the destructor to
        // release.
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

void X11Shortcuts::deliverPresses() {
    for (int index : keys_->presses()) {
        if (auto it = grabs_.find(index); it != grabs_.end() && activated_) activated_(it->second);
    }
}

std::vector<ShortcutOutcome> X11Shortcuts::bind(const std::vector<ShortcutRequest>& requests) {
    // Old grabs go first, so an empty request list just releases everything.
    for (const auto& [index, id] : grabs_) keys_->ungrab(index);
    grabs_.clear();
    std::vector<ShortcutOutcome> out;
    for (const auto& r : requests) {
        ShortcutOutcome o{r.id, false, r.shortcut.text, ""};
        auto grabbed = keys_->grab(KeyCombo{r.shortcut.modifiers, r.shortcut.keysym});
        if (grabbed) {
            grabs_[*grabbed] = r.id;
            o.bound = true;
        } else {
            // One refused combination does not stop the rest; each request gets an outcome, in
            // order.
            o.error = grabbed.error().message;
        }
        out.push_back(std::move(o));
    }
    // Xlib may have queued events while the grabs were made; the descriptor will not tell.
    deliverPresses();
    return out;
}

}  // namespace vesko
