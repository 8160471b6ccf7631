#pragma once
// Which files a speech model has and how sherpa-onnx is configured for it: pure helpers
// of the recognizer loader, kept apart from the service so tests and benchmarks can
// build configurations without a service.
#include <list>
#include <memory>
#include <string>

#include "core/result.h"
#include "core/samples.h"
#include "sherpa-onnx/c-api/c-api.h"

namespace vesko {

constexpr int kVadWindowSize = 512;

// OfflineTransducer: NeMo transducers (Parakeet). Streaming: streaming Zipformers.
enum class ModelKind { Whisper, OfflineTransducer, Moonshine, SenseVoice, Streaming };
// The registry's kind of the id; for an id the registry lacks: "streaming" in it gives
// Streaming, else "whisper" gives Whisper, else an offline transducer.
ModelKind modelKindOf(const std::string& modelID);
// Transducers are the kinds whose decoding honours hotwords.
bool usesVocabulary(ModelKind kind);

// The language a recognizer is loaded with: one named by the recording (or batch) wins,
// "auto" or "" there leaves it to the preference. "" lets Whisper and SenseVoice detect
// it; the other kinds take no language, so they always get "".
std::string chosenLanguage(ModelKind kind, const std::string& requested, const std::string& preferred);

// Threads of the recognizer: one per core, at least 1 and at most 8 (past 8 the
// runtime's threads wait on each other more than they gain). cores 0: unknown.
int recognizerThreads(unsigned cores);

// The "vocabulary" preference as sherpa-onnx hotwords: one term per line, an optional
// boost after the last colon ("Kubernetes:2.5"), blank lines dropped. Gives lines of
// "<term>" or "<term> :<boost>"; "" when there is no term.
std::string hotwordsFromVocabulary(const std::string& vocabulary);
// A sentencepiece vocabulary ("<piece>\t<score>" lines) from a tokens file's text, so
// hotwords can be split into the model's own pieces; longer pieces score higher.
std::string bpeVocabFromTokens(const std::string& tokensText);

// How sherpa-onnx turns hotword text into tokens for a model: "bpe", or "cjkchar+bpe"
// for one that also writes Chinese characters.
std::string modelingUnitFor(const std::string& modelID);

// "sherpa-onnx-whisper-small.en" -> "small.en".
std::string whisperStem(const std::string& extractedDir);

struct ModelFiles {
    std::string encoder, decoder, joiner, tokens;  // joiner "" for Whisper
    // Moonshine's preprocessor and cached decoder (decoder is its uncached one).
    std::string preprocessor, cachedDecoder;
};
// modelDir: the directory that holds the files (the model's ExtractedDir).
ModelFiles modelFilesFor(ModelKind kind, const std::string& modelDir, const std::string& extractedDir);

// A sherpa-onnx configuration together with the strings it points to; neither copied
// nor moved, so the pointers stay valid.
template <class C>
class NativeConfig {
public:
    NativeConfig() = default;
    NativeConfig(const NativeConfig&) = delete;
    NativeConfig& operator=(const NativeConfig&) = delete;

    C c{};  // everything not set stays zero or null
    const char* keep(std::string s) {
        strings_.push_back(std::move(s));
        return strings_.back().c_str();
    }

private:
    std::list<std::string> strings_;
};
using OfflineConfig = NativeConfig<SherpaOnnxOfflineRecognizerConfig>;
using OnlineConfig = NativeConfig<SherpaOnnxOnlineRecognizerConfig>;
using VadConfig = NativeConfig<SherpaOnnxVadModelConfig>;

// Hotwords for a transducer: empty text, or one of the kinds that ignore them, leaves
// the decoding as greedy search and the hotword fields unset.
struct Hotwords {
    std::string text;         // hotwordsFromVocabulary's lines
    std::string file;         // where the offline recognizer reads text from (written by the loader)
    std::string modelingUnit;  // modelingUnitFor
    std::string bpeVocab;     // file with bpeVocabFromTokens's text
};

// language: "" or "auto" leave Whisper and SenseVoice to detect the language.
std::unique_ptr<OfflineConfig> buildOfflineConfig(ModelKind kind, const ModelFiles& files,
                                                  const std::string& language, int threads = 4,
                                                  const Hotwords& hotwords = {});
std::unique_ptr<OnlineConfig> buildOnlineConfig(const ModelFiles& files, int threads = 4,
                                                const Hotwords& hotwords = {});
std::unique_ptr<VadConfig> buildVadConfig(const std::string& vadModelPath, double minSpeechDuration);

// The linked library must be the release whose header the program was built with:
// config structs change layout between releases, and a mismatch is a silent crash.
Result<void> checkSherpaVersion(const std::string& linked, const std::string& built);

}  // namespace vesko
