// The checks of the speaker models (segmentation, embedding) on hand-built ONNX bytes
// with declared shapes, and the shapes the reader finds in the generated models.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <variant>
#include <vector>

#include "services/models/model_check.h"
#include "services/models/onnx_metadata.h"
#include "tests/fixtures/asr_fixtures.h"
#include "tests/unit/protobuf_writer.h"
#include "tests/unit/test_util.h"

using namespace vesko;

namespace {

using namespace protobuf_writer;

// A dimension: a fixed size or a name.
using Dim = std::variant<int64_t, std::string>;

// One graph input or output as a test declares it. A number in dims becomes a fixed size, a string
// becomes a symbolic one, and valueInfo turns the whole into bytes.
struct Value {
    std::string name;
    std::vector<Dim> dims;
    // False leaves the shape field out altogether. Empty dims with shaped left true is a different
    // case: the shape field is still written, just with no dimensions in it.
    bool shaped = true;
};

// Builds an ONNX ValueInfoProto from the inside out, because each protobuf message must be
// complete before its parent can write its length. The nesting is value, type (field 2), tensor
// type (field 1), shape (field 2), then one field 1 per dimension.
std::string valueInfo(const Value& v) {
    std::string shape;
    for (const auto& d : v.dims) {
        // Both arms are wrapped in the same field 1, so every dimension is a message of its own.
        // Inside it, field 1 holds a fixed size and field 2 a symbolic name.
        shape += lenField(1, std::holds_alternative<int64_t>(d) ? intField(1, static_cast<uint64_t>(std::get<int64_t>(d)))
                                                                : lenField(2, std::get<std::string>(d)));
    }
    std::string tensor = intField(1, 1);  // float
    if (v.shaped) tensor += lenField(2, shape);
    return lenField(1, v.name) + lenField(2, lenField(1, tensor));
}

// What a test varies in a model: metadata keys and declared inputs and outputs. The vectors keep
// order and duplicates, which the "two inputs" case needs for its [x x].
struct Model {
    std::map<std::string, std::string> metadata;
    std::vector<Value> inputs, outputs;
};

// Serialises a ModelProto with IR version 8. The graph's single node has an operator type but no
// inputs or outputs, so the bytes declare a model without holding anything useful to run. They
// serve code that reads declarations, not inference.
std::string modelBytes(const Model& m) {
    std::string graph = lenField(1, lenField(4, "Identity"));
    for (const auto& v : m.inputs) graph += lenField(11, valueInfo(v));
    for (const auto& v : m.outputs) graph += lenField(12, valueInfo(v));
    std::string model = intField(1, 8) + lenField(7, graph);
    for (const auto& [k, v] : m.metadata) model += lenField(14, lenField(1, k) + lenField(2, v));
    return model;
}

// A set of values that agree with each other, so a case can break one of them. Up to 2 of 3
// speakers at once gives 1 + 3 + 3 = 7 classes (silence, singles, pairs). The window gives (160000
// - 991) / 270 = 588 rounded down, plus 1 = 589 frames, the number the expected output shapes
// below contain.
const std::map<std::string, std::string> kSegMeta = {
    {"sample_rate", "16000"},    {"window_size", "160000"}, {"receptive_field_size", "991"},
    {"receptive_field_shift", "270"}, {"num_speakers", "3"}, {"powerset_max_classes", "2"},
    {"num_classes", "7"},        {"model_type", "pyannote-segmentation-3.0"},
};
// Here output_dim matches the 512 of the output declared in the Embedding test.
// feature_normalize_type is absent on purpose: the key is optional, and the "real layout" case
// passes without it.
const std::map<std::string, std::string> kEmbMeta = {
    {"framework", "3d-speaker"}, {"output_dim", "512"}, {"sample_rate", "16000"},
    {"normalize_samples", "1"},  {"language", "Chinese"},
};

// Takes the map by value, so the change lands on a copy and the shared constants stay intact for
// the next case.
template <class F>
std::map<std::string, std::string> with(std::map<std::string, std::string> m, F&& change) {
    change(m);
    return m;
}

}  // namespace

// Dimensions come back in the same order as the names, one list per value. A symbolic size reads
// as -1, and a value without a shape gives an empty list, so "w" still holds its place beside "x".
TEST(OnnxModelInfo, ReadsDeclaredShapes) {
    Model m{{}, {{"x", {int64_t{1}, std::string("T"), int64_t{80}}}, {"w", {}, false}}, {{"y", {std::string("N"), int64_t{512}}}}};
    auto info = parseOnnxModelInfo(modelBytes(m));
    ASSERT_TRUE(info) << info.error().message;
    EXPECT_EQ(info->inputs, (std::vector<std::string>{"x", "w"}));
    EXPECT_EQ(info->inputDims, (std::vector<std::vector<int64_t>>{{1, -1, 80}, {}}));
    EXPECT_EQ(info->outputDims, (std::vector<std::vector<int64_t>>{{-1, 512}}));

    // A shape whose dimension is no message is refused, not skipped.
    std::string graph = lenField(11, lenField(1, "x") + lenField(2, lenField(1, lenField(2, intField(1, 3)))));
    // The shape's field 1 holds the plain integer 3 where a dimension message belongs. Skipping it
    // would make the shape look shorter than the file declares.
    auto bad = parseOnnxModelInfo(lenField(7, graph));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "not an ONNX model: shape dimension is not a message");

    std::string models = asrtest::modelsDir() + "/diarization";
    auto seg = readOnnxModelInfo(models + "/sherpa-onnx-pyannote-segmentation-3-0/model.onnx");
    ASSERT_TRUE(seg);
    // A window of 32000 with the field and shift of kSegMeta gives (32000 - 991) / 270 = 114
    // rounded down, plus 1 = 115, the frame count expected of the output.
    EXPECT_EQ(seg->inputDims, (std::vector<std::vector<int64_t>>{{-1, 1, 32000}}));
    EXPECT_EQ(seg->outputDims, (std::vector<std::vector<int64_t>>{{-1, 115, 7}}));
    auto emb = readOnnxModelInfo(models + "/3dspeaker_speech_eres2net_base_sv_zh-cn_3dspeaker_16k.onnx");
    ASSERT_TRUE(emb);
    EXPECT_EQ(emb->inputDims, (std::vector<std::vector<int64_t>>{{-1, -1, 80}}));
}

// Each case writes a model to disk, runs the check on it and compares the full error text, so a
// model refused for a different reason than the intended one also fails the test.
TEST(SpeakerModelCheck, Segmentation) {
    // The named sizes are free: they match any expected number and show as "?" in messages. Only
    // the fixed 1 here and the 7 below are really compared.
    const Value in{"x", {std::string("N"), int64_t{1}, std::string("T")}};
    const Value out{"y", {std::string("N"), std::string("F"), int64_t{7}}};
    // A refused case should differ from the valid model only in what it is about. "three speakers
    // at once" therefore also sets num_classes to 8 = 1 + 3 + 3 + 1, so that the class count
    // agrees and the refusal comes from the limit on simultaneous speakers.
    struct Case {
        const char* name;
        Model model;
        std::string error;  // after "<path>: "; empty: accepted
    } cases[] = {
        {"real layout, free sizes", {kSegMeta, {in}, {out}}, ""},
        {"fixed sizes that agree", {kSegMeta, {{"x", {int64_t{1}, int64_t{1}, int64_t{160000}}}}, {{"y", {int64_t{1}, int64_t{589}, int64_t{7}}}}}, ""},
        {"no shapes declared", {kSegMeta, {{"x", {}, false}}, {{"y", {}, false}}}, ""},
        {"missing window_size", {with(kSegMeta, [](auto& m) { m.erase("window_size"); }), {in}, {out}},
         "missing metadata key \"window_size\""},
        {"missing num_classes", {with(kSegMeta, [](auto& m) { m.erase("num_classes"); }), {in}, {out}},
         "missing metadata key \"num_classes\""},
        {"not a number", {with(kSegMeta, [](auto& m) { m["num_classes"] = "abc"; }), {in}, {out}},
         "metadata \"num_classes\" is not an integer: \"abc\""},
        {"shift 0", {with(kSegMeta, [](auto& m) { m["receptive_field_shift"] = "0"; }), {in}, {out}},
         "metadata \"receptive_field_shift\" is 0, below 1"},
        {"field wider than the window", {with(kSegMeta, [](auto& m) { m["receptive_field_size"] = "200000"; }), {in}, {out}},
         "receptive_field_size 200000 is larger than window_size 160000"},
        {"three speakers at once", {with(kSegMeta, [](auto& m) { m["powerset_max_classes"] = "3"; m["num_classes"] = "8"; }), {in}, {out}},
         "powerset_max_classes 3 is not supported with num_speakers 3"},
        {"classes off the powerset", {with(kSegMeta, [](auto& m) { m["num_classes"] = "3"; }), {in}, {out}},
         "num_classes is 3, the powerset of 3 speakers has 7"},
        {"window the graph does not take", {kSegMeta, {{"x", {int64_t{1}, int64_t{1}, int64_t{500}}}}, {out}},
         "input \"x\" has shape [1 1 500], expected [? 1 160000]"},
        {"frames the field does not give", {kSegMeta, {in}, {{"y", {int64_t{1}, int64_t{7}, int64_t{7}}}}},
         "output \"y\" has shape [1 7 7], expected [? 589 7]"},
        {"other class count in the graph", {kSegMeta, {in}, {{"y", {std::string("N"), std::string("F"), int64_t{4}}}}},
         "output \"y\" has shape [? ? 4], expected [? 589 7]"},
        {"other rank", {kSegMeta, {{"x", {std::string("N"), std::string("T")}}}, {out}},
         "input \"x\" has shape [? ?], expected [? 1 160000]"},
        {"two inputs", {kSegMeta, {in, in}, {out}}, "expected one input and an output, found inputs [x x], outputs [y]"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        // All cases share one path; writeText truncates the file, so nothing of the previous model
        // remains.
        std::string path = dir.path() + "/seg.onnx";
        writeText(path, modelBytes(c.model));
        auto r = checkPyannoteSegmentationModel(path);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.name << ": " << r.error().message;
        } else {
            // Must come before error() is read, which has a meaning only after a failure. It ends
            // the whole test, so later cases do not run once a bad model is accepted.
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().message, path + ": " + c.error) << c.name;
        }
    }
    // Two speakers, one at a time: 1 + 2 classes.
    std::string path = dir.path() + "/two.onnx";
    // The graph's last output size changes together with the metadata, because the check compares
    // the two; leaving it at 7 would be refused.
    writeText(path, modelBytes({with(kSegMeta, [](auto& m) {
                                    m["num_speakers"] = "2";
                                    m["powerset_max_classes"] = "1";
                                    m["num_classes"] = "3";
                                }),
                                {in},
                                {{"y", {std::string("N"), std::string("F"), int64_t{3}}}}}));
    EXPECT_TRUE(checkPyannoteSegmentationModel(path));
}

// Works like the segmentation cases. The expected 512 or 192 follows output_dim, while the 80
// filter bank bins are required by the check itself, as no metadata key carries them.
TEST(SpeakerModelCheck, Embedding) {
    const Value in{"feats", {std::string("N"), std::string("T"), int64_t{80}}};
    const Value out{"embs", {std::string("N"), int64_t{512}}};
    // "free output size" passes although the graph never confirms the 512: an undeclared size is
    // no contradiction. "empty language" and "no language" are kept apart because they give
    // different messages.
    struct Case {
        const char* name;
        Model model;
        std::string error;
    } cases[] = {
        {"real layout", {kEmbMeta, {in}, {out}}, ""},
        {"wespeaker, global mean", {with(kEmbMeta, [](auto& m) { m["framework"] = "wespeaker"; m["feature_normalize_type"] = "global-mean"; }), {in}, {out}}, ""},
        {"free output size", {kEmbMeta, {in}, {{"embs", {std::string("N"), std::string("D")}}}}, ""},
        {"no framework", {with(kEmbMeta, [](auto& m) { m.erase("framework"); }), {in}, {out}},
         "missing metadata key \"framework\""},
        {"unknown framework", {with(kEmbMeta, [](auto& m) { m["framework"] = "nemo"; }), {in}, {out}},
         "unsupported framework \"nemo\""},
        {"no language", {with(kEmbMeta, [](auto& m) { m.erase("language"); }), {in}, {out}},
         "missing metadata key \"language\""},
        {"empty language", {with(kEmbMeta, [](auto& m) { m["language"] = ""; }), {in}, {out}},
         "metadata \"language\" is empty"},
        {"no normalize_samples", {with(kEmbMeta, [](auto& m) { m.erase("normalize_samples"); }), {in}, {out}},
         "missing metadata key \"normalize_samples\""},
        {"sample rate 0", {with(kEmbMeta, [](auto& m) { m["sample_rate"] = "0"; }), {in}, {out}},
         "metadata \"sample_rate\" is 0, below 1"},
        {"dimension 0", {with(kEmbMeta, [](auto& m) { m["output_dim"] = "0"; }), {in}, {out}},
         "metadata \"output_dim\" is 0, below 1"},
        {"unknown normalisation", {with(kEmbMeta, [](auto& m) { m["feature_normalize_type"] = "per_feature"; }), {in}, {out}},
         "unsupported feature_normalize_type \"per_feature\""},
        {"dimension the graph does not give", {with(kEmbMeta, [](auto& m) { m["output_dim"] = "192"; }), {in}, {out}},
         "output \"embs\" has shape [? 512], expected [? 192]"},
        {"other filter bank", {kEmbMeta, {{"feats", {std::string("N"), std::string("T"), int64_t{64}}}}, {out}},
         "input \"feats\" has shape [? ? 64], expected [? ? 80]"},
        {"no output", {kEmbMeta, {in}, {}}, "expected one input and an output, found inputs [feats], outputs []"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        std::string path = dir.path() + "/emb.onnx";
        writeText(path, modelBytes(c.model));
        auto r = checkSpeakerEmbeddingModel(path);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.name << ": " << r.error().message;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().message, path + ": " + c.error) << c.name;
        }
    }
}

// Runs both checks on model files from the fixtures directory instead of hand-built bytes. For the
// broken files only the refusal is tested, not its wording.
TEST(SpeakerModelCheck, GeneratedModels) {
    std::string models = asrtest::modelsDir();
    EXPECT_TRUE(checkPyannoteSegmentationModel(models + "/diarization/sherpa-onnx-pyannote-segmentation-3-0/model.onnx"));
    EXPECT_TRUE(checkSpeakerEmbeddingModel(models + "/diarization/3dspeaker_speech_eres2net_base_sv_zh-cn_3dspeaker_16k.onnx"));
    for (const char* bad : {"segmentation-missing-metadata.onnx", "segmentation-wrong-window.onnx", "garbage.onnx",
                            "empty.onnx", "not-a-vad.onnx"}) {
        EXPECT_FALSE(checkPyannoteSegmentationModel(models + "/broken/" + bad)) << bad;
    }
    // The last name is a segmentation model, so this also covers a file of the wrong kind given to
    // the embedding check.
    for (const char* bad : {"embedding-missing-metadata.onnx", "embedding-unknown-framework.onnx",
                            "embedding-wrong-dim.onnx", "garbage.onnx", "empty.onnx",
                            "segmentation-missing-metadata.onnx"}) {
        EXPECT_FALSE(checkSpeakerEmbeddingModel(models + "/broken/" + bad)) << bad;
    }
    auto missing = checkSpeakerEmbeddingModel(models + "/nowhere.onnx");
    ASSERT_FALSE(missing);
    // A file that cannot be opened reports "open <path>: reason", without the "<path>: " prefix
    // that the content errors above carry.
    EXPECT_EQ(missing.error().message, "open " + models + "/nowhere.onnx: no such file or directory");
}
