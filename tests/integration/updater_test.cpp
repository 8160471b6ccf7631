// UpdaterService against a loopback update server: checks (no entry for this
// platform, server failures), downloads that break off, bad or missing signatures and
// packaged programs (nothing replaced), progress events, a version that would climb out
// of the download directory, and a whole update of a copy of a small program started
// through a symbolic link, its new copy starting as the first instance while the old one
// still runs. Also the release script's signatures.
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
        // expectUntouched() compares the program with this same text, so the two must change
        // together.
        writeText(program, "#!/bin/sh\nexit 0\n");
        fs::create_directories(tmp.path() + "/t");
        // Copied into a string before setenv(), which may invalidate the pointer that getenv()
        // returned.
        if (const char* t = std::getenv("TMPDIR")) oldTmpdir = t;
        ::setenv("TMPDIR", (tmp.path() + "/t").c_str(), 1);
        // Older than the offers below, whatever version this build carries.
        options.version = "0.1.0";
        options.manifestURL = site.url("/api/update");
        options.publicKeyHex = key.publicHex();
        // Reads the member at call time, so a test can point program at another file after
        // construction.
        options.executablePath = [this]() -> Result<std::string> { return program; };
        // Nothing exists at this path, so no package can claim the program and the update goes on
        // to the download. The packaged test puts a script of its own here.
        options.dpkgQuery = tmp.path() + "/no-dpkg";
        options.exitProcess = [this] { exited = true; };
        options.relaunchOverlap = 0ms;
    }
    ~Harness() {
        // An empty saved value stands for "was not set", so the variable is removed again and not
        // left pointing into the deleted directory.
        if (oldTmpdir.empty()) ::unsetenv("TMPDIR");
        else ::setenv("TMPDIR", oldTmpdir.c_str(), 1);
    }
    // Hands over the options as they are at this moment, so tests change them before calling it.
    UpdaterService& make() {
        updater = std::make_unique<UpdaterService>(&sink, options);
        return *updater;
    }
    // Offers version with file on the site; sig is the signature served beside it.
    void offer(const std::string& file, std::optional<std::string> sig, Reply::Body mode = Reply::Body::Whole,
               int64_t size = -1, const std::string& version = "0.2.0") {
        // A negative size announces the real length of file, while 0 is passed on as it is and
        // stands for an unknown size. The checksum is computed from file itself, so a test that
        // wants a mismatch has to replace the served file after the offer. Here it carries a
        // "sha256:" prefix; the whole update further down sends bare hex, so both spellings are
        // covered.
        Json manifest = {{"version", version},
                         {"release_date", "2026-12-01"},
                         {"release_notes", "Faster start."},
                         {"platforms",
                          {{"linux-amd64",
                            {{"url", site.url(kFilePath)},
                             {"size", size < 0 ? static_cast<int64_t>(file.size()) : size},
                             {"checksum", "sha256:" + sha256Hex(file)}}}}}};
        site.set("/api/update", {200, encodeJson(manifest)});
        site.set(kFilePath, {200, file, mode});
        // Without a signature the path is cleared, so a request for it is answered with 404 even
        // if an earlier offer had put one there.
        if (sig) site.set(kFilePath + ".sig", {200, *sig});
        else site.remove(kFilePath + ".sig");
    }
    // TMPDIR points at this directory, so a download directory that was not cleaned up shows here
    // by name.
    std::vector<std::string> tempDirs() const {
        std::vector<std::string> out;
        for (auto& e : fs::directory_iterator(tmp.path() + "/t")) out.push_back(e.path().filename().string());
        return out;
    }
    // What a refused update must leave: the old bytes, no backup, an empty temporary directory and
    // a process that was not asked to exit. It suits the program file written by the constructor,
    // not one that a test substituted.
    void expectUntouched() {
        EXPECT_EQ(*readFile(program), "#!/bin/sh\nexit 0\n");
        EXPECT_FALSE(fs::exists(program + ".bak"));
        EXPECT_TRUE(tempDirs().empty());
        EXPECT_FALSE(exited);
    }
};

// A script that stays valid despite its size, because the 300000 padding characters form one
// comment line. The length gives cut and slow transfers something to work on.
std::string newProgram() { return "#!/bin/sh\necho new > \"$UPDATE_MARKER\"\n" + std::string(300000, '#') + "\n"; }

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
    h.offer(file, h.key.sign(file), Reply::Body::Cut);
    // The check has to come first, since DownloadAndApply() works on the finding it leaves behind.
    ASSERT_TRUE(*u.CheckForUpdate());
    auto r = u.DownloadAndApply();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("download failed: ")) << r.error().message;
    EXPECT_EQ(*u.GetState(), "error");
    EXPECT_EQ("download failed: " + *u.GetLastError(), r.error().message);
    // No request for the signature: a transfer that breaks off ends the update before that step.
    EXPECT_EQ(h.site.hits(kFilePath + ".sig"), 0);
    h.expectUntouched();
}

TEST(UpdaterApply, WithoutAValidSignatureNothingIsReplaced) {
    const std::string file = newProgram();
    // A working key pair, but not the one whose public half the harness trusts, so its signatures
    // are well formed and still must fail.
    TestSigningKey stranger;
    struct Case {
        const char* what;
        std::optional<std::string> sig;
        // Compared as a prefix, since the missing case goes on with fetch details. In the last
        // case the 15 is the length of "not a signature".
        std::string error;
    };
    for (const Case& c : std::vector<Case>{
             {"missing", std::nullopt, "update signature verification failed: cannot fetch signature: "},
             {"another key", stranger.sign(file), "update signature verification failed: signature does not match"},
             {"other bytes", "", "update signature verification failed: signature does not match"},
             {"text instead", std::string("not a signature"),
              "update signature verification failed: signature must be 64 bytes, got 15"},
         }) {
        Harness h;
        auto& u = h.make();
        std::optional<std::string> sig = c.sig;
        // An empty string in the table asks for a signature by the trusted key over other bytes.
        // It cannot be written into the table, because the harness that owns the key is built anew
        // in each round.
        if (sig && sig->empty()) sig = h.key.sign(file + "x");
        h.offer(file, sig);
        ASSERT_TRUE(*u.CheckForUpdate());
        auto r = u.DownloadAndApply();
        ASSERT_FALSE(r) << c.what;
        EXPECT_TRUE(r.error().message.starts_with(c.error)) << c.what << ": " << r.error().message;
        EXPECT_EQ(*u.GetState(), "error");
        // The program was fetched once: the signature is judged after the download, and a refusal
        // does not cause another try.
        EXPECT_EQ(h.site.hits(kFilePath), 1);
        h.expectUntouched();
    }
}

TEST(UpdaterApply, ChecksumMismatchStopsBeforeTheSignature) {
    Harness h;
    auto& u = h.make();
    const std::string file = newProgram();
    h.offer(file, h.key.sign(file));
    ASSERT_TRUE(*u.CheckForUpdate());
    // The manifest still carries the checksum of the original file, so the eight added bytes make
    // the download disagree with it. The signature on offer fits the original and must not be
    // asked for.
    h.site.set(kFilePath, {200, file + "tampered"});
    auto r = u.DownloadAndApply();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("checksum verification failed: checksum mismatch: expected "))
        << r.error().message;
    EXPECT_EQ(h.site.hits(kFilePath + ".sig"), 0);
    h.expectUntouched();
}

TEST(UpdaterApply, PackagedProgramIsNotReplacedAndNothingIsDownloaded) {
    const std::string packaged =
        "this copy of Vesko was installed by a package; update it through the system's package manager";
    // Two ways to count as packaged: the package database knows the file, or the file cannot be
    // replaced. Both must give the same message.
    for (bool listed : {true, false}) {
        Harness h;
        if (listed) {
            // dpkg as it answers for a file of an installed package.
            h.options.dpkgQuery = h.tmp.path() + "/dpkg-query";
            // Exits with 0 for exactly "-S" and the path of this program and with 1 otherwise, so
            // the test also pins how the query is called.
            writeText(h.options.dpkgQuery, "#!/bin/sh\n[ \"$1\" = -S ] && [ \"$2\" = '" + h.program + "' ]\n");
            fs::permissions(h.options.dpkgQuery, fs::perms(0755));
        } else {
            // A program file nobody may replace, root included.
            h.program = "/proc/version";
        }
        auto& u = h.make();
        const std::string file = newProgram();
        h.offer(file, h.key.sign(file));
        ASSERT_TRUE(*u.CheckForUpdate());
        auto r = u.DownloadAndApply();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, packaged);
        EXPECT_EQ(*u.GetLastError(), packaged);
        EXPECT_EQ(*u.GetState(), "error");
        // The refusal comes before the download, and no temporary directory is left.
        // expectUntouched() would not fit, because in the second round the program is not the
        // harness's script.
        EXPECT_EQ(h.site.hits(kFilePath), 0);
        EXPECT_TRUE(h.tempDirs().empty());
    }
}

TEST(UpdaterApply, AVersionWithSlashesNamesNoPathOutsideTheDownloadDirectory) {
    Harness h;
    auto& u = h.make();
    const std::string file = newProgram();
    TestSigningKey stranger;
    // Pasted after a name such as <tmp>/t/dir/vesko-, the three ".." steps would lead to
    // <tmp>/escaped. The stranger's signature lets the download run but stops the update before
    // anything is installed. The -1 keeps the real size and is there to reach the version
    // argument.
    h.offer(file, stranger.sign(file), Reply::Body::Whole, -1, "9.0.0/../../../escaped");
    ASSERT_TRUE(*u.CheckForUpdate());
    auto r = u.DownloadAndApply();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "update signature verification failed: signature does not match");
    // Looks through the whole test directory for a name containing "escaped", and the check after
    // the loop covers the directory above it.
    for (auto& e : fs::recursive_directory_iterator(h.tmp.path())) {
        EXPECT_EQ(e.path().filename().string().find("escaped"), std::string::npos) << e.path();
    }
    EXPECT_FALSE(fs::exists(fs::path(h.tmp.path()).parent_path() / "escaped"));
    h.expectUntouched();
}

TEST(UpdaterApply, ProgressWithoutAnyKnownSizeIsZeroUntilTheLastEvent) {
    Harness h;
    auto& u = h.make();
    const std::string file = newProgram();
    // Signed by a stranger: the download and its events happen, nothing is installed.
    TestSigningKey stranger;
    // With size 0 in the manifest and no length from the server, there is no total to compute a
    // percentage from.
    h.offer(file, stranger.sign(file), Reply::Body::ChunkedSlow, 0);
    ASSERT_TRUE(*u.CheckForUpdate());
    ASSERT_FALSE(u.DownloadAndApply());
    auto events = h.sink.of("updater:progress");
    // Ten pieces 40 ms apart last about 400 ms, so a 100 ms tick gives around three or four events
    // before the closing one. Fewer than three would leave the loop below next to nothing to
    // check.
    ASSERT_GE(events.size(), 3u);
    // The bound leaves out the last event, which has values of its own: the full byte count, 100
    // percent and a speed of 0.
    for (size_t i = 0; i + 1 < events.size(); ++i) {
        EXPECT_EQ(events[i]["percentage"], 0) << i;
        EXPECT_EQ(events[i]["total"], 0) << i;
        EXPECT_GT(events[i]["bytesPerSecond"].get<double>(), 0) << i;
        EXPECT_LT(events[i]["downloaded"].get<int64_t>(), static_cast<int64_t>(file.size())) << i;
    }
    EXPECT_EQ(events.back(), Json({{"downloaded", file.size()}, {"total", 0}, {"percentage", 100}, {"bytesPerSecond", 0}}));
    // Too few events for a 400 ms transfer means the 100 ms tick is gone; too many, that it fires per piece.
    EXPECT_LE(events.size(), 6u);
}

// The new program is the probe itself with bytes appended (an ELF file does not mind),
// so the relaunched copy reports whether the single-instance guard let it start while
// the old process was still in its 500 ms overlap.
TEST(UpdaterApply, WholeUpdateReplacesTheLinkTargetKeepsABackupAndStartsTheNewProgramAsFirstInstance) {
    // No Harness here, since its recorded exit and its shell script would hide what is tested: a
    // real process that replaces its own file, starts the new one and ends.
    TempDir tmp;
    TestSigningKey key;
    UpdateSite site;
    const std::string real = tmp.path() + "/real/vesko";
    const std::string link = tmp.path() + "/bin/vesko";
    fs::create_directories(tmp.path() + "/real");
    fs::create_directories(tmp.path() + "/bin");
    fs::create_directories(tmp.path() + "/run");
    // A copy, so that the update replaces this file and not the built probe.
    fs::copy_file(UPDATE_PROBE_PATH, real);
    fs::permissions(real, fs::perms(0755));
    // The target is relative to bin/, and the link must still hold this exact text after the
    // update.
    fs::create_symlink("../real/vesko", link);
    // A backup left by an earlier update is replaced.
    writeText(real + ".bak", "older backup");
    const std::string probeBytes = *readFile(UPDATE_PROBE_PATH);

    const std::string file = probeBytes + "\nrelease 0.2.0\n";
    // The checksum is bare hex, without the prefix that offer() uses.
    Json manifest = {{"version", "0.2.0"},
                     {"platforms",
                      {{"linux-amd64", {{"url", site.url(kFilePath)}, {"size", file.size()}, {"checksum", sha256Hex(file)}}}}}};
    site.set("/api/update", {200, encodeJson(manifest)});
    site.set(kFilePath, {200, file});
    site.set(kFilePath + ".sig", {200, key.sign(file)});

    const std::string marker = tmp.path() + "/relaunched";
    const std::string errorFile = tmp.path() + "/error";
    const std::vector<std::pair<const char*, std::string>> vars = {
        {"UPDATE_PROBE_MANIFEST", site.url("/api/update")}, {"UPDATE_PROBE_KEY", key.publicHex()},
        {"UPDATE_PROBE_ERROR", errorFile},                   {"UPDATE_PROBE_MARKER", marker},
        {"UPDATE_PROBE_RUNTIME", tmp.path() + "/run"}};
    // Set in this process so that the child inherits them, and removed right after the start,
    // before the assertion that could leave the test early.
    for (const auto& [name, value] : vars) ::setenv(name, value.c_str(), 1);
    // Started through the link, so the updater has to find the real file behind it.
    auto proc = Process::start(link, {});
    for (const auto& [name, value] : vars) ::unsetenv(name);
    ASSERT_TRUE(proc) << proc.error().message;
    // The old process must end by itself with status 0; if it does not, the contents of the error
    // file are added to the message.
    ASSERT_TRUE((*proc)->waitFor(30s));
    int status = (*proc)->waitStatus();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "status " << status << ": " << readFile(errorFile).value_or("");

    // The new program is started by the old one and is not a child of this test, so it cannot be
    // waited for. Its marker file is polled instead.
    ASSERT_TRUE(llmtest::eventually([&] { return fileExists(marker); }, 10s));
    EXPECT_EQ(readFile(marker).value_or(""), "first");
    EXPECT_EQ(*readFile(real), file);
    // The backup holds the program that was just replaced, not the "older backup" text from
    // before.
    EXPECT_EQ(*readFile(real + ".bak"), probeBytes);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), "../real/vesko");
    struct stat st{};
    ASSERT_EQ(::stat(real.c_str(), &st), 0);
    // The new file must carry the run permissions of the old one, 0755.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST(UpdaterReleaseKey, ScriptSignaturesVerify) {
    TempDir dir;
    // Three steps up from tests/integration/updater_test.cpp lead to the source root. If the
    // compiler was given a relative path, this works from the directory it is relative to.
    const std::string script = (fs::path(__FILE__).parent_path().parent_path().parent_path() / "scripts/release-key.sh").string();
    const std::string keys = dir.path() + "/keys";
    const std::string pubFile = dir.path() + "/pub";
    // The script prints the public key on standard output, which is what lands in pubFile.
    ASSERT_EQ(std::system(strf("bash '%s' new '%s' > '%s' 2>/dev/null", script.c_str(), keys.c_str(), pubFile.c_str()).c_str()), 0);
    struct stat st{};
    ASSERT_EQ(::stat((keys + "/release-key.pem").c_str(), &st), 0);
    // The private key may be read and written by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The line break printed after the key is not part of it and is stripped before the key goes
    // to verifyEd25519().
    std::string pub = *readFile(pubFile);
    while (!pub.empty() && pub.back() == '\n') pub.pop_back();

    const std::string file = dir.path() + "/vesko-0.2.0";
    writeText(file, "release bytes");
    // The signature is expected beside the file with ".sig" appended, the same naming the updater
    // asks the server for.
    ASSERT_EQ(std::system(strf("bash '%s' sign '%s' '%s' 2>/dev/null", script.c_str(), file.c_str(), keys.c_str()).c_str()), 0);
    auto sig = readFile(file + ".sig");
    ASSERT_TRUE(sig);
    EXPECT_TRUE(verifyEd25519("release bytes", *sig, pub));
    // One changed letter must fail, which shows that the success above was not given to just any
    // input.
    EXPECT_FALSE(verifyEd25519("release bytez", *sig, pub));
    // A second "new" never overwrites a key.
    EXPECT_NE(std::system(strf("bash '%s' new '%s' >/dev/null 2>&1", script.c_str(), keys.c_str()).c_str()), 0);
}

