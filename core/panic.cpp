#include "core/panic.h"

#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <typeinfo>

#include "core/log.h"
#include "core/strings.h"

namespace vesko {
namespace {

std::string stackTrace() {
    void* frames[64];
    int n = backtrace(frames, 64);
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
    VLOG("[App] PANIC: %s\n%s", value.c_str(), trace.c_str());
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

void onSignal(int sig) { die(strf("signal %s: %s", sigabbrev_np(sig), strsignal(sig))); }

}  // namespace

void installPanicHandler() {
    std::set_terminate(onTerminate);
    static char altStack[64 * 1024];
    stack_t ss{};
    ss.ss_sp = altStack;
    ss.ss_size = sizeof altStack;
    sigaltstack(&ss, nullptr);
    struct sigaction sa{};
    sa.sa_handler = onSignal;
    sa.sa_flags = SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(sig, &sa, nullptr);
}

}  // namespace vesko
