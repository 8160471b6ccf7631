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

// "streaming" in the id: streaming transducer; else "whisper" in the id: Whisper;
// else an offline transducer.
enum class ModelKind { Whisper, OfflineTransducer, Streaming };
ModelKind modelKindOf(const std::string& modelID);

// The language a recognizer is loaded with: one named by the recording (or batch) wins,
// "auto" or "" there leaves it to the preference. "" lets Whisper detect it; the other
// kinds take no language, so they always get "".
std::string chosenLanguage(ModelKind kind, const std::string& requested, const std::string& preferred);

// "sherpa-onnx-whisper-small.en" -> "small.en".
std::string whisperStem(const std::string& extractedDir);

struct ModelFiles {
    std::string encoder, decoder, joiner, tokens;  // joiner "" for Whisper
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

// language: "" or "auto" leave Whisper to detect the language.
std::unique_ptr<OfflineConfig> buildOfflineConfig(ModelKind kind, const ModelFiles& files,
                                                  const std::string& language);
std::unique_ptr<OnlineConfig> buildOnlineConfig(const ModelFiles& files);
std::unique_ptr<VadConfig> buildVadConfig(const std::string& vadModelPath, double minSpeechDuration);

// The linked library must be the release whose header the program was built with:
// config structs change layout between releases, and a mismatch is a silent crash.
Result<void> checkSherpaVersion(const std::string& linked, const std::string& built);

}  // namespace vesko
