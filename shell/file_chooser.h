#pragma once
// The desktop's file chooser, as services see it: a question to the user that ends with
// a path or with nothing (cancelled). The window's implementation is shell/gtk_file_chooser.*.
#include <optional>
#include <string>
#include <vector>

namespace vesko::shell {

struct FileFilter {
    std::string name;                   // "Audio files"
    std::vector<std::string> patterns;  // "*.wav", matched without regard to case
};

class FileChooser {
public:
    virtual ~FileChooser() = default;
    // Any thread but the UI thread; returns when the user has answered.
    virtual std::optional<std::string> chooseFileToOpen(const std::string& title,
                                                        const std::vector<FileFilter>& filters) = 0;
    // Asks before replacing an existing file.
    virtual std::optional<std::string> chooseFileToSave(const std::string& title, const std::string& suggestedName) = 0;
};

}  // namespace vesko::shell
