/*
 * Checks model files before a loader gets them, so that an unusable one gives an error naming the
 * file and the key, shape or line at fault. Each check reads a graph's metadata and its input and
 * output lists through readModel() or readOnnxModelInfo(), compares them with what that model
 * family needs, and stops at the first mismatch. Token lists are parsed as text. The helpers at
 * the top hold the strict number parsing and the shape comparison that the checks share. Nothing
 * is kept between calls, and no model is run.
 */
#include "services/models/model_check.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <set>

#include "core/fsutil.h"
#include "core/strings.h"
#include "services/models/onnx_metadata.h"

namespace vesko {
namespace {

// Takes an optional minus and digits only, within 32 bits: "-1" passes, while "", "-", "+5", " 5"
// and "2147483648" are refused. The digits are checked by hand because strtoll alone would accept
// leading blanks and a plus sign. The 32-bit limit also keeps the products computed from these
// values inside long long.
bool parseInt(const std::string& s, long long& out) {
    if (s.empty()) return false;
    size_t i = (s[0] == '-') ? 1 : 0;
    if (i == s.size()) return false;
    for (size_t k = i; k < s.size(); ++k) {
        if (s[k] < '0' || s[k] > '9') return false;
    }
    // strtoll sets errno on overflow but does not clear it, so an older error would look like a
    // failure of this call.
    errno = 0;
    char* end = nullptr;
    out = std::strtoll(s.c_str(), &end, 10);
    return errno == 0 && out >= INT32_MIN && out <= INT32_MAX;
}

// Gives one part more than there are commas and keeps empty ones: "" gives one empty part, and
// "1,,2" gives three. The number checks that use it then refuse the empty part.
std::vector<std::string> splitComma(const std::string& s) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t comma = s.find(',', start);
        // Without another comma the count is huge, and substr() cuts it at the end of the string.
        parts.push_back(s.substr(start, comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return parts;
}

// The metadata of one model file, with the questions the loaders ask of it.
class Meta {
public:
    // The path is kept only to name the file in error messages.
    Meta(std::string path, OnnxModelInfo info) : path_(std::move(path)), info_(std::move(info)) {}

    const OnnxModelInfo& info() const { return info_; }

    Result<std::string> text(const std::string& key) const {
        auto it = info_.metadata.find(key);
        if (it == info_.metadata.end()) return fail(strf("%s: missing metadata key %s", path_.c_str(), quote(key).c_str()));
        return it->second;
    }

    // minimum: the smallest value the loader can work with.
    Result<long long> integer(const std::string& key, long long minimum) const {
        auto s = text(key);
        if (!s) return std::unexpected(s.error());
        long long v = 0;
        // A value that does not parse and one that is too small get separate messages, the second
        // with the limit.
        if (!parseInt(*s, v)) return notA(key, *s, "an integer");
        if (v < minimum) return fail(strf("%s: metadata %s is %lld, below %lld", path_.c_str(), quote(key).c_str(), v, minimum));
        return v;
    }

    // Comma-separated integers, at least one.
    Result<std::vector<long long>> integers(const std::string& key) const {
        auto s = text(key);
        if (!s) return std::unexpected(s.error());
        std::vector<long long> out;
        for (const auto& part : splitComma(*s)) {
            long long v = 0;
            // One bad part refuses the whole list. An empty value is refused too, since it splits
            // into one empty part.
            if (!parseInt(part, v)) return notA(key, *s, "a list of integers");
            out.push_back(v);
        }
        return out;
    }

    // Comma-separated numbers, exactly count of them.
    Result<void> floats(const std::string& key, size_t count) const {
        auto s = text(key);
        if (!s) return std::unexpected(s.error());
        auto parts = splitComma(*s);
        for (const auto& part : parts) {
            char* end = nullptr;
            std::strtod(part.c_str(), &end);
            // strtod stops at the first character it cannot use, so "1.5x" leaves a rest and is
            // refused. The message quotes 40 characters at most, as these lists can hold hundreds
            // of numbers.
            if (part.empty() || !end || *end != '\0') return notA(key, s->substr(0, 40), "a list of numbers");
        }
        if (parts.size() != count) {
            return fail(strf("%s: metadata %s has %zu numbers, expected %zu", path_.c_str(), quote(key).c_str(),
                             parts.size(), count));
        }
        return {};
    }

private:
    // Returns the bare error, which converts to the Result type of whichever method reports it.
    std::unexpected<Error> notA(const std::string& key, const std::string& value, const char* what) const {
        return fail(strf("%s: metadata %s is not %s: %s", path_.c_str(), quote(key).c_str(), what, quote(value).c_str()));
    }

    std::string path_;
    OnnxModelInfo info_;
};

// Joins reading and wrapping, so that later messages about this model carry its path.
Result<Meta> readModel(const std::string& path) {
    auto info = readOnnxModelInfo(path);
    if (!info) return std::unexpected(info.error());
    return Meta(path, std::move(*info));
}

// Checks only that each key is there and parses. A single number passes as a list of one, so
// scalar and list keys can share a table; neither lengths nor ranges are compared.
Result<void> requireIntegers(const Meta& meta, const std::vector<std::string>& keys) {
    for (const auto& key : keys) {
        auto v = meta.integers(key);
        if (!v) return std::unexpected(v.error());
    }
    return {};
}

// The decoder of every transducer family says how many tokens it knows and how many
// it looks back at.
Result<void> checkTransducerDecoder(const std::string& decoder) {
    auto meta = readModel(decoder);
    if (!meta) return std::unexpected(meta.error());
    if (auto v = meta->integer("vocab_size", 1); !v) return std::unexpected(v.error());
    if (auto v = meta->integer("context_size", 1); !v) return std::unexpected(v.error());
    return {};
}

// dims: a declared shape, -1 for a free dimension. Refuses a shape of another rank, and
// a fixed dimension that differs from want (want -1: any).
Result<void> requireDims(const std::string& path, const char* what, const std::string& name,
                         const std::vector<int64_t>& dims, const std::vector<int64_t>& want) {
    // Writes a free dimension as a question mark, for example [? 1 160000].
    auto text = [](const std::vector<int64_t>& d) {
        std::string s = "[";
        for (size_t i = 0; i < d.size(); ++i) s += (i ? " " : "") + (d[i] < 0 ? std::string("?") : std::to_string(d[i]));
        return s + "]";
    };
    if (dims.empty()) return {};  // undeclared: the runtime finds out
    bool ok = dims.size() == want.size();
    // The loop runs only while ok holds, so with different ranks want is not read past its end. A
    // -1 on either side matches any size: [-1, 80] fits [4, 80], but [4, 64] does not.
    for (size_t i = 0; ok && i < dims.size(); ++i) ok = want[i] < 0 || dims[i] < 0 || dims[i] == want[i];
    if (ok) return {};
    return fail(strf("%s: %s %s has shape %s, expected %s", path.c_str(), what, quote(name).c_str(), text(dims).c_str(),
                     text(want).c_str()));
}

}  // namespace

// Asks only that the file can be read as an ONNX model; its metadata and graph are not judged.
Result<void> checkOnnxFile(const std::string& path) {
    auto info = readOnnxModelInfo(path);
    if (!info) return std::unexpected(info.error());
    return {};
}

// Every line that is not blank must end in an id of zero or more, with at most one field before
// it. A line holding just an id passes, which covers a symbol that is itself white space. Whether
// ids repeat or leave gaps is not checked here.
Result<void> checkTokensFile(const std::string& path) {
    auto data = readFile(path);
    if (!data) return std::unexpected(data.error());
    size_t lineNo = 0, tokens = 0;
    size_t pos = 0;
    while (pos < data->size()) {
        size_t nl = data->find('\n', pos);
        // The last line may lack its newline; pos then moves past the end and the loop stops.
        if (nl == std::string::npos) nl = data->size();
        std::string_view line(data->data() + pos, nl - pos);
        pos = nl + 1;
        // Blank lines are counted too, so the number in the message matches what an editor shows.
        ++lineNo;
        std::vector<std::string_view> fields;
        size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
            size_t start = i;
            while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
            if (i > start) fields.push_back(line.substr(start, i - start));
        }
        if (fields.empty()) continue;
        long long id = 0;
        if (fields.size() > 2 || !parseInt(std::string(fields.back()), id) || id < 0) {
            return fail(strf("%s: line %zu is not \"<symbol> <id>\"", path.c_str(), lineNo));
        }
        ++tokens;
    }
    // An empty file, or one of blank lines only, has passed the loop without an error and is
    // refused here.
    if (tokens == 0) return fail(strf("%s holds no tokens", path.c_str()));
    return {};
}

// The metadata is read from the encoder; the decoder only has to be a readable model. The facts
// returned come from that same metadata.
Result<WhisperModelFacts> checkWhisperModel(const std::string& encoder, const std::string& decoder,
                                            const std::string& tokens) {
    auto meta = readModel(encoder);
    if (!meta) return std::unexpected(meta.error());
    struct Limit {
        const char* key;
        long long minimum;
    };
    // Counts and sizes start at 1, while token ids and flags may be 0.
    static const Limit limits[] = {
        {"n_mels", 1},    {"n_text_layer", 1},   {"n_text_ctx", 1}, {"n_text_state", 1},
        {"n_vocab", 1},   {"sot", 0},            {"eot", 0},        {"blank_id", 0},
        {"translate", 0}, {"transcribe", 0},     {"is_multilingual", 0},
        {"no_timestamps", 0}, {"no_speech", 0},
    };
    for (const auto& l : limits) {
        if (auto v = meta->integer(l.key, l.minimum); !v) return std::unexpected(v.error());
    }
    if (auto v = meta->integers("sot_sequence"); !v) return std::unexpected(v.error());

    WhisperModelFacts facts;
    // Read without a check, because the loop above has already accepted this key with the same
    // minimum.
    facts.multilingual = *meta->integer("is_multilingual", 0) != 0;
    // The language keys are required only of a multilingual model; for any other one the list of
    // languages is not filled.
    if (facts.multilingual) {
        auto ids = meta->integers("all_language_tokens");
        if (!ids) return std::unexpected(ids.error());
        auto codes = meta->text("all_language_codes");
        if (!codes) return std::unexpected(codes.error());
        facts.languages = splitComma(*codes);
        // There must be one code for each token id: "en,de,fr" with two ids is refused.
        if (facts.languages.size() != ids->size()) {
            return fail(strf("%s: %zu language codes for %zu language tokens", encoder.c_str(),
                             facts.languages.size(), ids->size()));
        }
    }
    if (auto r = checkOnnxFile(decoder); !r) return std::unexpected(r.error());
    if (auto r = checkTokensFile(tokens); !r) return std::unexpected(r.error());
    return facts;
}

// The encoder's model_type is settled first, so a file of another family fails with that reason
// and not with a missing key of some other part.
Result<void> checkOfflineTransducerModel(const std::string& encoder, const std::string& decoder,
                                         const std::string& joiner, const std::string& tokens) {
    auto meta = readModel(encoder);
    if (!meta) return std::unexpected(meta.error());
    auto type = meta->text("model_type");
    if (!type) return std::unexpected(type.error());
    static const std::set<std::string> known = {"zipformer2", "zipformer", "conformer"};
    // This set differs from the streaming check's table, which takes lstm as well.
    if (!known.count(*type)) return fail(strf("%s: unsupported model_type %s", encoder.c_str(), quote(*type).c_str()));
    if (auto r = checkTransducerDecoder(decoder); !r) return r;
    if (auto r = checkOnnxFile(joiner); !r) return r;
    return checkTokensFile(tokens);
}

namespace {

// The tokens file's symbols by id; the caller has checked its lines.
std::map<long long, std::string> tokenSymbols(const std::string& path) {
    // A file that cannot be read gives an empty map. An id that occurs twice keeps the symbol of
    // its later line, so the map can be smaller than the number of lines.
    std::map<long long, std::string> out;
    auto data = readFile(path);
    if (!data) return out;
    size_t pos = 0;
    while (pos < data->size()) {
        size_t nl = data->find('\n', pos);
        if (nl == std::string::npos) nl = data->size();
        std::string line = data->substr(pos, nl - pos);
        pos = nl + 1;
        // The id is what follows the last blank and the symbol what precedes the first: "abc 12"
        // gives out[12] = "abc". A line without a blank is skipped.
        size_t sp = line.find_last_of(" \t");
        if (sp == std::string::npos) continue;
        long long id = 0;
        if (parseInt(line.substr(sp + 1), id)) out[id] = line.substr(0, line.find_first_of(" \t"));
    }
    return out;
}

// The number of inputs must match exactly, since a caller has to feed each one; further outputs
// beyond the minimum are accepted.
Result<void> requireInputs(const Meta& meta, const std::string& path, size_t inputs, size_t minOutputs) {
    const auto& info = meta.info();
    if (info.inputs.size() != inputs || info.outputs.size() < minOutputs) {
        return fail(strf("%s: expected %zu inputs and at least %zu outputs, found inputs %s, outputs %s",
                         path.c_str(), inputs, minOutputs, listText(info.inputs).c_str(),
                         listText(info.outputs).c_str()));
    }
    return {};
}

}  // namespace

// Beyond the single files, this checks that they belong together: the encoder's vocab_size has to
// agree with the width of the joiner's output and with the tokens file.
Result<void> checkNemoTransducerModel(const std::string& encoder, const std::string& decoder,
                                      const std::string& joiner, const std::string& tokens) {
    auto meta = readModel(encoder);
    if (!meta) return std::unexpected(meta.error());
    auto vocab = meta->integer("vocab_size", 1);
    if (!vocab) return std::unexpected(vocab.error());
    for (const char* key : {"subsampling_factor", "pred_rnn_layers", "pred_hidden"}) {
        if (auto v = meta->integer(key, 1); !v) return std::unexpected(v.error());
    }
    // The input and output counts tell the parts apart, so files given in the wrong order are
    // mostly caught here; the encoder and the joiner differ only in the outputs they need.
    if (auto r = requireInputs(*meta, encoder, 2, 2); !r) return r;
    auto dec = readModel(decoder);
    if (!dec) return std::unexpected(dec.error());
    if (auto r = requireInputs(*dec, decoder, 4, 4); !r) return r;
    auto joi = readModel(joiner);
    if (!joi) return std::unexpected(joi.error());
    if (auto r = requireInputs(*joi, joiner, 2, 1); !r) return r;

    // vocab_size leaves out the blank: 1024 stands for 1025 tokens, with ids 0 to 1024.
    long long withBlank = *vocab + 1;
    // Indexing the first output relies on requireInputs() having found at least one.
    const auto& out = joi->info().outputDims[0];
    // An undeclared shape counts as -1, as a free last dimension does. Both are refused below,
    // unlike in requireDims(), because the width cannot be compared.
    long long width = out.empty() ? -1 : out.back();
    auto url = meta->info().metadata.find("url");
    // The family is read from the model's url entry; without that entry the model is taken as a
    // plain transducer.
    bool tdt = url != meta->info().metadata.end() && url->second.find("tdt") != std::string::npos;
    // With 1025 tokens, a plain joiner must be exactly 1025 wide. A tdt joiner also scores
    // durations, so it needs 1026 or more.
    if (tdt ? width <= withBlank : width != withBlank) {
        return fail(strf("%s: output width %lld does not fit a vocabulary of %lld tokens%s", joiner.c_str(), width,
                         withBlank, tdt ? " and durations" : ""));
    }

    // Has to come before tokenSymbols(), which skips lines it cannot read instead of reporting
    // them.
    if (auto r = checkTokensFile(tokens); !r) return r;
    auto symbols = tokenSymbols(tokens);
    // The map counts distinct ids, so a repeated id shows up here as a missing token.
    if (static_cast<long long>(symbols.size()) != withBlank) {
        return fail(strf("%s holds %zu tokens, the model has %lld", tokens.c_str(), symbols.size(), withBlank));
    }
    // The map is ordered, so rbegin() is the highest id. As the ids are distinct and not negative,
    // a count of 1025 with a highest id of 1024 also proves that there are no gaps.
    if (symbols.rbegin()->second != "<blk>" || symbols.rbegin()->first != withBlank - 1) {
        return fail(strf("%s: the last token is not the blank <blk>", tokens.c_str()));
    }
    return {};
}

// No metadata is consulted for this family; the parts are recognised by how many inputs and
// outputs they have.
Result<void> checkMoonshineModel(const std::string& preprocessor, const std::string& encoder,
                                 const std::string& uncachedDecoder, const std::string& cachedDecoder,
                                 const std::string& tokens) {
    struct Part {
        const std::string& path;
        size_t inputs, minOutputs;
    };
    // At least two outputs are asked of the uncached decoder: the scores and one state or more.
    const Part parts[] = {{preprocessor, 1, 1}, {encoder, 2, 1}, {uncachedDecoder, 3, 2}};
    for (const auto& p : parts) {
        auto m = readModel(p.path);
        if (!m) return std::unexpected(m.error());
        if (auto r = requireInputs(*m, p.path, p.inputs, p.minOutputs); !r) return r;
    }
    auto uncached = readModel(uncachedDecoder);
    auto cached = readModel(cachedDecoder);
    if (!cached) return std::unexpected(cached.error());
    // The cached decoder takes back every state the uncached one gave, and gives them anew.
    size_t states = uncached->info().outputs.size() - 1;
    // If the uncached decoder gives 25 outputs, 24 of them are states, so the cached one must take
    // 27 inputs and give at least 25 outputs. The subtraction cannot wrap, since the loop above
    // required two outputs.
    if (auto r = requireInputs(*cached, cachedDecoder, 3 + states, 1 + states); !r) return r;
    return checkTokensFile(tokens);
}

// Everything but the token list sits in one file, so metadata and graph are both checked on the
// same model.
Result<void> checkSenseVoiceModel(const std::string& model, const std::string& tokens) {
    auto meta = readModel(model);
    if (!meta) return std::unexpected(meta.error());
    if (auto v = meta->integer("vocab_size", 1); !v) return std::unexpected(v.error());
    // Kept, unlike the other values, because it sets the length of the two lists checked below.
    auto window = meta->integer("lfr_window_size", 1);
    if (!window) return std::unexpected(window.error());
    for (const char* key : {"lfr_window_shift"}) {
        if (auto v = meta->integer(key, 1); !v) return std::unexpected(v.error());
    }
    // These are flags and ids, so 0 is a valid value.
    for (const char* key : {"normalize_samples", "with_itn", "without_itn", "lang_auto", "lang_zh", "lang_en",
                            "lang_ja", "lang_ko", "lang_yue"}) {
        if (auto v = meta->integer(key, 0); !v) return std::unexpected(v.error());
    }
    // One mean and one scale per input feature: 80 filter-bank bins per frame of the window.
    for (const char* key : {"neg_mean", "inv_stddev"}) {
        // A window of 7 frames calls for 7 * 80 = 560 numbers in each list.
        if (auto r = meta->floats(key, static_cast<size_t>(80 * *window)); !r) return r;
    }
    if (auto r = requireInputs(*meta, model, 4, 1); !r) return r;
    return checkTokensFile(tokens);
}

// The encoder's model_type picks the list of keys to require, so supporting another family means
// adding its row to the table. The decoder, joiner and tokens are checked alike for all families.
Result<void> checkStreamingTransducerModel(const std::string& encoder, const std::string& decoder,
                                           const std::string& joiner, const std::string& tokens) {
    auto meta = readModel(encoder);
    if (!meta) return std::unexpected(meta.error());
    auto type = meta->text("model_type");
    if (!type) return std::unexpected(type.error());
    // What each encoder family reads when the recognizer is created.
    static const std::map<std::string, std::vector<std::string>> required = {
        {"zipformer2", {"encoder_dims", "query_head_dims", "value_head_dims", "num_heads", "num_encoder_layers",
                        "cnn_module_kernels", "left_context_len", "T", "decode_chunk_len"}},
        {"zipformer", {"encoder_dims", "attention_dims", "num_encoder_layers", "cnn_module_kernels",
                       "left_context_len", "T", "decode_chunk_len"}},
        {"conformer", {"num_encoder_layers", "T", "decode_chunk_len", "left_context", "encoder_dim", "pad_length",
                       "cnn_module_kernel"}},
        {"lstm", {"num_encoder_layers", "T", "decode_chunk_len", "rnn_hidden_size", "d_model"}},
    };
    auto it = required.find(*type);
    // An unknown family is refused before any key is looked at, as there is no list to check it
    // against.
    if (it == required.end()) return fail(strf("%s: unsupported model_type %s", encoder.c_str(), quote(*type).c_str()));
    // The keys only have to hold integers; whether lists such as encoder_dims and num_heads have
    // equal lengths is not compared.
    if (auto r = requireIntegers(*meta, it->second); !r) return r;
    if (auto r = checkTransducerDecoder(decoder); !r) return r;
    if (auto r = checkOnnxFile(joiner); !r) return r;
    return checkTokensFile(tokens);
}

// The pipeline reads these keys when it is created and ends the process when one is
// missing or unusable; the graph must take [N, 1, window_size] samples and give
// [N, frames, num_classes] scores, frames as the receptive field implies.
Result<void> checkPyannoteSegmentationModel(const std::string& path) {
    auto meta = readModel(path);
    if (!meta) return std::unexpected(meta.error());
    struct Limit {
        const char* key;
        long long minimum;
    };
    static const Limit limits[] = {
        {"sample_rate", 1},  {"window_size", 1},          {"receptive_field_size", 1}, {"receptive_field_shift", 1},
        {"num_speakers", 1}, {"powerset_max_classes", 1}, {"num_classes", 1},
    };
    // Filled by the loop for every key in the table, so the lookups below find real values and not
    // the zero that operator[] would insert.
    std::map<std::string, long long> v;
    for (const auto& l : limits) {
        auto n = meta->integer(l.key, l.minimum);
        if (!n) return std::unexpected(n.error());
        v[l.key] = *n;
    }
    long long window = v["window_size"], field = v["receptive_field_size"], shift = v["receptive_field_shift"];
    long long speakers = v["num_speakers"], maxClasses = v["powerset_max_classes"];
    // Also keeps the frame count below at one or more, since window - field cannot be negative
    // after this.
    if (field > window) {
        return fail(strf("%s: receptive_field_size %lld is larger than window_size %lld", path.c_str(), field, window));
    }
    // The library builds its powerset mapping for at most two speakers at once.
    if (maxClasses > 2 || maxClasses > speakers) {
        return fail(strf("%s: powerset_max_classes %lld is not supported with num_speakers %lld", path.c_str(),
                         maxClasses, speakers));
    }
    // One class for silence, one per speaker and one per pair when two may overlap. Three speakers
    // give 1 + 3 + 3 = 7 classes, or 1 + 3 = 4 when powerset_max_classes is 1.
    long long classes = 1 + speakers + (maxClasses == 2 ? speakers * (speakers - 1) / 2 : 0);
    if (v["num_classes"] != classes) {
        return fail(strf("%s: num_classes is %lld, the powerset of %lld speakers has %lld", path.c_str(),
                         v["num_classes"], speakers, classes));
    }
    const auto& info = meta->info();
    // Makes sure there is a first input and a first output before their names and shapes are read
    // below.
    if (info.inputs.size() != 1 || info.outputs.empty()) {
        return fail(strf("%s: expected one input and an output, found inputs %s, outputs %s", path.c_str(),
                         listText(info.inputs).c_str(), listText(info.outputs).c_str()));
    }
    // Only the batch dimension is free; a fixed sample count other than window_size is refused.
    if (auto r = requireDims(path, "input", info.inputs[0], info.inputDims[0], {-1, 1, window}); !r) return r;
    // The first frame needs a whole receptive field and each further one a whole shift. A window
    // of 1000 with field 200 and shift 100 gives 800 / 100 + 1 = 9 frames; a remainder that fills
    // no shift is dropped by the integer division.
    long long frames = (window - field) / shift + 1;
    return requireDims(path, "output", info.outputs[0], info.outputDims[0], {-1, frames, classes});
}

// Keys the extractor reads when it is created or first used; a missing one, an unknown
// framework or normalisation, or a graph of other sizes ends the process.
Result<void> checkSpeakerEmbeddingModel(const std::string& path) {
    auto meta = readModel(path);
    if (!meta) return std::unexpected(meta.error());
    auto framework = meta->text("framework");
    if (!framework) return std::unexpected(framework.error());
    // Compared exactly, so another spelling or letter case of a framework's name is refused.
    if (*framework != "wespeaker" && *framework != "3d-speaker") {
        return fail(strf("%s: unsupported framework %s", path.c_str(), quote(*framework).c_str()));
    }
    // Kept for the comparison with the graph's output below; sample_rate and normalize_samples
    // only have to be usable numbers.
    auto dim = meta->integer("output_dim", 1);
    if (!dim) return std::unexpected(dim.error());
    if (auto n = meta->integer("sample_rate", 1); !n) return std::unexpected(n.error());
    if (auto n = meta->integer("normalize_samples", 0); !n) return std::unexpected(n.error());
    auto language = meta->text("language");
    if (!language) return std::unexpected(language.error());
    // text() accepts an empty value, so this key needs a check of its own.
    if (language->empty()) return fail(strf("%s: metadata %s is empty", path.c_str(), quote("language").c_str()));
    // This key is optional: missing and empty both pass, and the only other value accepted is
    // "global-mean".
    if (auto it = meta->info().metadata.find("feature_normalize_type"); it != meta->info().metadata.end()) {
        if (!it->second.empty() && it->second != "global-mean") {
            return fail(strf("%s: unsupported feature_normalize_type %s", path.c_str(), quote(it->second).c_str()));
        }
    }
    const auto& info = meta->info();
    if (info.inputs.size() != 1 || info.outputs.empty()) {
        return fail(strf("%s: expected one input and an output, found inputs %s, outputs %s", path.c_str(),
                         listText(info.inputs).c_str(), listText(info.outputs).c_str()));
    }
    // The extractor feeds 80-bin filter-bank frames and reads output_dim numbers.
    if (auto r = requireDims(path, "input", info.inputs[0], info.inputDims[0], {-1, -1, 80}); !r) return r;
    // Ties the metadata to the graph: with output_dim 256 the output must be [N, 256], though a
    // dimension left free or a shape left undeclared passes.
    return requireDims(path, "output", info.outputs[0], info.outputDims[0], {-1, *dim});
}

// The version is recognised by the names of the graph's inputs and outputs alone; the metadata is
// not consulted.
Result<void> checkSileroVadModel(const std::string& path) {
    auto info = readOnnxModelInfo(path);
    if (!info) return std::unexpected(info.error());
    using Names = std::vector<std::string>;
    // Comparing the lists as a whole makes order and count matter too: the same names in another
    // order, or one more output, match neither version.
    bool v4 = info->inputs == Names{"input", "sr", "h", "c"} && info->outputs == Names{"output", "hn", "cn"};
    bool v5 = info->inputs == Names{"input", "state", "sr"} && info->outputs == Names{"output", "stateN"};
    if (!v4 && !v5) {
        return fail(strf("%s is no Silero VAD v4 or v5 model: inputs %s, outputs %s", path.c_str(),
                         listText(info->inputs).c_str(), listText(info->outputs).c_str()));
    }
    return {};
}

}  // namespace vesko
