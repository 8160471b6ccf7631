#pragma once
// The one process-wide log. Lines look like
//   2026/12/15 04:49:15.123456 main.cpp:42: [App] message
// and go to standard error and, once initLogging succeeded, to vesko.log.
#include <cstdio>
#include <string>

namespace vesko::logging {

// Sets up the log file in <dir>/vesko.log. dir "" means: resolve from XDG_CONFIG_HOME or
// $HOME/.config, joined with "vesko". Failures leave the default (stderr only, no location,
// time to the second) and, for an unopenable file, log the warning line.
void initLogging(const std::string& dir = "");
void closeLog();

// The log file's descriptor, read without a lock, for a fatal-signal handler that may
// only write(2); -1 when there is none.
int logFileForSignal();

// Where the log file is, "" when there is none.
std::string logFilePath();

// Writes one line. `file` may be a full path; only its base name is printed.
void write(const char* file, int line, const std::string& message);
void writef(const char* file, int line, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// A component's name, which begins each of its lines in square brackets: "[ASR] ...".
// Each is spelled once, here.
struct LogTag {
    const char* name;
};
namespace tags {
inline constexpr LogTag App{"App"}, Preferences{"Preferences"}, Session{"Session"}, Audio{"Audio"}, ASR{"ASR"},
    ModelManager{"ModelManager"}, Diarization{"Diarization"}, LLM{"LLM"}, Screen{"Screen"}, Hotkeys{"Hotkeys"},
    Hotkey{"Hotkey"}, Updater{"Updater"}, Recording{"Recording"}, Import{"Import"}, Meetings{"Meetings"};
}  // namespace tags

// writef with the tag before the message.
void writeTagged(const char* file, int line, LogTag tag, const char* fmt, ...) __attribute__((format(printf, 4, 5)));

// Formats a line the way write() does, for tests. micros = microseconds since epoch.
std::string formatLine(long long micros, bool detailed, const char* file, int line,
                       const std::string& message);

// Test hook: capture what would go to stderr.
void setStderrSink(FILE* f);

}  // namespace vesko::logging

#define VLOG(...) ::vesko::logging::writef(__FILE__, __LINE__, __VA_ARGS__)
// A line of a component: VLOGT(ASR, "Service started") writes "[ASR] Service started".
#define VLOGT(tag, ...) ::vesko::logging::writeTagged(__FILE__, __LINE__, ::vesko::logging::tags::tag, __VA_ARGS__)
