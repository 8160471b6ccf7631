// Unpacking the server's release archive and reading the published checksums.
#include "services/llm/ollama_download.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "core/fsutil.h"
#include "core/strings.h"
#include "tests/unit/archive_builder.h"
#include "tests/unit/test_util.h"

using namespace vesko;
namespace fs = std::filesystem;

namespace {

// Uses lstat, so a symbolic link reports its own type and not its target's. A path that can't be
// read gives 0, which matches no file type.
mode_t modeOf(const std::string& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode;
}

// Everything under root, as relative paths.
std::vector<std::string> tree(const std::string& root) {
    std::vector<std::string> out;
    // The iterator lists links to directories without entering them, so a link such as lib/self ->
    // "." can't make it loop. The relative path is worked out from the text alone, without
    // resolving links.
    for (auto& e : fs::recursive_directory_iterator(root)) out.push_back(e.path().lexically_relative(root).string());
    // Directory order is unspecified; sorting lets the tests compare against a fixed list.
    std::sort(out.begin(), out.end());
    return out;
}

Result<void> extract(ArchiveKind kind, const std::string& archive, const std::string& dest) {
    return kind == ArchiveKind::TarZst ? extractOllamaTarZst(archive, dest) : extractOllamaZip(archive, dest);
}

}  // namespace

TEST(OllamaExtract, TarZstWritesInsideOnlyAndKeepsSafeLinks) {
    TempDir tmp;
    const std::string dest = tmp.path() + "/install";
    const std::string archive = tmp.path() + "/a.tar.zst";
    // Links are judged by where they lead. From lib/ollama, "../../../outside" climbs three levels
    // and ends beside the install folder, so it is refused; lib/self -> "." stays within lib and
    // is kept, while top -> "." would be the install folder itself and is refused. An absolute
    // file name is kept below the folder, "/abs/file" as abs/file, but "..data" is refused
    // although it would not climb.
    writeTestArchive(archive,
                     {
                         dirEntry("./"),
                         dirEntry("bin/", 0700),
                         fileEntry("bin/ollama", "#!/bin/sh\n", 0755),
                         fileEntry("lib/ollama/libggml.so.1.2", "lib", 0640),
                         linkEntry("lib/ollama/libggml.so.1", "libggml.so.1.2"),
                         linkEntry("lib/ollama/escape", "../../../outside"),
                         linkEntry("lib/ollama/absolute", "/etc/passwd"),
                         linkEntry("lib/self", "."),
                         linkEntry("top", "."),
                         fileEntry("../evil.txt", "x"),
                         fileEntry("lib/../../evil2.txt", "x"),
                         fileEntry("/abs/file", "abs"),
                         fileEntry("..data", "x"),
                         {"lib/hard", TestEntry::Hardlink, "", 0644, "bin/ollama"},
                         {"lib/fifo", TestEntry::Fifo, "", 0644, ""},
                         // A link inside, then entries that would be written through it.
                         dirEntry("d1/d2/"),
                         linkEntry("d1/d2/up", ".."),
                         linkEntry("d1/d2/up/t", "../x"),
                         fileEntry("d1/d2/up/evil3.txt", "x"),
                     },
                     ArchiveKind::TarZst);
    ASSERT_TRUE(makeDirs(dest, 0755));
    // Has to exist before the extraction, whose log lines are checked further down.
    LogCapture log;
    auto r = extractOllamaTarZst(archive, dest);
    ASSERT_TRUE(r) << r.error().message;

    // The whole tree is compared, so an entry that is dropped has to leave nothing behind: neither
    // the hard link nor the FIFO appears, and d1/d2/up is there without anything written through
    // it.
    EXPECT_EQ(tree(dest), (std::vector<std::string>{"abs", "abs/file", "bin", "bin/ollama", "d1", "d1/d2", "d1/d2/up",
                                                     "lib", "lib/ollama", "lib/ollama/libggml.so.1",
                                                     "lib/ollama/libggml.so.1.2", "lib/self"}));
    // Both "../evil.txt" and "lib/../../evil2.txt" would land in the temporary folder beside dest
    // and raise this count.
    EXPECT_EQ(tree(tmp.path()).size(), tree(dest).size() + 2);  // dest itself and the archive
    // The archive says 0700 for this folder; directories get 0755 whatever their entry says.
    EXPECT_EQ(modeOf(dest + "/bin") & 07777, 0755u);
    EXPECT_EQ(modeOf(dest + "/bin/ollama") & 0777, 0755u);
    // Files keep their own mode less the write bits for group and others. 0640 has neither, so it
    // stays 0640.
    EXPECT_EQ(modeOf(dest + "/lib/ollama/libggml.so.1.2") & 0777, 0640u & ~0022u);
    EXPECT_TRUE(S_ISLNK(modeOf(dest + "/lib/ollama/libggml.so.1")));
    // Reading goes through the link, so this shows that its target resolves inside the install
    // folder.
    EXPECT_EQ(*readFile(dest + "/lib/ollama/libggml.so.1"), "lib");

    std::string text = log.text();
    for (const char* skipped : {"./", "lib/ollama/escape", "lib/ollama/absolute", "top", "../evil.txt",
                                "lib/../../evil2.txt", "..data", "d1/d2/up/t", "d1/d2/up/evil3.txt"}) {
        // The log gives the name as it stands in the archive, before any normalizing.
        EXPECT_NE(text.find(strf("[LLM] Skipping path traversal entry: %s\n", skipped)), std::string::npos) << skipped;
    }
    // Hard links and FIFOs are dropped without a log line, unlike the refused paths above.
    EXPECT_EQ(text.find("lib/hard"), std::string::npos);
    EXPECT_EQ(text.find("lib/fifo"), std::string::npos);
    EXPECT_NE(text.find("[LLM] Extracted [1]: bin/ollama (0.0 MB)"), std::string::npos) << text;
    // Only regular files count: bin/ollama, libggml.so.1.2 and abs/file. Directories and symbolic
    // links don't.
    EXPECT_NE(text.find(strf("[LLM] Extraction complete: 3 files extracted to %s\n", dest.c_str())), std::string::npos);
}

TEST(OllamaExtract, CountingLogLinesForTarAndZip) {
    for (auto [kind, every] : {std::pair{ArchiveKind::TarZst, 20}, std::pair{ArchiveKind::Zip, 10}}) {
        SCOPED_TRACE(every);
        TempDir tmp;
        std::vector<TestEntry> entries;
        // File i holds i bytes, and the two-digit names let the log lines be matched by number.
        for (int i = 1; i <= 61; ++i) entries.push_back(fileEntry(strf("f/%02d", i), std::string(i, 'x')));
        const std::string archive = tmp.path() + "/a";
        writeTestArchive(archive, entries, kind);
        LogCapture log;
        ASSERT_TRUE(extract(kind, archive, tmp.path() + "/out"));
        std::string text = log.text();
        for (int i = 1; i <= 61; ++i) {
            // The first five files are logged, then each multiple of the interval. For 61 files a
            // tar logs 1 to 5, 20, 40 and 60; a zip logs 1 to 5 and 10, 20 and so on up to 60.
            bool logged = i <= 5 || i % every == 0;
            // Compared in both directions, so a line too many fails as well as a missing one.
            EXPECT_EQ(text.find(strf("[LLM] Extracted [%d]: f/%02d (0.0 MB)\n", i, i)) != std::string::npos, logged) << i;
        }
        // A zip carries a directory of its entries, so the total is known before the first is
        // written; a tar shows its entries only as it is read.
        if (kind == ArchiveKind::Zip) {
            EXPECT_NE(text.find("[LLM] Extracting 61 entries from zip...\n"), std::string::npos);
        }
        // File 61 falls on no logged number, yet it must be written in full.
        EXPECT_EQ(*readFile(tmp.path() + "/out/f/61"), std::string(61, 'x'));
    }
}

TEST(OllamaExtract, ZipMakesFilesAndDirectoriesOnly) {
    TempDir tmp;
    const std::string dest = tmp.path() + "/install";
    const std::string archive = tmp.path() + "/a.zip";
    writeTestArchive(archive,
                     {dirEntry("bin/", 0700), fileEntry("bin/ollama", "run", 0755), fileEntry("../evil.txt", "x"),
                      linkEntry("bin/link", "ollama"), fileEntry("/abs/file", "abs")},
                     ArchiveKind::Zip);
    LogCapture log;
    ASSERT_TRUE(extractOllamaZip(archive, dest));
    EXPECT_EQ(tree(dest), (std::vector<std::string>{"abs", "abs/file", "bin", "bin/link", "bin/ollama"}));
    EXPECT_EQ(modeOf(dest + "/bin") & 07777, 0755u);
    EXPECT_EQ(modeOf(dest + "/bin/ollama") & 0777, 0755u);
    // In a zip a link entry turns into a regular file whose content is the link's target text,
    // here "ollama".
    EXPECT_TRUE(S_ISREG(modeOf(dest + "/bin/link")));
    EXPECT_EQ(*readFile(dest + "/bin/link"), "ollama");
    EXPECT_NE(log.text().find("[LLM] Skipping path traversal entry: ../evil.txt\n"), std::string::npos);
    EXPECT_FALSE(fileExists(tmp.path() + "/evil.txt"));
}

TEST(OllamaExtract, BrokenArchivesFail) {
    TempDir tmp;
    const std::string good = tmp.path() + "/good.tar.zst";
    writeTestArchive(good, {fileEntry("bin/ollama", std::string(200000, 'x'))}, ArchiveKind::TarZst);
    std::string bytes = *readFile(good);
    // Half the bytes end the compressed stream midway, so the failure comes while reading and not
    // on opening.
    writeText(tmp.path() + "/cut.tar.zst", bytes.substr(0, bytes.size() / 2));
    // 1024 zero bytes are a valid empty tar, two end blocks of 512. It must still fail, because
    // the Zstandard layer is missing.
    writeText(tmp.path() + "/plain.tar", std::string(1024, '\0'));
    writeText(tmp.path() + "/junk.zip", "not a zip");

    auto missing = extractOllamaTarZst(tmp.path() + "/none.tar.zst", tmp.path() + "/o1");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "open " + tmp.path() + "/none.tar.zst: no such file or directory");
    auto cut = extractOllamaTarZst(tmp.path() + "/cut.tar.zst", tmp.path() + "/o2");
    ASSERT_FALSE(cut);
    // The wording for a cut stream is left open; it only must not be empty.
    EXPECT_FALSE(cut.error().message.empty());
    auto plain = extractOllamaTarZst(tmp.path() + "/plain.tar", tmp.path() + "/o3");
    ASSERT_FALSE(plain);
    // With a start position of 0, rfind can match only at the very beginning, which makes this a
    // prefix test.
    EXPECT_EQ(plain.error().message.rfind("tar read error: ", 0), 0u) << plain.error().message;
    EXPECT_EQ(plain.error().message, "tar read error: not a Zstandard stream");
    auto junk = extractOllamaZip(tmp.path() + "/junk.zip", tmp.path() + "/o4");
    ASSERT_FALSE(junk);
    auto noZip = extractOllamaZip(tmp.path() + "/none.zip", tmp.path() + "/o5");
    ASSERT_FALSE(noZip);
    EXPECT_EQ(noZip.error().message, "open " + tmp.path() + "/none.zip: no such file or directory");
}

TEST(OllamaExtract, PublishedChecksumsAreLookedUpByName) {
    const std::string a(64, 'a'), b(64, 'B');
    // The lines vary in the ways such lists do: two spaces or a space and "*" before the name, a
    // CRLF ending, a leading "./", and one entry whose checksum is not 64 digits long.
    const std::string sums = a + "  ollama-linux-amd64.tgz\n" + b + " *ollama-linux-amd64.tar.zst\r\n" +
                             "short  ollama-linux-arm64.tar.zst\n" + a + "  ./ollama-windows-amd64.zip\n";
    // The list has this checksum in capitals; it comes back in lower case, without the "*" or the
    // carriage return getting in the way.
    EXPECT_EQ(findPublishedChecksum(sums, "ollama-linux-amd64.tar.zst"), std::string(64, 'b'));
    EXPECT_EQ(findPublishedChecksum(sums, "ollama-linux-amd64.tgz"), a);
    EXPECT_EQ(findPublishedChecksum(sums, "ollama-windows-amd64.zip"), a);
    // The name is listed, but "short" is no checksum, so the result is the same as for an unknown
    // name.
    EXPECT_EQ(findPublishedChecksum(sums, "ollama-linux-arm64.tar.zst"), std::nullopt);
    // The beginning of two listed names; only a whole name matches.
    EXPECT_EQ(findPublishedChecksum(sums, "ollama-linux-amd64"), std::nullopt);
    EXPECT_EQ(findPublishedChecksum("", "x"), std::nullopt);
}

// Only a folder with our marker (or an empty one) makes way for a new install; anything
// else at the path stays exactly as it is.
TEST(OllamaInstallDir, OnlyOurOwnFolderIsRemoved) {
    struct Case {
        const char* name;
        // Sets up what stands at dir before the call; tmp is the case's own temporary folder, for
        // things outside dir.
        std::function<void(const std::string& dir, const std::string& tmp)> make;
        bool cleared;
    } cases[] = {
        {"missing", [](const std::string&, const std::string&) {}, true},
        {"empty folder", [](const std::string& dir, const std::string&) { fs::create_directories(dir); }, true},
        {"our install, with a link out",
         [](const std::string& dir, const std::string& tmp) {
             // An empty marker is enough: its presence counts, not its content.
             writeText(dir + "/" + kOllamaInstallMarker, "");
             writeText(dir + "/bin/ollama", "x");
             // Removing the install has to delete this link itself and not follow it into outside,
             // where the keep file lies.
             fs::create_directory_symlink(tmp + "/outside", dir + "/lib");
         },
         true},
        {"someone else's folder", [](const std::string& dir, const std::string&) { writeText(dir + "/bin/ollama", "x"); },
         false},
        {"marker that is a link",
         [](const std::string& dir, const std::string& tmp) {
             fs::create_directories(dir);
             // The link leads to a real file, so a check that followed links would take this
             // folder for ours.
             fs::create_symlink(tmp + "/outside/keep", dir + "/" + kOllamaInstallMarker);
         },
         false},
        {"link to a folder of ours",
         [](const std::string& dir, const std::string& tmp) {
             writeText(tmp + "/other/" + kOllamaInstallMarker, "");
             // The marker is found only through the link at dir, and that does not make the link
             // ours to remove.
             fs::create_directory_symlink(tmp + "/other", dir);
         },
         false},
        {"a file", [](const std::string& dir, const std::string&) { writeText(dir, "x"); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        writeText(tmp.path() + "/outside/keep", "keep");
        const std::string dir = tmp.path() + "/apps/ollama";
        // Only the parent is made, so each case decides whether dir is missing, a folder, a link
        // or a file.
        fs::create_directories(tmp.path() + "/apps");
        c.make(dir, tmp.path());
        // symlink_status looks at dir itself, so a link there counts as existing. The list is
        // empty only for the missing folder, a cleared case in which it is not compared.
        auto before = fs::exists(fs::symlink_status(dir)) ? tree(tmp.path()) : std::vector<std::string>{};
        auto r = clearOllamaInstallDir(dir);
        EXPECT_EQ(*readFile(tmp.path() + "/outside/keep"), "keep");
        if (c.cleared) {
            EXPECT_TRUE(r) << r.error().message;
            // The folder itself has to be gone, not just emptied, and one that was never there
            // counts as success.
            EXPECT_FALSE(fs::exists(fs::symlink_status(dir)));
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, dir + " was not installed by this program; it is left as it is");
        // Covers the whole temporary folder, so a refusal must not have removed anything through a
        // link either.
        EXPECT_EQ(tree(tmp.path()), before);
    }
}
