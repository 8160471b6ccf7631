#pragma once
// Shortcuts as passive key grabs on the X11 display: what an X11 session offers. Under
// Wayland a grab sees keys only while an X window has the focus, so the shortcut service
// uses this only in an X11 session.
#include <map>
#include <memory>

#include "core/result.h"
#include "services/hotkeys/shortcut_backend.h"
#include "services/hotkeys/x11_hotkeys.h"

typedef struct _GSource GSource;
typedef struct _GMainContext GMainContext;

namespace vesko {

class X11Shortcuts : public ShortcutBackend {
public:
    // Presses are read on `context`, which must belong to the calling thread.
    static Result<std::unique_ptr<X11Shortcuts>> open(GMainContext* context, ActivatedFn activated);
    ~X11Shortcuts() override;

    const char* method() const override { return "x11"; }
    std::vector<ShortcutOutcome> bind(const std::vector<ShortcutRequest>& requests) override;

private:
    X11Shortcuts(std::unique_ptr<X11Hotkeys> keys, ActivatedFn activated);
    static int onReadable(int fd, unsigned condition, void* self);
    void deliverPresses();

    std::unique_ptr<X11Hotkeys> keys_;
    ActivatedFn activated_;
    GSource* source_ = nullptr;
    std::map<int, std::string> grabs_;  // grab index -> shortcut id
};

// True when the desktop session is X11 (not Wayland, where XWayland's DISPLAY is a trap).
bool isX11Session();

}  // namespace vesko
