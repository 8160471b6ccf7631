// Unpack throughput of a speech-model download against `curl -s URL | tar -xj` on the
// same generated archive served from the same loopback server, and the downloader's peak
// resident memory.
//
//   model_download_bench [archive-MB (default 200)] [work-dir (default: a new temp dir)] [rounds (default 3)]
//
// Each round runs our download in a child process (so its peak memory is its own) and the
// shell pipeline, in alternating order; the output directories are removed between runs.
// Ours fsyncs every file before it counts as installed; curl | tar does not, so the
// pipeline is also timed with a final sync.
#include <httplib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "services/models/model_manager.h"
#include "tests/fixtures/archive_builder.h"

using namespace vesko;
namespace fs = std::filesystem;

namespace {

// The server's only route, also used in the URL for curl. It has to equal the path the downloader
// requests for whisper-tiny.en below the base URL.
const char* kPath = "/k2-fsa/sherpa-onnx/releases/download/asr-models/sherpa-onnx-whisper-tiny.en.tar.bz2";

// Model-like content: mostly noise (weights barely compress) with stretches of text.
void generate(const std::string& path, int64_t targetBytes) {
    FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) {
        std::perror(path.c_str());
        std::exit(1);
    }
    int64_t written = 0;
    // The writer passes on compressed output, so written, and with it the size asked for, counts
    // compressed bytes.
    fixtures::Bzip2Writer bz([&](const char* p, size_t n) {
        std::fwrite(p, 1, n, out);
        written += static_cast<int64_t>(n);
    });
    // The fixed seed makes the same size produce the same content on every run.
    std::mt19937_64 rng(42);
    // Each member is 16 MiB, written as sixteen blocks of 1 MiB. That is a multiple of tar's
    // 512-byte records, so no padding is needed after the data.
    const size_t fileSize = size_t(16) << 20;
    std::string block(size_t(1) << 20, '\0');
    bz.write(fixtures::tarHeader(fixtures::dir("sherpa-onnx-whisper-tiny.en/"), 0));
    // The size is checked only between members, so the archive ends up somewhat over the target,
    // and even a 1 MB request gets one whole member.
    for (int i = 0; written < targetBytes; ++i) {
        char name[96];
        std::snprintf(name, sizeof name, "sherpa-onnx-whisper-tiny.en/part-%03d.onnx", i);
        // The entry has no content of its own; the real size goes into the header separately and
        // must match the bytes written by the loop below.
        bz.write(fixtures::tarHeader(fixtures::file(name, ""), fileSize));
        for (size_t done = 0; done < fileSize; done += block.size()) {
            auto* words = reinterpret_cast<uint64_t*>(block.data());
            size_t n = block.size() / 8;
            // Of the 131072 words in a block, the first 98304 are random and the other 32768
            // nearly repeat, so about a quarter of the data compresses well.
            for (size_t k = 0; k < n * 3 / 4; ++k) words[k] = rng();
            for (size_t k = n * 3 / 4; k < n; ++k) words[k] = 0x2e6c65646f6d2061ULL + (k % 7);
            bz.write(block);
        }
    }
    // The end marker has to go in before close, and close before fclose, because closing the
    // compressor can still send its last bytes to the file.
    bz.write(fixtures::tarEnd());
    bz.close();
    std::fclose(out);
}

struct Run {
    double seconds = 0;
    double cpuSeconds = 0;  // user + system, the pipeline's processes included
    long maxRssKiB = 0;
    int status = 0;
};

// Runs a program to its end and measures it from just before the fork. The usage from wait4 covers
// the child and the descendants it has waited for: CPU times add up, while the peak memory is that
// of the largest single process.
Run timeChild(const std::vector<std::string>& argv) {
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // execv does not search PATH, so the first argument must be a path to the program.
        execv(args[0], args.data());
        // Reached only if execv fails. _exit skips the exit handlers and stdio buffers copied from
        // the parent, and the caller sees a nonzero status.
        _exit(127);
    }
    int status = 0;
    struct rusage ru {};
    wait4(pid, &status, 0, &ru);
    Run r;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.maxRssKiB = ru.ru_maxrss;
    r.cpuSeconds = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                   static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    // The raw wait status: 0 only for a normal exit with code 0, so comparing with 0 catches
    // failing exits and signals alike.
    r.status = status;
    return r;
}

// Runs in the child process. The variable that points downloads at the local server is set before
// the manager exists, and the return value becomes the exit code that the parent checks.
int client(const std::string& base, const std::string& configDir) {
    setenv("VESKO_DOWNLOAD_BASE_URL", base.c_str(), 1);
    PreferencesService prefs(configDir);
    ModelManager mm(prefs, nullptr);
    auto r = mm.DownloadModel("whisper-tiny.en");
    if (!r) {
        std::fprintf(stderr, "download: %s\n", r.error().message.c_str());
        return 1;
    }
    return 0;
}

// Takes a copy, so sorting leaves the caller's round order intact for the per-round ratios. Needs
// at least one value; with an even count it returns the upper middle one, 3 for {1, 2, 3, 4}.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    // The benchmark starts its own binary again as the downloader, so this must come before any
    // archive or server is set up.
    if (argc == 4 && std::string(argv[1]) == "--client") return client(argv[2], argv[3]);
    int64_t megabytes = argc > 1 ? std::atoll(argv[1]) : 200;
    std::string work;
    if (argc > 2) {
        work = argv[2];
        fs::create_directories(work);
    } else {
        // mkdtemp writes the final name into the buffer it is given, hence the modifiable string.
        std::string tmpl = (fs::temp_directory_path() / "vesko-bench-XXXXXX").string();
        work = mkdtemp(tmpl.data());
    }
    std::string archive = work + "/archive.tar.bz2";
    std::fprintf(stderr, "generating a %lld MB archive in %s ...\n", (long long)megabytes, work.c_str());
    generate(archive, megabytes << 20);
    int64_t archiveBytes = static_cast<int64_t>(fs::file_size(archive));

    httplib::Server server;
    server.Get(kPath, [&](const httplib::Request&, httplib::Response& res) {
        // Every request opens its own handle. The provider's copy of the shared pointer keeps the
        // file open while the response is sent and closes it afterwards.
        auto file = std::shared_ptr<FILE>(std::fopen(archive.c_str(), "rb"), std::fclose);
        res.set_content_provider(static_cast<size_t>(archiveBytes), "application/octet-stream",
                                 [file](size_t offset, size_t length, httplib::DataSink& sink) {
                                     char buf[65536];
                                     // Hands out at most 64 KiB per call; the library calls again
                                     // with a higher offset until the full length is sent. pread
                                     // takes that offset directly, so no file position has to be
                                     // kept.
                                     size_t n = std::min(length, sizeof buf);
                                     n = pread(fileno(file.get()), buf, n, static_cast<off_t>(offset));
                                     return n > 0 && sink.write(buf, n);
                                 });
    });
    // Binding happens before the thread starts, so the port is known here. The loop below then
    // holds back the first request until the server is listening.
    int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::string base = "http://127.0.0.1:" + std::to_string(port);
    std::string url = base + kPath;
    std::string self = fs::canonical("/proc/self/exe").string();

    // At least one round, since the medians need a value.
    const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
    std::vector<double> ours, tar, tarSync, oursCpu, tarCpu;
    long peakKiB = 0;
    for (int i = 0; i < rounds; ++i) {
        std::string cfg = work + "/ours";
        std::string out = work + "/tar";
        auto runOurs = [&] {
            // Starts from an empty directory so that the model is really downloaded. The sync
            // after it writes out data left by earlier work, which would otherwise slow this run.
            fs::remove_all(cfg);
            ::sync();
            Run a = timeChild({self, "--client", base, cfg});
            if (a.status != 0) {
                std::fprintf(stderr, "our download failed\n");
                std::exit(1);
            }
            fs::remove_all(cfg);
            return a;
        };
        // The sync parameter adds a flush inside the timed command, unlike the untimed one before
        // it. The shell takes the pipeline's status from tar, its last command.
        auto runTar = [&](bool sync) {
            fs::remove_all(out);
            fs::create_directories(out);
            ::sync();
            Run b = timeChild(
                {"/bin/sh", "-c", "curl -s '" + url + "' | tar -xjf - -C '" + out + "'" + (sync ? " && sync" : "")});
            if (b.status != 0) {
                std::fprintf(stderr, "curl | tar failed\n");
                std::exit(1);
            }
            fs::remove_all(out);
            return b;
        };
        Run a, b, c;
        // Reversing the order on odd rounds keeps a steady drift in the machine's speed from
        // always favouring the same side.
        if (i % 2 == 0) {
            a = runOurs();
            b = runTar(false);
            c = runTar(true);
        } else {
            c = runTar(true);
            b = runTar(false);
            a = runOurs();
        }
        ours.push_back(a.seconds);
        oursCpu.push_back(a.cpuSeconds);
        tarCpu.push_back(b.cpuSeconds);
        peakKiB = std::max(peakKiB, a.maxRssKiB);
        tar.push_back(b.seconds);
        tarSync.push_back(c.seconds);
        std::printf("round %d: ours %.2f s (cpu %.2f), curl|tar %.2f s (cpu %.2f), curl|tar+sync %.2f s\n", i + 1,
                    a.seconds, a.cpuSeconds, b.seconds, b.cpuSeconds, c.seconds);
        std::fflush(stdout);
    }
    // Stopping makes listen_after_bind return, which lets the join finish; a thread still joinable
    // at its destruction would end the program.
    server.stop();
    serving.join();

    // The compressed size, so the MB/s figures below are archive bytes per second, not unpacked
    // ones.
    double mb = static_cast<double>(archiveBytes) / (1 << 20);
    double o = median(ours), t = median(tar), s = median(tarSync);
    double oc = 0, tc = 0;
    for (size_t i = 0; i < ours.size(); ++i) {
        oc += oursCpu[i] / ours.size();
        tc += tarCpu[i] / ours.size();
    }
    std::printf("archive: %.1f MB compressed\n", mb);
    std::printf("ours:            median %.2f s = %.1f MB/s\n", o, mb / o);
    std::printf("curl | tar -xj:  median %.2f s = %.1f MB/s\n", t, mb / t);
    std::printf("  ... && sync:   median %.2f s = %.1f MB/s\n", s, mb / s);
    // Above 1 means ours is faster: 12 s for the pipeline against 10 s for ours prints 1.20.
    std::printf("throughput ratio ours / (curl | tar): %.2f (with sync on both sides: %.2f)\n", t / o, s / o);
    // Runs of one round share the machine's load at that moment; their ratio is steadier.
    std::vector<double> paired, pairedSync;
    for (size_t i = 0; i < ours.size(); ++i) {
        // Each round adds one value to every list, so the same index means the same round.
        paired.push_back(tar[i] / ours[i]);
        pairedSync.push_back(tarSync[i] / ours[i]);
    }
    std::printf("median of per-round ratios: %.2f (with sync on both sides: %.2f)\n", median(paired),
                median(pairedSync));
    std::printf("mean CPU time: ours %.2f s, curl | tar %.2f s\n", oc, tc);
    std::printf("peak resident memory of the downloading process: %.1f MB\n", peakKiB / 1024.0);
    fs::remove(archive);
    // Only a temporary directory made here is removed; one named on the command line stays.
    if (argc <= 2) fs::remove_all(work);
    return 0;
}
