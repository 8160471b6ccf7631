#pragma once
// Children that must not take the test down, nor outlive it. Broken inputs to native
// libraries: each case runs in a child, which reports its result on stderr and exits 0,
// so a library that ended the process shows as a failed exit. Processes we start: a
// child that started them is killed, and they must end with it.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// ERE-escaped, for matching a child's standard error.
inline std::string literal(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (std::strchr("\\^$.|?*+()[]{}", c)) out += '\\';
        out += c;
    }
    return out;
}

// Call from a test whose suite name ends in "DeathTest".
inline void expectSurvives(const std::function<std::string()>& run, const std::string& expected) {
    EXPECT_EXIT(
        {
            std::string result = run();
            std::fprintf(stderr, "RESULT: %s\n", result.c_str());
            std::fflush(stderr);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "RESULT: " + literal(expected) + "\n");
}

// ---- processes that must not outlive us

// The processes whose parent is `parent`, from /proc.
inline std::vector<pid_t> childrenOf(pid_t parent) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        std::string name = e.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream f(e.path() / "stat");
        std::string line;
        if (!std::getline(f, line)) continue;
        size_t p = line.rfind(')');
        if (p == std::string::npos) continue;
        std::istringstream rest(line.substr(p + 1));
        char state = 0;
        long ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent) out.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return out;
}

// Running: present and not a zombie.
inline bool running(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(f, line)) return false;
    size_t p = line.rfind(')');
    return p != std::string::npos && p + 2 < line.size() && line[p + 2] != 'Z';
}

struct KillOutcome {
    std::vector<pid_t> started;    // what the killed process had started
    std::vector<pid_t> survivors;  // of those, what still ran 5 s after the kill (then killed)
};

// Runs start in a forked child, waits until that child has started a process of its own,
// and kills the child with SIGKILL as a crash or `kill -9` would end the program.
inline KillOutcome killAfterStart(const std::function<void()>& start) {
    KillOutcome out;
    int fds[2];
    if (::pipe(fds) != 0) return out;
    pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        start();
        std::vector<pid_t> kids;
        for (int i = 0; i < 1000 && (kids = childrenOf(::getpid())).empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::string text;
        for (pid_t k : kids) text += std::to_string(k) + "\n";
        ssize_t ignored = ::write(fds[1], text.data(), text.size());
        (void)ignored;
        ::raise(SIGKILL);
    }
    ::close(fds[1]);
    std::string text;
    pollfd pfd{fds[0], POLLIN, 0};
    char buf[256];
    while (::poll(&pfd, 1, 30000) > 0) {
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    ::kill(child, SIGKILL);  // in case it hung
    ::waitpid(child, nullptr, 0);
    std::istringstream in(text);
    for (long pid; in >> pid;) out.started.push_back(static_cast<pid_t>(pid));
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (pid_t pid : out.started) {
        while (running(pid) && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (running(pid)) {
            out.survivors.push_back(pid);
            ::kill(pid, SIGKILL);
        }
    }
    return out;
}
