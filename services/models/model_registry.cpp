/*
 * Holds the fixed tables of speech models and turns their records into JSON. The registry maps an
 * id to what a download needs, while the catalogue is the descriptive list shown to callers and
 * takes its sizes from the registry. Both are built once, on first use, and handed out as const
 * references, so a caller that wants to set flags works on a copy.
 */
#include "services/models/model_registry.h"

#include "core/download_base.h"

namespace vesko {
namespace {

// One table serves both toJson and fromJson, so a key changed here changes in both directions.
const std::vector<Field<ASRModel>>& asrModelFields() {
    using M = ASRModel;
    static const std::vector<Field<M>> fields = {
        {"id", &M::ID},
        {"name", &M::Name},
        {"description", &M::Description},
        {"size", &M::Size},
        {"language", &M::Language},
        {"streaming", &M::Streaming},
        {"installed", &M::Installed},
    };
    return fields;
}


// Derives the archive name and URL from the directory name: "sherpa-onnx-whisper-tiny.en" gives
// "sherpa-onnx-whisper-tiny.en.tar.bz2", appended to the base and path. No separator is added, so
// the constants must bring their own slashes.
ModelInfo entry(const std::string& extractedDir, bool streaming, int64_t size) {
    ModelInfo m;
    m.ExtractedDir = extractedDir;
    m.ArchiveName = extractedDir + ".tar.bz2";
    m.DownloadURL = std::string(kDefaultDownloadBase) + kASRModelsPath + m.ArchiveName;
    m.IsStreaming = streaming;
    m.Size = size;
    return m;
}

}  // namespace

Json toJson(const ASRModel& m) { return encodeRecord(m, asrModelFields()); }
Result<void> fromJson(const Json& j, ASRModel& m) { return decodeRecord(j, m, asrModelFields(), "ASRModel"); }


const std::map<std::string, ModelInfo>& modelRegistry() {
    static const std::map<std::string, ModelInfo> registry = {
        {"whisper-tiny.en", entry("sherpa-onnx-whisper-tiny.en", false, 75000000)},
        {"whisper-base.en", entry("sherpa-onnx-whisper-base.en", false, 140000000)},
        {"whisper-small.en", entry("sherpa-onnx-whisper-small.en", false, 460000000)},
        {"whisper-small", entry("sherpa-onnx-whisper-small", false, 460000000)},
        {"whisper-medium.en", entry("sherpa-onnx-whisper-medium.en", false, 1500000000)},
        {"whisper-medium", entry("sherpa-onnx-whisper-medium", false, 1500000000)},
        {"zipformer-streaming-en", entry("sherpa-onnx-streaming-zipformer-en-2023-06-26", true, 80000000)},
        {"zipformer-streaming-zh-en",
         entry("sherpa-onnx-streaming-zipformer-bilingual-zh-en-2023-02-20", true, 120000000)},
    };
    return registry;
}

// Returns null for an unknown id. Otherwise the pointer leads into the static registry and stays
// valid while the program runs, so a download can hold it without a copy.
const ModelInfo* findModel(const std::string& id) {
    const auto& r = modelRegistry();
    auto it = r.find(id);
    return it == r.end() ? nullptr : &it->second;
}

const std::vector<ASRModel>& modelCatalogue() {
    static const std::vector<ASRModel> catalogue = [] {
        // Only Size is filled in from the registry. The streaming flag is written in both tables
        // and must be kept equal by hand.
        std::vector<ASRModel> list = {
            {"whisper-tiny.en", "Whisper Tiny (English)", "Fastest, lowest accuracy. Good for low-resource systems.",
             0, "en", false, false},
            {"whisper-base.en", "Whisper Base (English)", "Good balance of speed and accuracy for English.", 0, "en",
             false, false},
            {"whisper-small.en", "Whisper Small (English)",
             "High accuracy English transcription. Recommended default.", 0, "en", false, false},
            {"whisper-small", "Whisper Small (Multilingual)", "High accuracy, 99+ languages with auto-detection.", 0,
             "multilingual", false, false},
            {"whisper-medium.en", "Whisper Medium (English)", "Very high accuracy English. Requires more RAM/compute.",
             0, "en", false, false},
            {"zipformer-streaming-en", "Zipformer Streaming (English)",
             "True streaming ASR. Live transcription as you speak.", 0, "en", true, false},
            {"zipformer-streaming-zh-en", "Zipformer Streaming (Chinese+English)",
             "Streaming ASR for bilingual Chinese/English.", 0, "multilingual", true, false},
        };
        // Every id listed above must have a registry entry, since the pointer is used without a
        // null test. "whisper-small", for instance, goes from 0 to 460000000.
        for (auto& m : list) m.Size = findModel(m.ID)->Size;
        return list;
    }();
    return catalogue;
}

// Text of the marker file. The start-up scan tests only that the file exists and takes the id from
// the directory name, so these fields don't decide whether a model counts as installed.
std::string manifestJson(const std::string& id, const std::string& extractedDir) {
    Json j = Json::object();
    j["extractedDir"] = extractedDir;
    j["id"] = id;
    j["status"] = "installed";
    return encodeJson(j, 2);
}

}  // namespace vesko
