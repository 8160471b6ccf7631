// ModelManager downloads against a loopback HTTP server of our own that serves generated
// archives and injects faults (statuses, missing lengths, cut bodies, slow starts).
#include "services/models/model_manager.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <list>
#include <random>
#include <thread>

#include "core/fsutil.h"
#include "tests/fixtures/archive_builder.h"
#include "tests/unit/test_util.h"

using namespace vesko;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The path constants carry no host, so the same string serves as a key for set() and hits() and,
// through url(), as the address expected in messages. The server compares paths exactly, so each
// must match the requested path letter for letter, odd spellings included.
const std::string kAsr = "/k2-fsa/sherpa-onnx/releases/download/asr-models/";
const std::string kVadPath = kAsr + "silero_vad.onnx";
const std::string kSegPath =
    "/k2-fsa/sherpa-onnx/releases/download/speaker-segmentation-models/sherpa-onnx-pyannote-segmentation-3-0.tar.bz2";
const std::string kEmbPath =
    "/k2-fsa/sherpa-onnx/releases/download/speaker-recongition-models/"
    "3dspeaker_speech_eres2net_base_sv_zh-cn_3dspeaker_16k.onnx";

// std::mt19937 has a sequence fixed by the standard, so a seed and length give the same bytes on
// each run and a test can rebuild the content it expects. Random bytes barely compress, which
// keeps an archive close to the size of its input.
std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

// How the server answers one path.
struct Reply {
    // Stalled: half the body, then nothing (the connection stays open) until stallUntil.
    enum class Body { WithLength, Chunked, CutWithLength, CutChunked, Stalled };
    // Needed because the constructor below would otherwise suppress the default one, which
    // redirect() uses.
    Reply() = default;
    // Parameters and members share names: inside the initialiser list the outer name is the member
    // and the inner one the parameter.
    Reply(int status, std::string body, Body mode = Body::WithLength, std::chrono::milliseconds delay = {})
        : status(status), body(std::move(body)), mode(mode), delay(delay) {}
    // Leaves status at 200; handle() tests redirectTo before it looks at the status.
    static Reply redirect(std::string to) {
        Reply r;
        r.redirectTo = std::move(to);
        return r;
    }
    // Works on a copy, so a const Reply in a case table can be held without being changed.
    Reply held(std::function<void()> hook) const {
        Reply r = *this;
        r.beforeResponse = std::move(hook);
        return r;
    }

    // Only a 200 goes through the body modes. With another status the body is sent whole as plain
    // text and mode is ignored.
    int status = 200;
    std::string body;
    Body mode = Body::WithLength;
    std::chrono::milliseconds delay{0};  // before anything is sent
    // When not empty, it wins over status and body.
    std::string redirectTo;
    std::function<void()> beforeResponse;  // runs on the server thread
    // Has to be set for a Stalled reply, since waiting on an empty shared_future is undefined. It
    // is shared because several connections may wait on the same one.
    std::shared_future<void> stallUntil;
};

// Answers GET requests on a loopback port from a table of replies. Tests change the table and read
// the hit counts from their own thread while httplib's threads run handle(), so mu_ guards both
// maps. A path without a reply gets a 404, but is counted all the same.
class LoopbackServer {
public:
    LoopbackServer() {
        // The pattern matches any path, which leaves the choice of answer, 404 included, to
        // handle().
        server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
        // Binding comes before the thread starts, so port_ is already known when base() is first
        // called, and the system's choice of a free port keeps parallel runs apart.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(1ms);
    }
    // stop() makes listen_after_bind() return, which lets join() finish. The listener waits for
    // its worker threads first, so a handler still blocked on a gate would hang this destructor;
    // the fixture opens its gates earlier for that reason.
    ~LoopbackServer() {
        server_.stop();
        thread_.join();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Stores a new object instead of changing the old one: a response already being sent holds its
    // own shared_ptr and carries on with the reply it started with.
    void set(const std::string& path, Reply r) {
        std::lock_guard lk(mu_);
        replies_[path] = std::make_shared<Reply>(std::move(r));
    }
    // Counts requests since the server started; set() does not reset them, so tests compare with
    // an earlier value or add up the rounds. A path not yet requested gives 0, because operator[]
    // inserts it, which is also why this is not const.
    int hits(const std::string& path) {
        std::lock_guard lk(mu_);
        return hits_[path];
    }

private:
    void handle(const httplib::Request& req, httplib::Response& res) {
        std::shared_ptr<Reply> r;
        {
            // The lock covers only the count and the lookup. Held any longer, a reply waiting on a
            // gate would block set() and hits() in the test that is supposed to open it.
            std::lock_guard lk(mu_);
            // Counted before the hook runs, so a request that is being held already shows in
            // hits().
            hits_[req.path]++;
            auto it = replies_.find(req.path);
            if (it != replies_.end()) r = it->second;
        }
        if (!r) {
            res.status = 404;
            res.set_content("404 page not found", "text/plain");
            return;
        }
        // The hook and the delay come before anything is put into the response, so the client has
        // not even received a status line while they last.
        if (r->beforeResponse) r->beforeResponse();
        if (r->delay.count() > 0) std::this_thread::sleep_for(r->delay);
        if (!r->redirectTo.empty()) {
            res.set_redirect(r->redirectTo);
            return;
        }
        res.status = r->status;
        if (r->status != 200) {
            res.set_content(r->body, "text/plain");
            return;
        }
        // The three faulty modes send the first half only: a body of 200000 bytes stops at 100000.
        // In the other modes cut equals the full size.
        bool halved = r->mode == Reply::Body::CutWithLength || r->mode == Reply::Body::CutChunked ||
                      r->mode == Reply::Body::Stalled;
        size_t cut = halved ? r->body.size() / 2 : r->body.size();
        // The provider is called after handle() has returned, so it captures r by value to keep
        // the body alive even if set() replaces the reply meanwhile.
        auto piece = [r, cut](size_t offset, httplib::DataSink& sink) {
            // Once released, a stalled reply falls through to the next line and ends as a dropped
            // connection, not as a complete body.
            if (offset >= cut && r->mode == Reply::Body::Stalled) r->stallUntil.wait();
            if (offset >= cut) return false;  // drops the connection
            // Sends at most 16 KiB a call; 50000 bytes go out as three pieces of 16384 and one of
            // 848.
            size_t n = std::min<size_t>(16384, cut - offset);
            return sink.write(r->body.data() + offset, n);
        };
        if (r->mode != Reply::Body::Chunked && r->mode != Reply::Body::CutChunked) {
            // Announces the full size even when only half will follow, so the client can tell that
            // the body was cut. For WithLength the library stops asking at that size, and the
            // dropping branch of piece is not reached.
            res.set_content_provider(r->body.size(), "application/octet-stream",
                                     [piece](size_t offset, size_t, httplib::DataSink& sink) { return piece(offset, sink); });
        } else {
            // The position must outlast single calls, and the lambda is const and copyable, so the
            // count sits behind a shared_ptr that all copies use.
            auto sent = std::make_shared<size_t>(0);
            res.set_chunked_content_provider("application/octet-stream",
                                             [r, cut, sent](size_t, httplib::DataSink& sink) {
                                                 // Tested before the cut, so a full body ends with
                                                 // done(), which writes the closing chunk. A cut body
                                                 // stops at half its size, skips this branch and
                                                 // returns false below, leaving the chunked stream
                                                 // without its end.
                                                 if (*sent >= r->body.size()) {
                                                     sink.done();
                                                     return true;
                                                 }
                                                 if (*sent >= cut) return false;
                                                 size_t n = std::min<size_t>(16384, cut - *sent);
                                                 // A failed write means the client has gone;
                                                 // returning false ends the response without
                                                 // advancing the count.
                                                 if (!sink.write(r->body.data() + *sent, n)) return false;
                                                 *sent += n;
                                                 return true;
                                             });
        }
    }

    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    // Guards replies_ and hits_, nothing else.
    std::mutex mu_;
    std::map<std::string, std::shared_ptr<Reply>> replies_;
    std::map<std::string, int> hits_;
};

// Keeps the events the manager emits, in order. Downloads may run on other threads than the
// test's, hence the lock in each method.
class RecordingSink : public shell::EventSink {
public:
    void emit(const std::string& name, const Json& data) override {
        std::lock_guard lk(mu_);
        events_.emplace_back(name, data);
    }
    // Checks while it decodes: an event with another name, an "error" key or data that does not
    // parse fails the calling test here. The recorded events stay, so a second call returns them
    // again; use clear() to look at one step alone.
    std::vector<DownloadProgress> progress() {
        std::lock_guard lk(mu_);
        std::vector<DownloadProgress> out;
        for (auto& [name, data] : events_) {
            EXPECT_EQ(name, "model:download-progress");
            EXPECT_FALSE(data.contains("error"));
            DownloadProgress p;
            EXPECT_TRUE(fromJson(data, p));
            out.push_back(p);
        }
        return out;
    }
    void clear() {
        std::lock_guard lk(mu_);
        events_.clear();
    }

private:
    std::mutex mu_;
    std::vector<std::pair<std::string, Json>> events_;
};

// A gate the server waits on, so a test can hold a response open.
struct Gate {
    // get_future() may be called only once on a promise, so a gate serves one wait for arrival,
    // and a test with several rounds takes a new gate for each.
    std::promise<void> arrived;
    std::promise<void> release;
    // Must stay below release, because members are initialised in declaration order and this one
    // takes its future from it.
    std::shared_future<void> released = release.get_future().share();
    // A second set_value() on a promise throws. The hook can run for more than one request, and
    // open() is called by the test and again by TearDown, so both go through a once_flag.
    std::once_flag arrivedOnce, releaseOnce;
    // The returned function holds a pointer to this gate, so the gate must stay in place for as
    // long as the server may call it. It reports the arrival first and then blocks until open().
    std::function<void()> hook() {
        return [this] {
            std::call_once(arrivedOnce, [this] { arrived.set_value(); });
            released.wait();
        };
    }
    void open() {
        std::call_once(releaseOnce, [this] { release.set_value(); });
    }
};

// Polls every 5 ms. The predicate is tested before the deadline, so it runs at least once, and a
// condition that comes true during the last sleep still counts.
template <class Pred>
bool waitFor(Pred pred, std::chrono::milliseconds timeout = 15s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Everything under dir, relative path -> content ("<dir>" for directories).
std::map<std::string, std::string> tree(const std::string& dir) {
    std::map<std::string, std::string> out;
    // A missing directory gives the same empty map as an empty one, so a test can compare with {}
    // in both situations.
    if (!fs::exists(dir)) return out;
    for (auto& e : fs::recursive_directory_iterator(dir)) {
        std::string rel = fs::relative(e.path(), dir).string();
        // Has to come first: is_directory() follows links, so a link to a directory would
        // otherwise be recorded as a real one.
        if (e.is_symlink()) {
            out[rel] = "<link>";
        } else if (e.is_directory()) {
            out[rel] = "<dir>";
        } else {
            out[rel] = *readFile(e.path().string());
        }
    }
    return out;
}

// Keeps the nine permission bits and drops the file type, so results compare directly with values
// such as 0644.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 0777;
}

// One set of contents seen from two sides: entries() feeds the archive builder and files() gives
// the tree expected after unpacking. A change to one needs the same change in the other.
struct TinyModel {
    std::string encoder = randomBytes(150000, 1);
    // Half noise, half zeros: 90000 + 60000 = 150000 bytes, so the archive holds data that
    // compresses well next to data that does not.
    std::string decoder = randomBytes(90000, 2) + std::string(60000, '\0');
    std::string tokens = "PGF1ZGlvPg== 0\nIGhlbGxv 1\n";
    std::string wav = randomBytes(20000, 3);

    // Only the top directory varies. The file names keep "tiny.en-" whichever model the archive
    // stands in for, and some tests look for that.
    std::vector<fixtures::TarEntry> entries(const std::string& top) const {
        return {
            fixtures::dir(top + "/"),
            fixtures::file(top + "/tiny.en-encoder.onnx", encoder),
            fixtures::file(top + "/tiny.en-decoder.onnx", decoder),
            fixtures::file(top + "/tiny.en-tokens.txt", tokens),
            fixtures::dir(top + "/test_wavs/"),
            fixtures::file(top + "/test_wavs/0.wav", wav),
        };
    }
    // Keys have the form tree() produces: relative, without a trailing slash, "<dir>" for
    // directories. The manifest is not among them, as it does not come from the archive.
    std::map<std::string, std::string> files(const std::string& top) const {
        return {
            {top, "<dir>"},
            {top + "/tiny.en-encoder.onnx", encoder},
            {top + "/tiny.en-decoder.onnx", decoder},
            {top + "/tiny.en-tokens.txt", tokens},
            {top + "/test_wavs", "<dir>"},
            {top + "/test_wavs/0.wav", wav},
        };
    }
};

// Sets up a manager that downloads from the loopback server, stores below a temporary directory
// and reports to the recording sink. Member order matters, since destruction runs in reverse: the
// manager must go before the preferences, sink and server it uses.
class ModelDownload : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before the manager exists, so that no request can go to the real host.
        env.set("VESKO_DOWNLOAD_BASE_URL", server.base());
        prefs = std::make_unique<PreferencesService>(dir.path());
        Preferences p = prefs->get();
        p.ASRModelID = "";  // no start-up download unless a test asks for one
        ASSERT_TRUE(prefs->SavePreferences(p));
        mm = std::make_unique<ModelManager>(*prefs, &sink);
    }
    // The gates open first, because a blocked server thread would keep the server's destructor
    // from finishing. The manager goes next, while everything it refers to is still alive.
    void TearDown() override {
        for (auto& g : gates) g.open();
        mm.reset();
    }
    std::string url(const std::string& path) const { return server.base() + path; }
    std::string models() const { return dir.path() + "/models"; }
    std::string tinyPath() const { return kAsr + "sherpa-onnx-whisper-tiny.en.tar.bz2"; }
    std::string tinyArchive() const { return fixtures::tarBz2(model.entries("sherpa-onnx-whisper-tiny.en")); }

    // A gate held by the fixture: the server's threads and TearDown may still reach it
    // after the test body has returned.
    Gate& newGate() { return gates.emplace_back(); }

    ScopedEnv env;  // first: restored after the services have stopped
    TempDir dir;
    std::list<Gate> gates;  // before the server: its threads wait on them until it stops
    LoopbackServer server;
    RecordingSink sink;
    std::unique_ptr<PreferencesService> prefs;
    std::unique_ptr<ModelManager> mm;
    TinyModel model;
};

TEST_F(ModelDownload, InstallsAModelWithProgressAsAFraction) {
    std::string archive = tinyArchive();
    server.set(tinyPath(), {200, archive});
    // Created before the call, so that the lines logged during the download are caught.
    LogCapture log;
    ASSERT_TRUE(mm->DownloadModel("whisper-tiny.en"));

    auto want = model.files("sherpa-onnx-whisper-tiny.en");
    // Compared byte for byte: two-space indentation, this key order and no newline at the end.
    std::string manifest =
        "{\n  \"extractedDir\": \"sherpa-onnx-whisper-tiny.en\",\n  \"id\": \"whisper-tiny.en\",\n"
        "  \"status\": \"installed\"\n}";
    want["manifest.json"] = manifest;
    EXPECT_EQ(tree(models() + "/whisper-tiny.en"), want);
    // Exactly 0644, whereas unpacked files are expected to follow the umask, as a later test
    // checks.
    EXPECT_EQ(modeOf(models() + "/whisper-tiny.en/manifest.json"), 0644u);
    EXPECT_TRUE(*mm->IsModelInstalled("whisper-tiny.en"));
    EXPECT_EQ(mm->ListInstalledModels()->size(), 1u);

    auto events = sink.progress();
    // At least two "downloading" events and the closing "complete" one, so that the growth checked
    // below is really exercised.
    ASSERT_GE(events.size(), 3u);
    int64_t last = 0;
    // Stops before the last event, which is the "complete" one and is compared on its own. As last
    // starts at 0 and the comparison is strict, an event with no bytes or a repeated count fails.
    for (size_t i = 0; i + 1 < events.size(); ++i) {
        const auto& e = events[i];
        EXPECT_EQ(e.ModelID, "whisper-tiny.en");
        EXPECT_EQ(e.Status, "downloading");
        EXPECT_EQ(e.BytesTotal, static_cast<int64_t>(archive.size()));
        EXPECT_GT(e.BytesDone, last);
        EXPECT_DOUBLE_EQ(e.Progress, static_cast<double>(e.BytesDone) / static_cast<double>(archive.size()));
        last = e.BytesDone;
    }
    EXPECT_EQ(last, static_cast<int64_t>(archive.size()));
    // The closing event reports progress 1 with both byte counts at 0, not with the archive's
    // size.
    EXPECT_EQ(events.back(), (DownloadProgress{"whisper-tiny.en", 1, 0, 0, "complete", ""}));

    std::string text = log.text();
    EXPECT_NE(text.find("[ModelManager] Downloading model whisper-tiny.en from " + url(tinyPath())), std::string::npos);
    EXPECT_NE(text.find("[ModelManager] Model installed: whisper-tiny.en"), std::string::npos);
}

TEST_F(ModelDownload, UnannouncedLengthSlowStartRedirectAndUnlistedModel) {
    // No length: no "downloading" event, still the "complete" one.
    server.set(tinyPath(), {200, tinyArchive(), Reply::Body::Chunked, 300ms});
    ASSERT_TRUE(mm->DownloadModel("whisper-tiny.en"));
    EXPECT_EQ(sink.progress(), (std::vector<DownloadProgress>{{"whisper-tiny.en", 1, 0, 0, "complete", ""}}));

    // "whisper-medium" is downloadable although the catalogue does not list it; redirects
    // are followed.
    std::string medium = kAsr + "sherpa-onnx-whisper-medium.tar.bz2";
    // The target is a path without a host, so the client has to resolve it against the server it
    // asked.
    server.set(medium, Reply::redirect("/mirror/medium.tar.bz2"));
    server.set("/mirror/medium.tar.bz2", {200, fixtures::tarBz2(model.entries("sherpa-onnx-whisper-medium"))});
    ASSERT_TRUE(mm->DownloadModel("whisper-medium"));
    EXPECT_TRUE(*mm->IsModelInstalled("whisper-medium"));
    EXPECT_TRUE(fileExists(models() + "/whisper-medium/sherpa-onnx-whisper-medium/tiny.en-encoder.onnx"));
    // Still 1 with two models on disk: the list leaves out whisper-medium, though
    // IsModelInstalled() knows it.
    EXPECT_EQ(mm->ListInstalledModels()->size(), 1u);
}

TEST_F(ModelDownload, HostileEntriesStayInsideAndGetNoModes) {
    using fixtures::TarEntry;
    std::string archive = fixtures::tarBz2({
        fixtures::file("../escape.txt", "out"),
        fixtures::file("../../escape2.txt", "out"),
        fixtures::file("/abs/file", "abs"),
        fixtures::file("..data", "dots"),
        fixtures::file("..data/inner", "dots"),
        fixtures::dir("./", 0700),
        fixtures::dir("sub/", 0700),
        fixtures::file("sub/.hidden", "hidden", 0600),
        fixtures::file("sub/..data", "nested dots"),
        fixtures::file("sub/../sub2/x", "resolved"),
        fixtures::file("exec.sh", "#!/bin/sh\n", 0755),
        fixtures::symlink("link-out", "/etc/passwd"),
        fixtures::symlink("sub/up", "../../.."),
        fixtures::hardlink("hard", "/etc/passwd"),
        fixtures::hardlink("hard2", "exec.sh"),
        TarEntry{"dev", '3', "", "", 0666},
        TarEntry{"fifo", '6', "", "", 0666},
        TarEntry{"old-style", '\0', "plain", "", 0600},
    });
    server.set(tinyPath(), {200, archive});
    ASSERT_TRUE(mm->DownloadModel("whisper-tiny.en"));

    // What may remain: a leading slash is dropped, "sub/../sub2/x" is resolved to "sub2/x", and a
    // '\0' type counts as a regular file. Entries that climb out, links, the device and the fifo
    // leave nothing. A name beginning with ".." is skipped at the top level but kept inside "sub".
    std::map<std::string, std::string> inside = {
        {"abs", "<dir>"},
        {"abs/file", "abs"},
        {"sub", "<dir>"},
        {"sub/.hidden", "hidden"},
        {"sub/..data", "nested dots"},
        {"sub2", "<dir>"},
        {"sub2/x", "resolved"},
        {"exec.sh", "#!/bin/sh\n"},
        {"old-style", "plain"},
        {"manifest.json", *readFile(models() + "/whisper-tiny.en/manifest.json")},
    };
    EXPECT_EQ(tree(models() + "/whisper-tiny.en"), inside);
    // Nothing anywhere else in the configuration directory.
    for (auto& [path, _] : tree(dir.path())) {
        // rfind(prefix, 0) == 0 is a starts-with test; it only looks at position 0.
        bool ok = path == "preferences.json" || path == "models" || path.rfind("models/whisper-tiny.en", 0) == 0;
        EXPECT_TRUE(ok) << path;
    }
    // The umask can be read only by setting it, so it is put back at once.
    mode_t mask = umask(0);
    umask(mask);
    // The archive says 0755 here and 0600 for .hidden, yet both must come out as ordinary new
    // files: with a umask of 022, 0666 & ~022 is 0644.
    EXPECT_EQ(modeOf(models() + "/whisper-tiny.en/exec.sh"), 0666 & ~mask);
    EXPECT_EQ(modeOf(models() + "/whisper-tiny.en/sub/.hidden"), 0666 & ~mask);
    // Stored as 0700 in the archive, as is "./", which names the model directory itself. With a
    // umask of 022 both must be 0755.
    EXPECT_EQ(modeOf(models() + "/whisper-tiny.en/sub"), 0755 & ~mask);
    EXPECT_EQ(modeOf(models() + "/whisper-tiny.en"), 0755 & ~mask);
    struct stat st {};
    ::stat((models() + "/whisper-tiny.en/exec.sh").c_str(), &st);
    EXPECT_GT(st.st_mtime, 1000000000 + 86400);  // the archive's 2001 time is not applied
}

TEST_F(ModelDownload, FailuresLeaveNoMarkerAndNoCompleteEvent) {
    // An archive whose first entry tries to plant the marker itself.
    std::vector<fixtures::TarEntry> entries = {fixtures::file("manifest.json", "{\"status\":\"installed\"}")};
    for (auto& e : model.entries("sherpa-onnx-whisper-tiny.en")) entries.push_back(e);
    std::string archive = fixtures::tarBz2(entries);
    std::string u = url(tinyPath());
    std::string curlPrefix = "download failed: tar read error: Get \"" + u + "\": ";
    // A prefix that ends in a space is the start of a message whose rest varies; any other prefix
    // is the entire message. An empty contains matches every message.
    struct Case {
        const char* what;
        Reply reply;
        std::string prefix;    // of the error
        std::string contains;  // in the error
    };
    const Case cases[] = {
        {"404", {404, "nope"}, "download failed: HTTP 404 for " + u, ""},
        {"500", {500, "boom"}, "download failed: HTTP 500 for " + u, ""},
        {"body cut with a length", {200, archive, Reply::Body::CutWithLength}, curlPrefix, "transfer closed"},
        {"connection dropped while chunked", {200, archive, Reply::Body::CutChunked}, curlPrefix, ""},
        {"corrupt bzip2", {200, "BZh91AY&SY" + randomBytes(50000, 9)}, "download failed: tar read error: ", ""},
    };
    for (const auto& c : cases) {
        // Drops the events of the previous case, so the check for "complete" below concerns this
        // one only.
        sink.clear();
        server.set(tinyPath(), c.reply);
        auto r = mm->DownloadModel("whisper-tiny.en");
        ASSERT_FALSE(r) << c.what;
        const std::string& msg = r.error().message;
        if (c.prefix.back() == ' ') {
            EXPECT_EQ(msg.rfind(c.prefix, 0), 0u) << c.what << ": " << msg;
            // Something must follow the prefix: an error without its cause would fail here.
            EXPECT_GT(msg.size(), c.prefix.size()) << c.what;
        } else {
            EXPECT_EQ(msg, c.prefix) << c.what;
        }
        EXPECT_NE(msg.find(c.contains), std::string::npos) << c.what << ": " << msg;
        EXPECT_FALSE(fileExists(models() + "/whisper-tiny.en/manifest.json")) << c.what;
        EXPECT_FALSE(*mm->IsModelInstalled("whisper-tiny.en")) << c.what;
        for (auto& e : sink.progress()) EXPECT_EQ(e.Status, "downloading") << c.what;
        // A half-received file never sits under its own name.
        for (auto& [path, content] : tree(models() + "/whisper-tiny.en")) {
            // Whole files from the archive may stay behind after a failure, but only with their
            // full content. Other names, such as a temporary file or the planted manifest, are
            // reported as unexpected.
            auto w = model.files("sherpa-onnx-whisper-tiny.en");
            if (w.count(path)) {
                EXPECT_EQ(content, w[path]) << c.what << " " << path;
            } else {
                ADD_FAILURE() << c.what << ": unexpected file left: " << path;
            }
        }
    }
    // The next download of the same model overwrites what the failed ones left.
    writeText(models() + "/whisper-tiny.en/sherpa-onnx-whisper-tiny.en/tiny.en-tokens.txt", "stale");
    server.set(tinyPath(), {200, archive});
    ASSERT_TRUE(mm->DownloadModel("whisper-tiny.en"));
    EXPECT_EQ(*readFile(models() + "/whisper-tiny.en/sherpa-onnx-whisper-tiny.en/tiny.en-tokens.txt"), model.tokens);
    // The marker must be the manager's own, written after the unpacking, not the one carried in
    // the archive.
    EXPECT_NE(*readFile(models() + "/whisper-tiny.en/manifest.json"), "{\"status\":\"installed\"}");

    // Downloading an installed model again: a failure before any file is touched keeps it
    // installed; one after files were replaced leaves it not installed.
    for (const Reply& untouched : {Reply(404, "no"), Reply(200, "BZh91AY&SY" + randomBytes(5000, 4))}) {
        server.set(tinyPath(), untouched);
        ASSERT_FALSE(mm->DownloadModel("whisper-tiny.en"));
        EXPECT_TRUE(*mm->IsModelInstalled("whisper-tiny.en"));
        EXPECT_TRUE(fileExists(models() + "/whisper-tiny.en/manifest.json"));
    }
    // bzip2 decodes in blocks of 900 kB input: this cut lands after the first block.
    auto longer = model.entries("sherpa-onnx-whisper-tiny.en");
    // The small files take about 320 kB and so fit in the first block together with the start of
    // extra.bin. The archive is about 3.2 MB, as noise hardly shrinks, so half of it is some 1.6
    // MB: enough to replace the small files, too little to finish extra.bin.
    longer.push_back(fixtures::file("sherpa-onnx-whisper-tiny.en/extra.bin", randomBytes(3000000, 8)));
    server.set(tinyPath(), {200, fixtures::tarBz2(longer), Reply::Body::CutWithLength});
    ASSERT_FALSE(mm->DownloadModel("whisper-tiny.en"));
    EXPECT_FALSE(*mm->IsModelInstalled("whisper-tiny.en"));
    EXPECT_FALSE(fileExists(models() + "/whisper-tiny.en/manifest.json"));
    EXPECT_FALSE(fileExists(models() + "/whisper-tiny.en/sherpa-onnx-whisper-tiny.en/extra.bin"));
}

TEST_F(ModelDownload, TransportFailureBeforeAnyResponse) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0, which asks the system for a free one; getsockname() then tells
    // which it was.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);  // nothing listens there now
    std::string base = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    // Changed after the manager was built. The error checked below names the new base, so the
    // variable has to be read when the download starts, not in the constructor.
    env.set("VESKO_DOWNLOAD_BASE_URL", base);
    auto r = mm->DownloadModel("whisper-tiny.en");
    ASSERT_FALSE(r);
    // No "tar read error" here, unlike a cut body: the request failed before there was an archive
    // to read.
    std::string prefix = "download failed: Get \"" + base + tinyPath() + "\": ";
    EXPECT_EQ(r.error().message.rfind(prefix, 0), 0u) << r.error().message;
    EXPECT_NE(r.error().message.find("Failed to connect"), std::string::npos) << r.error().message;
}

TEST_F(ModelDownload, VoiceActivityModelIsOneFileWrittenWhole) {
    std::string vad = randomBytes(300000, 7);
    std::string path = models() + "/silero_vad.onnx";
    server.set(kVadPath, {200, vad, Reply::Body::CutWithLength});
    auto cut = mm->EnsureVADModel();
    ASSERT_FALSE(cut);
    // The plain transfer error, without the "download failed" wording that speech models put in
    // front.
    EXPECT_EQ(cut.error().message.rfind("Get \"" + url(kVadPath) + "\": transfer closed", 0), 0u)
        << cut.error().message;
    // The failed attempt must leave the directory empty or not create it.
    EXPECT_EQ(tree(models()), (std::map<std::string, std::string>{}));  // no half file, no temporary

    server.set(kVadPath, {404, "no"});
    auto missing = mm->DownloadVADModel();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "HTTP 404 for " + url(kVadPath));

    sink.clear();
    server.set(kVadPath, {200, vad});
    LogCapture log;
    ASSERT_TRUE(mm->EnsureVADModel());
    EXPECT_EQ(*readFile(path), vad);
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(modeOf(path), 0666 & ~mask);
    // One entry in all, so neither a temporary file nor a manifest accompanies the model.
    EXPECT_EQ(tree(models()).size(), 1u);
    auto events = sink.progress();
    ASSERT_FALSE(events.empty());
    // This model has no "complete" event; its last "downloading" event, with all 300000 bytes and
    // progress 1.0, is the end of the report.
    for (auto& e : events) {
        EXPECT_EQ(e.ModelID, "vad");
        EXPECT_EQ(e.Status, "downloading");
    }
    EXPECT_EQ(events.back().BytesDone, static_cast<int64_t>(vad.size()));
    EXPECT_EQ(events.back().Progress, 1.0);
    EXPECT_NE(log.text().find("[ModelManager] Downloading Silero VAD model..."), std::string::npos);

    // Present: no request at all; Ensure says nothing, Download says it is there.
    int hits = server.hits(kVadPath);
    LogCapture quiet;
    ASSERT_TRUE(mm->EnsureVADModel());
    // Has to be checked before DownloadVADModel() runs, which does write a line into the same
    // capture.
    EXPECT_EQ(quiet.text().find("[ModelManager]"), std::string::npos);
    ASSERT_TRUE(mm->DownloadVADModel());
    EXPECT_NE(quiet.text().find("[ModelManager] VAD model already downloaded"), std::string::npos);
    EXPECT_EQ(server.hits(kVadPath), hits);
}

TEST_F(ModelDownload, SpeakerModels) {
    std::string segModel = randomBytes(120000, 11);
    std::string emb = randomBytes(80000, 12);
    std::string segArchive = fixtures::tarBz2({
        fixtures::dir("sherpa-onnx-pyannote-segmentation-3-0/"),
        fixtures::file("sherpa-onnx-pyannote-segmentation-3-0/model.onnx", segModel),
        fixtures::file("sherpa-onnx-pyannote-segmentation-3-0/README.md", "readme"),
    });
    std::string diar = models() + "/diarization";

    // Segmentation fails: the embedding model is not attempted.
    server.set(kSegPath, {404, "no"});
    // This reply would succeed, so the 0 hits below show that the file was not asked for, not that
    // it failed.
    server.set(kEmbPath, {200, emb});
    auto r = mm->DownloadDiarizationModels();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "segmentation model download failed: HTTP 404 for " + url(kSegPath));
    EXPECT_EQ(server.hits(kEmbPath), 0);

    // Embedding fails after the segmentation model arrived.
    sink.clear();
    server.set(kSegPath, {200, segArchive});
    server.set(kEmbPath, {500, "boom"});
    r = mm->DownloadDiarizationModels();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "embedding model download failed: HTTP 500 for " + url(kEmbPath));
    EXPECT_EQ(*readFile(diar + "/sherpa-onnx-pyannote-segmentation-3-0/model.onnx"), segModel);

    server.set(kEmbPath, {200, emb});
    LogCapture log;
    ASSERT_TRUE(mm->DownloadDiarizationModels());
    // One request answered 404 and one answered 200; the third call finds the model on disk.
    EXPECT_EQ(server.hits(kSegPath), 2);  // not fetched again
    EXPECT_EQ(*readFile(diar + "/3dspeaker_speech_eres2net_base_sv_zh-cn_3dspeaker_16k.onnx"), emb);
    std::set<std::string> ids;
    for (auto& e : sink.progress()) {
        EXPECT_EQ(e.Status, "downloading");
        ids.insert(e.ModelID);
    }
    // Events were last cleared before the second call, so these come from the segmentation
    // transfer there and the embedding transfer in the third.
    EXPECT_EQ(ids, (std::set<std::string>{"segmentation", "embedding"}));
    EXPECT_NE(log.text().find("[ModelManager] Downloading speaker embedding model..."), std::string::npos);
    // The capture began with the third call, which had only the embedding model left to fetch.
    EXPECT_EQ(log.text().find("Downloading speaker segmentation model"), std::string::npos);
    EXPECT_FALSE(*mm->IsModelInstalled("diarization"));

    // Both present: no request, still the closing line.
    LogCapture again;
    ASSERT_TRUE(mm->DownloadDiarizationModels());
    EXPECT_EQ(server.hits(kSegPath), 2);
    EXPECT_EQ(server.hits(kEmbPath), 2);
    EXPECT_NE(again.text().find("[ModelManager] Diarization models installed"), std::string::npos);
}

TEST_F(ModelDownload, SimultaneousDownloadsOfOneTargetShareOneTransfer) {
    struct Case {
        const char* what;
        std::string path;
        std::function<Result<void>()> call;
        Reply reply;
        bool ok;
    };
    std::string tiny = tinyArchive();
    // Order matters: the failing round follows the successful one for the same model, and the last
    // check of the test relies on that install surviving it.
    const Case cases[] = {
        {"speech model", tinyPath(), [&] { return mm->DownloadModel("whisper-tiny.en"); }, {200, tiny}, true},
        {"speech model failing", tinyPath(), [&] { return mm->DownloadModel("whisper-tiny.en"); }, {500, "x"}, false},
        {"voice activity model", kVadPath, [&] { return mm->EnsureVADModel(); }, {200, randomBytes(50000, 5)}, true},
        {"speaker models", kEmbPath, [&] { return mm->DownloadDiarizationModels(); }, {200, randomBytes(50000, 6)},
         true},
    };
    // Not held, so that the speaker round gets past segmentation and both callers meet at the
    // embedding model.
    server.set(kSegPath, {200, fixtures::tarBz2({fixtures::file("sherpa-onnx-pyannote-segmentation-3-0/model.onnx",
                                                                "seg")})});
    for (const auto& c : cases) {
        Gate& gate = newGate();
        server.set(c.path, c.reply.held(gate.hook()));
        // Two cases use the same path and counts are not reset, so each round compares with its
        // own starting value.
        int before = server.hits(c.path);
        // A new capture for each round, or the waiting message of an earlier one would satisfy
        // waitFor() too soon.
        LogCapture log;
        auto first = std::async(std::launch::async, c.call);
        // The first transfer must have reached the server before the second call starts, so it is
        // certain which of them waits.
        ASSERT_EQ(gate.arrived.get_future().wait_for(15s), std::future_status::ready) << c.what;
        auto second = std::async(std::launch::async, c.call);
        // The gate opens only once the second caller has logged that it waits. Opened earlier, the
        // first could finish before the second began, and nothing would be shared.
        ASSERT_TRUE(waitFor([&] { return log.text().find("already in progress, waiting for it") != std::string::npos; }))
            << c.what;
        gate.open();
        auto a = first.get();
        auto b = second.get();
        EXPECT_EQ(server.hits(c.path), before + 1) << c.what;
        EXPECT_EQ(a.has_value(), c.ok) << c.what;
        EXPECT_EQ(b.has_value(), c.ok) << c.what;
        if (!c.ok) {
            // The caller that waited gets the error of the one transfer, not one of its own.
            EXPECT_EQ(a.error().message, b.error().message);
        }
    }
    EXPECT_TRUE(*mm->IsModelInstalled("whisper-tiny.en"));  // the failing round touched no file
    EXPECT_TRUE(fileExists(models() + "/silero_vad.onnx"));
}

TEST_F(ModelDownload, DeleteWaitsForADownloadOfTheSameModel) {
    Gate& gate = newGate();
    server.set(tinyPath(), Reply(200, tinyArchive()).held(gate.hook()));
    auto download = std::async(std::launch::async, [&] { return mm->DownloadModel("whisper-tiny.en"); });
    ASSERT_EQ(gate.arrived.get_future().wait_for(15s), std::future_status::ready);
    auto del = std::async(std::launch::async, [&] { return mm->DeleteModel("whisper-tiny.en"); });
    // The deletion has to be still pending after 200 ms. It cannot finish properly before the gate
    // opens, as the download is held at the server.
    EXPECT_EQ(del.wait_for(200ms), std::future_status::timeout);  // held back by the download
    gate.open();
    ASSERT_TRUE(download.get());
    ASSERT_TRUE(del.get());
    // The directory is gone although the download succeeded, so the deletion ran after the install
    // and not in the middle of it.
    EXPECT_FALSE(fileExists(models() + "/whisper-tiny.en"));
    EXPECT_FALSE(*mm->IsModelInstalled("whisper-tiny.en"));
}

TEST_F(ModelDownload, StartupDownloadsThePreferredModelThroughTheBaseURL) {
    Preferences p = prefs->get();
    // Undoes the empty choice made in SetUp, which otherwise keeps start-up from downloading.
    p.ASRModelID = DefaultPreferences().ASRModelID;  // "whisper-small.en"
    ASSERT_TRUE(prefs->SavePreferences(p));
    std::string path = kAsr + "sherpa-onnx-whisper-small.en.tar.bz2";
    server.set(path, {200, fixtures::tarBz2(model.entries("sherpa-onnx-whisper-small.en"))});
    LogCapture log;
    ASSERT_TRUE(mm->ServiceStartup({}));
    // ServiceStartup() does not hand back the download's result, so the test polls for the
    // installed model.
    ASSERT_TRUE(waitFor([&] { return *mm->IsModelInstalled("whisper-small.en"); }));
    // The log and events are read right after this, so the test counts on shutdown returning only
    // when the background download has finished, closing messages included.
    ASSERT_TRUE(mm->ServiceShutdown());
    std::string text = log.text();
    EXPECT_NE(text.find("[ModelManager] Default ASR model whisper-small.en not installed, starting auto-download..."),
              std::string::npos);
    EXPECT_NE(text.find("[ModelManager] Auto-download of whisper-small.en completed successfully"), std::string::npos);
    EXPECT_EQ(server.hits(path), 1);
    EXPECT_EQ(sink.progress().back().Status, "complete");
}

TEST_F(ModelDownload, ShutdownCancelsADownloadThatHangs) {
    Preferences p = prefs->get();
    p.ASRModelID = "whisper-base.en";
    ASSERT_TRUE(prefs->SavePreferences(p));
    Gate& gate = newGate();
    server.set(kAsr + "sherpa-onnx-whisper-base.en.tar.bz2", Reply(200, tinyArchive()).held(gate.hook()));
    LogCapture log;
    ASSERT_TRUE(mm->ServiceStartup({}));
    // Shutdown must meet a request that is already in flight; without this wait it could come
    // before the download had begun.
    ASSERT_EQ(gate.arrived.get_future().wait_for(15s), std::future_status::ready);
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(mm->ServiceShutdown());
    // The gate is still closed at this point, so only cancellation can end the download in time.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    std::string text = log.text();
    // "Get" follows "download failed:" directly, since the transfer was cancelled before a
    // response arrived.
    EXPECT_NE(text.find("[ModelManager] Auto-download of whisper-base.en failed: download failed: Get \""), std::string::npos)
        << text;
    EXPECT_NE(text.find("context canceled"), std::string::npos) << text;
    EXPECT_FALSE(*mm->IsModelInstalled("whisper-base.en"));
}

// A server that stops sending fails the download after the stall limit (here 1 s, the
// program's is 60 s) instead of hanging it for ever, and nothing counts as installed.
TEST_F(ModelDownload, AServerThatStopsSendingFailsTheDownload) {
    // The new manager is built before the old one is destroyed, so for a moment both use the same
    // preferences and sink.
    mm = std::make_unique<ModelManager>(*prefs, &sink, std::chrono::seconds(1));
    Gate& gate = newGate();
    auto stalled = [&](std::string body) {
        // Sends half the body and then goes silent with the connection open, so only the stall
        // limit can end the transfer. The test does not open the gate itself; TearDown does, which
        // frees the server threads.
        Reply r(200, std::move(body), Reply::Body::Stalled);
        r.stallUntil = gate.released;
        return r;
    };
    std::string vadBody = randomBytes(200000, 5);
    server.set(tinyPath(), stalled(tinyArchive()));
    server.set(kVadPath, stalled(vadBody));
    server.set(kSegPath, stalled(fixtures::tarBz2({fixtures::file("sherpa-onnx-pyannote-segmentation-3-0/model.onnx",
                                                                  randomBytes(200000, 6))})));
    struct Case {
        const char* what;
        std::function<Result<void>()> run;
        std::string error;
    } cases[] = {
        {"speech model archive", [&] { return mm->DownloadModel("whisper-tiny.en"); },
         "download failed: tar read error: Get \"" + url(tinyPath()) + "\": no data received for 1 s"},
        {"voice-activity file", [&] { return mm->DownloadVADModel(); },
         "Get \"" + url(kVadPath) + "\": no data received for 1 s"},
        {"speaker segmentation archive", [&] { return mm->DownloadDiarizationModels(); },
         "segmentation model download failed: tar read error: Get \"" + url(kSegPath) + "\": no data received for 1 s"},
    };
    for (const auto& c : cases) {
        auto started = std::chrono::steady_clock::now();
        auto r = c.run();
        ASSERT_FALSE(r) << c.what;
        // Well above the limit of 1 s to allow for slow machines, well below the 60 s that would
        // show the limit was not applied.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << c.what;
        EXPECT_EQ(r.error().message, c.error) << c.what;
    }
    EXPECT_FALSE(*mm->IsModelInstalled("whisper-tiny.en"));
    EXPECT_FALSE(fileExists(models() + "/whisper-tiny.en/manifest.json"));
    EXPECT_FALSE(fileExists(models() + "/silero_vad.onnx"));
    // Segmentation failed, so the embedding model must not have been fetched.
    EXPECT_FALSE(fileExists(models() + "/diarization/3dspeaker_speech_eres2net_base_sv_zh-cn_3dspeaker_16k.onnx"));
    // No half-received file sits under a name the program would take for a whole one.
    for (auto& [path, content] : tree(models())) {
        // Directories may stay, and so may files of the speech model, recognised by "tiny.en-".
        // Anything else, such as a partial model.onnx or a temporary file, fails.
        EXPECT_TRUE(content == "<dir>" || path.find("tiny.en-") != std::string::npos) << "left behind: " << path;
    }
    for (auto& e : sink.progress()) EXPECT_EQ(e.Status, "downloading");
}

}  // namespace
