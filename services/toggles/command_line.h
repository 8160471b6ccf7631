#pragma once
// The command line: actions a desktop's own keyboard settings can bind when it lets no
// program take global shortcuts (GNOME before the shortcut portal). A launch while Vesko
// runs hands its action to the running instance.
#include <functional>
#include <string>
#include <vector>

#include "core/result.h"

namespace vesko {

enum class LaunchAction { None, Show, ToggleRecording, StartRecording, StopRecording };

struct CommandLine {
    bool help = false;
    LaunchAction action = LaunchAction::None;
};

// args without the program's name. Unknown options are refused with the text to print.
Result<CommandLine> parseCommandLine(const std::vector<std::string>& args);
std::string usageText();

// What each action does here; an empty one is skipped.
struct LaunchActions {
    std::function<void()> show;
    std::function<void()> toggleRecording;
    std::function<void()> startRecording;
    std::function<void()> stopRecording;
};
void runLaunchAction(LaunchAction action, const LaunchActions& actions);

}  // namespace vesko
