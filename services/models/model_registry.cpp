/*
 * Holds two constant tables of speech models, one of download facts keyed by identifier and one of
 * the entries a user picks from, plus the JSON form of an entry. The second builds on the first:
 * modelCatalogue looks up each of its identifiers through findModel and copies size, kind and
 * streaming flag, so those facts are written once. Both tables are built on first use and are
 * constant afterwards, so threads can read them without a lock. Apart from them,
 * recommendedModelFor maps a locale name to a model identifier and manifestJson composes a model's
 * manifest text.
 */
#include "services/models/model_registry.h"

#include "core/download_base.h"

namespace vesko {
namespace {

// One row serves both encodeRecord and decodeRecord. Kind and Languages have no row because toJson
// and fromJson treat them by hand; a new member needs either a row here or code in both functions.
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


// Relies on each release archive being named after the directory it unpacks to:
// "sherpa-onnx-whisper-tiny.en" gives "sherpa-onnx-whisper-tiny.en.tar.bz2". The URL parts are
// joined with nothing between them, so kASRModelsPath must keep its closing slash.
ModelInfo entry(const std::string& extractedDir, const char* kind, int64_t size) {
    ModelInfo m;
    m.Kind = kind;
    bool streaming = m.Kind == "streaming";
    m.ExtractedDir = extractedDir;
    m.ArchiveName = extractedDir + ".tar.bz2";
    m.DownloadURL = std::string(kDefaultDownloadBase) + kASRModelsPath + m.ArchiveName;
    m.IsStreaming = streaming;
    m.Size = size;
    return m;
}

// Whisper's multilingual models, in the order of their language tokens.
const std::vector<std::string>& whisperLanguages() {
    static const std::vector<std::string> codes = {
        "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar", "sv", "it", "id",
        "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no", "th", "ur", "hr", "bg",
        "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv", "bn", "sr", "az", "sl", "kn", "et", "mk", "br",
        "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw", "gl", "mr", "pa", "si", "km", "sn", "yo", "so",
        "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi", "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt",
        "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su"};
    return codes;
}

// Built at program start rather than on first use, so modelCatalogue must not be called from a
// static initializer in another source file, where this list may not exist yet.
const std::vector<std::string> kParakeetV3Languages = {"bg", "hr", "cs", "da", "nl", "en", "et", "fi", "fr",
                                                       "de", "el", "hu", "it", "lv", "lt", "mt", "pl", "pt",
                                                       "ro", "sk", "sl", "es", "sv", "ru", "uk"};

}  // namespace

Json toJson(const ASRModel& m) {
    Json j = encodeRecord(m, asrModelFields());
    j["kind"] = m.Kind;
    // Starting from an explicit array makes a model without languages encode as [] and not as
    // null.
    Json langs = Json::array();
    for (const auto& l : m.Languages) langs.push_back(l);
    j["languages"] = std::move(langs);
    return j;
}

// Decodes into m in place and stops at the first error, so after a failure m may hold a mix of old
// and new values.
Result<void> fromJson(const Json& j, ASRModel& m) {
    if (auto r = decodeRecord(j, m, asrModelFields(), "ASRModel"); !r) return r;
    if (auto r = decodeStringMember(j, "ASRModel", "kind", m.Kind); !r) return r;
    if (const Json* langs = presentMember(j, "languages")) {
        if (!langs->is_array()) return fieldError(*langs, "ASRModel", "languages", "[]string");
        // Cleared only once the member is known to be an array: a list that is present replaces
        // the old one, an absent one leaves it as it was.
        m.Languages.clear();
        for (const auto& l : *langs) {
            if (!l.is_string()) return fieldError(l, "ASRModel", "languages", "string");
            m.Languages.push_back(l.get<std::string>());
        }
    }
    return {};
}


const std::map<std::string, ModelInfo>& modelRegistry() {
    // A function-local static is built once even when threads race to the first call, and its
    // entries never move, so pointers from findModel stay valid while the program runs. An entry
    // need not be offered to the user: "whisper-medium" can be found by identifier but has no
    // catalogue row.
    static const std::map<std::string, ModelInfo> registry = {
        {"whisper-tiny.en", entry("sherpa-onnx-whisper-tiny.en", "whisper", 75000000)},
        {"whisper-base.en", entry("sherpa-onnx-whisper-base.en", "whisper", 140000000)},
        {"whisper-small.en", entry("sherpa-onnx-whisper-small.en", "whisper", 460000000)},
        {"whisper-small", entry("sherpa-onnx-whisper-small", "whisper", 460000000)},
        {"whisper-medium.en", entry("sherpa-onnx-whisper-medium.en", "whisper", 1500000000)},
        {"whisper-medium", entry("sherpa-onnx-whisper-medium", "whisper", 1500000000)},
        {"zipformer-streaming-en", entry("sherpa-onnx-streaming-zipformer-en-2023-06-26", "streaming", 80000000)},
        {"zipformer-streaming-zh-en",
         entry("sherpa-onnx-streaming-zipformer-bilingual-zh-en-2023-02-20", "streaming", 120000000)},
        {"parakeet-tdt-0.6b-v2-int8", entry("sherpa-onnx-nemo-parakeet-tdt-0.6b-v2-int8", "transducer", 480000000)},
        {"parakeet-tdt-0.6b-v3-int8", entry("sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8", "transducer", 487000000)},
        {"moonshine-tiny-en-int8", entry("sherpa-onnx-moonshine-tiny-en-int8", "moonshine", 118000000)},
        {"moonshine-base-en-int8", entry("sherpa-onnx-moonshine-base-en-int8", "moonshine", 290000000)},
        {"sense-voice-small-int8",
         entry("sherpa-onnx-sense-voice-zh-en-ja-ko-yue-2024-07-17", "sense-voice", 1000000000)},
    };
    return registry;
}

const ModelInfo* findModel(const std::string& id) {
    const auto& r = modelRegistry();
    auto it = r.find(id);
    return it == r.end() ? nullptr : &it->second;
}

const std::vector<ASRModel>& modelCatalogue() {
    static const std::vector<ASRModel> catalogue = [] {
        const std::vector<std::string> en = {"en"};
        auto model = [](const char* id, const char* name, const char* description, const char* language,
                        std::vector<std::string> languages) {
            ASRModel m;
            m.ID = id;
            m.Name = name;
            m.Description = description;
            m.Language = language;
            m.Languages = std::move(languages);
            return m;
        };
        std::vector<ASRModel> list = {
            model("whisper-tiny.en", "Whisper Tiny (English)",
                  "Fastest, lowest accuracy. Good for low-resource systems.", "en", en),
            model("whisper-base.en", "Whisper Base (English)", "Good balance of speed and accuracy for English.",
                  "en", en),
            model("whisper-small.en", "Whisper Small (English)",
                  "High accuracy English transcription. Recommended default.", "en", en),
            model("whisper-small", "Whisper Small (Multilingual)",
                  "High accuracy, 99+ languages with auto-detection.", "multilingual", whisperLanguages()),
            model("whisper-medium.en", "Whisper Medium (English)",
                  "Very high accuracy English. Requires more RAM/compute.", "en", en),
            model("parakeet-tdt-0.6b-v2-int8", "Parakeet TDT 0.6B v2 (English)",
                  "About 480 MB. The most accurate English model here, with punctuation and capitals, and "
                  "several times faster than real time on a laptop CPU.",
                  "en", en),
            model("parakeet-tdt-0.6b-v3-int8", "Parakeet TDT 0.6B v3 (25 European languages)",
                  "About 490 MB. Parakeet's accuracy and speed for 25 European languages, which it tells "
                  "apart by itself; punctuation and capitals.",
                  "multilingual", kParakeetV3Languages),
            model("moonshine-tiny-en-int8", "Moonshine Tiny (English)",
                  "About 120 MB. Made for small CPUs: the fastest English model, for older or low-power machines.",
                  "en", en),
            model("moonshine-base-en-int8", "Moonshine Base (English)",
                  "About 290 MB. Small and fast like Moonshine Tiny, with fewer mistakes.", "en", en),
            model("sense-voice-small-int8", "SenseVoice Small (Chinese, English, Japanese, Korean, Cantonese)",
                  "About 1 GB download (240 MB model). Chinese, Cantonese, Japanese, Korean and English with "
                  "punctuation; tells the language by itself.",
                  "multilingual", {"zh", "en", "ja", "ko", "yue"}),
            model("zipformer-streaming-en", "Zipformer Streaming (English)",
                  "True streaming ASR. Live transcription as you speak.", "en", en),
            model("zipformer-streaming-zh-en", "Zipformer Streaming (Chinese+English)",
                  "Streaming ASR for bilingual Chinese/English.", "multilingual", {"zh", "en"}),
        };
        for (auto& m : list) {
            // The result is used without a test for null, so each identifier listed above must
            // also have a registry entry; add new models there first.
            const ModelInfo* info = findModel(m.ID);
            m.Size = info->Size;
            m.Kind = info->Kind;
            m.Streaming = info->IsStreaming;
        }
        return list;
    }();
    return catalogue;
}

std::string recommendedModelFor(const std::string& locale) {
    // Keeps what precedes the first '_', '.' or '@': "en_GB.UTF-8" gives "en", "C.UTF-8" gives
    // "C", "de_DE@euro" gives "de". Without a separator find_first_of returns npos and substr
    // takes the whole name, so "POSIX" stays whole and an empty locale stays empty.
    std::string language = locale.substr(0, locale.find_first_of("_.@"));
    bool english = language.empty() || language == "C" || language == "POSIX" || language == "en";
    return english ? "parakeet-tdt-0.6b-v2-int8" : "whisper-small";
}

// The status is a fixed word, not something looked up: the text claims an installed model whatever
// is on disk, so the caller decides when that is true.
std::string manifestJson(const std::string& id, const std::string& extractedDir) {
    Json j = Json::object();
    j["extractedDir"] = extractedDir;
    j["id"] = id;
    j["status"] = "installed";
    return encodeJson(j, 2);
}

}  // namespace vesko
