/*
 * Log lines pass through write, which stamps and formats them and sends them to standard error and
 * to the log file if one is open; writef and writeTagged build the message first. g_mu guards the
 * shared state and keeps lines from mixing, while g_signalFd repeats the file's descriptor as an
 * atomic for a reader that may not wait for the lock.
 */
#include "core/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <mutex>

#include "core/fsutil.h"
#include "core/strings.h"
#include "core/write_all.h"

namespace vesko::logging {
namespace {

std::mutex g_mu;
int g_fd = -1;
std::atomic<int> g_signalFd{-1};  // g_fd, for a fatal-signal handler that may not lock
bool g_detailed = false;  // date+microseconds+location once set up
std::string g_path;
FILE* g_stderr = nullptr;

long long nowMicros() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string formatLine(long long micros, bool detailed, const char* file, int line,
                       const std::string& message) {
    time_t secs = static_cast<time_t>(micros / 1000000);
    struct tm tmv;
    localtime_r(&secs, &tmv);
    char stamp[64];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tmv);
    std::string out = stamp;
    if (detailed) {
        // 1000042 microseconds gives second 1 and ".000042"; without the padding it would read as
        // .42.
        out += strf(".%06lld", micros % 1000000);
        const char* base = std::strrchr(file, '/');
        out += strf(" %s:%d", base ? base + 1 : file, line);
        out += ":";
    }
    out += " ";
    out += message;
    if (out.empty() || out.back() != '\n') out += '\n';
    return out;
}

void initLogging(const std::string& dirIn) {
    std::string dir = dirIn;
    if (dir.empty()) {
        dir = userConfigDir();
        if (dir.empty()) return;
        dir = joinPath(dir, "vesko");
    }
    if (!mkdirAll(dir, 0700)) return;
    std::string path = joinPath(dir, "vesko.log");
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::string err = strf("open %s: %s", path.c_str(), errnoText(errno).c_str());
        // Has to run before g_mu is taken below: write locks it too, and the mutex is not
        // recursive.
        VLOGT(App, "Warning: could not open log file %s: %s", path.c_str(), err.c_str());
        return;
    }
    std::lock_guard lock(g_mu);
    g_fd = fd;
    g_signalFd = fd;
    g_path = path;
    g_detailed = true;
}

void closeLog() {
    std::lock_guard lock(g_mu);
    // Withdrawn before the close, so a signal handler that starts later does not pick up a
    // descriptor already closed.
    g_signalFd = -1;
    if (g_fd >= 0) ::close(g_fd);
    g_fd = -1;
    g_path.clear();
}

int logFileForSignal() { return g_signalFd.load(std::memory_order_relaxed); }

std::string logFilePath() {
    std::lock_guard lock(g_mu);
    return g_path;
}

// nullptr sends output back to the real standard error. The caller keeps ownership of f, which is
// not closed here.
void setStderrSink(FILE* f) {
    std::lock_guard lock(g_mu);
    g_stderr = f;
}

void write(const char* file, int line, const std::string& message) {
    // The time is taken before waiting for the lock, so a stamp tells when the call was made, and
    // lines from different threads may be slightly out of order.
    long long t = nowMicros();
    std::lock_guard lock(g_mu);
    std::string text = formatLine(t, g_detailed, file, line, message);
    if (g_stderr) {
        std::fwrite(text.data(), 1, text.size(), g_stderr);
        std::fflush(g_stderr);
    } else {
        writeAll(STDERR_FILENO, text);
    }
    if (g_fd >= 0) writeAll(g_fd, text);
}

void writef(const char* file, int line, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string msg = vstrf(fmt, ap);
    va_end(ap);
    write(file, line, msg);
}

void writeTagged(const char* file, int line, LogTag tag, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string msg = "[" + std::string(tag.name) + "] " + vstrf(fmt, ap);
    va_end(ap);
    write(file, line, msg);
}

}  // namespace vesko::logging
