/*
 * Builds the argument lists for grabbing an X11 display with ffmpeg, as video or as a single
 * picture, names screenshots and searches a path list for a program.
 */
#include "services/screen/ffmpeg_args.h"

#include <unistd.h>

#include <sstream>

namespace vesko {

std::string screenInput(const char* display) {
    std::string d = display && *display ? display : ":0";
    return d + ".0";
}

// Options before -i describe the input, those after it the output. -y overwrites an existing file
// without asking, and +faststart moves the index to the front once the file is finished.
std::vector<std::string> buildRecordingArgs(const std::string& input, int fps, const std::string& outPath) {
    return {"-y",      "-f",       "x11grab",  "-framerate", std::to_string(fps), "-i",
            input,     "-c:v",     "libx264",  "-preset",    "ultrafast",         "-crf",
            "28",      "-pix_fmt", "yuv420p",  "-movflags",  "+faststart",        outPath};
}

std::vector<std::string> buildScreenshotArgs(const std::string& input, const std::string& outPath) {
    return {"-y", "-f", "x11grab", "-framerate", "1", "-i", input, "-frames:v", "1", outPath};
}

std::string screenshotFileName(const std::tm& local) {
    char stamp[32];
    // The stamp is 8 digits, an underscore and 6 digits: 15 characters and the terminator, well
    // within 32.
    std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
    return std::string("screenshot_") + stamp + ".png";
}

std::optional<std::string> findInPath(const std::string& name, const char* pathList) {
    if (!pathList) return std::nullopt;
    std::stringstream dirs(pathList);
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (dir.empty()) continue;  // an empty entry would mean the working directory
        std::string candidate = dir + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

}  // namespace vesko
