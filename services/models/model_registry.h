#pragma once
// The speech models the program knows: download facts (the registry), what the user may
// choose (the catalogue), the installation marker, and the progress record of downloads.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/record.h"
#include "services/models/download_progress.h"

namespace vesko {

// Download facts of one speech model; never sent to the page.
struct ModelInfo {
    std::string ArchiveName;
    std::string DownloadURL;
    std::string ExtractedDir;
    bool IsStreaming = false;
    int64_t Size = 0;  // approximate, for display only
    std::string Kind;  // as ASRModel::Kind
};

// A catalogue entry as the page sees it.
struct ASRModel {
    std::string ID;
    std::string Name;
    std::string Description;
    int64_t Size = 0;
    std::string Language;
    bool Streaming = false;
    bool Installed = false;
    // "whisper", "transducer", "moonshine", "sense-voice" or "streaming": which sherpa-onnx
    // recognizer it needs.
    std::string Kind;
    std::vector<std::string> Languages;  // codes the model can transcribe

    bool operator==(const ASRModel&) const = default;
};

Json toJson(const ASRModel& m);
Result<void> fromJson(const Json& j, ASRModel& m);


// Release-download paths on the download host (see core/download_base.h).
inline constexpr const char* kASRModelsPath = "/k2-fsa/sherpa-onnx/releases/download/asr-models/";
inline constexpr const char* kVADModelPath = "/k2-fsa/sherpa-onnx/releases/download/asr-models/silero_vad.onnx";
inline constexpr const char* kSegmentationModelPath =
    "/k2-fsa/sherpa-onnx/releases/download/speaker-segmentation-models/sherpa-onnx-pyannote-segmentation-3-0.tar.bz2";
inline constexpr const char* kSegmentationDir = "sherpa-onnx-pyannote-segmentation-3-0";
// The release's own spelling of the directory ("recongition").
inline constexpr const char* kEmbeddingModelPath =
    "/k2-fsa/sherpa-onnx/releases/download/speaker-recongition-models/"
    "3dspeaker_speech_eres2net_base_sv_zh-cn_3dspeaker_16k.onnx";
inline constexpr const char* kEmbeddingModelFile = "3dspeaker_speech_eres2net_base_sv_zh-cn_3dspeaker_16k.onnx";

// Identifier -> download facts, constant.
const std::map<std::string, ModelInfo>& modelRegistry();
// nullptr when the identifier is not in the registry.
const ModelInfo* findModel(const std::string& id);

// The choosable models in display order, Size and Kind from the registry, Installed false.
const std::vector<ASRModel>& modelCatalogue();

// The speech model a first run downloads for a locale name ("en_GB.UTF-8"; the
// environment's LC_ALL, LC_MESSAGES or LANG): Parakeet v2 for English (and for the
// unnamed "C" and "POSIX" locales), Whisper Small for every other language.
std::string recommendedModelFor(const std::string& locale);

// Bytes of models/<id>/manifest.json.
std::string manifestJson(const std::string& id, const std::string& extractedDir);

}  // namespace vesko
