// Where the downloaded server goes: only a folder this program made is ever replaced, the
// unpacked release moves into place whole, the archive waits owner-only, and the release
// is the pinned one, checked against a pinned checksum when one is given.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <thread>

#include "core/sha256.h"
#include "services/llm/llm.h"
#include "tests/integration/llm_fakes.h"
#include "tests/unit/archive_builder.h"

using namespace vesko;
using namespace llmtest;
namespace fs = std::filesystem;

namespace {

// Bytes that do not compress, so the archive arrives in many pieces.
std::string noise(size_t n) {
    std::string out(n, '\0');
    uint32_t x = 7;
    for (auto& c : out) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return out;
}

std::vector<TestEntry> release() {
    return {dirEntry("bin/"), fileEntry("bin/ollama", "#!/bin/sh\nexit 0\n", 0755),
            fileEntry("lib/ollama/libggml-cpu.so", noise(300000))};
}

// The program "lives" in <tmp>/app; the site serves the pinned release and its checksums.
struct Install {
    ScopedEnv env;
    TempDir tmp;
    PreferencesService prefs{tmp.path() + "/config"};
    RecordingSink sink;
    LLMOptions options;
    FakeServer site;
    std::string archive, sha;
    std::unique_ptr<LLMService> llm;

    explicit Install(vesko::Json archiveSpec = vesko::Json::object()) {
        fs::create_directories(tmp.path() + "/tmp");
        env.set("VESKO_DOWNLOAD_BASE_URL", site.url());
        env.set("TMPDIR", tmp.path() + "/tmp");
        options.executablePath = [this]() -> Result<std::string> { return tmp.path() + "/app/vesko"; };
        options.wellKnownPaths = {};
        options.searchPath = "";
        archive = tmp.path() + "/release-archive";
        writeTestArchive(archive, release(), ArchiveKind::TarZst);
        sha = *sha256File(archive);
        archiveSpec["file"] = archive;
        const std::string path = kOllamaArchivePath;
        site.script({{"files",
                      {{path, archiveSpec},
                       {dirName(path) + "/sha256sum.txt", {{"text", sha + "  " + baseName(path) + "\n"}}}}}});
    }
    ~Install() {
        if (llm) llm->ServiceShutdown();
    }
    std::string installDir() const { return tmp.path() + "/app/ollama"; }
    LLMService& make() {
        llm = std::make_unique<LLMService>(prefs, HttpClient(std::chrono::seconds(120)), &sink, options);
        return *llm;
    }
};

}  // namespace

TEST(OllamaInstall, TheReleaseIsPinnedAndMovesIntoPlaceMarkedAsOurs) {
    EXPECT_EQ(std::string(kOllamaArchivePath).find("/latest/"), std::string::npos);
    Install in;
    auto r = in.make().DownloadOllama();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(fs::is_regular_file(in.installDir() + "/bin/ollama"));
    EXPECT_TRUE(fs::is_regular_file(in.installDir() + "/" + kOllamaInstallMarker));
    EXPECT_EQ(in.site.requests(kOllamaArchivePath).size(), 1u);
    // Nothing of the unpacking is left beside it.
    std::vector<std::string> beside;
    for (auto& e : fs::directory_iterator(in.tmp.path() + "/app")) beside.push_back(e.path().filename().string());
    EXPECT_EQ(beside, std::vector<std::string>{"ollama"});

    // An install of ours is replaced by the next one.
    fs::remove(in.installDir() + "/bin/ollama");
    writeText(in.installDir() + "/stale", "old");
    ASSERT_TRUE(in.llm->DownloadOllama());
    EXPECT_FALSE(fs::exists(in.installDir() + "/stale"));
    EXPECT_TRUE(fs::is_regular_file(in.installDir() + "/bin/ollama"));
}

// ~/apps/ollama beside ~/apps/vesko, say: not ours, so neither removed nor filled, and
// nothing is fetched for it.
TEST(OllamaInstall, AnUnrelatedOllamaFolderSurvives) {
    struct Case {
        const char* name;
        std::function<void(const std::string& dir, const std::string& tmp)> make;
    } cases[] = {
        {"folder with files", [](const std::string& dir, const std::string&) { writeText(dir + "/notes.txt", "mine"); }},
        {"link to a folder",
         [](const std::string& dir, const std::string& tmp) {
             writeText(tmp + "/elsewhere/notes.txt", "mine");
             fs::create_directories(dirName(dir));
             fs::create_directory_symlink(tmp + "/elsewhere", dir);
         }},
        {"file", [](const std::string& dir, const std::string&) { writeText(dir, "mine"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Install in;
        c.make(in.installDir(), in.tmp.path());
        auto before = fs::symlink_status(in.installDir()).type();
        auto r = in.make().DownloadOllama();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "failed to create install directory: " + in.installDir() +
                                         " was not installed by this program; it is left as it is");
        EXPECT_EQ(fs::symlink_status(in.installDir()).type(), before);
        EXPECT_EQ(readFile(fs::is_regular_file(fs::symlink_status(in.installDir())) ? in.installDir()
                                                                                     : in.installDir() + "/notes.txt")
                      .value_or(""),
                  "mine");
        EXPECT_TRUE(in.site.requests().empty());
    }
}

TEST(OllamaInstall, ThePartDownloadedIsOwnerOnly) {
    Install in({{"chunkSize", 16384}, {"chunkDelay", 0.05}});
    auto& llm = in.make();
    auto done = std::async(std::launch::async, [&] { return llm.DownloadOllama(); });
    mode_t mode = 0;
    ASSERT_TRUE(eventually([&] {
        for (auto& e : fs::directory_iterator(in.tmp.path() + "/tmp")) {
            struct stat st {};
            if (::stat(e.path().c_str(), &st) == 0) mode = st.st_mode & 0777;
            return true;
        }
        return false;
    }));
    EXPECT_EQ(mode, 0600u);
    auto r = done.get();
    EXPECT_TRUE(r) << r.error().message;
}

// A checksum given in the program is the one that counts: no list is fetched, and an
// archive that differs from it is never unpacked.
TEST(OllamaInstall, APinnedChecksumDecides) {
    for (bool matches : {true, false}) {
        SCOPED_TRACE(matches);
        Install in;
        in.options.archiveSha256 = matches ? asciiLower(in.sha) : std::string(64, 'a');
        auto r = in.make().DownloadOllama();
        EXPECT_TRUE(in.site.requests(dirName(kOllamaArchivePath) + "/sha256sum.txt").empty());
        if (matches) {
            EXPECT_TRUE(r) << r.error().message;
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "checksum verification failed: " + baseName(kOllamaArchivePath) + " has SHA-256 " +
                                         in.sha + ", the pinned checksum is " + std::string(64, 'a'));
        EXPECT_FALSE(fs::exists(in.installDir()));
    }
}
