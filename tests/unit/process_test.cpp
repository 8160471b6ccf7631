/*
 * Starts real child processes and checks how they end, what they inherit and who cleans up after
 * them. Process::start gives back a handle for waiting and signalling, or an error when the
 * program cannot be run. Because a handle's own word is not enough, the tests also look in /proc,
 * where a child that has ended but was not reaped still shows as a zombie. The SHA-256 helpers are
 * checked at the end.
 */
#include "core/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "core/fsutil.h"
#include "core/sha256.h"
#include "tests/unit/test_util.h"

using namespace vesko;
using namespace std::chrono_literals;

namespace {

// 'Z' for a zombie, 0 when the pid is gone.
char procState(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(f, line)) return 0;
    // The command name stands in parentheses and may itself contain spaces or ")", so the search
    // is for the last one. In "42 (sh) S 1" it is at index 6 and the state at index 8.
    auto p = line.rfind(')');
    return p == std::string::npos || p + 2 >= line.size() ? 0 : line[p + 2];
}

// Polls for about 5 s (500 times 10 ms). A zombie still has a state, so true means the process was
// reaped and not merely that it ended.
bool gone(pid_t pid) {
    for (int i = 0; i < 500; ++i) {
        if (procState(pid) == 0) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

}  // namespace

TEST(Process, RunsWaitsAndReportsStatus) {
    auto p = Process::start("/bin/sh", {"-c", "exit 3"});
    ASSERT_TRUE(p);
    ASSERT_TRUE((*p)->waitFor(5s));
    EXPECT_TRUE((*p)->exited());
    EXPECT_TRUE(WIFEXITED((*p)->waitStatus()));
    EXPECT_EQ(WEXITSTATUS((*p)->waitStatus()), 3);
    EXPECT_TRUE(gone((*p)->pid()));

    // The failed exec must come back from start itself, not as a child that runs and exits with an
    // error status.
    auto missing = Process::start("/nonexistent/prog", {"serve"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "fork/exec /nonexistent/prog: no such file or directory");
}

TEST(Process, KillEndsItAndNothingIsLeftBehind) {
    auto p = Process::start("/bin/sleep", {"30"});
    ASSERT_TRUE(p);
    EXPECT_FALSE((*p)->waitFor(50ms));
    (*p)->signal(SIGKILL);
    ASSERT_TRUE((*p)->waitFor(5s));
    EXPECT_TRUE(WIFSIGNALED((*p)->waitStatus()));
    EXPECT_EQ(WTERMSIG((*p)->waitStatus()), SIGKILL);
    (*p)->signal(SIGKILL);  // after the end: no effect, no error
    EXPECT_TRUE(gone((*p)->pid()));

    // A handle dropped while the process runs: it keeps running, and is reaped at its end.
    pid_t pid;
    {
        // One second is long enough to outlive the handle and short enough to end within gone's 5
        // s. Nothing here waits for it, so the reaping has to happen without the handle.
        auto q = Process::start("/bin/sleep", {"1"});
        ASSERT_TRUE(q);
        pid = (*q)->pid();
    }
    EXPECT_NE(procState(pid), 0);
    EXPECT_TRUE(gone(pid)) << "state " << procState(pid);
}

TEST(Process, StandardStreamsAreNullAndOurDescriptorsStayOurs) {
  for (bool forked : {false, true}) {
    SCOPED_TRACE(forked ? "own group, ends with us" : "plain");
    TempDir tmp;
    // Without O_CLOEXEC an exec would pass this descriptor on, so "closed" in the output shows
    // that start kept it from the child.
    int leaked = ::open((tmp.path() + "/mine").c_str(), O_WRONLY | O_CREAT, 0644);  // not close-on-exec
    ASSERT_GE(leaked, 3);
    std::string out = tmp.path() + "/out";
    // $$ is the shell's own pid, so readlink reports the shell's descriptors and not its own.
    // Descriptor 1 is left out because the redirection to the file replaces it.
    std::string script = "{ readlink /proc/$$/fd/0; readlink /proc/$$/fd/2; "
                         "test -e /proc/$$/fd/" + std::to_string(leaked) + " && echo open || echo closed; } > " + out;
    auto p = forked ? Process::start("/bin/sh", {"-c", script}, {.ownGroup = true, .endsWithUs = true})
                    : Process::start("/bin/sh", {"-c", script});
    ::close(leaked);
    ASSERT_TRUE(p);
    ASSERT_TRUE((*p)->waitFor(5s));
    EXPECT_EQ(*readFile(out), "/dev/null\n/dev/null\nclosed\n");
  }
  auto missing = Process::start("/nonexistent/prog", {"serve"}, {.ownGroup = true, .endsWithUs = true});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "fork/exec /nonexistent/prog: no such file or directory");
}

// A server and the helpers it starts: one group, stopped as one.
TEST(Process, AGroupIsStoppedWholeAndItsLeaderNeverOutlivesUs) {
    TempDir tmp;
    // The shell writes a .tmp file and renames it, so once this name exists the pid in it is
    // complete.
    std::string pids = tmp.path() + "/pids";
    auto p = Process::start("/bin/sh", {"-c", "sleep 60 & echo $! > " + pids + ".tmp; mv " + pids + ".tmp " + pids + "; wait"},
                            {.ownGroup = true});
    ASSERT_TRUE(p);
    for (int i = 0; i < 500 && !fileExists(pids); ++i) std::this_thread::sleep_for(10ms);
    pid_t helper = std::stoi(*readFile(pids));
    EXPECT_EQ(getpgid((*p)->pid()), (*p)->pid());
    EXPECT_EQ(getpgid(helper), (*p)->pid());
    (*p)->signalGroup(SIGKILL);
    ASSERT_TRUE((*p)->waitFor(5s));
    EXPECT_TRUE(gone(helper)) << "the helper outlived the stop";

    // A process of ours that ends without stopping it (as in a crash), after the thread
    // that started it has ended: the kernel ends it too.
    std::string serverPid = tmp.path() + "/server";
    // The forked copy stands in for our program, so it can end abruptly while the test lives on to
    // watch.
    pid_t us = fork();
    if (us == 0) {
        // On Linux a parent-death signal fires when the thread that created the child ends, not
        // the whole process. Starting from a short-lived thread shows that the server is not
        // killed that early.
        std::thread([&] {
            auto q = Process::start("/bin/sh", {"-c", "echo $$ > " + serverPid + ".tmp; mv " + serverPid + ".tmp " +
                                                          serverPid + "; exec sleep 60"},
                                    {.ownGroup = true, .endsWithUs = true});
            if (!q) _exit(2);
            (void)q->release();  // never stopped
        }).join();
        std::this_thread::sleep_for(300ms);  // the starting thread is gone; the server runs on
        // The shell replaced itself with sleep through exec, so the recorded pid is now the
        // sleeping process, in state S. Exit status 3 means it was not, 2 that the start failed.
        _exit(procState(std::stoi(*readFile(serverPid))) == 'S' ? 0 : 3);
    }
    int status = 0;
    waitpid(us, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the server did not run on after its starting thread ended";
    // It would sleep for 60 s, so being gone within 5 s means it was ended.
    EXPECT_TRUE(gone(std::stoi(*readFile(serverPid)))) << "the server outlived us";
}

TEST(Sha256, KnownDigests) {
    EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    Sha256 h;
    // Splitting the input must not change the digest: "a" then "bc" hashes like "abc".
    h.update("a");
    h.update("bc");
    EXPECT_EQ(h.hexDigest(), sha256Hex("abc"));
    TempDir tmp;
    writeText(tmp.path() + "/f", "abc");
    EXPECT_EQ(*sha256File(tmp.path() + "/f"), sha256Hex("abc"));
    EXPECT_EQ(sha256File(tmp.path() + "/none").error().message, "open " + tmp.path() + "/none: no such file or directory");
}
