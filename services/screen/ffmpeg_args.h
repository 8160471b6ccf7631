#pragma once
// The ffmpeg command lines of screen capture, and where ffmpeg is. Pure, for tests.
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace vesko {

// "<DISPLAY>.0", ":0.0" when display is null or empty.
std::string screenInput(const char* display);

std::vector<std::string> buildRecordingArgs(const std::string& input, int fps, const std::string& outPath);
std::vector<std::string> buildScreenshotArgs(const std::string& input, const std::string& outPath);

// "screenshot_YYYYMMDD_HHMMSS.png" for a local time.
std::string screenshotFileName(const std::tm& local);

// The first executable `name` in a PATH-style list; nothing when there is none.
std::optional<std::string> findInPath(const std::string& name, const char* pathList);

}  // namespace vesko
