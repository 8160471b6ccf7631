/*
 * Maps a model id to a kind, the kind to file paths, and those with language, threads and hotwords
 * to a filled sherpa-onnx config struct. The functions keep no state between calls, load no model
 * and create no native object. The usual path is modelKindOf, modelFilesFor, then one of the
 * builders, with the hotword helpers supplying the text a transducer needs. A built config holds
 * raw pointers into its own strings, so it has to outlive the library call that reads it.
 */
#include "services/speech/asr_config.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "core/fsutil.h"
#include "core/strings.h"
#include "core/unicode_text.h"
#include "services/models/model_registry.h"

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

// The registry wins over the name. A registered kind that matches none of the four strings is
// treated as an offline transducer, as is an unregistered id without a telling word.
ModelKind modelKindOf(const std::string& modelID) {
    if (const ModelInfo* info = findModel(modelID)) {
        if (info->Kind == "whisper") return ModelKind::Whisper;
        if (info->Kind == "moonshine") return ModelKind::Moonshine;
        if (info->Kind == "sense-voice") return ModelKind::SenseVoice;
        if (info->Kind == "streaming") return ModelKind::Streaming;
        return ModelKind::OfflineTransducer;
    }
    if (contains(modelID, "streaming")) return ModelKind::Streaming;
    if (contains(modelID, "whisper")) return ModelKind::Whisper;
    return ModelKind::OfflineTransducer;
}

std::string whisperStem(const std::string& extractedDir) {
    // The inner call has to drop "sherpa-onnx-" first, since "whisper-" only becomes a prefix
    // afterwards: "sherpa-onnx-whisper-tiny" gives "whisper-tiny", then "tiny". A name with
    // neither prefix comes back unchanged.
    return stripPrefix(stripPrefix(extractedDir, "sherpa-onnx-"), "whisper-");
}

// Composes paths without checking that the files exist. The braces fill ModelFiles by position
// (encoder, decoder, joiner, tokens, preprocessor, cachedDecoder), so reordering that struct's
// fields would silently mix up the paths. extractedDir matters only for Whisper, whose file names
// carry the stem.
ModelFiles modelFilesFor(ModelKind kind, const std::string& modelDir, const std::string& extractedDir) {
    auto at = [&](const std::string& name) { return joinPath(modelDir, name); };
    switch (kind) {
        case ModelKind::Whisper: {
            std::string stem = whisperStem(extractedDir);
            return {at(stem + "-encoder.onnx"), at(stem + "-decoder.onnx"), "", at(stem + "-tokens.txt")};
        }
        case ModelKind::OfflineTransducer:
            return {at("encoder.int8.onnx"), at("decoder.int8.onnx"), at("joiner.int8.onnx"), at("tokens.txt")};
        case ModelKind::Moonshine:
            return {at("encode.int8.onnx"), at("uncached_decode.int8.onnx"), "", at("tokens.txt"),
                    at("preprocess.onnx"), at("cached_decode.int8.onnx")};
        case ModelKind::SenseVoice:
            // SenseVoice is a single network; its path travels in the encoder slot, where
            // buildOfflineConfig picks it up.
            return {at("model.int8.onnx"), "", "", at("tokens.txt")};
        case ModelKind::Streaming:
            return {at("encoder-epoch-99-avg-1-chunk-16-left-128.onnx"),
                    at("decoder-epoch-99-avg-1-chunk-16-left-128.onnx"),
                    at("joiner-epoch-99-avg-1-chunk-16-left-128.onnx"), at("tokens.txt")};
    }
    return {};
}

bool usesVocabulary(ModelKind kind) { return kind == ModelKind::OfflineTransducer || kind == ModelKind::Streaming; }

// With preference "en", a request for "de" gives "de" and a request for "auto" gives "en"; "auto"
// on both sides gives "". Callers can compare the result with the loaded language without treating
// "auto" as a separate case.
std::string chosenLanguage(ModelKind kind, const std::string& requested, const std::string& preferred) {
    if (kind != ModelKind::Whisper && kind != ModelKind::SenseVoice) return "";
    const std::string& lang = requested.empty() || requested == "auto" ? preferred : requested;
    return lang == "auto" ? "" : lang;
}

int recognizerThreads(unsigned cores) { return static_cast<int>(std::clamp(cores, 1u, 8u)); }

// Each line is trimmed, split from its boost, then rebuilt word by word: "  New   York : 2 "
// becomes "New York :2". Windows line ends and repeated spaces vanish on the way.
std::string hotwordsFromVocabulary(const std::string& vocabulary) {
    std::string out;
    std::istringstream lines(vocabulary);
    std::string line;
    while (std::getline(lines, line)) {
        std::string term = trimSpace(line), boost;
        if (size_t colon = term.rfind(':'); colon != std::string::npos) {
            std::string number = trimSpace(term.substr(colon + 1));
            char* end = nullptr;
            double v = std::strtod(number.c_str(), &end);
            // The text after the last colon counts as a boost only if strtod consumes all of it
            // and the value is above zero. Otherwise the colon stays in the term, so "C:drive" and
            // "a:2x" pass through whole.
            if (!number.empty() && end && *end == '\0' && v > 0) {
                boost = number;
                term = trimSpace(term.substr(0, colon));
            }
        }
        // A word starting with ':' would read as a boost.
        std::string words;
        std::istringstream in(term);
        for (std::string w; in >> w;) {
            if (w[0] == ':') continue;
            words += (words.empty() ? "" : " ") + w;
        }
        // Reached with no words by a blank line, and also by one that holds only a boost, such as
        // ":2.5".
        if (words.empty()) continue;
        out += words + (boost.empty() ? "" : " :" + boost) + "\n";
    }
    return out;
}

// The score is the piece's length in bytes minus 100, so "the" gets -97 and "▁the", whose marker
// takes three bytes, gets -94. Only the order of the scores carries meaning here; they are not
// learned probabilities. Lines with fewer than two fields are skipped.
std::string bpeVocabFromTokens(const std::string& tokensText) {
    std::string out;
    std::istringstream lines(tokensText);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream in(line);
        std::string piece, id;
        if (!(in >> piece >> id)) continue;
        if (piece.starts_with("<") && piece.ends_with(">")) continue;  // blank, unk, tags
        out += piece + "\t" + std::to_string(static_cast<double>(piece.size()) - 100.0) + "\n";
    }
    return out;
}

// Looks for "zh" anywhere in the id, so a bilingual id with "zh-en" in it gets the mixed unit.
std::string modelingUnitFor(const std::string& modelID) { return contains(modelID, "zh") ? "cjkchar+bpe" : "bpe"; }

namespace {

// Serves both the offline and online structs, which name these three fields alike. Beam search is
// required because greedy search ignores hotwords. It keeps four hypotheses alive, and 1.5 is the
// boost for terms that bring none of their own.
template <class C>
void setHotwords(NativeConfig<C>& cfg) {
    auto& c = cfg.c;
    c.decoding_method = cfg.keep("modified_beam_search");
    c.max_active_paths = 4;
    c.hotwords_score = 1.5f;
}

}  // namespace

// Fills the common fields first, then only the chosen kind's block. The other blocks must stay
// null, because sherpa-onnx tells the model family from the paths that are set.
std::unique_ptr<OfflineConfig> buildOfflineConfig(ModelKind kind, const ModelFiles& files,
                                                  const std::string& language, int threads,
                                                  const Hotwords& hotwords) {
    auto cfg = std::make_unique<OfflineConfig>();
    auto& c = cfg->c;
    c.feat_config.sample_rate = kSampleRate;
    c.feat_config.feature_dim = 80;
    c.model_config.num_threads = threads;
    c.model_config.provider = cfg->keep("cpu");
    c.model_config.debug = 0;
    c.model_config.tokens = cfg->keep(files.tokens);
    c.decoding_method = cfg->keep("greedy_search");
    if (kind == ModelKind::Whisper) {
        c.model_config.whisper.encoder = cfg->keep(files.encoder);
        c.model_config.whisper.decoder = cfg->keep(files.decoder);
        c.model_config.whisper.language = cfg->keep(language == "auto" ? "" : language);
        c.model_config.whisper.task = cfg->keep("transcribe");
    } else if (kind == ModelKind::Moonshine) {
        c.model_config.moonshine.preprocessor = cfg->keep(files.preprocessor);
        c.model_config.moonshine.encoder = cfg->keep(files.encoder);
        c.model_config.moonshine.uncached_decoder = cfg->keep(files.decoder);
        c.model_config.moonshine.cached_decoder = cfg->keep(files.cachedDecoder);
    } else if (kind == ModelKind::SenseVoice) {
        c.model_config.sense_voice.model = cfg->keep(files.encoder);
        c.model_config.sense_voice.language = cfg->keep(language == "auto" ? "" : language);
        c.model_config.sense_voice.use_itn = 1;  // punctuation and written-out numbers
    } else {
        // Offline transducers land here, as would Streaming, which belongs in buildOnlineConfig
        // instead.
        c.model_config.transducer.encoder = cfg->keep(files.encoder);
        c.model_config.transducer.decoder = cfg->keep(files.decoder);
        c.model_config.transducer.joiner = cfg->keep(files.joiner);
        c.model_config.model_type = cfg->keep("nemo_transducer");
        // The test is on the text, but the library is given a path. The file must therefore
        // already hold that text when the recognizer is created.
        if (!hotwords.text.empty()) {
            setHotwords(*cfg);
            c.hotwords_file = cfg->keep(hotwords.file);
            c.model_config.modeling_unit = cfg->keep(hotwords.modelingUnit);
            c.model_config.bpe_vocab = cfg->keep(hotwords.bpeVocab);
        }
    }
    return cfg;
}

std::unique_ptr<OnlineConfig> buildOnlineConfig(const ModelFiles& files, int threads, const Hotwords& hotwords) {
    auto cfg = std::make_unique<OnlineConfig>();
    auto& c = cfg->c;
    c.feat_config.sample_rate = kSampleRate;
    c.feat_config.feature_dim = 80;
    c.model_config.transducer.encoder = cfg->keep(files.encoder);
    c.model_config.transducer.decoder = cfg->keep(files.decoder);
    c.model_config.transducer.joiner = cfg->keep(files.joiner);
    c.model_config.tokens = cfg->keep(files.tokens);
    c.model_config.num_threads = threads;
    c.model_config.provider = cfg->keep("cpu");
    c.model_config.debug = 0;
    c.decoding_method = cfg->keep("greedy_search");
    // Streaming transcription adds a segment only at an endpoint, so detection has to be on. An
    // utterance ends after 2.4 s of silence even if nothing was decoded, after 1.2 s once
    // something was, or when it reaches 20 s regardless of silence.
    c.enable_endpoint = 1;
    c.rule1_min_trailing_silence = 2.4f;
    c.rule2_min_trailing_silence = 1.2f;
    c.rule3_min_utterance_length = 20.0f;
    if (!hotwords.text.empty()) {
        setHotwords(*cfg);
        // Unlike the offline recognizer, this one reads hotwords from memory. The config keeps its
        // own copy, so the pointer does not depend on the caller's Hotwords, and the size counts
        // bytes without the terminating zero.
        const char* text = cfg->keep(hotwords.text);
        c.hotwords_buf = text;
        c.hotwords_buf_size = static_cast<int32_t>(hotwords.text.size());
        c.model_config.modeling_unit = cfg->keep(hotwords.modelingUnit);
        c.model_config.bpe_vocab = cfg->keep(hotwords.bpeVocab);
    }
    return cfg;
}

// A threshold of 0.1 leans towards hearing speech, at the price of passing more noise on to the
// recognizer. Half a second of silence closes a segment, and 30 s is the length limit for
// continuous speech. window_size must equal the window the live transcriber feeds, hence the
// shared constant.
std::unique_ptr<VadConfig> buildVadConfig(const std::string& vadModelPath, double minSpeechDuration) {
    auto cfg = std::make_unique<VadConfig>();
    auto& c = cfg->c;
    c.silero_vad.model = cfg->keep(vadModelPath);
    c.silero_vad.threshold = 0.1f;
    c.silero_vad.min_silence_duration = 0.5f;
    c.silero_vad.min_speech_duration = static_cast<float>(minSpeechDuration);
    c.silero_vad.window_size = kVadWindowSize;
    c.silero_vad.max_speech_duration = 30.0f;
    c.sample_rate = kSampleRate;
    c.num_threads = 1;
    c.provider = cfg->keep("cpu");
    return cfg;
}

// Compares the full text, so even a difference in the patch number is refused. The error carries
// both versions.
Result<void> checkSherpaVersion(const std::string& linked, const std::string& built) {
    if (linked == built) return {};
    return fail(strf("sherpa-onnx %s is loaded but this program was built for %s; speech models are not loaded",
                     linked.c_str(), built.c_str()));
}

}  // namespace vesko
