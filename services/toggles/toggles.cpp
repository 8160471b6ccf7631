#include "services/toggles/toggles.h"

#include "core/log.h"

namespace vesko {

std::function<void()> makeShowWindow(WindowHolder& holder) {
    return [&holder] {
        ToggleableWindow* w = holder.window.load();
        if (!w) return;
        if (w->isVisible()) {
            w->hide();
        } else {
            w->showAndFocus();
        }
    };
}

std::function<void()> makeToggleRecord(RecordingControl* asr, PreferencesService& prefs) {
    return [asr, &prefs] {
        if (!asr) return;
        if (asr->isTranscribing()) {
            if (auto r = asr->stopTranscription(); !r) {
                VLOG("[Hotkey] Stop recording error: %s", r.error().message.c_str());
            }
            return;
        }
        std::string language = prefs.get().Language;
        if (language.empty()) language = "auto";
        if (auto r = asr->startTranscription(language); !r) {
            VLOG("[Hotkey] Start recording error: %s", r.error().message.c_str());
        }
    };
}

}  // namespace vesko
