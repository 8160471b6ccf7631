/*
 * Makes a dying process leave a last message on standard error and in the log file, if one is
 * open. installPanicHandler registers two paths: std::terminate leads to onTerminate and die,
 * which log the reason with a stack trace, and fatal signals lead to onSignal, which writes text
 * prepared in advance. Both end in _exit(1), so exit handlers and static destructors do not run.
 */
#include "core/panic.h"

#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <typeinfo>

#include "core/log.h"
#include "core/strings.h"
#include "core/write_all.h"

namespace vesko {
namespace {

std::string stackTrace() {
    void* frames[64];
    int n = backtrace(frames, 64);
    // One block holds all the strings, so a single free releases them. On failure it is null and
    // the trace stays empty.
    char** syms = backtrace_symbols(frames, n);
    std::string out;
    for (int i = 0; i < n && syms; ++i) {
        std::string line = std::string(syms[i]) + "\n";
        if (out.size() + line.size() > 4096) break;
        out += line;
    }
    free(syms);
    return out;
}

[[noreturn]] void die(const std::string& value) {
    std::string trace = stackTrace();
    VLOGT(App, "PANIC: %s\n%s", value.c_str(), trace.c_str());
    std::string err = strf("PANIC: %s\n%s\n", value.c_str(), trace.c_str());
    ssize_t ignored = ::write(STDERR_FILENO, err.data(), err.size());
    (void)ignored;
    vesko::logging::closeLog();
    _exit(1);
}

void onTerminate() {
    std::string value = "unknown failure";
    if (auto ep = std::current_exception()) {
        try {
            std::rethrow_exception(ep);
        } catch (const std::exception& e) {
            value = e.what();
        } catch (...) {
            value = "non-standard exception";
        }
    } else {
        value = "terminate called without an active exception";
    }
    die(value);
}

// Signal lines are formatted at installation: the handler may run inside malloc or
// with the log's lock held, so it only writes them and ends the process.
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
char g_signalLines[std::size(kFatalSignals)][128];
size_t g_signalLineSizes[std::size(kFatalSignals)];

void writeLine(int fd, const char* p, size_t n) {
    if (fd >= 0) writeAll(fd, p, n);
}

void onSignal(int sig) {
    for (size_t i = 0; i < std::size(kFatalSignals); ++i) {
        if (kFatalSignals[i] != sig) continue;
        writeLine(vesko::logging::logFileForSignal(), g_signalLines[i], g_signalLineSizes[i]);
        writeLine(STDERR_FILENO, g_signalLines[i], g_signalLineSizes[i]);
    }
    _exit(1);
}

}  // namespace

void installPanicHandler() {
    std::set_terminate(onTerminate);
    // A stack overflow leaves the handler no room on the normal stack. This one is static because
    // it must outlive the call; sigaltstack sets it for the calling thread only.
    static char altStack[64 * 1024];
    stack_t ss{};
    ss.ss_sp = altStack;
    ss.ss_size = sizeof altStack;
    sigaltstack(&ss, nullptr);
    for (size_t i = 0; i < std::size(kFatalSignals); ++i) {
        int sig = kFatalSignals[i];
        int n = std::snprintf(g_signalLines[i], sizeof g_signalLines[i], "[App] PANIC: signal %s: %s\n",
                              sigabbrev_np(sig), strsignal(sig));
        // snprintf returns the length it wanted, so a line needing 140 bytes counts as the 127
        // that fit, and a negative error result as 0.
        g_signalLineSizes[i] = std::min(static_cast<size_t>(std::max(n, 0)), sizeof g_signalLines[i] - 1);
    }
    struct sigaction sa{};
    sa.sa_handler = onSignal;
    // SA_RESETHAND restores the default action on entry, so the same signal raised inside the
    // handler cannot run it again.
    sa.sa_flags = SA_ONSTACK | SA_RESETHAND;
    sigfillset(&sa.sa_mask);
    for (int sig : kFatalSignals) sigaction(sig, &sa, nullptr);
}

}  // namespace vesko
