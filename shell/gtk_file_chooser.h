#pragma once
// The file chooser of the desktop (GTK's, or the portal's where the desktop has one),
// shown over the main window.
#include "shell/file_chooser.h"

namespace vesko::shell {

class Application;
class Window;

class DesktopFileChooser : public FileChooser {
public:
    // Both outlive the chooser.
    DesktopFileChooser(Application& app, Window& parent) : app_(app), parent_(parent) {}

    std::optional<std::string> chooseFileToOpen(const std::string& title, const std::vector<FileFilter>& filters) override;
    std::optional<std::string> chooseFileToSave(const std::string& title, const std::string& suggestedName) override;

private:
    struct Request;
    std::optional<std::string> ask(Request request);

    Application& app_;
    Window& parent_;
};

}  // namespace vesko::shell
