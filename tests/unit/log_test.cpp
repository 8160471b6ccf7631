/*
 * Checks how log lines are built, where they go and which directory holds the configuration.
 * LogCapture collects what reaches stderr, and TempDir gives each log or configuration path its
 * own place. The line format is checked by direct calls to formatLine, while the file tests go
 * through initLogging, once with a usable path and once with one that cannot be opened.
 */
#include "core/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "core/fsutil.h"
#include "tests/unit/test_util.h"

using namespace vesko;

TEST(Logging, LineFormat) {
    {
        ScopedEnv tz("TZ", "UTC");
        tzset();
        // 2026-12-15 04:49:15.000042 UTC
        long long micros = 1797310155LL * 1000000 + 42;
        // The 42 microseconds are padded to six digits, and the source path is cut to its base
        // name.
        EXPECT_EQ(logging::formatLine(micros, true, "/src/services/asr.cpp", 42, "[ASR] hello"),
                  "2026/12/15 04:49:15.000042 asr.cpp:42: [ASR] hello\n");
        // Before the file log is set up: the plain default, to the second, no location.
        EXPECT_EQ(logging::formatLine(micros, false, "x.cpp", 1, "msg\n"), "2026/12/15 04:49:15 msg\n");
    }
    tzset();  // back to the zone the process had
}

TEST(Logging, FileAndStderrGetTheSameLine) {
    TempDir dir;
    std::string logDir = dir.path() + "/cfg/vesko";
    LogCapture err;
    logging::initLogging(logDir);
    VLOG("[Test] one %d", 1);
    std::string path = logging::logFilePath();
    // The log is closed before the file is read and TempDir goes away.
    logging::closeLog();
    EXPECT_EQ(path, logDir + "/vesko.log");
    std::string file = *readFile(path);
    EXPECT_EQ(file, err.text());
    EXPECT_TRUE(std::regex_match(file, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} log_test\.cpp:\d+: \[Test\] one 1\n)")))
        << file;
    struct stat st{};
    stat(logDir.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    stat(path.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(Logging, UnopenableFileWarnsAndKeepsStderr) {
    TempDir dir;
    std::string logDir = dir.path() + "/vesko";
    writeText(logDir + "/vesko.log/blocker", "");  // vesko.log is a directory: cannot be opened for writing
    LogCapture err;
    logging::initLogging(logDir);
    EXPECT_EQ(logging::logFilePath(), "");
    EXPECT_NE(err.text().find("[App] Warning: could not open log file " + logDir + "/vesko.log: open "),
              std::string::npos)
        << err.text();
}

TEST(Logging, ConfigDirFollowsXdgConfigHome) {
    TempDir dir;
    const char* old = getenv("XDG_CONFIG_HOME");
    // Copied because setenv may invalidate the pointer that getenv returned.
    std::string saved = old ? old : "";
    setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
    EXPECT_EQ(userConfigDir(), dir.path());
    setenv("XDG_CONFIG_HOME", "relative/dir", 1);  // only absolute paths count
    EXPECT_EQ(userConfigDir(), homeDir() + "/.config");
    if (old) setenv("XDG_CONFIG_HOME", saved.c_str(), 1); else unsetenv("XDG_CONFIG_HOME");
}
