// The panic handler and the single-instance guard, each in a child process where the
// real thing (exit codes, sockets, locks) can happen.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <stdexcept>
#include <thread>

#include "core/fsutil.h"
#include "core/log.h"
#include "core/panic.h"
#include "shell/single_instance.h"
#include "tests/unit/test_util.h"

using namespace vesko;

namespace {

// Runs fn in a child with stderr redirected to a file; returns the exit status and output.
std::pair<int, std::string> inChild(const std::string& dir, const std::function<void()>& fn) {
    std::string errPath = dir + "/stderr.txt";
    pid_t pid = fork();
    if (pid == 0) {
        FILE* f = freopen(errPath.c_str(), "w", stderr);
        (void)f;
        fn();
        _exit(0);
    }
    // A child that hangs fails the test instead of hanging it.
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "the child hung";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto text = readFile(errPath);
    return {status, text ? *text : ""};
}

}  // namespace

TEST(Panic, UncaughtFailuresLogAndExitOne) {
    struct Case {
        const char* name;
        std::function<void()> crash;
        const char* value;
    };
    const Case cases[] = {
        {"exception", [] { throw std::runtime_error("boom"); }, "boom"},
        {"segfault", [] { std::raise(SIGSEGV); }, "signal SEGV: Segmentation fault"},
        {"abort", [] { std::abort(); }, "signal ABRT: Aborted"},
        // A crash while the log's lock is held: the handler must not wait for it.
        {"segfault inside the logger",
         [] {
             cookie_io_functions_t crashOnWrite{};
             crashOnWrite.write = [](void*, const char*, size_t) -> ssize_t {
                 std::raise(SIGSEGV);
                 return -1;
             };
             logging::setStderrSink(fopencookie(nullptr, "w", crashOnWrite));
             VLOG("[App] this line crashes the logger");
         },
         "signal SEGV: Segmentation fault"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto [status, err] = inChild(dir.path(), [&] {
            logging::initLogging(dir.path() + "/logs");
            installPanicHandler();
            // Nothing above the crash may catch it (the test framework would).
            [&]() noexcept { c.crash(); }();
        });
        ASSERT_TRUE(WIFEXITED(status)) << err;
        EXPECT_EQ(WEXITSTATUS(status), 1);
        std::string logged = *readFile(dir.path() + "/logs/vesko.log");
        EXPECT_NE(logged.find(std::string("[App] PANIC: ") + c.value + "\n"), std::string::npos) << logged;
        EXPECT_NE(err.find(std::string("PANIC: ") + c.value + "\n"), std::string::npos) << err;
    }
}

TEST(SingleInstance, SecondLaunchHandsOverAndStaleSocketDoesNotBlock) {
    TempDir dir;
    // A socket file left behind by a crashed instance.
    writeText(dir.path() + "/test.app.sock", "stale");

    std::atomic<int> launches{0};
    shell::SecondLaunch seen;
    std::mutex mu;
    {
        shell::SingleInstance first("test.app", dir.path());
        ASSERT_TRUE(first.acquire({{"vesko"}, "/"}, [&](const shell::SecondLaunch& l) {
            std::lock_guard lock(mu);
            seen = l;
            ++launches;
        }));

        pid_t pid = fork();
        if (pid == 0) {
            shell::SingleInstance second("test.app", dir.path());
            bool isFirst = second.acquire({{"vesko", "--x"}, "/home/u"}, nullptr);
            _exit(isFirst ? 3 : 0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        for (int i = 0; i < 200 && launches.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::lock_guard lock(mu);
        EXPECT_EQ(launches.load(), 1);
        EXPECT_EQ(seen.args, (std::vector<std::string>{"vesko", "--x"}));
        EXPECT_EQ(seen.workingDir, "/home/u");
    }
    // The first instance is gone (a crash releases the lock the same way): a new start is first again.
    shell::SingleInstance again("test.app", dir.path());
    EXPECT_TRUE(again.acquire({{"vesko"}, "/"}, nullptr));
}

// A program that replaces itself lets go of the guard first: the new process starts as
// the first instance while the old one is still ending. When that start fails, the old
// one takes the guard back.
TEST(SingleInstance, ReleasedGuardLetsTheReplacementStartFirst) {
    TempDir dir;
    shell::SingleInstance old("test.app", dir.path());
    ASSERT_TRUE(old.acquire({{"vesko"}, "/"}, nullptr));
    old.release();
    EXPECT_FALSE(fileExists(dir.path() + "/test.app.sock"));

    pid_t pid = fork();
    if (pid == 0) {
        shell::SingleInstance replacement("test.app", dir.path());
        _exit(replacement.acquire({{"vesko"}, "/"}, nullptr) ? 0 : 3);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    // When the replacement could not start, the old process is the first instance
    // again: a later launch is handed over to it.
    EXPECT_TRUE(old.reacquire());
    shell::SingleInstance later("test.app", dir.path());
    pid = fork();
    if (pid == 0) _exit(later.acquire({{"vesko"}, "/"}, nullptr) ? 3 : 0);
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(SingleInstance, AFirstInstanceThatHangsIsReportedNotTakenForAHandOver) {
    TempDir dir;
    std::mutex hung;
    hung.lock();  // held like a lock a crashed thread never releases
    shell::SingleInstance first("test.app", dir.path());
    ASSERT_TRUE(first.acquire({{"vesko"}, "/"}, [&](const shell::SecondLaunch&) {
        std::lock_guard wait(hung);
    }));
    auto [status, err] = inChild(dir.path(), [&] {
        shell::SingleInstance second("test.app", dir.path());
        bool isFirst = second.acquire({{"vesko"}, "/"}, nullptr);
        _exit(isFirst ? 3 : second.unanswered() ? 4 : 0);
    });
    hung.unlock();
    ASSERT_TRUE(WIFEXITED(status)) << err;
    EXPECT_EQ(WEXITSTATUS(status), 4) << err;
    EXPECT_NE(err.find("[App] Warning: another instance holds " + dir.path() + "/test.app.lock but did not answer"),
              std::string::npos)
        << err;
}
