/*
 * Pins the registry, the catalogue and its JSON, the progress record, the manifest text and the
 * download host override to exact values. Each catalogue row is looked up in the registry by id,
 * so the two lists must agree on the kind of each model they share. The JSON records are compared
 * as bytes and then decoded again, which keeps both directions in step. The last test works on an
 * environment variable of the whole process and puts it back when it is done.
 */
#include "services/models/model_registry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "core/download_base.h"
#include "core/json.h"

using namespace vesko;

TEST(ModelRegistry, EntriesWithTheirDownloadFacts) {
    struct Want {
        const char* id;
        const char* dir;
        bool streaming;
        int64_t size;
        // Rows that leave out the fifth value get this default, so only the other kinds are
        // spelled out.
        const char* kind = "whisper";
    };
    const Want want[] = {
        {"whisper-tiny.en", "sherpa-onnx-whisper-tiny.en", false, 75000000},
        {"whisper-base.en", "sherpa-onnx-whisper-base.en", false, 140000000},
        {"whisper-small.en", "sherpa-onnx-whisper-small.en", false, 460000000},
        {"whisper-small", "sherpa-onnx-whisper-small", false, 460000000},
        {"whisper-medium.en", "sherpa-onnx-whisper-medium.en", false, 1500000000},
        {"whisper-medium", "sherpa-onnx-whisper-medium", false, 1500000000},
        {"zipformer-streaming-en", "sherpa-onnx-streaming-zipformer-en-2023-06-26", true, 80000000, "streaming"},
        {"zipformer-streaming-zh-en", "sherpa-onnx-streaming-zipformer-bilingual-zh-en-2023-02-20", true, 120000000,
         "streaming"},
        {"parakeet-tdt-0.6b-v2-int8", "sherpa-onnx-nemo-parakeet-tdt-0.6b-v2-int8", false, 480000000, "transducer"},
        {"parakeet-tdt-0.6b-v3-int8", "sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8", false, 487000000, "transducer"},
        {"moonshine-tiny-en-int8", "sherpa-onnx-moonshine-tiny-en-int8", false, 118000000, "moonshine"},
        {"moonshine-base-en-int8", "sherpa-onnx-moonshine-base-en-int8", false, 290000000, "moonshine"},
        {"sense-voice-small-int8", "sherpa-onnx-sense-voice-zh-en-ja-ko-yue-2024-07-17", false, 1000000000,
         "sense-voice"},
    };
    // The loop below looks up listed ids only; the count is what makes an entry without a row here
    // fail.
    ASSERT_EQ(modelRegistry().size(), std::size(want));
    for (const auto& w : want) {
        const ModelInfo* m = findModel(w.id);
        // Stops the test at a missing id, since the lines below read through the pointer.
        ASSERT_NE(m, nullptr) << w.id;
        EXPECT_EQ(m->ExtractedDir, w.dir);
        // The archive and the URL both follow from the folder name: "sherpa-onnx-whisper-tiny.en"
        // gives "sherpa-onnx-whisper-tiny.en.tar.bz2".
        EXPECT_EQ(m->ArchiveName, std::string(w.dir) + ".tar.bz2");
        EXPECT_EQ(m->DownloadURL, "https://github.com/k2-fsa/sherpa-onnx/releases/download/asr-models/" +
                                      std::string(w.dir) + ".tar.bz2");
        EXPECT_EQ(m->IsStreaming, w.streaming) << w.id;
        EXPECT_EQ(m->Size, w.size) << w.id;
        EXPECT_EQ(m->Kind, w.kind) << w.id;
    }
    EXPECT_EQ(findModel("custom"), nullptr);
}

TEST(ModelRegistry, CatalogueInOrderAsThePageSeesIt) {
    const auto& c = modelCatalogue();
    std::vector<std::string> ids;
    for (const auto& m : c) ids.push_back(m.ID);
    // Order matters: the checks below pick models by position, such as c[4] for whisper-medium.en.
    // The registry also holds whisper-medium, which is not in this list.
    EXPECT_EQ(ids, (std::vector<std::string>{"whisper-tiny.en", "whisper-base.en", "whisper-small.en", "whisper-small",
                                             "whisper-medium.en", "parakeet-tdt-0.6b-v2-int8",
                                             "parakeet-tdt-0.6b-v3-int8", "moonshine-tiny-en-int8",
                                             "moonshine-base-en-int8", "sense-voice-small-int8",
                                             "zipformer-streaming-en", "zipformer-streaming-zh-en"}));
    // With -1 the JSON comes out on one line without spaces, its keys in this fixed order.
    EXPECT_EQ(encodeJson(toJson(c[4]), -1),
              R"j({"id":"whisper-medium.en","name":"Whisper Medium (English)","description":"Very high accuracy )j"
              R"j(English. Requires more RAM/compute.","size":1500000000,"language":"en","streaming":false,)j"
              R"j("installed":false,"kind":"whisper","languages":["en"]})j");
    EXPECT_EQ(encodeJson(toJson(c[11]), -1),
              R"j({"id":"zipformer-streaming-zh-en","name":"Zipformer Streaming (Chinese+English)","description":)j"
              R"j("Streaming ASR for bilingual Chinese/English.","size":120000000,"language":"multilingual",)j"
              R"j("streaming":true,"installed":false,"kind":"streaming","languages":["zh","en"]})j");
    for (const auto& m : c) {
        // Each catalogue id has to exist in the registry, as the result is read without a null
        // check.
        EXPECT_EQ(m.Kind, findModel(m.ID)->Kind) << m.ID;
        EXPECT_EQ(m.Streaming, m.Kind == "streaming") << m.ID;
        // One language is named by its own code, several become "multilingual": {"en"} gives "en",
        // {"zh","en"} gives "multilingual".
        EXPECT_EQ(m.Language, m.Languages.size() == 1 ? m.Languages[0] : "multilingual") << m.ID;
        ASSERT_FALSE(m.Languages.empty()) << m.ID;
        ASSERT_FALSE(m.Description.empty());
        // A set drops repeats, so equal sizes mean that no language code is listed twice.
        ASSERT_EQ(m.Languages.size(), std::set<std::string>(m.Languages.begin(), m.Languages.end()).size()) << m.ID;
    }
    EXPECT_EQ(c[6].Languages.size(), 25u);
    EXPECT_EQ(c[9].Languages, (std::vector<std::string>{"zh", "en", "ja", "ko", "yue"}));
    EXPECT_EQ(c[3].Languages.size(), 99u);
    ASSERT_EQ(c[3].Languages[0], "en");
    // What the page sends back decodes to the same record.
    ASRModel back;
    ASSERT_TRUE(fromJson(toJson(c[9]), back));
    EXPECT_EQ(back, c[9]);
    EXPECT_EQ(c[0].Description, "Fastest, lowest accuracy. Good for low-resource systems.");
    EXPECT_EQ(c[1].Description, "Good balance of speed and accuracy for English.");
    EXPECT_EQ(c[2].Description, "High accuracy English transcription. Recommended default.");
    EXPECT_EQ(c[3].Name, "Whisper Small (Multilingual)");
    EXPECT_EQ(c[3].Description, "High accuracy, 99+ languages with auto-detection.");
    EXPECT_EQ(c[10].Description, "True streaming ASR. Live transcription as you speak.");
}

TEST(ModelRegistry, ProgressRecordAndManifestBytes) {
    // The last value, the error, is empty here, and the key is then left out of the JSON
    // altogether.
    DownloadProgress p{"vad", 0.25, 100, 400, "downloading", ""};
    EXPECT_EQ(encodeJson(toJson(p), -1),
              R"j({"modelId":"vad","progress":0.25,"bytesDone":100,"bytesTotal":400,"status":"downloading"})j");
    p.Error = "x";
    EXPECT_EQ(encodeJson(toJson(p), -1),
              R"j({"modelId":"vad","progress":0.25,"bytesDone":100,"bytesTotal":400,"status":"downloading","error":"x"})j");
    DownloadProgress back;
    // Decoded while the error is set, so that the optional key makes the round trip too.
    ASSERT_TRUE(fromJson(toJson(p), back));
    EXPECT_EQ(back, p);

    // Unlike the records above, the manifest is indented by two spaces and has no newline at its
    // end.
    EXPECT_EQ(manifestJson("whisper-tiny.en", "sherpa-onnx-whisper-tiny.en"),
              "{\n  \"extractedDir\": \"sherpa-onnx-whisper-tiny.en\",\n  \"id\": \"whisper-tiny.en\",\n"
              "  \"status\": \"installed\"\n}");
}

TEST(DownloadBase, EnvironmentReplacesTheHost) {
    const char* saved = std::getenv("VESKO_DOWNLOAD_BASE_URL");
    // Copied at once, because the pointer from getenv may no longer hold the old value after
    // setenv or unsetenv.
    std::string keep = saved ? saved : "";
    const std::string url = "https://github.com/k2-fsa/x.tar.bz2";
    struct Case {
        const char* env;  // nullptr: unset
        const char* base;
        const char* rebased;
    };
    const Case cases[] = {
        {nullptr, "https://github.com", "https://github.com/k2-fsa/x.tar.bz2"},
        {"", "https://github.com", "https://github.com/k2-fsa/x.tar.bz2"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080", "http://127.0.0.1:8080/k2-fsa/x.tar.bz2"},
        {"http://mirror.local/gh//", "http://mirror.local/gh", "http://mirror.local/gh/k2-fsa/x.tar.bz2"},
    };
    // The variable changes between rounds within one process, so its value must not be cached
    // after the first call.
    for (const auto& c : cases) {
        if (c.env) {
            setenv("VESKO_DOWNLOAD_BASE_URL", c.env, 1);
        } else {
            unsetenv("VESKO_DOWNLOAD_BASE_URL");
        }
        EXPECT_EQ(downloadBaseURL(), c.base);
        EXPECT_EQ(rebaseDownloadURL(url), c.rebased);
        // This begins with the same characters as the default base but names another host; the
        // match has to end where the host name ends.
        EXPECT_EQ(rebaseDownloadURL("https://github.com.example/x"), "https://github.com.example/x");
        EXPECT_EQ(rebaseDownloadURL("https://example.org/x"), "https://example.org/x");
    }
    // Unset and empty are different states of the environment, so a variable that was not there is
    // removed again.
    if (saved) {
        setenv("VESKO_DOWNLOAD_BASE_URL", keep.c_str(), 1);
    } else {
        unsetenv("VESKO_DOWNLOAD_BASE_URL");
    }
}
