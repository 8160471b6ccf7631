// The ffmpeg command lines of screen capture, the screen input taken from DISPLAY,
// screenshot names and the PATH lookup.
#include "services/screen/ffmpeg_args.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/unit/test_util.h"

using namespace vesko;

// The order is part of what is checked: ffmpeg applies options to the next file named, so the grab
// format and frame rate must come before -i and the encoding options after it, with the output
// last. Without -y it would stop to ask before overwriting a file.
TEST(ScreenArgs, CommandLines) {
    EXPECT_EQ(buildRecordingArgs(":1.0", 15, "/s/screen/recording.mp4"),
              (std::vector<std::string>{"-y", "-f", "x11grab", "-framerate", "15", "-i", ":1.0", "-c:v", "libx264",
                                        "-preset", "ultrafast", "-crf", "28", "-pix_fmt", "yuv420p", "-movflags",
                                        "+faststart", "/s/screen/recording.mp4"}));
    EXPECT_EQ(buildScreenshotArgs(":0.0", "/s/screen/a.png"),
              (std::vector<std::string>{"-y", "-f", "x11grab", "-framerate", "1", "-i", ":0.0", "-frames:v", "1",
                                        "/s/screen/a.png"}));
}

// A missing and an empty DISPLAY both fall back to the first display, and a display without a
// screen number gets screen 0.
TEST(ScreenArgs, ScreenInputFromDisplay) {
    struct Case {
        const char* display;
        const char* input;
    } cases[] = {{nullptr, ":0.0"}, {"", ":0.0"}, {":0", ":0.0"}, {":1", ":1.0"}, {"host:12", "host:12.0"}};
    for (const auto& c : cases) EXPECT_EQ(screenInput(c.display), c.input) << (c.display ? c.display : "null");
}

TEST(ScreenArgs, ScreenshotNameIsTheLocalTimeToTheSecond) {
    std::tm t{};
    // The tm fields count years from 1900 and months from 0, so month 0 must come out as 01.
    t.tm_year = 2026 - 1900;
    t.tm_mon = 0;
    t.tm_mday = 5;
    t.tm_hour = 9;
    t.tm_min = 7;
    t.tm_sec = 3;
    EXPECT_EQ(screenshotFileName(t), "screenshot_20260105_090703.png");
}

TEST(ScreenArgs, FindInPathTakesTheFirstExecutable) {
    TempDir a, b;
    writeText(a.path() + "/ffmpeg", "not executable");
    writeText(b.path() + "/ffmpeg", "#!/bin/sh\n");
    chmod((b.path() + "/ffmpeg").c_str(), 0755);
    // The first directory has a file of the right name that cannot be executed, and an empty entry
    // follows; the search must pass over both.
    std::string list = a.path() + "::" + b.path();
    EXPECT_EQ(findInPath("ffmpeg", list.c_str()), b.path() + "/ffmpeg");
    EXPECT_EQ(findInPath("ffmpeg", ""), std::nullopt);
    EXPECT_EQ(findInPath("ffmpeg", nullptr), std::nullopt);
    EXPECT_EQ(findInPath("ffmpeg", a.path().c_str()), std::nullopt);
}
