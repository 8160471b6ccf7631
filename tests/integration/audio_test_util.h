#pragma once
// Helpers for the audio tests against a real PulseAudio server (scripts/start-pulse.sh):
// generated sounds, players, a private server of a test's own, and signal measures.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/strings.h"
#include "tests/unit/test_util.h"

extern char** environ;

namespace audiotest {

inline std::string scriptsDir() {
    return (std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "scripts").string();
}

// Runs argv, returns its exit status (-1 when it could not start).
inline int run(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A child process started in the background and waited for by the destructor.
class Child {
public:
    explicit Child(const std::vector<std::string>& argv) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (posix_spawnp(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
    }
    ~Child() { wait(); }
    bool started() const { return pid_ > 0; }
    bool running() {
        if (pid_ <= 0) return false;
        int st = 0;
        if (waitpid(pid_, &st, WNOHANG) == 0) return true;
        pid_ = -1;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return false;
    }
    int wait() {
        if (pid_ <= 0) return status_;
        int st = 0;
        waitpid(pid_, &st, 0);
        pid_ = -1;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return status_;
    }

private:
    pid_t pid_ = -1;
    int status_ = -1;
};

// Sounds made at test time: speech from espeak-ng and tones from sox, 16 kHz mono.
class Sounds {
public:
    std::string speech() {
        std::string raw = dir_.path() + "/speech-raw.wav";
        std::string out = dir_.path() + "/speech.wav";
        if (!std::filesystem::exists(out)) {
            run({"espeak-ng", "-w", raw, "Hello, this is a test of the microphone. One two three."});
            run({"sox", raw, "-r", "16000", "-c", "1", "-b", "16", out});
        }
        return out;
    }
    std::string tone(int hz, double seconds, double gain = 0.5) {
        std::string out = dir_.path() + vesko::strf("/tone-%d-%.2f-%.2f.wav", hz, seconds, gain);
        if (!std::filesystem::exists(out)) {
            run({"sox", "-n", "-r", "16000", "-c", "1", "-b", "16", out, "synth", vesko::strf("%g", seconds),
                 "sine", std::to_string(hz), "vol", vesko::strf("%g", gain)});
        }
        return out;
    }
    // The samples of a WAV file made above (16-bit mono 16 kHz, 44-byte header).
    static std::vector<float> samples(const std::string& wav) {
        std::ifstream f(wav, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        std::vector<float> out;
        for (size_t i = 44; i + 1 < bytes.size(); i += 2) {
            auto v = static_cast<int16_t>(static_cast<uint8_t>(bytes[i]) | static_cast<uint8_t>(bytes[i + 1]) << 8);
            out.push_back(static_cast<float>(v) / 32768.0f);
        }
        return out;
    }

private:
    TempDir dir_;
};

// A server of the test's own, for tests that freeze or kill it.
class PrivateServer {
public:
    explicit PrivateServer(bool micOnly = false) {
        std::vector<std::string> argv = {"bash", scriptsDir() + "/start-pulse.sh"};
        if (micOnly) argv.push_back("--mic-only");
        argv.push_back(dir_.path() + "/rt");
        ok_ = run(argv) == 0;
        std::ifstream(dir_.path() + "/rt/pulse/pid") >> pid_;
    }
    ~PrivateServer() {
        if (pid_ > 0) kill(static_cast<pid_t>(pid_), SIGCONT);
        run({"bash", scriptsDir() + "/start-pulse.sh", "--stop", dir_.path() + "/rt"});
    }
    bool ok() const { return ok_ && pid_ > 0; }
    long pid() const { return pid_; }
    std::string address() const { return "unix:" + dir_.path() + "/rt/pulse/native"; }

private:
    TempDir dir_;
    bool ok_ = false;
    long pid_ = 0;
};

// Points this process's sound clients (and the players it starts) at another server
// while alive.
class ServerOverride {
public:
    explicit ServerOverride(const std::string& address) {
        if (const char* old = std::getenv("PULSE_SERVER")) old_ = old, had_ = true;
        setenv("PULSE_SERVER", address.c_str(), 1);
    }
    ~ServerOverride() {
        if (had_) setenv("PULSE_SERVER", old_.c_str(), 1);
        else unsetenv("PULSE_SERVER");
    }

private:
    std::string old_;
    bool had_ = false;
};

// Polls until pred() holds; false after the timeout.
inline bool waitUntil(const std::function<bool()>& pred, double timeoutSec, double stepSec = 0.02) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSec);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::duration<double>(stepSec));
    }
    return pred();
}

inline double rms(const std::vector<float>& s, size_t from, size_t n) {
    double sum = 0;
    size_t end = std::min(s.size(), from + n);
    if (from >= end) return 0;
    for (size_t i = from; i < end; ++i) sum += static_cast<double>(s[i]) * s[i];
    return std::sqrt(sum / static_cast<double>(end - from));
}

// Start and end (seconds) of the part louder than `threshold`, in 10 ms windows;
// {-1, -1} when nothing is.
inline std::pair<double, double> loudSpan(const std::vector<float>& s, double threshold = 0.01) {
    const size_t w = 160;
    double first = -1, last = -1;
    for (size_t i = 0; i + w <= s.size(); i += w) {
        if (rms(s, i, w) > threshold) {
            if (first < 0) first = static_cast<double>(i) / 16000;
            last = static_cast<double>(i + w) / 16000;
        }
    }
    return {first, last};
}

// Strength of one frequency in a stretch (Goertzel), as an amplitude.
inline double toneAmplitude(const std::vector<float>& s, size_t from, size_t n, double hz) {
    size_t end = std::min(s.size(), from + n);
    if (from >= end) return 0;
    double k = 2 * std::cos(2 * M_PI * hz / 16000);
    double s1 = 0, s2 = 0;
    for (size_t i = from; i < end; ++i) {
        double s0 = s[i] + k * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    double power = s1 * s1 + s2 * s2 - k * s1 * s2;
    return 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(end - from);
}

inline std::string hexOf(const std::string& s) {
    std::string out;
    for (unsigned char c : s) out += vesko::strf("%02x", c);
    return out;
}

}  // namespace audiotest
