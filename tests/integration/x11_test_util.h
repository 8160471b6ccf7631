#pragma once
// A private Xvfb display for a test, and xdotool to press keys on it.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/audio_test_util.h"

// Last: Xlib defines macros (None, Bool, Status) that clash with other headers.
#include <X11/Xlib.h>

namespace x11test {

// Starts Xvfb on a free display number and points DISPLAY at it while alive.
class Xvfb {
public:
    Xvfb() {
        for (int n = 40 + getpid() % 200; n < 400 && pid_ < 0; ++n) {
            if (std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock")) continue;
            std::string name = ":" + std::to_string(n);
            std::vector<std::string> argv = {"Xvfb", name, "-nolisten", "tcp", "-noreset", "-screen", "0", "640x480x24"};
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            pid_t pid;
            if (posix_spawnp(&pid, "Xvfb", nullptr, nullptr, args.data(), environ) != 0) return;
            for (int i = 0; i < 100; ++i) {
                if (Display* d = XOpenDisplay(name.c_str())) {
                    XCloseDisplay(d);
                    pid_ = pid;
                    name_ = name;
                    break;
                }
                if (waitpid(pid, nullptr, WNOHANG) == pid) break;  // lost the race for n
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            if (pid_ < 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
        if (const char* d = std::getenv("DISPLAY")) saved_ = d, hadDisplay_ = true;
        if (pid_ > 0) setenv("DISPLAY", name_.c_str(), 1);
    }
    ~Xvfb() {
        if (hadDisplay_) setenv("DISPLAY", saved_.c_str(), 1); else unsetenv("DISPLAY");
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool ok() const { return pid_ > 0; }
    const std::string& name() const { return name_; }

private:
    pid_t pid_ = -1;
    std::string name_;
    std::string saved_;
    bool hadDisplay_ = false;
};

// Presses a combination the way a user would, e.g. "ctrl+shift+n".
inline bool press(const std::string& keys) { return audiotest::run({"xdotool", "key", keys}) == 0; }

}  // namespace x11test
