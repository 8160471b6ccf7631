/*
 * Maps a model id to its kind, the kind to file paths, and those paths to sherpa-onnx
 * configurations for offline, streaming and voice detection use. The kind comes first because it
 * decides both the file names and which model group of the offline config is filled. Each builder
 * returns a heap object that owns the strings its C struct points to, so that object must outlive
 * every use of the struct.
 */
#include "services/speech/asr_config.h"

#include "core/fsutil.h"
#include "core/strings.h"

#ifndef VESKO_SHERPA_ONNX_VERSION
#error "VESKO_SHERPA_ONNX_VERSION must name the sherpa-onnx release of the header"
#endif

namespace vesko {
namespace {

bool contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

std::string stripPrefix(const std::string& s, const std::string& prefix) {
    return s.starts_with(prefix) ? s.substr(prefix.size()) : s;
}

}  // namespace

ModelKind modelKindOf(const std::string& modelID) {
    // The order decides ids that hold both words: "streaming-whisper" is Streaming. The match is
    // case-sensitive, so "Whisper" falls through to OfflineTransducer.
    if (contains(modelID, "streaming")) return ModelKind::Streaming;
    if (contains(modelID, "whisper")) return ModelKind::Whisper;
    return ModelKind::OfflineTransducer;
}

// The outer prefix goes first: "sherpa-onnx-whisper-tiny" becomes "whisper-tiny", then "tiny". In
// the other order "whisper-" would not yet be at the front and would stay.
std::string whisperStem(const std::string& extractedDir) {
    return stripPrefix(stripPrefix(extractedDir, "sherpa-onnx-"), "whisper-");
}

ModelFiles modelFilesFor(ModelKind kind, const std::string& modelDir, const std::string& extractedDir) {
    auto at = [&](const std::string& name) { return joinPath(modelDir, name); };
    switch (kind) {
        case ModelKind::Whisper: {
            std::string stem = whisperStem(extractedDir);
            return {at(stem + "-encoder.onnx"), at(stem + "-decoder.onnx"), "", at(stem + "-tokens.txt")};
        }
        case ModelKind::OfflineTransducer:
            return {at("encoder-epoch-99-avg-1.onnx"), at("decoder-epoch-99-avg-1.onnx"),
                    at("joiner-epoch-99-avg-1.onnx"), at("tokens.txt")};
        case ModelKind::Streaming:
            return {at("encoder-epoch-99-avg-1-chunk-16-left-128.onnx"),
                    at("decoder-epoch-99-avg-1-chunk-16-left-128.onnx"),
                    at("joiner-epoch-99-avg-1-chunk-16-left-128.onnx"), at("tokens.txt")};
    }
    // Reached only when kind holds a value outside the enum; all paths are then empty.
    return {};
}

std::string chosenLanguage(ModelKind kind, const std::string& requested, const std::string& preferred) {
    if (kind != ModelKind::Whisper) return "";
    // With preferred "de", a request of "" or "auto" gives "de", while a request of "en" gives
    // "en".
    const std::string& lang = requested.empty() || requested == "auto" ? preferred : requested;
    return lang == "auto" ? "" : lang;
}

std::unique_ptr<OfflineConfig> buildOfflineConfig(ModelKind kind, const ModelFiles& files,
                                                  const std::string& language) {
    auto cfg = std::make_unique<OfflineConfig>();
    auto& c = cfg->c;
    c.feat_config.sample_rate = kSampleRate;
    c.feat_config.feature_dim = 80;
    c.model_config.num_threads = 4;
    // keep stores a copy in a std::list, whose nodes stay put as more are added, so pointers
    // handed out earlier remain valid. A vector could move short strings when it grows.
    c.model_config.provider = cfg->keep("cpu");
    c.model_config.debug = 0;
    c.model_config.tokens = cfg->keep(files.tokens);
    c.decoding_method = cfg->keep("greedy_search");
    // Only one model group is filled; the other keeps its zeroed fields.
    if (kind == ModelKind::Whisper) {
        c.model_config.whisper.encoder = cfg->keep(files.encoder);
        c.model_config.whisper.decoder = cfg->keep(files.decoder);
        c.model_config.whisper.language = cfg->keep(language == "auto" ? "" : language);
        c.model_config.whisper.task = cfg->keep("transcribe");
    } else {
        c.model_config.transducer.encoder = cfg->keep(files.encoder);
        c.model_config.transducer.decoder = cfg->keep(files.decoder);
        c.model_config.transducer.joiner = cfg->keep(files.joiner);
    }
    return cfg;
}

std::unique_ptr<OnlineConfig> buildOnlineConfig(const ModelFiles& files) {
    auto cfg = std::make_unique<OnlineConfig>();
    auto& c = cfg->c;
    c.feat_config.sample_rate = kSampleRate;
    c.feat_config.feature_dim = 80;
    c.model_config.transducer.encoder = cfg->keep(files.encoder);
    c.model_config.transducer.decoder = cfg->keep(files.decoder);
    c.model_config.transducer.joiner = cfg->keep(files.joiner);
    c.model_config.tokens = cfg->keep(files.tokens);
    c.model_config.num_threads = 4;
    c.model_config.provider = cfg->keep("cpu");
    c.model_config.debug = 0;
    c.decoding_method = cfg->keep("greedy_search");
    // LiveTranscriber closes a streaming segment only when an endpoint is reported, so without
    // this no streaming text would become a segment.
    c.enable_endpoint = 1;
    c.rule1_min_trailing_silence = 2.4f;
    c.rule2_min_trailing_silence = 1.2f;
    c.rule3_min_utterance_length = 20.0f;
    return cfg;
}

std::unique_ptr<VadConfig> buildVadConfig(const std::string& vadModelPath, double minSpeechDuration) {
    auto cfg = std::make_unique<VadConfig>();
    auto& c = cfg->c;
    c.silero_vad.model = cfg->keep(vadModelPath);
    c.silero_vad.threshold = 0.1f;
    c.silero_vad.min_silence_duration = 0.5f;
    c.silero_vad.min_speech_duration = static_cast<float>(minSpeechDuration);
    // The same constant sizes the windows LiveTranscriber feeds to the detector; the two must
    // agree.
    c.silero_vad.window_size = kVadWindowSize;
    // The buffer limit for open speech in partial_text.cpp is built on the same 30 s, so change
    // both together.
    c.silero_vad.max_speech_duration = 30.0f;
    c.sample_rate = kSampleRate;
    c.num_threads = 1;
    c.provider = cfg->keep("cpu");
    return cfg;
}

Result<void> checkSherpaVersion(const std::string& linked, const std::string& built) {
    if (linked == built) return {};
    return fail(strf("sherpa-onnx %s is loaded but this program was built for %s; speech models are not loaded",
                     linked.c_str(), built.c_str()));
}

}  // namespace vesko
