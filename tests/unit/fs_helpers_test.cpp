// The file helpers every store shares: writing a whole buffer through short writes and
// signals, listing a directory, identifiers from a creation time, a file renamed into
// place whose commit says whether it is there.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <thread>

#include "core/atomic_file.h"
#include "core/dir_list.h"
#include "core/fsutil.h"
#include "core/strings.h"
#include "core/time_id.h"
#include "core/write_all.h"
#include "tests/unit/permission_checks.h"
#include "tests/unit/test_util.h"

using namespace vesko;
namespace fs = std::filesystem;

namespace {

// Has to exist although it does nothing: an ignored signal would not interrupt a blocking call,
// and the default action of SIGUSR1 would end the process.
void onSignal(int) {}

// Installs a handler for sig that interrupts blocking calls (no SA_RESTART).
class Interrupting {
public:
    explicit Interrupting(int sig) : sig_(sig) {
        struct sigaction sa {};
        sa.sa_handler = onSignal;
        sigemptyset(&sa.sa_mask);
        sigaction(sig_, &sa, &old_);
    }
    // Puts back the disposition saved by the constructor, so an object must outlive the signals it
    // is meant to absorb.
    ~Interrupting() { sigaction(sig_, &old_, nullptr); }

private:
    int sig_;
    struct sigaction old_ {};
};

std::string pattern(size_t n) {
    std::string s(n, '\0');
    // 7 shares no factor with 26, so all 26 letters appear before the run repeats, and i / 4096
    // shifts the run by one letter at each 4096-byte block. Byte 1 is 'h' (7) and byte 4096 is 'v'
    // ((28672 + 1) % 26 = 21).
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    return s;
}

}  // namespace

// A small pipe, a slow reader and a stream of signals: the writes block, stop part way
// and fail with EINTR, and every byte still arrives once, in order.
TEST(FsWriteAll, ShortWritesAndSignalsLoseNothing) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // With room for 4096 bytes against 4 MiB of data, the writer has to block again and again,
    // which is where the signals can hit it.
    fcntl(fds[1], F_SETPIPE_SZ, 4096);
    Interrupting interrupting(SIGUSR1);
    const std::string data = pattern(4 << 20);

    std::atomic<bool> done{false};
    bool ok = false;
    int err = 0;
    std::thread writer([&] {
        ok = writeAll(fds[1], data);
        // errno belongs to the thread, so it is copied here before another call can change it; the
        // main thread reads the copy after join.
        err = errno;
        done = true;
        // Closing the only write end is what makes read return 0 and ends the loop below.
        close(fds[1]);
    });
    std::thread signaller([&, h = writer.native_handle()] {
        while (!done) {
            pthread_kill(h, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });
    std::string got;
    char buf[3000];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) != 0;) {
        if (n < 0) {
            ASSERT_EQ(errno, EINTR);
            continue;
        }
        got.append(buf, static_cast<size_t>(n));
    }
    writer.join();
    signaller.join();
    close(fds[0]);
    EXPECT_TRUE(ok) << errnoText(err);
    ASSERT_EQ(got.size(), data.size());
    // Compared as a bool, because EXPECT_EQ would print both 4 MiB strings on a mismatch.
    EXPECT_TRUE(got == data);
}

TEST(FsWriteAll, FailuresKeepTheirReason) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    // By default SIGPIPE would kill the test program; when it is ignored, the write to a pipe
    // without a reader fails with EPIPE instead.
    auto old = signal(SIGPIPE, SIG_IGN);
    EXPECT_FALSE(writeAll(fds[1], std::string_view("lost")));
    EXPECT_EQ(errno, EPIPE);
    signal(SIGPIPE, old);
    close(fds[1]);

    // Linux opens this device normally but fails each write with ENOSPC, which stands for a full
    // disk.
    int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    EXPECT_FALSE(writeAll(full, std::string_view("x")));
    EXPECT_EQ(errno, ENOSPC);
    close(full);

    EXPECT_FALSE(writeAll(-1, std::string_view("x")));
    EXPECT_EQ(errno, EBADF);
    EXPECT_TRUE(writeAll(-1, std::string_view()));  // nothing to write
}

TEST(FsWriteAll, AtAnOffsetLeavesThePositionAlone) {
    TempDir dir;
    std::string path = dir.path() + "/f";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(writeAll(fd, std::string_view("abc")));
    ASSERT_TRUE(writeAllAt(fd, "XY", 2, 6));
    ASSERT_TRUE(writeAllAt(fd, "Q", 1, 0));
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 3);
    ASSERT_TRUE(writeAll(fd, std::string_view("d")));
    close(fd);
    // The file grows from "abc" to "abc\0\0\0XY", as the gap before offset 6 reads as zeros; then
    // Q replaces a, and d lands at the untouched position 3. The length 8 is given because the
    // literal holds NUL bytes.
    EXPECT_EQ(*readFile(path), std::string("Qbcd\0\0XY", 8));
}

TEST(FsListDir, EntriesInNameOrderLinksAreNoDirectories) {
    TempDir dir;
    const std::string d = dir.path();
    writeText(d + "/b.txt", "x");
    fs::create_directories(d + "/a");
    fs::create_directories(d + "/.hidden");
    fs::create_directory_symlink(d + "/a", d + "/c");
    fs::create_symlink(d + "/gone", d + "/dangling");
    auto got = listDir(d);
    ASSERT_TRUE(got) << got.error().message;
    // The order is by byte, so '.' comes before the letters. The link c is marked false although
    // it points to a directory, and the dangling link is still listed.
    EXPECT_EQ(*got, (std::vector<DirEntry>{
                        {".hidden", true}, {"a", true}, {"b.txt", false}, {"c", false}, {"dangling", false}}));
    // Starts as true so that the false expected below proves listDir wrote to it.
    bool noEntry = true;
    auto empty = listDir(d + "/a", &noEntry);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    EXPECT_FALSE(noEntry);

    struct Case {
        std::string path;
        std::string error;
        bool noEntry;
    } cases[] = {
        {d + "/missing", "open " + d + "/missing: no such file or directory", true},
        {d + "/b.txt", "open " + d + "/b.txt: not a directory", false},
    };
    for (const auto& c : cases) {
        // Starts as the opposite of the expected value, so a flag left unset on failure is caught
        // in both cases.
        bool missing = !c.noEntry;
        auto r = listDir(c.path, &missing);
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error().message, c.error);
        EXPECT_EQ(missing, c.noEntry) << c.path;
    }
}

TEST(FsTimeID, WallClockOfTheOwnOffsetThenSuffixesInNameOrder) {
    struct Case {
        const char* time;
        int n;
        const char* want;
    } cases[] = {
        {"2025-03-01T14:05:09.25+01:00", 1, "20250301-140509"},  // the recorded place's clock, not UTC
        {"2025-12-31T23:59:59-08:00", 1, "20251231-235959"},
        {"2025-03-01T14:05:09Z", 2, "20250301-140509-02"},
        {"2025-03-01T14:05:09Z", 99, "20250301-140509-99"},
        {"0999-01-02T03:04:05Z", 1, "09990102-030405"},
    };
    // The first identifier of a second has no suffix, later ones get two digits, and the fraction
    // of the second is dropped.
    for (const auto& c : cases) EXPECT_EQ(timeID(*parseRFC3339(c.time), c.n), c.want) << c.time << " " << c.n;

    // Every identifier of a second sorts after the ones before it and before the next second's.
    Timestamp t = *parseRFC3339("2025-03-01T14:05:59Z");
    // One second after 14:05:59 the minute rolls over, so "20250301-140559-02" must still sort
    // before "20250301-140600". The bare identifier sorts first because it is a prefix of the
    // suffixed ones.
    Timestamp next = t;
    next.seconds += 1;
    for (int n = 1; n < kMaxTimeIDsPerSecond; ++n) EXPECT_LT(timeID(t, n), timeID(t, n + 1)) << n;
    EXPECT_LT(timeID(t, kMaxTimeIDsPerSecond), timeID(next));
}

// A commit that fails before the rename leaves the old file and no temporary one; one
// whose folder cannot be synced after the rename has put the new file in place, and says
// so along with the error.
TEST(FsAtomicFile, CommitSaysWhetherTheNewFileIsInPlace) {
    struct Case {
        const char* what;
        bool blockRename;   // a folder (not empty) stands at the path
        bool folderUnread;  // mode 0300: the rename works, opening the folder to sync it does not
        bool renamed;
        std::string error;  // "" = none; else its start, the folder's path after it
    };
    for (const Case& c : std::vector<Case>{
             {"whole", false, false, true, ""},
             {"the rename fails", true, false, false, "rename "},
             {"the folder's sync fails after the rename", false, true, true, "sync "},
         }) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string folder = dir.path() + "/d";
        const std::string path = folder + "/file";
        fs::create_directories(folder);
        if (c.blockRename) fs::create_directories(path + "/inside");
        else writeText(path, "old");
        AtomicFile::Committed committed;
        {
            AtomicFile f;
            ASSERT_TRUE(f.open(path, 0644));
            ASSERT_TRUE(f.write("new"));
            if (c.folderUnread) fs::permissions(folder, fs::perms(0300));
            PermissionChecksApply checked;
            committed = f.commit(true);
        }
        fs::permissions(folder, fs::perms(0755));
        EXPECT_EQ(committed.renamed, c.renamed);
        EXPECT_EQ(static_cast<bool>(committed), c.error.empty());
        if (!c.error.empty()) {
            EXPECT_TRUE(committed.error().message.starts_with(c.error)) << committed.error().message;
            Result<void> asResult = committed;
            EXPECT_FALSE(asResult);
        }
        if (c.folderUnread) {
            EXPECT_EQ(committed.error().message, "sync " + folder + ": " + errnoText(EACCES));
        }
        if (c.renamed) {
            EXPECT_EQ(readFile(path).value_or(""), "new");
        } else {
            EXPECT_TRUE(fs::is_directory(path));
        }
        // Nothing but the file is left in the folder.
        std::vector<std::string> names;
        for (auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"file"});
    }
}
