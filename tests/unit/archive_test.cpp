/*
 * Exercises unpacking from memory and from files, and the bounded pipe that can feed it. A test
 * builds an archive in memory and hands it out in pieces through a read function or stores it in a
 * file; for each entry a policy callback then says whether and where it is written. The results
 * are checked as a map of the directory, as the order of callbacks or as exact error texts. The
 * pipe tests run a producer in a second thread, because a full pipe makes the writer wait.
 */
#include "core/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <random>
#include <thread>

#include "core/fsutil.h"
#include "core/paths.h"
#include "tests/fixtures/archive_builder.h"
#include "tests/unit/test_util.h"

using namespace vesko;
using vesko::archive::BytePipe;
using vesko::archive::Entry;
using vesko::archive::EntryKind;
using vesko::archive::EntryPolicy;
using vesko::archive::Format;
using vesko::archive::Options;
using vesko::archive::Placement;
using vesko::archive::ReadFn;
using vesko::archive::extract;
using vesko::archive::extractFile;
namespace fs = std::filesystem;

namespace {

// Serves bytes in pieces of at most `piece`, then optionally fails.
ReadFn memorySource(const std::string& bytes, size_t piece = 4096, std::optional<std::string> failWith = {}) {
    // Shared, so that copies of the returned function go on from the same position. The bytes are
    // captured by reference and must outlive the reading; a temporary is good for the one
    // extract() call it is written in.
    auto pos = std::make_shared<size_t>(0);
    return [&bytes, pos, piece, failWith]() -> Result<std::string_view> {
        if (*pos >= bytes.size()) {
            // The failure comes after the last byte, as when a connection drops midway. Without
            // one, an empty view marks the end of the stream.
            if (failWith) return fail(*failWith);
            return std::string_view();
        }
        // With 10000 bytes and the default piece, the calls return 4096, 4096 and 1808 bytes.
        size_t n = std::min(piece, bytes.size() - *pos);
        std::string_view v(bytes.data() + *pos, n);
        *pos += n;
        return v;
    };
}

// Everything under dir: relative path -> "d" for directories, the content for files.
std::map<std::string, std::string> tree(const std::string& dir) {
    std::map<std::string, std::string> out;
    for (auto& e : fs::recursive_directory_iterator(dir)) {
        std::string rel = fs::relative(e.path(), dir).string();
        // Tested first, because is_directory() follows links and would report a link to a
        // directory as a directory.
        if (e.is_symlink()) {
            out[rel] = "link";
        } else if (e.is_directory()) {
            out[rel] = "d";
        } else {
            out[rel] = *readFile(e.path().string());
        }
    }
    return out;
}

// Writes everything inside dest at its cleaned place.
EntryPolicy containedPolicy(const std::string& dest) {
    // The name is joined to dest and cleaned before the test, so "../escape.txt" becomes a path
    // beside dest and is skipped. Links and special files are skipped too. The modes are fixed and
    // ignore those of the entry, which lets a test see whose mode was used.
    return [dest](const Entry& e) -> Result<Placement> {
        std::string target = cleanPath(dest + "/" + e.name);
        if (!isSubPath(dest, target)) return Placement::skip();
        if (e.kind == EntryKind::File) return Placement::file(target, 0666);
        if (e.kind == EntryKind::Directory) return Placement::directory(target, 0755);
        return Placement::skip();
    };
}

// Without zip, raw goes unchanged through one compression filter, which turns a finished tar into
// a tar.zst. With zip it becomes the content of the single entry dir/inside.txt, and filter is not
// used.
std::string compress(const std::string& raw, int filter, bool zip = false) {
    std::string out;
    ::archive* a = archive_write_new();
    if (zip) {
        archive_write_set_format_zip(a);
    } else {
        archive_write_add_filter(a, filter);
        archive_write_set_format_raw(a);
    }
    // Keeps the last block at its real length; the default would pad it with zeros after the end
    // of the compressed data.
    archive_write_set_bytes_in_last_block(a, 1);
    archive_write_open(
        a, &out, nullptr,
        [](::archive*, void* s, const void* b, size_t n) -> la_ssize_t {
            // Returning the full count tells libarchive that the whole block was taken.
            static_cast<std::string*>(s)->append(static_cast<const char*>(b), n);
            return static_cast<la_ssize_t>(n);
        },
        nullptr);
    ::archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, zip ? "dir/inside.txt" : "data");
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(raw.size()));
    archive_write_header(a, e);
    archive_write_data(a, raw.data(), raw.size());
    archive_entry_free(e);
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

}  // namespace

TEST(Archive, DescribesEveryKindOfEntryInOrder) {
    using fixtures::TarEntry;
    // The type '\0' is the old tar spelling of a plain file, and a trailing slash in the name
    // turns it into a directory. Types '3' and '6' are a character device and a named pipe, which
    // are both reported as Other.
    std::string bytes = fixtures::tarBz2({
        fixtures::file("a.txt", "hello", 0600),
        TarEntry{"old.txt", '\0', "old", "", 0644},
        TarEntry{"olddir/", '\0', "", "", 0700},
        fixtures::dir("d/", 0700),
        fixtures::symlink("s", "../out"),
        fixtures::hardlink("h", "a.txt"),
        TarEntry{"dev", '3', "", "", 0600},
        TarEntry{"pipe", '6', "", "", 0600},
    });
    std::vector<Entry> seen;
    auto r = extract(Format::TarBzip2, memorySource(bytes), [&](const Entry& e) -> Result<Placement> {
        // Skipping an entry does not end the run, so the policy gets to see the whole list without
        // a file being written.
        seen.push_back(e);
        return Placement::skip();
    });
    ASSERT_TRUE(r) << r.error().message;
    struct Want {
        const char* name;
        EntryKind kind;
        const char* link;
        unsigned mode;
    };
    const Want want[] = {
        {"a.txt", EntryKind::File, "", 0600},      {"old.txt", EntryKind::File, "", 0644},
        {"olddir/", EntryKind::Directory, "", 0700}, {"d/", EntryKind::Directory, "", 0700},
        {"s", EntryKind::Symlink, "../out", 0777}, {"h", EntryKind::Hardlink, "a.txt", 0644},
        {"dev", EntryKind::Other, "", 0600},       {"pipe", EntryKind::Other, "", 0600},
    };
    // Stops the test on a different count, because the loop uses one index for both lists.
    ASSERT_EQ(seen.size(), std::size(want));
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].name, want[i].name);
        EXPECT_EQ(seen[i].kind, want[i].kind) << want[i].name;
        EXPECT_EQ(seen[i].linkName, want[i].link) << want[i].name;
        EXPECT_EQ(seen[i].mode, want[i].mode) << want[i].name;
    }
    EXPECT_EQ(seen[0].size, 5);
}

TEST(Archive, WritesWhereThePolicySaysWithItsModes) {
    TempDir dir;
    std::string dest = dir.path() + "/dest";
    // Larger than one read, with each seventh byte varied (index 252 gets 252 % 251 = 1), so
    // misplaced parts would show in the comparison.
    std::string big(300000, 'x');
    for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>(i % 251);
    std::string bytes = fixtures::tarBz2({
        fixtures::dir("top/", 0700),
        fixtures::file("top/nested/deep/big.bin", big, 0600),
        fixtures::file("top/empty", ""),
        fixtures::file("../escape.txt", "no"),
        fixtures::file("top/script.sh", "#!/bin/sh\n", 0755),
    });
    auto r = extract(Format::TarBzip2, memorySource(bytes, 1000), containedPolicy(dest));
    ASSERT_TRUE(r) << r.error().message;
    // nested and deep have no entries of their own and must be created for the file inside them.
    // The escaping entry is missing because the policy skipped it.
    std::map<std::string, std::string> want = {
        {"top", "d"},         {"top/nested", "d"},     {"top/nested/deep", "d"},
        {"top/nested/deep/big.bin", big}, {"top/empty", ""}, {"top/script.sh", "#!/bin/sh\n"},
    };
    EXPECT_EQ(tree(dest), want);  // no temporary files left over
    EXPECT_FALSE(fileExists(dir.path() + "/escape.txt"));
    // The mask can be read only by setting it, so the old value is put back at once.
    mode_t mask = umask(0);
    umask(mask);
    struct stat st;
    stat((dest + "/top/script.sh").c_str(), &st);
    // With a mask of 022 this is 0644: the 0666 of the policy counts, not the 0755 stored in the
    // archive. In the same way top gets 0755 and not its stored 0700.
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
    stat((dest + "/top").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask);
}

TEST(Archive, ReadFailuresAreWrappedAndLeaveNoPartialFile) {
    // Random data spans several bzip2 blocks (900 kB each), so a cut in the middle comes
    // after the first file was unpacked and inside the second.
    std::mt19937 rng(5);
    std::string noise(3000000, '\0');
    for (auto& c : noise) c = static_cast<char>(rng());
    std::string whole = fixtures::tarBz2({fixtures::file("first.txt", "complete"), fixtures::file("second.bin", noise)});
    std::string half = whole.substr(0, whole.size() / 2);
    // A tar header takes 512 bytes, so the first 300 end inside it.
    std::string raw = fixtures::tar({fixtures::file("f", "x")});
    // Begins like a real bzip2 stream and then turns to junk, so the failure comes from decoding
    // and not from recognising the format.
    std::string garbage = "BZh91AY&SY" + std::string(2000, '\x5a');
    struct Case {
        const char* what;
        std::string bytes;
        std::optional<std::string> sourceError;
        std::string wantPrefix;
        bool firstKept;
    };
    const Case cases[] = {
        {"source fails mid-stream", half, "connection reset by peer", "tar read error: connection reset by peer", true},
        {"stream ends early", half, std::nullopt, "tar read error: ", true},
        {"corrupt bzip2", garbage, std::nullopt, "tar read error: ", false},
        {"not an archive", std::string(3000, 'z'), std::nullopt, "tar read error: ", false},
        {"tar cut in a header", fixtures::bzip2(raw.substr(0, 300)), std::nullopt, "tar read error: ", false},
        {"uncompressed tar", raw, std::nullopt, "tar read error: not a bzip2 stream", false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        auto r = extract(Format::TarBzip2, memorySource(c.bytes, 4096, c.sourceError), containedPolicy(dir.path()));
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().message.rfind(c.wantPrefix, 0), 0u) << c.what << ": " << r.error().message;
        // The text of the source's own error is known, so the whole message must match; for the
        // other cases only the start is fixed.
        if (c.sourceError) {
            EXPECT_EQ(r.error().message, c.wantPrefix) << c.what;
        }
        // What was complete stays; the cut file never appears, under its name or another.
        auto want = c.firstKept ? std::map<std::string, std::string>{{"first.txt", "complete"}}
                                : std::map<std::string, std::string>{};
        EXPECT_EQ(tree(dir.path()), want) << c.what;
    }
}

TEST(Archive, PolicyAndFileSystemErrorsAreReturnedUnchanged) {
    TempDir dir;
    // The entry blocker/x.txt needs a directory where this file already stands.
    writeText(dir.path() + "/blocker", "a file where a directory should be");
    std::string bytes = fixtures::tarBz2({fixtures::file("blocker/x.txt", "x")});
    auto r = extract(Format::TarBzip2, memorySource(bytes), containedPolicy(dir.path()));
    ASSERT_FALSE(r);
    // No "tar read error: " in front: that context belongs to trouble with the stream, not to the
    // target or the policy.
    EXPECT_EQ(r.error().message, "mkdir " + dir.path() + "/blocker: not a directory");

    auto p = extract(Format::TarBzip2, memorySource(bytes),
                     [](const Entry&) -> Result<Placement> { return fail("refused by policy"); });
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message, "refused by policy");

    Options raw;
    // An empty context drops the prefix, so the source's "boom" comes through alone.
    raw.readErrorContext = "";
    auto e = extract(Format::TarBzip2, memorySource(bytes.substr(0, 20), 4096, "boom"), containedPolicy(dir.path()),
                     raw);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message, "boom");
}

TEST(Archive, OtherFormatsAndFileSource) {
    std::string tarBytes = fixtures::tar({fixtures::file("bin/tool", "#!/bin/sh\n", 0755)});
    struct Case {
        const char* what;
        Format format;
        std::string bytes;
        const char* path;
    };
    const Case cases[] = {
        {"tar.zst", Format::TarZstd, compress(tarBytes, ARCHIVE_FILTER_ZSTD), "bin/tool"},
        {"zip", Format::Zip, compress("zipped", 0, true), "dir/inside.txt"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        std::string archivePath = dir.path() + "/archive";
        writeText(archivePath, c.bytes);
        // Apart from the archive file, which lies in the same temporary directory.
        std::string dest = dir.path() + "/out";
        auto r = extractFile(c.format, archivePath, containedPolicy(dest));
        ASSERT_TRUE(r) << c.what << ": " << r.error().message;
        EXPECT_TRUE(fileExists(dest + "/" + c.path)) << c.what;
    }
    // The error of opening the file is passed on with its path and without the read context.
    auto missing = extractFile(Format::TarBzip2, "/nonexistent/archive", containedPolicy("/tmp"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "open /nonexistent/archive: no such file or directory");
}

TEST(Archive, CallerHooksGivenContentAndRawDataErrors) {
    std::mt19937 rng(7);
    // Noise keeps big the main part of the compressed file, so the cut falls into it and given is
    // already complete.
    std::string noise(400000, '\0');
    for (auto& c : noise) c = static_cast<char>(rng());
    std::string zst = compress(fixtures::tar({fixtures::file("given", "stored"), fixtures::file("big", noise)}),
                               ARCHIVE_FILTER_ZSTD);
    TempDir dir;
    writeText(dir.path() + "/whole", zst);
    writeText(dir.path() + "/cut", zst.substr(0, zst.size() / 2));  // inside big's data
    for (std::string source : {"whole", "cut"}) {
        SCOPED_TRACE(source);
        std::string dest = dir.path() + "/out-" + source;
        std::vector<std::string> events;
        Options options;
        // With no context for data errors, the library's own text must arrive bare.
        options.dataErrorContext = "";
        options.opened = [&] { events.push_back("opened"); };
        options.fileWritten = [&](const Entry& e) { events.push_back("written " + e.name); };
        auto policy = [&](const Entry& e) -> Result<Placement> {
            events.push_back("placed " + e.name);
            // The text supplied here replaces "stored" from the archive; the reader must still get
            // past the stored data to reach the next entry.
            if (e.name == "given") return Placement::fileWithContent(dest + "/given", 0644, "from the policy");
            return Placement::file(dest + "/" + e.name, 0644);
        };
        auto r = extractFile(Format::TarZstd, dir.path() + "/" + source, policy, options);
        EXPECT_EQ(*readFile(dest + "/given"), "from the policy");
        // The shared start of both runs: opened comes before the first placement, and written
        // follows placed for each finished file. The cut run ends after "placed big", since a file
        // that broke off is not reported as written.
        std::vector<std::string> want = {"opened", "placed given", "written given", "placed big"};
        if (source == "whole") {
            ASSERT_TRUE(r) << r.error().message;
            want.push_back("written big");
            EXPECT_EQ(*readFile(dest + "/big"), noise);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, "Truncated zstd input");
            EXPECT_FALSE(fileExists(dest + "/big"));
        }
        EXPECT_EQ(events, want);
    }
}

TEST(BytePipe, DeliversDataThenTheOutcome) {
    // 300 bytes pass through room for 64, so the producer has to wait for the reader, which is why
    // it runs in a thread of its own.
    BytePipe pipe(64);
    std::thread producer([&] {
        pipe.start(200, 300);
        for (int i = 0; i < 10; ++i) ASSERT_TRUE(pipe.write(std::string(30, static_cast<char>('a' + i))));
        // The failure is announced behind the data, and the reader must get the 300 bytes before
        // it sees it.
        pipe.finish(fail("transfer closed"));
    });
    auto start = pipe.waitStart();
    ASSERT_TRUE(start);
    EXPECT_EQ(start->first, 200);
    EXPECT_EQ(start->second, 300);
    std::string got;
    // The loop ends on an error or on an empty view, which would mean a normal end; afterwards r
    // still holds the outcome.
    Result<std::string_view> r;
    while ((r = pipe.read()) && !r->empty()) got += *r;
    producer.join();
    EXPECT_EQ(got.size(), 300u);
    // The tenth write starts at 9 * 30 = 270 and consists of the letter 'j'.
    EXPECT_EQ(got.substr(270), std::string(30, 'j'));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "transfer closed");
}

TEST(BytePipe, ClosingReleasesABlockedProducerAndNoStartIsAnError) {
    BytePipe pipe(16);
    ASSERT_TRUE(pipe.write(std::string(16, 'x')));  // full
    // The write finds no room and waits until close() turns it away. Should close() run first, the
    // write is refused as well, so the test does not depend on which thread is faster.
    std::thread producer([&] { EXPECT_FALSE(pipe.write("more")); });
    pipe.close();
    producer.join();
    // After close() reading fails too, although 16 bytes were still in the pipe.
    EXPECT_FALSE(pipe.read());

    BytePipe failed;
    // A transfer that fails before start() must wake waitStart() with its error, or the reader
    // would wait for a start that does not come.
    failed.finish(fail("Get \"http://x\": connection refused"));
    auto s = failed.waitStart();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "Get \"http://x\": connection refused");
}
