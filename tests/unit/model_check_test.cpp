// The ONNX reader and the model checks, on hand-built protobuf bytes and on the
// generated test models.
#include <gtest/gtest.h>

#include <functional>

#include <map>
#include <string>
#include <vector>

#include "core/fsutil.h"
#include "services/models/model_check.h"
#include "services/speech/asr_config.h"
#include "services/models/onnx_metadata.h"
#include "tests/fixtures/asr_fixtures.h"
#include "tests/unit/protobuf_writer.h"
#include "tests/unit/test_util.h"

using namespace vesko;

namespace {

using namespace protobuf_writer;

// Encodes small ONNX models as raw protobuf bytes, feeds them to the metadata reader and to the
// checks for each model family, and then runs the same checks on the generated test models. A
// ModelSpec says what a model holds, modelBytes turns it into bytes and writeModel puts those in a
// temporary directory. The graphs could not run: the checks judge by metadata, input and output
// names and the tokens file. Most tests compare the whole error message, so its wording and the
// path in front are part of what is fixed here.
struct ModelSpec {
    std::map<std::string, std::string> metadata;
    // The tests fill this struct by position, so the order metadata, inputs, outputs,
    // initializers, graph must stay. Swapping two of these lists would still compile and would
    // test something else.
    std::vector<std::string> inputs, outputs, initializers;
    // False leaves field 7 out altogether, which is how the "no graph" refusal is reached.
    bool graph = true;
};

// Works from the inside out, because a length-delimited field starts with the size of its content:
// the graph must be complete before it can be wrapped as field 7.
std::string modelBytes(const ModelSpec& m) {
    std::string graph;
    graph += lenField(1, lenField(4, "Identity"));  // a node, skipped unread
    // The payload bytes are 0x01, which read as a tag would mean field number 0. A reader that
    // strays into the tensor data therefore fails instead of passing by luck.
    for (const auto& name : m.initializers) {
        // A tensor with a name and a large raw_data field that the reader must skip.
        graph += lenField(5, intField(1, 4) + lenField(8, name) + lenField(9, std::string(100000, '\x01')));
    }
    // An input or output carries a name and no type, so these tests also show that the reader does
    // not ask for one.
    for (const auto& name : m.inputs) graph += lenField(11, lenField(1, name));
    for (const auto& name : m.outputs) graph += lenField(12, lenField(1, name));
    std::string model = intField(1, 8);                 // ir_version
    model += lenField(2, "test");                        // producer_name
    model += lenField(8, lenField(1, "") + intField(2, 13));  // opset_import
    // Field 7 comes after field 8 on purpose or not, but protobuf allows any order, so a reader
    // that expects rising field numbers fails on these bytes.
    if (m.graph) model += lenField(7, graph);
    // Metadata goes last, and RefusesMalformedBytes depends on that: cutting one byte off the end
    // has to damage field 14. The map hands out its keys sorted, so the bytes are the same on each
    // run.
    for (const auto& [k, v] : m.metadata) model += lenField(14, lenField(1, k) + lenField(2, v));
    return model;
}

// Returns the full path because the checks put it at the start of their messages. A second call
// with the same name replaces the file.
std::string writeModel(const TempDir& dir, const std::string& name, const ModelSpec& m) {
    std::string path = dir.path() + "/" + name;
    writeText(path, modelBytes(m));
    return path;
}

TEST(OnnxModelInfo, ReadsMetadataAndGraphNames) {
    ModelSpec m;
    // The entry with an empty value must come back as a key with an empty string. Dropping it
    // would make a present key look like a missing one.
    m.metadata = {{"model_type", "zipformer2"}, {"vocab_size", "500"}, {"empty", ""}};
    m.inputs = {"x", "weight", "x_lens"};
    m.outputs = {"y", "y_lens"};
    // "weight" stands among the inputs as well, as older ONNX files list their weights there. It
    // sits between the two real inputs, so the result also shows that the remaining names keep
    // their order.
    m.initializers = {"weight"};
    auto info = parseOnnxModelInfo(modelBytes(m));
    // GoogleTest evaluates what follows << only when the assertion fails, so error() is not called
    // on a result that holds a value. The same pattern is used throughout these tests.
    ASSERT_TRUE(info) << info.error().message;
    EXPECT_EQ(info->metadata, m.metadata);
    EXPECT_EQ(info->inputs, (std::vector<std::string>{"x", "x_lens"}));  // initializers are no inputs
    EXPECT_EQ(info->outputs, m.outputs);
}

TEST(OnnxModelInfo, RefusesMalformedBytes) {
    // The model ends with the metadata entry a=b. Without its last byte, field 14 announces one
    // byte more than is left. The cases that append to it are read after a complete model, so
    // trailing bytes have to be parsed too and may not be ignored.
    std::string good = modelBytes(ModelSpec{{{"a", "b"}}, {"x"}, {"y"}, {}});
    // A tag is the field number shifted left by three, plus the wire type: 0x0b is 1 * 8 + 3, so
    // field 1 with wire type 3, and 0x07 is field 0. In 0x08 0xff 0xff both value bytes have the
    // continuation bit set, so the varint has no end. The nested 0x0a 0x05 announces five bytes
    // where two follow. Twelve 0xff bytes are more than the ten a varint may take.
    struct Case {
        std::string bytes;
        const char* error;
    } cases[] = {
        {good.substr(0, good.size() - 1), "not an ONNX model: field 14 runs past the end"},
        {modelBytes(ModelSpec{{}, {}, {}, {}, false}), "not an ONNX model: no graph"},
        {good + "\x0b", "not an ONNX model: unsupported wire type 3 in field 1"},
        {good + "\x07", "not an ONNX model: field number 0"},
        {good + "\x08\xff\xff", "not an ONNX model: truncated varint in field 1"},
        {intField(7, 3), "not an ONNX model: model field 7 is not a message"},
        {lenField(7, lenField(11, "\x0a\x05" "ab")), "not an ONNX model: field 1 runs past the end"},
        {lenField(7, "") + lenField(14, intField(1, 5)), "not an ONNX model: metadata entry with a non-string field"},
        {std::string(12, '\xff'), "not an ONNX model: truncated field tag"},
    };
    for (const auto& c : cases) {
        auto info = parseOnnxModelInfo(c.bytes);
        ASSERT_FALSE(info) << c.error;
        EXPECT_EQ(info.error().message, c.error);
    }
}

// An empty file gets its own message and never reaches the parser's "not an ONNX model" wording,
// which would mislead someone whose download was cut off at zero bytes.
TEST(OnnxModelInfo, FileErrors) {
    TempDir dir;
    std::string empty = dir.path() + "/empty.onnx";
    writeText(empty, "");
    auto r = readOnnxModelInfo(empty);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, empty + " is empty");

    // A failed open reads "open <path>: <reason>", while the other refusals start with the path
    // itself.
    r = readOnnxModelInfo(dir.path() + "/missing.onnx");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "open " + dir.path() + "/missing.onnx: no such file or directory");

    // On Linux a directory can be opened for reading, so a successful open is not enough and the
    // reader has to look at the file type.
    r = readOnnxModelInfo(dir.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, dir.path() + " is not a regular file");
}

TEST(OnnxModelInfo, GeneratedModels) {
    std::string models = asrtest::modelsDir();
    auto enc = readOnnxModelInfo(models + "/sherpa-onnx-whisper-tiny.en/tiny.en-encoder.onnx");
    ASSERT_TRUE(enc) << enc.error().message;
    EXPECT_EQ(enc->metadata.at("n_mels"), "80");
    EXPECT_EQ(enc->metadata.at("sot_sequence"), "4");
    EXPECT_EQ(enc->inputs, std::vector<std::string>{"mel"});
    EXPECT_EQ(enc->outputs, (std::vector<std::string>{"n_layer_cross_k", "n_layer_cross_v"}));

    auto dec = readOnnxModelInfo(models + "/sherpa-onnx-whisper-tiny.en/tiny.en-decoder.onnx");
    ASSERT_TRUE(dec) << dec.error().message;
    // No metadata at all is a valid result for the reader. Whether a key is needed is decided by
    // the checks, and for Whisper they look for it in the encoder.
    EXPECT_TRUE(dec->metadata.empty());
    EXPECT_EQ(dec->inputs, (std::vector<std::string>{"tokens", "in_n_layer_self_k_cache", "in_n_layer_self_v_cache",
                                                      "n_layer_cross_k", "n_layer_cross_v", "offset"}));

    auto seg = readOnnxModelInfo(models + "/diarization/sherpa-onnx-pyannote-segmentation-3-0/model.onnx");
    ASSERT_TRUE(seg) << seg.error().message;
    EXPECT_EQ(seg->metadata.at("window_size"), "32000");
    EXPECT_EQ(seg->metadata.at("model_type"), "pyannote-segmentation-3.0");

    // Only the front of the message is compared, since the fault named after it depends on the
    // bytes in the file. The file reader puts "<path> is " before the parser's own "not an ONNX
    // model: ".
    auto garbage = readOnnxModelInfo(models + "/broken/garbage.onnx");
    ASSERT_FALSE(garbage);
    EXPECT_TRUE(garbage.error().message.starts_with(models + "/broken/garbage.onnx is not an ONNX model: "))
        << garbage.error().message;
}

// --- checks

const std::map<std::string, std::string> kWhisperMeta = {
    {"n_mels", "80"}, {"n_text_layer", "4"}, {"n_text_ctx", "448"}, {"n_text_state", "384"},
    {"n_vocab", "51864"}, {"sot", "50257"}, {"eot", "50256"}, {"blank_id", "220"}, {"translate", "50358"},
    {"transcribe", "50359"}, {"is_multilingual", "0"}, {"no_timestamps", "50363"}, {"no_speech", "50362"},
    {"sot_sequence", "50257"},
};

struct WhisperFiles {
    std::string encoder, decoder, tokens;
};
// The metadata goes into the encoder alone and the decoder gets none. Fixed file names let a
// second call in the same directory repair files a test has damaged.
WhisperFiles writeWhisper(const TempDir& dir, const std::map<std::string, std::string>& meta) {
    WhisperFiles f{writeModel(dir, "enc.onnx", ModelSpec{meta, {"mel"}, {"k", "v"}, {}}),
                   writeModel(dir, "dec.onnx", ModelSpec{{}, {"tokens"}, {"logits"}, {}}), dir.path() + "/tokens.txt"};
    // Two tokens are enough although kWhisperMeta gives n_vocab as 51864: the check does not
    // compare the two counts.
    writeText(f.tokens, "IQ== 0\nIg== 1\n");
    return f;
}

// Each case starts from the complete kWhisperMeta and changes what its name says, so one fault
// decides the result. The base has is_multilingual 0 and no language keys and is accepted. With 1
// the tokens are asked for first, then the codes, then equal counts.
TEST(ModelCheck, WhisperMetadata) {
    struct Case {
        // The lower bounds differ: n_mels must be at least 1, while a token id such as eot may be
        // 0 but not -1. A number beyond 32 bits, like 99999999999, is reported as no integer.
        // Lists allow neither an empty item nor a space after the comma.
        const char* what;
        std::map<std::string, std::string> changes;  // "" value: remove the key
        std::string error;                           // "" = accepted
    } cases[] = {
        {"complete", {}, ""},
        {"missing key", {{"n_text_ctx", ""}}, "enc.onnx: missing metadata key \"n_text_ctx\""},
        {"missing sot_sequence", {{"sot_sequence", ""}}, "enc.onnx: missing metadata key \"sot_sequence\""},
        {"not a number", {{"n_mels", "abc"}}, "enc.onnx: metadata \"n_mels\" is not an integer: \"abc\""},
        {"zero mels", {{"n_mels", "0"}}, "enc.onnx: metadata \"n_mels\" is 0, below 1"},
        {"negative token", {{"eot", "-1"}}, "enc.onnx: metadata \"eot\" is -1, below 0"},
        {"too large", {{"n_vocab", "99999999999"}}, "enc.onnx: metadata \"n_vocab\" is not an integer: \"99999999999\""},
        {"bad sequence", {{"sot_sequence", "50257,,50359"}},
         "enc.onnx: metadata \"sot_sequence\" is not a list of integers: \"50257,,50359\""},
        {"sequence with spaces", {{"sot_sequence", "50257, 50359"}},
         "enc.onnx: metadata \"sot_sequence\" is not a list of integers: \"50257, 50359\""},
        {"multilingual without languages", {{"is_multilingual", "1"}},
         "enc.onnx: missing metadata key \"all_language_tokens\""},
        {"multilingual, codes missing", {{"is_multilingual", "1"}, {"all_language_tokens", "50259"}},
         "enc.onnx: missing metadata key \"all_language_codes\""},
        {"multilingual, counts differ",
         {{"is_multilingual", "1"}, {"all_language_tokens", "50259,50260"}, {"all_language_codes", "en"}},
         "enc.onnx: 1 language codes for 2 language tokens"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        auto meta = kWhisperMeta;
        for (const auto& [k, v] : c.changes) {
            // Because an empty value means removal, this table cannot express a key that is
            // present but empty.
            if (v.empty()) meta.erase(k);
            else meta[k] = v;
        }
        auto f = writeWhisper(dir, meta);
        auto r = checkWhisperModel(f.encoder, f.decoder, f.tokens);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.what << ": " << r.error().message;
        } else {
            // ASSERT leaves the whole test, not just this case. That is wanted, as the next line
            // reads error(), which needs a failed result.
            ASSERT_FALSE(r) << c.what;
            EXPECT_EQ(r.error().message, dir.path() + "/" + c.error) << c.what;
        }
    }
}

TEST(ModelCheck, WhisperLanguages) {
    TempDir dir;
    auto meta = kWhisperMeta;
    meta["is_multilingual"] = "1";
    meta["all_language_tokens"] = "50259,50261";
    // Two codes for two tokens satisfy the count check that refuses one code for two tokens above.
    // The languages come back in the order of this list.
    meta["all_language_codes"] = "en,de";
    auto f = writeWhisper(dir, meta);
    auto facts = checkWhisperModel(f.encoder, f.decoder, f.tokens);
    ASSERT_TRUE(facts) << facts.error().message;
    EXPECT_TRUE(facts->multilingual);
    EXPECT_EQ(facts->languages, (std::vector<std::string>{"en", "de"}));
}

TEST(ModelCheck, WhisperCompanionFiles) {
    TempDir dir;
    auto f = writeWhisper(dir, kWhisperMeta);
    // Empties the decoder after a full set was written, so the encoder and the tokens file cannot
    // be what is refused.
    writeText(f.decoder, "");
    auto r = checkWhisperModel(f.encoder, f.decoder, f.tokens);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, f.decoder + " is empty");

    // Writes the set again because the decoder is still empty from the step above. Otherwise that
    // fault could be reported in place of the missing tokens file.
    f = writeWhisper(dir, kWhisperMeta);
    std::filesystem::remove(f.tokens);
    r = checkWhisperModel(f.encoder, f.decoder, f.tokens);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "open " + f.tokens + ": no such file or directory");
}

// A line holds a symbol and an id that is not negative, so "b 1 2", "b x" and "a -1" are refused.
// An id alone is accepted, because splitting at blanks loses a symbol that is itself a space.
TEST(ModelCheck, TokensFile) {
    struct Case {
        std::string text;
        // Each entry brings its own separator. A fault in one line starts with a colon and the
        // line number, counted from 1, while " holds no tokens" speaks of the whole file, whether
        // it is empty or has blank lines only.
        std::string error;  // after "<path>"
    } cases[] = {
        {"<blk> 0\n\xE2\x96\x81the 1\n", ""},
        {"IQ== 0\r\n\nIg== 1\n", ""},     // blank lines, CRLF
        {"220\nIg== 1\n", ""},            // id alone: the symbol is a space
        {"a 0\nb 1 2\n", ": line 2 is not \"<symbol> <id>\""},
        {"a 0\nb x\n", ": line 2 is not \"<symbol> <id>\""},
        {"a -1\n", ": line 1 is not \"<symbol> <id>\""},
        {"\n\n", " holds no tokens"},
        {"", " holds no tokens"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        std::string path = dir.path() + "/tokens.txt";
        writeText(path, c.text);
        auto r = checkTokensFile(path);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.text << ": " << r.error().message;
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().message, path + c.error);
        }
    }
}

TEST(ModelCheck, Transducers) {
    // The complete set for a streaming encoder, from which cases take away or spoil one key. An
    // offline encoder passes with model_type alone.
    const std::map<std::string, std::string> zipformer2 = {
        {"model_type", "zipformer2"},       {"encoder_dims", "192,256"}, {"query_head_dims", "32,32"},
        {"value_head_dims", "12,12"},       {"num_heads", "4,4"},        {"num_encoder_layers", "2,2"},
        {"cnn_module_kernels", "31,31"},    {"left_context_len", "128,64"}, {"T", "45"},
        {"decode_chunk_len", "32"},
    };
    // Several streaming cases pass an empty decoder map and still expect an encoder error, which
    // fixes the order: the encoder is checked before the decoder. Within the encoder, model_type
    // comes first, as its value decides whether the other keys are looked for.
    struct Case {
        const char* what;
        bool streaming;
        std::map<std::string, std::string> encoder, decoder;
        std::string error;  // after the directory
    } cases[] = {
        {"streaming zipformer2", true, zipformer2, {{"vocab_size", "500"}, {"context_size", "2"}}, ""},
        {"streaming without model_type", true, {}, {}, "/enc.onnx: missing metadata key \"model_type\""},
        {"streaming unknown type", true, {{"model_type", "paraformer"}}, {},
         "/enc.onnx: unsupported model_type \"paraformer\""},
        {"streaming missing dims", true, {{"model_type", "zipformer2"}}, {},
         "/enc.onnx: missing metadata key \"encoder_dims\""},
        {"streaming bad list", true, [&] { auto m = zipformer2; m["num_heads"] = "4;4"; return m; }(), {},
         "/enc.onnx: metadata \"num_heads\" is not a list of integers: \"4;4\""},
        {"streaming decoder without context", true, zipformer2, {{"vocab_size", "500"}},
         "/dec.onnx: missing metadata key \"context_size\""},
        {"offline zipformer", false, {{"model_type", "zipformer"}}, {{"vocab_size", "500"}, {"context_size", "2"}}, ""},
        {"offline lstm", false, {{"model_type", "lstm"}}, {{"vocab_size", "500"}, {"context_size", "2"}},
         "/enc.onnx: unsupported model_type \"lstm\""},
        {"offline decoder without vocabulary", false, {{"model_type", "zipformer2"}}, {{"context_size", "2"}},
         "/dec.onnx: missing metadata key \"vocab_size\""},
    };
    for (const auto& c : cases) {
        TempDir dir;
        auto enc = writeModel(dir, "enc.onnx", ModelSpec{c.encoder, {"x"}, {"y"}, {}});
        auto dec = writeModel(dir, "dec.onnx", ModelSpec{c.decoder, {"y"}, {"d"}, {}});
        // The joiner has no metadata in any case, including the accepted ones, so nothing may be
        // required of it there.
        auto joi = writeModel(dir, "joi.onnx", ModelSpec{{}, {"e", "d"}, {"logit"}, {}});
        std::string tokens = dir.path() + "/tokens.txt";
        writeText(tokens, "<blk> 0\na 1\n");
        auto r = c.streaming ? checkStreamingTransducerModel(enc, dec, joi, tokens)
                             : checkOfflineTransducerModel(enc, dec, joi, tokens);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.what << ": " << r.error().message;
        } else {
            ASSERT_FALSE(r) << c.what;
            EXPECT_EQ(r.error().message, dir.path() + c.error) << c.what;
        }
    }
}

TEST(ModelCheck, SileroVadVariants) {
    // The names decide, not their number. Four inputs with other names are refused even beside the
    // right outputs, and the inputs with "state" are refused beside "hn" and "cn", since inputs
    // and outputs must belong to the same version.
    struct Case {
        std::vector<std::string> inputs, outputs;
        bool ok;
    } cases[] = {
        {{"input", "sr", "h", "c"}, {"output", "hn", "cn"}, true},
        {{"input", "state", "sr"}, {"output", "stateN"}, true},
        {{"input", "sr", "h", "c"}, {"output"}, false},
        {{"input", "state", "sr"}, {"output", "hn", "cn"}, false},
        {{"a", "b", "c", "d"}, {"output", "hn", "cn"}, false},
        {{"x"}, {"y"}, false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        auto path = writeModel(dir, "silero_vad.onnx", ModelSpec{{}, c.inputs, c.outputs, {}});
        auto r = checkSileroVadModel(path);
        // Only acceptance is compared in the table. The wording, which lists the names found, is
        // checked once below.
        EXPECT_EQ(static_cast<bool>(r), c.ok) << listText(c.inputs);
    }
    TempDir dir;
    auto path = writeModel(dir, "silero_vad.onnx", ModelSpec{{}, {"x"}, {"y", "z"}, {}});
    auto r = checkSileroVadModel(path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, path + " is no Silero VAD v4 or v5 model: inputs [x], outputs [y z]");
}

TEST(ModelCheck, GeneratedModels) {
    std::string m = asrtest::modelsDir();
    std::string w = m + "/sherpa-onnx-whisper-tiny.en/tiny.en-";
    auto tiny = checkWhisperModel(w + "encoder.onnx", w + "decoder.onnx", w + "tokens.txt");
    ASSERT_TRUE(tiny) << tiny.error().message;
    EXPECT_FALSE(tiny->multilingual);

    std::string s = m + "/sherpa-onnx-whisper-small/small-";
    auto small = checkWhisperModel(s + "encoder.onnx", s + "decoder.onnx", s + "tokens.txt");
    ASSERT_TRUE(small) << small.error().message;
    EXPECT_EQ(small->languages, (std::vector<std::string>{"en", "de"}));

    // Just the encoder is the damaged one. Decoder and tokens come from the tiny model that passed
    // above, so the message must stem from the encoder.
    auto broken = checkWhisperModel(m + "/broken/whisper-encoder-missing-metadata.onnx", w + "decoder.onnx",
                                    w + "tokens.txt");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message,
              m + "/broken/whisper-encoder-missing-metadata.onnx: missing metadata key \"n_text_ctx\"");

    // Returns the paths in the order in which checkStreamingTransducerModel takes them, since the
    // calls below pick them by index 0 to 3.
    auto streamingFiles = [](const std::string& d) {
        std::string sfx = "-epoch-99-avg-1-chunk-16-left-128.onnx";
        return std::vector<std::string>{d + "/encoder" + sfx, d + "/decoder" + sfx, d + "/joiner" + sfx,
                                        d + "/tokens.txt"};
    };
    auto good = streamingFiles(m + "/sherpa-onnx-streaming-zipformer-en-2023-06-26");
    auto r = checkStreamingTransducerModel(good[0], good[1], good[2], good[3]);
    EXPECT_TRUE(r) << r.error().message;
    auto bad = streamingFiles(m + "/broken/streaming-missing-metadata");
    r = checkStreamingTransducerModel(bad[0], bad[1], bad[2], bad[3]);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, bad[0] + ": missing metadata key \"encoder_dims\"");

    // This file is readable ONNX, so it gets past the parser and is refused for its input and
    // output names.
    r = checkSileroVadModel(m + "/broken/not-a-vad.onnx");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              m + "/broken/not-a-vad.onnx is no Silero VAD v4 or v5 model: inputs [x], outputs [embedding]");
}

// The generated models of the offline kinds beside Whisper pass; each damaged one is
// refused with the file and the fault (the library would end the process on it).
TEST(ModelCheck, GeneratedModelsOfTheOtherOfflineKinds) {
    std::string m = asrtest::modelsDir();
    // Gives three checks with different parameters one signature, so a single table can drive
    // them.
    auto check = [](ModelKind kind, const ModelFiles& f) -> Result<void> {
        switch (kind) {
            case ModelKind::OfflineTransducer: return checkNemoTransducerModel(f.encoder, f.decoder, f.joiner, f.tokens);
            case ModelKind::Moonshine:
                return checkMoonshineModel(f.preprocessor, f.encoder, f.decoder, f.cachedDecoder, f.tokens);
            // SenseVoice is the default branch, so a table entry of a further kind would be
            // checked as SenseVoice unless it gets its own case. The single model file of this
            // kind is found in the encoder field.
            default: return checkSenseVoiceModel(f.encoder, f.tokens);
        }
    };
    struct Case {
        ModelKind kind;
        std::string dir;
        // A function and not a text, because the path in the message is known only after
        // modelFilesFor has filled in the files. Entries written as {} hold no function, which the
        // loop takes as the expectation to pass.
        std::function<std::string(const ModelFiles&)> error;  // "" when the files pass
    } cases[] = {
        {ModelKind::OfflineTransducer, m + "/sherpa-onnx-nemo-parakeet-tdt-0.6b-v2-int8", {}},
        {ModelKind::Moonshine, m + "/sherpa-onnx-moonshine-tiny-en-int8", {}},
        {ModelKind::SenseVoice, m + "/sherpa-onnx-sense-voice-zh-en-ja-ko-yue-2024-07-17", {}},
        {ModelKind::OfflineTransducer, m + "/broken/nemo-missing-metadata",
         [](const ModelFiles& f) { return f.encoder + ": missing metadata key \"pred_hidden\""; }},
        {ModelKind::OfflineTransducer, m + "/broken/nemo-blank-not-last",
         [](const ModelFiles& f) { return f.tokens + ": the last token is not the blank <blk>"; }},
        {ModelKind::Moonshine, m + "/broken/moonshine-stateless-cache",
         [](const ModelFiles& f) { return f.cachedDecoder + ": expected 4 inputs and at least 2 outputs"; }},
        {ModelKind::SenseVoice, m + "/broken/sense-voice-missing-metadata",
         [](const ModelFiles& f) { return f.encoder + ": missing metadata key \"neg_mean\""; }},
    };
    for (const auto& c : cases) {
        ModelFiles files = modelFilesFor(c.kind, c.dir, "");
        auto r = check(c.kind, files);
        if (!c.error) {
            EXPECT_TRUE(r) << c.dir << ": " << r.error().message;
            continue;
        }
        ASSERT_FALSE(r) << c.dir;
        // Compares the start only, so an entry may leave out how the message goes on.
        EXPECT_TRUE(r.error().message.starts_with(c.error(files))) << r.error().message;
    }
    // Another kind's file in its place: Whisper's encoder as Parakeet's.
    std::string p = m + "/sherpa-onnx-nemo-parakeet-tdt-0.6b-v2-int8/";
    // Whisper's encoder parses well and has metadata, but names its vocabulary size n_vocab. The
    // missing vocab_size is what gives it away, as the other three files are the good ones.
    std::string whisper = m + "/sherpa-onnx-whisper-tiny.en/tiny.en-encoder.onnx";
    auto r = checkNemoTransducerModel(whisper, p + "decoder.int8.onnx", p + "joiner.int8.onnx", p + "tokens.txt");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, whisper + ": missing metadata key \"vocab_size\"");
}

}  // namespace
