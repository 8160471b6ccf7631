#pragma once
// The fake Ollama server and program (tests/fakes) driven from C++ tests, and a sink
// that records events.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/fsutil.h"
#include "core/http.h"
#include "core/json.h"
#include "core/process.h"
#include "core/strings.h"
#include "shell/service.h"
#include "tests/unit/test_util.h"

namespace llmtest {

using namespace std::chrono_literals;

inline std::string fakesDir() {
    return (std::filesystem::path(__FILE__).parent_path().parent_path() / "fakes").string();
}

// A loopback port that nothing listens on (for the moment).
inline int freePort() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

template <class F>
bool eventually(F&& cond, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return cond();
}

inline bool answers(const std::string& url) {
    vesko::HttpClient c(1s);
    vesko::HttpRequest r;
    r.url = url + "/api/tags";
    auto resp = c.send(r);
    return resp && resp->status == 200;
}

// fake_ollama_server.py on a loopback port of its own choosing. It runs in a process
// group of its own, ended as a whole: `python3` on PATH may be a wrapper whose child is
// the server. It also ends by itself when this process ends without stopping it.
class FakeServer {
public:
    explicit FakeServer(std::vector<std::string> args = {}) {
        std::string portFile = dir_.path() + "/port";
        std::vector<std::string> all = {"python3", fakesDir() + "/fake_ollama_server.py", "--listen", "127.0.0.1:0",
                                        "--port-file", portFile, "--exit-with-parent"};
        all.insert(all.end(), args.begin(), args.end());
        // The child is no group leader, so setsid makes the new session in place (same PID).
        auto p = vesko::Process::start("/usr/bin/setsid", all);
        if (!p) throw std::runtime_error(p.error().message);
        proc_ = std::move(*p);
        if (!eventually([&] { return vesko::fileExists(portFile); })) {
            stop();
            throw std::runtime_error("fake server did not start");
        }
        port_ = std::stoi(*vesko::readFile(portFile));
    }
    ~FakeServer() { stop(); }
    std::string url() const { return vesko::strf("http://127.0.0.1:%d", port_); }
    int port() const { return port_; }
    bool running() const { return !proc_->exited(); }

    void script(const vesko::Json& j) const { post("/__fake/script", vesko::encodeJson(j, -1)); }
    void reset() const { post("/__fake/reset", "{}"); }
    // Requests received, optionally only those to one path.
    std::vector<vesko::Json> requests(const std::string& path = "") const {
        vesko::HttpClient c(5s);
        vesko::HttpRequest r;
        r.url = url() + "/__fake/requests";
        auto all = vesko::parseJson(c.send(r)->body);
        std::vector<vesko::Json> out;
        for (const auto& q : *all) {
            if (q["path"] == "/__fake/requests" || q["path"] == "/__fake/script" || q["path"] == "/__fake/reset") continue;
            if (path.empty() || q["path"] == path) out.push_back(q);
        }
        return out;
    }

private:
    void stop() {
        ::kill(-proc_->pid(), SIGKILL);
        proc_->wait();
    }
    void post(const std::string& path, const std::string& body) const {
        vesko::HttpClient c(5s);
        vesko::HttpRequest r;
        r.method = "POST";
        r.url = url() + path;
        r.body = body;
        auto resp = c.send(r);
        if (!resp || resp->status != 200) throw std::runtime_error("fake server control failed: " + path);
    }

    TempDir dir_;
    std::unique_ptr<vesko::Process> proc_;
    int port_ = 0;
};

// Writes an `ollama` program at path: it notes its arguments in runLog and runs the fake
// program, whose "serve" listens on the given port with the extra server options.
inline void writeFakeOllama(const std::string& path, int port, const std::string& serverArgs,
                            const std::string& runLog) {
    std::string script = vesko::strf(
        "#!/bin/sh\necho \"$@\" >> '%s'\nOLLAMA_HOST=127.0.0.1:%d FAKE_OLLAMA_ARGS='%s' exec '%s/ollama' \"$@\"\n",
        runLog.c_str(), port, serverArgs.c_str(), fakesDir().c_str());
    writeText(path, script);
    std::filesystem::permissions(path, std::filesystem::perms(0755));
}

inline int countLines(const std::string& path) {
    auto text = vesko::readFile(path);
    if (!text) return 0;
    return static_cast<int>(std::count(text->begin(), text->end(), '\n'));
}

struct Event {
    std::string name;
    vesko::Json data;
};

class RecordingSink : public vesko::shell::EventSink {
public:
    void emit(const std::string& name, const vesko::Json& data) override {
        std::lock_guard lock(mu_);
        events_.push_back({name, data});
        cv_.notify_all();
    }
    bool waitFor(const std::string& name, size_t count = 1, std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, limit, [&] { return countLocked(name) >= count; });
    }
    std::vector<vesko::Json> of(const std::string& name) {
        std::lock_guard lock(mu_);
        std::vector<vesko::Json> out;
        for (const auto& e : events_) {
            if (e.name == name) out.push_back(e.data);
        }
        return out;
    }
    size_t count(const std::string& name) {
        std::lock_guard lock(mu_);
        return countLocked(name);
    }
    size_t total() {
        std::lock_guard lock(mu_);
        return events_.size();
    }

private:
    size_t countLocked(const std::string& name) const {
        size_t n = 0;
        for (const auto& e : events_) n += e.name == name;
        return n;
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Event> events_;
};

}  // namespace llmtest
