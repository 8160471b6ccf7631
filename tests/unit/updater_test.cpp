// The pure rules of an update: version order, the manifest's shape and address,
// checksum texts, the signed release statement, Ed25519 signatures (against keys made
// here), the new program's start confirmation, and the test of whether a program file
// may be replaced.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <cstdlib>
#include <optional>

#include "core/fsutil.h"
#include "core/program_file.h"
#include "core/sha256.h"
#include "core/strings.h"
#include "services/updater/release_key.h"
#include "services/updater/signature.h"
#include "services/updater/update_check.h"
#include "services/updater/updater.h"
#include "tests/unit/ed25519_keys.h"
#include "tests/unit/test_util.h"

using namespace vesko;

namespace {

// Sets a variable, or removes it when value is null, and puts the earlier state back at the end of
// the scope. Two objects for the same name may be nested: they are destroyed in reverse order, so
// the inner one restores the outer one's value first.
class EnvVar {
public:
    EnvVar(const char* name, const char* value) : name_(name) {
        // The old value is copied into a string before setenv, which may invalidate the pointer
        // getenv returned.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~EnvVar() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive the object; the literals and the constant
    // used here do.
    const char* name_;
    // Empty means the variable did not exist, which is different from one set to "": the first is
    // removed again, the second set again.
    std::optional<std::string> old_;
};

}  // namespace

TEST(UpdaterVersion, NewerTable) {
    struct Case {
        const char* offered;
        bool newer;
    };
    for (const Case& c : std::vector<Case>{
             {"0.1.15", true}, {"0.2", true}, {"1.0.0.5", true}, {"v0.2.0", true}, {"0.1.14", false},
             {"v0.1.14", false}, {"0.1.14-rc1", false}, {"0.1.14-beta.9", false}, {"0.1.13", false},
             {"latest", false}, {"", false}, {"0.1.x", false}, {"0.0.99", false}, {"0.1.14.9", false},
             {"0.10.0", true},  // numbers, not text: 10 > 1
         }) {
        EXPECT_EQ(isNewerVersion("0.1.14", c.offered), c.newer) << c.offered;
    }
    // The running version may carry a v and a suffix as well: v1.2.3-dev is compared as 1.2.3.
    EXPECT_TRUE(isNewerVersion("v1.2.3-dev", "1.2.4"));
    EXPECT_FALSE(isNewerVersion("2.0.0", "1.99.99"));
}

TEST(UpdaterManifest, MembersMatchWithoutCaseAndOnlyTheFirstValueIsRead) {
    // The input holds two JSON values in a row; the 9.9.9 in the second must not replace 0.2.0.
    // The unknown member "extra" is passed over, and a platform may lack size and checksum.
    auto m = parseManifest(R"({"VERSION":"0.2.0","Release_Date":"2026-12-01","release_notes":"Faster.",
        "platforms":{"linux-amd64":{"URL":"https://x/vesko","size":42,"checksum":"sha256:AB"},
                     "darwin-arm64":{"url":"https://x/mac"}},"extra":1} {"version":"9.9.9"})");
    ASSERT_TRUE(m) << m.error().message;
    EXPECT_EQ(m->Version, "0.2.0");
    EXPECT_EQ(m->ReleaseDate, "2026-12-01");
    EXPECT_EQ(m->ReleaseNotes, "Faster.");
    ASSERT_EQ(m->Platforms.count("linux-amd64"), 1u);
    EXPECT_EQ(m->Platforms["linux-amd64"].URL, "https://x/vesko");
    EXPECT_EQ(m->Platforms["linux-amd64"].Size, 42);
    EXPECT_EQ(m->Platforms["linux-amd64"].Checksum, "sha256:AB");

    EXPECT_FALSE(parseManifest("<html>maintenance</html>"));
    // Valid JSON of the wrong type is refused as well: a number for the version, and below it an
    // array for the platforms.
    EXPECT_FALSE(parseManifest(R"({"version": 2})"));
    EXPECT_FALSE(parseManifest(R"({"version":"1","platforms":[]})"));
}

TEST(UpdaterManifest, AddressFollowsTheBaseVariable) {
    {
        EnvVar unset("VESKO_UPDATE_BASE_URL", nullptr);
        EXPECT_EQ(updateManifestURL(), std::string(kDefaultUpdateBase) + "/api/update");
    }
    {
        // Both trailing slashes go before the path is added, so the result has a single slash
        // between port and path.
        EnvVar mirror("VESKO_UPDATE_BASE_URL", "http://127.0.0.1:8123//");
        EXPECT_EQ(updateManifestURL(), "http://127.0.0.1:8123/api/update");
    }
    {
        // A variable set to nothing counts as not set, so the default base is used and not a bare
        // "/api/update".
        EnvVar empty("VESKO_UPDATE_BASE_URL", "");
        EXPECT_EQ(updateManifestURL(), std::string(kDefaultUpdateBase) + "/api/update");
    }
    EXPECT_TRUE(std::string(kDefaultUpdateBase).starts_with("https://"));
}

TEST(UpdaterChecksum, PrefixAndCaseRules) {
    TempDir dir;
    const std::string file = dir.path() + "/vesko-0.2.0";
    writeText(file, "new program");
    const std::string hex = sha256Hex("new program");
    std::string upper = hex;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    struct Case {
        std::string expected;
        std::string error;  // "" = matches
    };
    for (const Case& c : std::vector<Case>{
             {hex, ""},
             {upper, ""},
             {"sha256:" + upper, ""},
             {"sha256:" + hex, ""},
             // The prefix in capitals is not removed, so the text cannot match.
             {"SHA256:" + hex, "checksum mismatch: expected SHA256:" + hex + ", got " + hex},
             {"", "no checksum provided"},
             {std::string(64, '0'), "checksum mismatch: expected " + std::string(64, '0') + ", got " + hex},
         }) {
        auto r = verifyChecksum(file, c.expected);
        if (c.error.empty()) {
            // The macro evaluates the streamed text only when the expectation fails, so error() is
            // not touched on a result that holds success.
            EXPECT_TRUE(r) << c.expected << ": " << r.error().message;
        } else {
            ASSERT_FALSE(r) << c.expected;
            EXPECT_EQ(r.error().message, c.error);
        }
    }
    // A file that cannot be read reports its own cause instead of a checksum mismatch.
    auto missing = verifyChecksum(dir.path() + "/gone", hex);
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message.find("no such file"), std::string::npos) << missing.error().message;
}

TEST(UpdaterStatement, FixedTextFromTheOffer) {
    const std::string hex = sha256Hex("new program");
    std::string upper = hex;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Prefix and capitals are put in on purpose: the statement must hold the bare lower-case hex,
    // so that both spellings of one checksum lead to the same signed bytes. The date, the notes
    // and the URL do not appear in it.
    UpdateInfo offer{"0.2.0", "2026-12-01", "notes", 11, "https://x/vesko-0.2.0", "sha256:" + upper};
    auto text = updateStatement("linux-amd64", offer);
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(*text, "vesko-update-v1\nplatform linux-amd64\nversion 0.2.0\nsize 11\nsha256 " + hex + "\n");
    EXPECT_EQ(checksumHex("sha256:" + upper), hex);
    EXPECT_EQ(checksumHex(upper), hex);

    struct Case {
        const char* what;
        std::string version;
        int64_t size;
        std::string checksum;
        std::string error;
    };
    // Each case spoils one field of a valid offer, so the message can come from that field alone.
    // The statement is made of lines, and a version holding a newline could add a line of its own:
    // "0.2.0\nsize 1" would put a second size before the real one. The message shows that newline
    // escaped.
    for (const Case& c : std::vector<Case>{
             {"a version with a line", "0.2.0\nsize 1", 11, hex, "the manifest's version cannot be signed: \"0.2.0\\nsize 1\""},
             {"a version with a space", "0.2.0 x", 11, hex, "the manifest's version cannot be signed: \"0.2.0 x\""},
             {"a version with a slash", "9/../x", 11, hex, "the manifest's version cannot be signed: \"9/../x\""},
             {"no version", "", 11, hex, "the manifest's version cannot be signed: \"\""},
             {"a long version", std::string(65, '1'), 11, hex,
              "the manifest's version cannot be signed: \"" + std::string(65, '1') + "\""},
             {"no size", "0.2.0", 0, hex, "the manifest gives no size"},
             {"a negative size", "0.2.0", -5, hex, "the manifest gives no size"},
             {"the prefix in capitals", "0.2.0", 11, "SHA256:" + hex,
              "the manifest's checksum is not a SHA-256 in hex: \"SHA256:" + hex + "\""},
             {"a short checksum", "0.2.0", 11, "ab", "the manifest's checksum is not a SHA-256 in hex: \"ab\""},
             {"no checksum", "0.2.0", 11, "", "the manifest's checksum is not a SHA-256 in hex: \"\""},
         }) {
        UpdateInfo o = offer;
        o.Version = c.version;
        o.Size = c.size;
        o.Checksum = c.checksum;
        auto r = updateStatement("linux-amd64", o);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().message, c.error) << c.what;
    }
    // Letters, digits and the marks . - + _ ~ are allowed in a version, and a checksum without
    // prefix will do. Empty date, notes and URL are no hindrance.
    EXPECT_TRUE(updateStatement("linux-amd64", UpdateInfo{"v1.0.0-rc.1+b_2~x", "", "", 1, "", hex}));
    // The platform is part of what is signed.
    EXPECT_NE(*updateStatement("darwin-arm64", offer), *text);
}

// A socket pair links the two programs, played here by two threads of one process. The new one
// finds its end's number in the variable, writes one byte, and then waits until the other end is
// closed or its time is up.
TEST(UpdaterConfirm, OneByteOnTheHandedSocketThenWaitsForTheOldProcessToEnd) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::atomic<bool> returned{false};
    std::thread newProgram([&] {
        EnvVar var(kUpdateConfirmFdVar, std::to_string(sv[1]).c_str());
        confirmUpdatedStart(std::chrono::seconds(20));
        // The variable is gone after the call, so a process started later does not inherit a
        // number that means nothing to it.
        EXPECT_EQ(std::getenv(kUpdateConfirmFdVar), nullptr);
        returned = true;
    });
    char buf[4] = {};
    // Blocks until the byte arrives. The buffer has room for four, so a longer message written in
    // one go would show up as a larger count.
    EXPECT_EQ(::read(sv[0], buf, sizeof buf), 1);
    EXPECT_EQ(buf[0], '1');
    // The old process still runs: the new one waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // sv[0] is still open, so the wait of up to 20 seconds goes on; a return by now would mean it
    // did not wait for the old process.
    EXPECT_FALSE(returned);
    ::close(sv[0]);  // the old process ends
    newProgram.join();
    EXPECT_TRUE(returned);
    // F_GETFD gives -1 for a descriptor that is not open, which shows that confirmUpdatedStart
    // closed the end handed to it.
    EXPECT_EQ(::fcntl(sv[1], F_GETFD), -1) << "its end is closed";

    // An old process that never ends holds the new one only as long as asked.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    {
        EnvVar var(kUpdateConfirmFdVar, std::to_string(sv[1]).c_str());
        auto begun = std::chrono::steady_clock::now();
        confirmUpdatedStart(std::chrono::milliseconds(300));
        // Asks for 50 ms less than the 300 ms wait, to leave room for timer differences. sv[0]
        // stays open throughout, so only the time limit can end the call.
        EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(250));
    }
    // The byte was sent even though the wait ran out, and it stays readable after the writing end
    // is closed.
    EXPECT_EQ(::read(sv[0], buf, sizeof buf), 1);
    ::close(sv[0]);

    // Not started by an update, or a number that is no socket: nothing is written or closed.
    TempDir dir;
    int file = ::open((dir.path() + "/f").c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(file, 0);
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    // An open file, a pipe's writing end, standard error, a text that is no number, and an empty
    // value. The variable is removed in each case, even when the descriptor is left alone.
    for (const std::string& value : {std::to_string(file), std::to_string(pipeFds[1]), std::string("2"), std::string("x"),
                                     std::string("")}) {
        EnvVar var(kUpdateConfirmFdVar, value.c_str());
        confirmUpdatedStart();
        EXPECT_EQ(std::getenv(kUpdateConfirmFdVar), nullptr) << value;
    }
    // The file was opened without O_CLOEXEC, so its descriptor flags are 0; a closed descriptor
    // would give -1.
    EXPECT_EQ(::fcntl(file, F_GETFD), 0) << "the file stays open";
    struct stat st{};
    ASSERT_EQ(::fstat(file, &st), 0);
    EXPECT_EQ(st.st_size, 0);
    ::close(file);
    ::close(pipeFds[1]);
    // Read returns 0 at the end of an empty pipe, but only once the writing end is closed; with
    // that end still open it would block.
    EXPECT_EQ(::read(pipeFds[0], buf, sizeof buf), 0) << "nothing written to the pipe";
    ::close(pipeFds[0]);
    confirmUpdatedStart();  // no variable at all
}

TEST(UpdaterSignature, OnlyTheKeysOwnSignatureOfTheExactBytesPasses) {
    TestSigningKey key, other;
    const std::string data = "program file\x00\x01 bytes" + std::string(100000, 'x');
    const std::string sig = key.sign(data);
    ASSERT_EQ(sig.size(), 64u);
    EXPECT_TRUE(verifyEd25519(data, sig, key.publicHex()));

    std::string flipped = data;
    // One changed bit in the data, and one in the signature below, must each be enough to fail.
    flipped[5] ^= 1;
    std::string badSig = sig;
    badSig[10] ^= 0x40;
    struct Case {
        const char* what;
        std::string data, sig, key, error;
    };
    // The messages keep two kinds of failure apart: input of the wrong form and a signature that
    // does not fit. A signature is 64 raw bytes, so 128 characters of hex are refused by length
    // and not decoded. The key is hex text of 32 bytes; substr(2) drops one byte and leaves 62
    // characters.
    for (const Case& c : std::vector<Case>{
             {"changed file", flipped, sig, key.publicHex(), "signature does not match"},
             {"changed signature", data, badSig, key.publicHex(), "signature does not match"},
             {"another key", data, other.sign(data), key.publicHex(), "signature does not match"},
             {"empty signature", data, "", key.publicHex(), "signature must be 64 bytes, got 0"},
             {"hex signature text", data, std::string(128, 'a'), key.publicHex(), "signature must be 64 bytes, got 128"},
             {"short key", data, sig, key.publicHex().substr(2), "malformed public key"},
             {"key not hex", data, sig, std::string(64, 'z'), "malformed public key"},
         }) {
        auto r = verifyEd25519(c.data, c.sig, c.key);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().message, c.error) << c.what;
    }
    // The release key is a well-formed key: a signature it never made fails to match.
    auto release = verifyEd25519(data, sig, kReleasePublicKey);
    ASSERT_FALSE(release);
    EXPECT_EQ(release.error().message, "signature does not match");
}

TEST(ProgramFile, PackageOwnershipAndWritability) {
    TempDir dir;
    const std::string prog = dir.path() + "/lib/vesko/vesko";
    writeText(prog, "program");
    // The machine's own dpkg: dpkg-query belongs to a package, a new file to none.
    EXPECT_TRUE(ownedByPackage("/usr/bin/dpkg-query"));
    EXPECT_FALSE(ownedByPackage(prog));
    // The second argument names the query program. When that does not exist the answer is false,
    // even for a file which the line above the previous check found to be owned.
    EXPECT_FALSE(ownedByPackage("/usr/bin/dpkg-query", dir.path() + "/no-dpkg-query"));

    EXPECT_TRUE(canReplaceFile(prog));
    EXPECT_TRUE(canCreateFileIn(dir.path()));
    // procfs refuses new files to everyone, root included.
    EXPECT_FALSE(canCreateFileIn("/proc"));
    EXPECT_FALSE(canReplaceFile("/proc/version"));
    // Root is not bound by directory permissions, so this part runs for ordinary users only. The
    // directory gets its write permission back afterwards, or TempDir could not delete what is in
    // it.
    if (::geteuid() != 0) {
        ::chmod((dir.path() + "/lib/vesko").c_str(), 0555);
        // The file itself is still writable; the read-only directory alone makes the answer false.
        EXPECT_FALSE(canReplaceFile(prog));
        ::chmod((dir.path() + "/lib/vesko").c_str(), 0755);
    }

    EnvVar data("XDG_DATA_HOME", "/somewhere/data");
    EXPECT_EQ(userDataDir(), "/somewhere/data");
    // A relative XDG_DATA_HOME is ignored, and the path falls back to .local/share under HOME.
    EnvVar relative("XDG_DATA_HOME", "rel");
    EnvVar home("HOME", "/home/u");
    EXPECT_EQ(userDataDir(), "/home/u/.local/share");
}
