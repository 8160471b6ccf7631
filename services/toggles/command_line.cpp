/*
 * Turns launch arguments into one action, builds the help text and runs an action through
 * callbacks the caller supplies. The parser and the help text read the same option table, so an
 * entry added there is both accepted and listed, while --help is handled apart from it. Parsing
 * runs nothing itself; its result goes back to the caller.
 */
#include "services/toggles/command_line.h"

#include "core/strings.h"

namespace vesko {

namespace {

struct Option {
    const char* name;
    LaunchAction action;
    const char* help;
};

// The order here is the order in the help text. A new action also needs a case in runLaunchAction,
// or it parses and then does nothing.
constexpr Option kOptions[] = {
    {"--toggle-recording", LaunchAction::ToggleRecording, "start a recording, or stop the one running"},
    {"--start-recording", LaunchAction::StartRecording, "start a recording (none when one runs)"},
    {"--stop-recording", LaunchAction::StopRecording, "stop the recording that runs, and save it"},
    {"--show", LaunchAction::Show, "show the window"},
};

}  // namespace

Result<CommandLine> parseCommandLine(const std::vector<std::string>& args) {
    CommandLine out;
    for (const auto& a : args) {
        // Help is noted and parsing goes on, so a bad option after it is still refused.
        if (a == "--help" || a == "-h") {
            out.help = true;
            continue;
        }
        bool known = false;
        for (const auto& o : kOptions) {
            if (a != o.name) continue;
            // Repeating the same action is accepted; --show followed by --stop-recording is
            // refused, since the result holds a single action.
            if (out.action != LaunchAction::None && out.action != o.action) return fail("give one action at a time");
            out.action = o.action;
            known = true;
        }
        if (!known) return fail(strf("unknown option %s", quote(a).c_str()));
    }
    return out;
}

std::string usageText() {
    std::string text =
        "Usage: vesko [OPTION]\n"
        "Records what is said at the computer and turns it into text, on this machine.\n"
        "With an option while Vesko runs, the running Vesko does it; otherwise Vesko starts\n"
        "and then does it.\n\n";
    for (const auto& o : kOptions) text += strf("  %-20s %s\n", o.name, o.help);
    text += strf("  %-20s %s\n", "--help", "show this text");
    text +=
        "\nWhere the desktop lets no program set global shortcuts, bind \"vesko --toggle-recording\"\n"
        "to a key in its keyboard settings (GNOME: Settings > Keyboard > View and Customize\n"
        "Shortcuts > Custom Shortcuts; KDE: System Settings > Shortcuts > Add New > Command or\n"
        "Script).\n";
    return text;
}

void runLaunchAction(LaunchAction action, const LaunchActions& actions) {
    // Points at the chosen callback instead of copying it.
    const std::function<void()>* f = nullptr;
    switch (action) {
        case LaunchAction::None: return;
        case LaunchAction::Show: f = &actions.show; break;
        case LaunchAction::ToggleRecording: f = &actions.toggleRecording; break;
        case LaunchAction::StartRecording: f = &actions.startRecording; break;
        case LaunchAction::StopRecording: f = &actions.stopRecording; break;
    }
    if (f && *f) (*f)();
}

}  // namespace vesko
