// Import figures on a 10-minute recording (espeak-ng speech with pauses, MP3 at 44.1 kHz
// stereo, made here with sox and ffmpeg): the decode alone, and the whole import against
// TranscribeAudio on the same samples in the same run (the ratio is what the import adds:
// decoding, resampling, audio.wav, the session). With --peak-hours H it imports an H-hour
// recording made the same way and prints the import's peak resident size instead; with
// --speakers too, speaker detection runs after the transcription (the real sherpa-onnx
// pipeline with the synthetic test models). Run by scripts/bench-import.sh.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <sys/resource.h>
#include <unistd.h>

#include "core/log.h"
#include "services/import/audio_decoder.h"
#include "services/import/import.h"
#include "services/sessions/session.h"
#include "services/speakers/diarization.h"
#include "services/speech/asr.h"
#include "tests/fixtures/asr_fixtures.h"

using namespace vesko;
namespace fs = std::filesystem;

namespace {

// Waits for the command and ends the benchmark if it fails, so later steps can rely on the files
// it writes. The string goes through the shell, so it has to be valid shell text, paths included.
void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::exit(1);
    }
}

// Whatever f returns is dropped. Callers pass lambdas that store their result in a captured
// variable, which keeps the checks and the printing outside the timed part.
template <class F>
double seconds(F&& f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Sentence and pause, about 6.2 s, repeated and cut at the length asked for.
std::string speechMP3(const std::string& dir, const std::string& speechDir, int seconds) {
    std::string unit = dir + "/unit.wav", wav = dir + "/long.wav", mp3 = dir + "/speech.mp3";
    // Pads 0.3 s of silence before the sentence and 2 s after it.
    run("sox " + speechDir + "/sentence.wav " + unit + " pad 0.3 2");
    // sox's repeat counts the extra copies, so 600 s gives 101 repeats, or 102 units of about 6.2
    // s: some 632 s, which trim cuts to 600. The division by 6 stays on the long side as long as a
    // unit lasts at least 6 s.
    run("sox " + unit + " " + wav + " repeat " + std::to_string(seconds / 6 + 1) + " trim 0 " + std::to_string(seconds));
    run("ffmpeg -nostdin -loglevel error -y -i " + wav + " -ar 44100 -ac 2 -c:a libmp3lame -b:a 128k " + mp3);
    // The uncompressed recording is far larger than the MP3 and is not needed again.
    fs::remove(wav);
    return mp3;
}

// A high-water mark that never goes down. RUSAGE_SELF leaves out child processes, so sox and
// ffmpeg do not count towards it.
double peakResidentMB() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_maxrss) / 1024;  // kilobytes on Linux
}

int peakOfImport(ImportService& importer, ASRService& asr, SessionService& sessions, const std::string& mp3, double hours,
                 bool speakers) {
    (void)asr.TranscribeAudio(std::vector<float>(16000, 0.0f), "en");
    // Read after the short silent transcription above, so the loaded model is already part of this
    // figure and the growth that follows comes from the import.
    double before = peakResidentMB();
    Result<std::string> id = fail("not run");
    double took = seconds([&] { id = importer.ImportAudioFile(mp3, "en"); });
    if (!id) {
        std::fprintf(stderr, "import failed: %s\n", id.error().message.c_str());
        return 1;
    }
    std::printf("file: %.1f h of speech, MP3 128 kbit/s 44.1 kHz stereo, %ju bytes\n", hours,
                static_cast<uintmax_t>(fs::file_size(mp3)));
    auto session = sessions.GetSession(*id);
    // A session that cannot be read back is reported as 0 speakers and does not fail the run.
    size_t found = session ? session->Speakers.size() : 0;
    std::printf("ImportAudioFile (speaker detection %s): %.1f s, %zu speakers\n", speakers ? "on" : "off", took, found);
    std::printf("peak resident size: %.0f MB before the import (model loaded), %.0f MB after it\n", before,
                peakResidentMB());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    double peakHours = 0;
    bool speakers = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Takes the next argument as its value; as the last argument it has none and is ignored.
        // Fractions work: 0.5 asks for 1800 s. A value that is not a number becomes 0, which
        // selects the ten-minute comparison.
        if (arg == "--peak-hours" && i + 1 < argc) peakHours = std::atof(argv[++i]);
        else if (arg == "--speakers") speakers = true;
    }
    if (asrtest::speechDir().empty()) {
        std::fprintf(stderr, "VESKO_ASR_FIXTURES is not set: run under scripts/with-test-servers.sh\n");
        return 1;
    }
    // Keeps log lines out of the figures. The error messages in this program use stderr directly
    // and still appear.
    logging::setStderrSink(std::fopen("/dev/null", "w"));
    // The process ID in the name keeps runs at the same time out of each other's directories.
    std::string dir = (fs::temp_directory_path() / ("vesko-import-bench-" + std::to_string(::getpid()))).string();
    fs::create_directories(dir + "/config/models");
    // The model files are put in place before the services that work on this config directory are
    // built.
    fs::copy_file(asrtest::speechDir() + "/silero_vad_v5.onnx", dir + "/config/models/silero_vad.onnx");
    asrtest::installModel(dir + "/config", "whisper-tiny.en", "sherpa-onnx-whisper-tiny.en",
                          asrtest::modelsDir() + "/sherpa-onnx-whisper-tiny.en");
    PreferencesService prefs(dir + "/config");
    auto p = prefs.get();
    p.ASRModelID = "whisper-tiny.en";
    // The flag acts in two places: this preference, and the pointer given to the importer below,
    // which is null without it.
    p.DiarizationEnabled = speakers;
    (void)prefs.SavePreferences(p);
    if (speakers) {
        fs::copy(asrtest::modelsDir() + "/diarization", dir + "/config/models/diarization", fs::copy_options::recursive);
    }
    asrtest::FakeModelSource models(dir + "/config");
    SessionService sessions(prefs);
    asrtest::FakeAudio audio;
    ASRService asr(prefs, &models);
    ModelManager modelManager(prefs, nullptr);
    DiarizationService diarization(prefs, modelManager, sessions);
    // The importer transcribes through the same ASRService that is timed directly, so both figures
    // use one loaded model. The lambda holds asr by reference; asr is declared earlier and so is
    // destroyed after the importer.
    ImportService importer(prefs, sessions,
                           [&](std::vector<float> s, std::string l) { return asr.TranscribeAudio(std::move(s), l); },
                           speakers ? &diarization : nullptr, nullptr);

    // The peak measurement ends the program here, before the ten-minute decode and transcription
    // could raise the process's high-water mark.
    if (peakHours > 0) {
        std::string mp3 = speechMP3(dir, asrtest::speechDir(), static_cast<int>(peakHours * 3600));
        int rc = peakOfImport(importer, asr, sessions, mp3, peakHours, speakers);
        fs::remove_all(dir);
        return rc;
    }
    std::string mp3 = speechMP3(dir, asrtest::speechDir(), 600);
    (void)asr.TranscribeAudio(std::vector<float>(16000, 0.0f), "en");  // loads the model once, outside the figures

    Result<std::vector<float>> samples = fail("not run");
    // The decoded samples are kept, since the direct transcription below has to work on the same
    // audio as the import.
    double decode = seconds([&] { samples = DecodeAudioFile(mp3); });
    if (!samples) {
        std::fprintf(stderr, "decode failed: %s\n", samples.error().message.c_str());
        return 1;
    }
    size_t segments = 0;
    // A failed transcription gives an empty list here, which shows as 0 segments in the output.
    double transcribe = seconds([&] { segments = asr.TranscribeAudio(*samples, "en").value_or(std::vector<TranscriptSegment>{}).size(); });
    Result<std::string> id = fail("not run");
    double import = seconds([&] { id = importer.ImportAudioFile(mp3, "en"); });
    if (!id) {
        std::fprintf(stderr, "import failed: %s\n", id.error().message.c_str());
        return 1;
    }
    // The decoded audio has 16000 samples per second, so 9,600,000 samples make 600 s.
    double audioSeconds = static_cast<double>(samples->size()) / 16000;
    std::printf("file: %.1f s of speech, MP3 128 kbit/s 44.1 kHz stereo, %ju bytes\n", audioSeconds,
                static_cast<uintmax_t>(fs::file_size(mp3)));
    std::printf("decode + resample to 16 kHz mono: %.3f s (%.0fx real time)\n", decode, audioSeconds / decode);
    std::printf("TranscribeAudio on the decoded samples: %.3f s, %zu segments\n", transcribe, segments);
    std::printf("ImportAudioFile, whole: %.3f s\n", import);
    // 1.00 would mean the import costs nothing beyond the transcription; 31.5 s against 30 s
    // prints 1.05.
    std::printf("import / TranscribeAudio: %.2f\n", import / transcribe);
    fs::remove_all(dir);
    return 0;
}
