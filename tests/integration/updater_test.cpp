// UpdaterService against a loopback update server: checks (no entry for this
// platform, server failures), downloads that break off, a table of offers (manifest
// version, file served, signed statement: downgrades, other signed files, oversize
// files, bare-file signatures) and packaged programs (nothing replaced), progress
// events, a version that would climb out of the download directory, refusal during a
// recording, one update at a time, relaunches that fail (the old file put back), and a
// whole update of a copy of a small program started through a symbolic link, its new
// copy starting as the first instance and confirming its start. Also the release
// script's statements and signatures.
#include "services/updater/updater.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "core/fsutil.h"
#include "core/process.h"
#include "core/sha256.h"
#include "core/strings.h"
#include "services/updater/signature.h"
#include "tests/integration/llm_fakes.h"
#include "tests/unit/ed25519_keys.h"
#include "tests/unit/permission_checks.h"
#include "tests/unit/test_util.h"

using namespace vesko;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// One canned answer. The mode picks how the body goes out: Whole states its length and sends it,
// Cut states the length but ends after half, ChunkedSlow states no length and trickles. It is
// filled as an aggregate such as {200, file, mode}, so the order of status, body and mode matters.
struct Reply {
    int status = 200;
    std::string body;
    enum class Body { Whole, Cut, ChunkedSlow } mode = Body::Whole;
};

// Serves fixed replies by path and counts the requests.
class UpdateSite {
public:
    UpdateSite() {
        // The catch-all pattern brings unknown paths to handle() as well, so they are counted
        // before they get their 404.
        server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
        // Binding comes before the thread because url() needs the port, and a port picked by the
        // system keeps tests that run side by side apart.
        port_ = server_.bind_to_any_port("127.0.0.1");
        // The constructor returns once the server is running, so a request made right after it
        // finds a listener and stop() in the destructor has something to stop.
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(1ms);
    }
    ~UpdateSite() {
        // stop() makes listen_after_bind() return; without it the join below would wait forever,
        // and destroying a thread that was not joined ends the process.
        server_.stop();
        thread_.join();
    }
    std::string url(const std::string& path) const { return strf("http://127.0.0.1:%d%s", port_, path.c_str()); }
    void set(const std::string& path, Reply r) {
        std::lock_guard lk(mu_);
        // A fresh object replaces the old one instead of editing it, so a transfer still sending
        // the former reply keeps its own bytes.
        replies_[path] = std::make_shared<Reply>(std::move(r));
    }
    void remove(const std::string& path) {
        std::lock_guard lk(mu_);
        replies_.erase(path);
    }
    int hits(const std::string& path) {
        std::lock_guard lk(mu_);
        // A path that was not requested yields 0, since operator[] creates the missing count.
        return hits_[path];
    }

private:
    void handle(const httplib::Request& req, httplib::Response& res) {
        // The lock covers the count and the lookup but not the sending, so a slow body does not
        // hold up set() or hits(). The shared pointer keeps the reply alive meanwhile, and the
        // body providers below capture it because they run after this method has returned.
        std::shared_ptr<Reply> r;
        {
            std::lock_guard lk(mu_);
            hits_[req.path]++;
            if (auto it = replies_.find(req.path); it != replies_.end()) r = it->second;
        }
        if (!r) {
            res.status = 404;
            res.set_content("404 page not found", "text/plain");
            return;
        }
        res.status = r->status;
        if (r->mode == Reply::Body::Whole) {
            res.set_content(r->body, "application/octet-stream");
        } else if (r->mode == Reply::Body::Cut) {
            // Announces the whole length, sends half, drops the connection.
            res.set_content_provider(r->body.size(), "application/octet-stream",
                                     [r](size_t offset, size_t, httplib::DataSink& sink) {
                                         // For a body of 1000 bytes the first call writes bytes 0
                                         // to 499; the second comes with offset 500 and returns
                                         // false, which makes httplib give up the connection with
                                         // 500 bytes still owed.
                                         size_t half = r->body.size() / 2;
                                         if (offset >= half) return false;
                                         return sink.write(r->body.data() + offset, half - offset);
                                     });
        } else {
            // No length; pieces 40 ms apart, so the 100 ms progress tick fires.
            auto sent = std::make_shared<size_t>(0);
            // httplib holds the provider in a std::function, which may copy the lambda, so the
            // position sits behind a shared pointer and the copies advance the same count.
            res.set_chunked_content_provider("application/octet-stream", [r, sent](size_t, httplib::DataSink& sink) {
                // done() sends the closing chunk that tells the client the body is complete.
                // Without it the provider would be called again, and the client could not tell the
                // end from a break.
                if (*sent >= r->body.size()) {
                    sink.done();
                    return true;
                }
                std::this_thread::sleep_for(40ms);
                // A tenth of the body plus one byte gives ten pieces for newProgram(): its 300039
                // bytes go out as nine of 30004 and a last one of 30003, about 400 ms in total.
                // The added byte keeps a body shorter than ten bytes from producing empty pieces.
                size_t n = std::min<size_t>(r->body.size() / 10 + 1, r->body.size() - *sent);
                if (!sink.write(r->body.data() + *sent, n)) return false;
                *sent += n;
                return true;
            });
        }
    }

    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    // Guards replies_ and hits_, which the test thread and the server's threads both touch.
    std::mutex mu_;
    std::map<std::string, std::shared_ptr<Reply>> replies_;
    std::map<std::string, int> hits_;
};

// The signature of this file is served under the same path with ".sig" appended, and tests count
// hits on the two paths to see how far an update got.
const std::string kFilePath = "/releases/vesko-0.2.0";

// The statement a release's signature covers, written out here as the format says.
std::string statement(const std::string& version, const std::string& file, const std::string& platform = "linux-amd64") {
    return "vesko-update-v1\nplatform " + platform + "\nversion " + version + "\nsize " + std::to_string(file.size()) +
           "\nsha256 " + sha256Hex(file) + "\n";
}

// An updater of a program file <tmp>/app/vesko, over a site of its own, trusting a key
// made for the test; its temporary directories go to <tmp>/t. Ending the process is
// recorded instead.
struct Harness {
    TempDir tmp;
    UpdateSite site;
    TestSigningKey key;
    llmtest::RecordingSink sink;
    UpdaterOptions options;
    std::string program;
    std::string oldTmpdir;
    bool exited = false;
    // Declared last and so destroyed first, while the sink it points to still exists. The
    // callbacks in options capture this, so a Harness must stay where it was built.
    std::unique_ptr<UpdaterService> updater;

    Harness() {
        program = tmp.path() + "/app/vesko";
        writeText(program, "#!/bin/sh\nexit 0\n");
        fs::create_directories(tmp.path() + "/t");
        if (const char* t = std::getenv("TMPDIR")) oldTmpdir = t;
        ::setenv("TMPDIR", (tmp.path() + "/t").c_str(), 1);
        // Older than the offers below, whatever version this build carries.
        options.version = "0.1.0";
        options.manifestURL = site.url("/api/update");
        options.publicKeyHex = key.publicHex();
        options.executablePath = [this]() -> Result<std::string> { return program; };
        options.dpkgQuery = tmp.path() + "/no-dpkg";
        options.quit = [this] { exited = true; };
        options.confirmTimeout = 5s;
    }
    ~Harness() {
        if (oldTmpdir.empty()) ::unsetenv("TMPDIR");
        else ::setenv("TMPDIR", oldTmpdir.c_str(), 1);
    }
    UpdaterService& make() {
        updater = std::make_unique<UpdaterService>(&sink, options);
        return *updater;
    }
    // The key's signature of the statement for (version, file).
    std::string signs(const std::string& version, const std::string& file) { return key.sign(statement(version, file)); }
    // A manifest offering version, whose entry states described's size and checksum.
    void manifest(const std::string& version, const std::string& described) {
        Json m = {{"version", version},
                  {"release_date", "2026-12-01"},
                  {"release_notes", "Faster start."},
                  {"platforms",
                   {{"linux-amd64",
                     {{"url", site.url(kFilePath)},
                      {"size", static_cast<int64_t>(described.size())},
                      {"checksum", "sha256:" + sha256Hex(described)}}}}}};
        site.set("/api/update", {200, encodeJson(m)});
    }
    // Offers version with file on the site; sig is the signature served beside it.
    void offer(const std::string& file, std::optional<std::string> sig, Reply::Body mode = Reply::Body::Whole,
               const std::string& version = "0.2.0") {
        manifest(version, file);
        site.set(kFilePath, {200, file, mode});
        if (sig) site.set(kFilePath + ".sig", {200, *sig});
        else site.remove(kFilePath + ".sig");
    }
    std::vector<std::string> tempDirs() const {
        std::vector<std::string> out;
        for (auto& e : fs::directory_iterator(tmp.path() + "/t")) out.push_back(e.path().filename().string());
        return out;
    }
    void expectUntouched() {
        EXPECT_EQ(*readFile(program), "#!/bin/sh\nexit 0\n");
        EXPECT_FALSE(fs::exists(program + ".bak"));
        // No part of a download is left beside the program.
        std::vector<std::string> beside;
        for (auto& e : fs::directory_iterator(tmp.path() + "/app")) beside.push_back(e.path().filename().string());
        EXPECT_EQ(beside, std::vector<std::string>{"vesko"});
        EXPECT_TRUE(tempDirs().empty());
        EXPECT_FALSE(exited);
    }
};

// A new program that confirms its start the way Vesko does (bash: the confirmation's
// descriptor may be past 9, which dash cannot name).
std::string newProgram() {
    return "#!/bin/bash\nprintf 1 >&\"$VESKO_UPDATE_CONFIRM_FD\"\n" + std::string(300000, '#') + "\n";
}

}  // namespace

TEST(UpdaterCheck, NewerOfferIsKeptAndAManifestWithoutThisPlatformIsIdle) {
    Harness h;
    auto& u = h.make();
    EXPECT_EQ(*u.GetState(), "idle");
    EXPECT_EQ(*u.GetCurrentVersion(), "0.1.0");
    EXPECT_EQ(UpdaterOptions().version, VESKO_VERSION);  // the program's own: the build's version
    // No signature is served, yet the check succeeds: finding an update does not depend on one.
    h.offer("bytes", std::nullopt);
    auto found = u.CheckForUpdate();
    ASSERT_TRUE(found) << found.error().message;
    // Two layers: the Result tells whether the check worked, the optional inside it whether there
    // is an update.
    ASSERT_TRUE(*found);
    EXPECT_EQ((*found)->Version, "0.2.0");
    EXPECT_EQ((*found)->ReleaseNotes, "Faster start.");
    EXPECT_EQ((*found)->DownloadURL, h.site.url(kFilePath));
    EXPECT_EQ(*u.GetState(), "available");

    // 9.0.0 is newer than the 0.1.0 of the harness, so the missing linux-amd64 entry is what makes
    // this "no update", not the version.
    h.site.set("/api/update", {200, R"({"version":"9.0.0","platforms":{"darwin-arm64":{"url":"x"}}})"});
    auto none = u.CheckForUpdate();
    ASSERT_TRUE(none) << none.error().message;
    EXPECT_FALSE(*none);
    EXPECT_EQ(*u.GetState(), "idle");
    EXPECT_EQ(*u.GetLastError(), "");
    // The earlier finding stays.
    ASSERT_TRUE(*u.GetUpdateInfo());
    EXPECT_EQ((*u.GetUpdateInfo())->Version, "0.2.0");

    // A second harness, because the first keeps its finding. It saves the TMPDIR of the first and,
    // being destroyed before it, puts that back in the right order.
    Harness fresh;
    auto& f = fresh.make();
    fresh.site.set("/api/update", {200, R"({"version":"9.0.0","platforms":{}})"});
    ASSERT_TRUE(f.CheckForUpdate());
    EXPECT_FALSE(*f.GetUpdateInfo());
    // Without a finding the call fails but leaves the state at idle, unlike a failed download,
    // which sets it to error.
    auto nothing = f.DownloadAndApply();
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error().message, "no update available");
    EXPECT_EQ(*f.GetState(), "idle");
}

TEST(UpdaterCheck, ServerFailuresSetStateAndLastError) {
    struct Case {
        Reply reply;
        // error is compared as a prefix. An empty lastError marks text that comes from decoding
        // the body; it is not pinned here and is checked through the comparison at the end of the
        // loop.
        std::string error, lastError;
    };
    for (const Case& c : std::vector<Case>{
             {{503, "down"}, "failed to fetch update manifest: unexpected status: 503", "unexpected status: 503"},
             {{200, "<html>"}, "failed to fetch update manifest: failed to decode manifest: ", ""},
         }) {
        Harness h;
        auto& u = h.make();
        h.site.set("/api/update", c.reply);
        auto r = u.CheckForUpdate();
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().message.starts_with(c.error)) << r.error().message;
        EXPECT_EQ(*u.GetState(), "error");
        if (!c.lastError.empty()) EXPECT_EQ(*u.GetLastError(), c.lastError);
        // The returned message is the stored one with a context in front: "unexpected status: 503"
        // is kept, and the caller gets it after "failed to fetch update manifest: ".
        EXPECT_EQ("failed to fetch update manifest: " + *u.GetLastError(), r.error().message);
    }
}

TEST(UpdaterApply, CutDownloadLeavesNothingBehind) {
    Harness h;
    auto& u = h.make();
    const std::string file = newProgram();
    h.offer(file, h.signs("0.2.0", file), Reply::Body::Cut);
    ASSERT_TRUE(*u.CheckForUpdate());
    auto r = u.DownloadAndApply();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("download failed: ")) << r.error().message;
    EXPECT_EQ(*u.GetState(), "error");
    EXPECT_EQ("download failed: " + *u.GetLastError(), r.error().message);
    EXPECT_EQ(h.site.hits(kFilePath + ".sig"), 1);
    h.expectUntouched();
}

// One row per offer: the manifest's version, what the manifest describes (its size and
// checksum), the file the site serves, and the statement the release key signed (or
// another signature). Only a statement naming exactly the offered version, size and
// digest for this platform, with those very bytes served, is installed; what is refused
// on the statement is refused before the file is fetched.
TEST(UpdaterApply, OfferTable) {
    const std::string oldRelease = "#!/bin/bash\nprintf 1 >&\"$VESKO_UPDATE_CONFIRM_FD\"\n# 0.0.9, genuine and signed\n";
    const std::string release = newProgram();
    std::string sameSize = release;
    sameSize[100] = '!';
    TestSigningKey stranger;
    enum class Sig { Statement, BareFile, Stranger, Missing, Text };
    struct Case {
        const char* what;
        std::string version;    // the manifest's
        std::string described;  // the file whose size and checksum the manifest states
        std::string served;
        Sig sig;
        std::string signedVersion, signedFile, signedPlatform;
        std::string error;  // "" = installed
        bool fetched;       // whether the file was requested
        // The program's folder cannot be read (mode 0300), so its sync after the rename
        // fails: the new file is in place all the same, and so is the backup.
        bool folderUnread = false;
    };
    const std::string sigFail = "update signature verification failed: ";
    for (const Case& c : std::vector<Case>{
             {"the release as signed", "0.2.0", release, release, Sig::Statement, "0.2.0", release, "linux-amd64", "", true},
             {"the release as signed, its folder's sync failing", "0.2.0", release, release, Sig::Statement, "0.2.0",
              release, "linux-amd64", "", true, true},
             {"downgrade: a genuine old release offered as 99.0.0", "99.0.0", oldRelease, oldRelease, Sig::Statement, "0.0.9",
              oldRelease, "linux-amd64", sigFail + "signature does not match", false},
             {"downgrade: a genuine old release with its bare-file signature (the old scheme) offered as 99.0.0", "99.0.0",
              oldRelease, oldRelease, Sig::BareFile, "", "", "", sigFail + "signature does not match", false},
             {"downgrade: the old release's statement, its version in the manifest too", "0.0.9", oldRelease, oldRelease,
              Sig::Statement, "0.0.9", oldRelease, "linux-amd64", "no update available", false},
             {"another signed file under this version's statement", "0.2.0", release, oldRelease, Sig::Statement, "0.2.0",
              release, "linux-amd64",
              "download failed: the download is smaller than the signed size: " + std::to_string(oldRelease.size()) +
                  " of " + std::to_string(release.size()) + " bytes",
              true},
             {"another signed file described by the manifest", "0.2.0", oldRelease, oldRelease, Sig::Statement, "0.2.0",
              release, "linux-amd64", sigFail + "signature does not match", false},
             {"a same-size file that is not the signed one", "0.2.0", release, sameSize, Sig::Statement, "0.2.0", release,
              "linux-amd64",
              "checksum verification failed: checksum mismatch: expected " + sha256Hex(release) + ", got " +
                  sha256Hex(sameSize),
              true},
             {"oversize: more bytes than the signed size", "0.2.0", release, release + "trailing payload", Sig::Statement,
              "0.2.0", release, "linux-amd64",
              "download failed: the download is larger than the signed size of " + std::to_string(release.size()) +
                  " bytes",
              true},
             {"the statement of another platform", "0.2.0", release, release, Sig::Statement, "0.2.0", release,
              "darwin-arm64", sigFail + "signature does not match", false},
             {"a signature of the bare file (the old scheme)", "0.2.0", release, release, Sig::BareFile, "", "", "",
              sigFail + "signature does not match", false},
             {"another key", "0.2.0", release, release, Sig::Stranger, "0.2.0", release, "linux-amd64",
              sigFail + "signature does not match", false},
             {"no signature", "0.2.0", release, release, Sig::Missing, "", "", "",
              sigFail + "cannot fetch signature: ", false},
             {"text instead of a signature", "0.2.0", release, release, Sig::Text, "", "", "",
              sigFail + "signature must be 64 bytes, got 15", false},
         }) {
        SCOPED_TRACE(c.what);
        Harness h;
        auto& u = h.make();
        h.manifest(c.version, c.described);
        h.site.set(kFilePath, {200, c.served});
        const std::string st = statement(c.signedVersion, c.signedFile, c.signedPlatform);
        switch (c.sig) {
            case Sig::Statement: h.site.set(kFilePath + ".sig", {200, h.key.sign(st)}); break;
            case Sig::BareFile: h.site.set(kFilePath + ".sig", {200, h.key.sign(c.served)}); break;
            case Sig::Stranger: h.site.set(kFilePath + ".sig", {200, stranger.sign(st)}); break;
            case Sig::Missing: break;
            case Sig::Text: h.site.set(kFilePath + ".sig", {200, "not a signature"}); break;
        }
        auto found = u.CheckForUpdate();
        ASSERT_TRUE(found) << found.error().message;
        const std::string folder = h.tmp.path() + "/app";
        if (c.folderUnread) fs::permissions(folder, fs::perms(0300));
        Result<void> r;
        {
            LogCapture log;
            PermissionChecksApply checked;
            r = u.DownloadAndApply();
            if (c.folderUnread) {
                const std::string line = "[Updater] Warning: new binary in place, its folder not synced: sync " + folder;
                EXPECT_NE(log.text().find(line), std::string::npos)
                    << log.text();
            }
        }
        fs::permissions(folder, fs::perms(0755));
        const std::string& want = c.error;
        if (want.empty()) {
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_TRUE(h.exited);
            EXPECT_EQ(*readFile(h.program), c.served);
            EXPECT_EQ(*readFile(h.program + ".bak"), "#!/bin/sh\nexit 0\n");
            EXPECT_EQ(*u.GetState(), "installing");
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().message.starts_with(want)) << r.error().message;
        EXPECT_EQ(h.site.hits(kFilePath), c.fetched ? 1 : 0);
        if (want != "no update available") {
            EXPECT_EQ(*u.GetState(), "error");
        }
        h.expectUntouched();
    }
}

TEST(UpdaterApply, PackagedProgramIsNotReplacedAndNothingIsDownloaded) {
    const std::string packaged =
        "this copy of Vesko was installed by a package; update it through the system's package manager";
    for (bool listed : {true, false}) {
        Harness h;
        if (listed) {
            // dpkg as it answers for a file of an installed package.
            h.options.dpkgQuery = h.tmp.path() + "/dpkg-query";
            writeText(h.options.dpkgQuery, "#!/bin/sh\n[ \"$1\" = -S ] && [ \"$2\" = '" + h.program + "' ]\n");
            fs::permissions(h.options.dpkgQuery, fs::perms(0755));
        } else {
            // A program file nobody may replace, root included.
            h.program = "/proc/version";
        }
        auto& u = h.make();
        const std::string file = newProgram();
        h.offer(file, h.signs("0.2.0", file));
        ASSERT_TRUE(*u.CheckForUpdate());
        auto r = u.DownloadAndApply();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, packaged);
        EXPECT_EQ(*u.GetLastError(), packaged);
        EXPECT_EQ(*u.GetState(), "error");
        EXPECT_EQ(h.site.hits(kFilePath), 0);
        EXPECT_TRUE(h.tempDirs().empty());
    }
}

TEST(UpdaterApply, AVersionWithSlashesNamesNoPathOutsideTheDownloadDirectory) {
    Harness h;
    auto& u = h.make();
    const std::string file = newProgram();
    h.offer(file, h.signs("9.0.0/../../../escaped", file), Reply::Body::Whole, "9.0.0/../../../escaped");
    ASSERT_TRUE(*u.CheckForUpdate());
    auto r = u.DownloadAndApply();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "update signature verification failed: the manifest's version cannot be signed: \"9.0.0/../../../escaped\"");
    for (auto& e : fs::recursive_directory_iterator(h.tmp.path())) {
        EXPECT_EQ(e.path().filename().string().find("escaped"), std::string::npos) << e.path();
    }
    EXPECT_FALSE(fs::exists(fs::path(h.tmp.path()).parent_path() / "escaped"));
    h.expectUntouched();
}

TEST(UpdaterApply, ProgressWithoutAnAnnouncedLengthCountsAgainstTheSignedSize) {
    Harness h;
    auto& u = h.make();
    const std::string file = newProgram();
    h.offer(file, h.signs("0.2.0", file), Reply::Body::ChunkedSlow);
    ASSERT_TRUE(*u.CheckForUpdate());
    auto r = u.DownloadAndApply();
    ASSERT_TRUE(r) << r.error().message;
    auto events = h.sink.of("updater:progress");
    ASSERT_GE(events.size(), 3u);
    const auto size = static_cast<int64_t>(file.size());
    for (size_t i = 0; i + 1 < events.size(); ++i) {
        int64_t done = events[i]["downloaded"].get<int64_t>();
        EXPECT_EQ(events[i]["total"], size) << i;
        EXPECT_DOUBLE_EQ(events[i]["percentage"].get<double>(), static_cast<double>(done) / static_cast<double>(size) * 100)
            << i;
        EXPECT_GT(events[i]["bytesPerSecond"].get<double>(), 0) << i;
        EXPECT_LT(done, size) << i;
    }
    EXPECT_EQ(events.back(), Json({{"downloaded", size}, {"total", size}, {"percentage", 100}, {"bytesPerSecond", 0}}));
    // Too few events for a 400 ms transfer means the 100 ms tick is gone; too many, that it fires per piece.
    EXPECT_LE(events.size(), 6u);
}

TEST(UpdaterApply, RefusedWhileARecordingRuns) {
    Harness h;
    bool recording = true;
    h.options.recordingActive = [&] { return recording; };
    auto& u = h.make();
    const std::string file = newProgram();
    h.offer(file, h.signs("0.2.0", file));
    ASSERT_TRUE(*u.CheckForUpdate());
    auto r = u.DownloadAndApply();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "stop the recording before updating");
    EXPECT_EQ(*u.GetState(), "available");
    EXPECT_EQ(h.site.hits(kFilePath + ".sig"), 0);
    EXPECT_EQ(h.site.hits(kFilePath), 0);
    h.expectUntouched();

    // A recording that starts during the download stops the update before anything moves.
    recording = false;
    h.site.set(kFilePath, {200, file, Reply::Body::ChunkedSlow});
    std::thread starter([&] {
        llmtest::eventually([&] { return !h.sink.of("updater:progress").empty(); }, 10s);
        recording = true;
    });
    auto late = u.DownloadAndApply();
    starter.join();
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message, "stop the recording before updating");
    EXPECT_EQ(*u.GetState(), "available");
    EXPECT_EQ(h.site.hits(kFilePath), 1);
    h.expectUntouched();
}

TEST(UpdaterApply, OneUpdateAtATime) {
    Harness h;
    auto& u = h.make();
    const std::string file = newProgram();
    h.offer(file, h.signs("0.2.0", file), Reply::Body::ChunkedSlow);
    ASSERT_TRUE(*u.CheckForUpdate());
    Result<void> first;
    std::thread t([&] { first = u.DownloadAndApply(); });
    ASSERT_TRUE(llmtest::eventually([&] { return !h.sink.of("updater:progress").empty(); }, 10s));
    auto second = u.DownloadAndApply();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, "an update is already in progress");
    auto check = u.CheckForUpdate();
    ASSERT_FALSE(check);
    EXPECT_EQ(check.error().message, "an update is already in progress");
    t.join();
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_TRUE(h.exited);
    EXPECT_EQ(h.site.hits(kFilePath), 1);
    // Handed over: this process is ending, and starts no second update.
    EXPECT_EQ(u.DownloadAndApply().error().message, "an update is already in progress");
}

// A new program that ends without confirming, or never confirms: it is ended, the old
// file is put back from the backup, the guard taken back, and this process stays.
TEST(UpdaterApply, AFailingRelaunchPutsTheOldProgramBack) {
    struct Case {
        const char* what;
        std::string program;
        std::string error;
    };
    for (const Case& c : std::vector<Case>{
             {"ends", "#!/bin/sh\nexit 3\n", "failed to apply update: the new version ended before confirming its start"},
             {"hangs", "#!/bin/sh\nexec sleep 30\n",
              "failed to apply update: the new version did not confirm its start within 700 ms"},
             {"closes the pipe and runs on", "#!/bin/bash\neval \"exec $VESKO_UPDATE_CONFIRM_FD>&-\"\nexec sleep 30\n",
              "failed to apply update: the new version ended before confirming its start"},
         }) {
        SCOPED_TRACE(c.what);
        Harness h;
        int released = 0, reacquired = 0;
        h.options.releaseInstance = [&] { ++released; };
        h.options.reacquireInstance = [&] { ++reacquired; };
        h.options.confirmTimeout = 700ms;
        auto& u = h.make();
        h.offer(c.program, h.signs("0.2.0", c.program));
        ASSERT_TRUE(*u.CheckForUpdate());
        auto begun = std::chrono::steady_clock::now();
        auto r = u.DownloadAndApply();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.error + "; the previous version was put back");
        EXPECT_LT(std::chrono::steady_clock::now() - begun, 6s);
        EXPECT_EQ(*u.GetState(), "error");
        EXPECT_EQ(released, 1);
        EXPECT_EQ(reacquired, 1);
        h.expectUntouched();
        // Nothing holds the update: it may be tried again.
        EXPECT_NE(u.DownloadAndApply().error().message, "an update is already in progress");
    }
}

namespace {

struct ProbeRun {
    std::string error;  // what the first run reported
    int status = -1;
    std::string marker;  // what the relaunched copy wrote
    std::string guard;   // whether the first run took the guard back
};

// Runs a copy of the probe at <tmp>/real/vesko through the link <tmp>/bin/vesko, its
// update offered with file; startMode is the relaunched copy's UPDATE_PROBE_START.
ProbeRun runProbeUpdate(TempDir& tmp, const std::string& file, const std::string& startMode) {
    TestSigningKey key;
    UpdateSite site;
    Json manifest = {{"version", "0.2.0"},
                     {"platforms",
                      {{"linux-amd64", {{"url", site.url(kFilePath)}, {"size", file.size()}, {"checksum", sha256Hex(file)}}}}}};
    site.set("/api/update", {200, encodeJson(manifest)});
    site.set(kFilePath, {200, file});
    site.set(kFilePath + ".sig", {200, key.sign(statement("0.2.0", file))});

    const std::string marker = tmp.path() + "/relaunched";
    const std::string errorFile = tmp.path() + "/error";
    const std::vector<std::pair<const char*, std::string>> vars = {
        {"UPDATE_PROBE_MANIFEST", site.url("/api/update")}, {"UPDATE_PROBE_KEY", key.publicHex()},
        {"UPDATE_PROBE_ERROR", errorFile},                   {"UPDATE_PROBE_MARKER", marker},
        {"UPDATE_PROBE_RUNTIME", tmp.path() + "/run"},       {"UPDATE_PROBE_START", startMode},
        {"UPDATE_PROBE_CONFIRM_MS", "10000"}};
    for (const auto& [name, value] : vars) ::setenv(name, value.c_str(), 1);
    auto proc = Process::start(tmp.path() + "/bin/vesko", {});
    for (const auto& [name, value] : vars) ::unsetenv(name);
    ProbeRun run;
    if (!proc) {
        run.error = proc.error().message;
        return run;
    }
    if (!(*proc)->waitFor(30s)) {
        run.error = "the first run did not end";
        return run;
    }
    run.status = (*proc)->waitStatus();
    run.error = readFile(errorFile).value_or("");
    llmtest::eventually([&] { return fileExists(marker); }, 10s);
    run.marker = readFile(marker).value_or("");
    run.guard = readFile(marker + ".guard").value_or("");
    return run;
}

std::string setUpProbe(TempDir& tmp) {
    const std::string real = tmp.path() + "/real/vesko";
    fs::create_directories(tmp.path() + "/real");
    fs::create_directories(tmp.path() + "/bin");
    fs::create_directories(tmp.path() + "/run");
    fs::copy_file(UPDATE_PROBE_PATH, real);
    fs::permissions(real, fs::perms(0755));
    fs::create_symlink("../real/vesko", tmp.path() + "/bin/vesko");
    return real;
}

}  // namespace

// The new program is the probe itself with bytes appended (an ELF file does not mind),
// so the relaunched copy reports whether the single-instance guard let it start while
// the old process was still waiting for its confirmation.
TEST(UpdaterApply, WholeUpdateReplacesTheLinkTargetKeepsABackupAndStartsTheNewProgramAsFirstInstance) {
    TempDir tmp;
    const std::string real = setUpProbe(tmp);
    const std::string link = tmp.path() + "/bin/vesko";
    // A backup left by an earlier update is replaced.
    writeText(real + ".bak", "older backup");
    const std::string probeBytes = *readFile(UPDATE_PROBE_PATH);
    const std::string file = probeBytes + "\nrelease 0.2.0\n";

    ProbeRun run = runProbeUpdate(tmp, file, "");
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << "status " << run.status << ": " << run.error;
    EXPECT_EQ(run.marker, "first");
    EXPECT_EQ(run.guard, "");
    EXPECT_EQ(*readFile(real), file);
    EXPECT_EQ(*readFile(real + ".bak"), probeBytes);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), "../real/vesko");
    struct stat st{};
    ASSERT_EQ(::stat(real.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
}

// The relaunched copy ends without confirming: the first run keeps running, puts its own
// file back, holds the guard again and reports why.
TEST(UpdaterApply, ARelaunchedProgramThatDoesNotConfirmLeavesTheOldOneRunningAndInPlace) {
    TempDir tmp;
    const std::string real = setUpProbe(tmp);
    const std::string probeBytes = *readFile(UPDATE_PROBE_PATH);
    const std::string file = probeBytes + "\nrelease 0.2.0\n";

    ProbeRun run = runProbeUpdate(tmp, file, "exit");
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 4) << "status " << run.status;
    EXPECT_EQ(run.error,
              "failed to apply update: the new version ended before confirming its start; the previous version was put "
              "back");
    EXPECT_EQ(run.marker, "first");
    EXPECT_EQ(run.guard, "reacquired");
    EXPECT_EQ(*readFile(real), probeBytes);
    EXPECT_FALSE(fs::exists(real + ".bak"));
}

TEST(UpdaterReleaseKey, ScriptSignsTheStatementTheUpdaterChecks) {
    TempDir dir;
    const std::string script = (fs::path(__FILE__).parent_path().parent_path().parent_path() / "scripts/release-key.sh").string();
    const std::string keys = dir.path() + "/keys";
    const std::string pubFile = dir.path() + "/pub";
    ASSERT_EQ(std::system(strf("bash '%s' new '%s' > '%s' 2>/dev/null", script.c_str(), keys.c_str(), pubFile.c_str()).c_str()), 0);
    struct stat st{};
    ASSERT_EQ(::stat((keys + "/release-key.pem").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string pub = *readFile(pubFile);
    while (!pub.empty() && pub.back() == '\n') pub.pop_back();

    const std::string file = dir.path() + "/vesko-0.2.0";
    const std::string printed = dir.path() + "/printed";
    writeText(file, "release bytes");
    ASSERT_EQ(std::system(strf("bash '%s' sign '%s' 0.2.0 '%s' > '%s' 2>/dev/null", script.c_str(), file.c_str(),
                               keys.c_str(), printed.c_str())
                              .c_str()),
              0);
    auto sig = readFile(file + ".sig");
    ASSERT_TRUE(sig);
    // The statement the updater builds from a manifest offering this file as 0.2.0.
    UpdateInfo offer{"0.2.0", "", "", 13, "http://x/vesko-0.2.0", "sha256:" + sha256Hex("release bytes")};
    auto text = updateStatement("linux-amd64", offer);
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(*text, statement("0.2.0", "release bytes"));
    EXPECT_EQ(*readFile(file + ".statement"), *text);
    EXPECT_EQ(*readFile(printed), *text);
    EXPECT_TRUE(verifyEd25519(*text, *sig, pub));
    EXPECT_FALSE(verifyEd25519("release bytes", *sig, pub));  // the bare file is not what is signed
    EXPECT_FALSE(verifyEd25519(statement("9.0.0", "release bytes"), *sig, pub));
    // The old usage (a directory where the version goes) and a version with a line break fail.
    EXPECT_NE(std::system(strf("bash '%s' sign '%s' '%s' >/dev/null 2>&1", script.c_str(), file.c_str(), keys.c_str()).c_str()), 0);
    EXPECT_NE(std::system(strf("bash '%s' sign '%s' \"$(printf '0.2.0\\nsize 1')\" '%s' >/dev/null 2>&1", script.c_str(), file.c_str(),
                               keys.c_str())
                              .c_str()),
              0);
    // A second "new" never overwrites a key.
    EXPECT_NE(std::system(strf("bash '%s' new '%s' >/dev/null 2>&1", script.c_str(), keys.c_str()).c_str()), 0);
}
