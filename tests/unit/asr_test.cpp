// Recognizer loading without loading anything: model kinds and files, the sherpa-onnx
// configurations, the windowing of samples, and the loader's refusals.
#include "services/sessions/session.h"
#include "services/speech/asr.h"
#include "services/speech/sample_windows.h"
#include "services/speech/asr_config.h"
#include "tests/unit/asr_probe.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/fixtures/asr_fixtures.h"
#include "tests/unit/test_util.h"

using namespace vesko;

namespace {

// Many config fields are C strings that may be null, and building a std::string from null is
// undefined. The visible "(null)" also keeps an unset field apart from one set to "", which the
// language checks below depend on.
std::string str(const char* s) { return s ? s : "(null)"; }

// Nothing here touches the disk: the ids and paths are plain text, and directories such as /d need
// not exist.
TEST(AsrModels, KindsAndFiles) {
    EXPECT_EQ(modelKindOf("whisper-small.en"), ModelKind::Whisper);
    EXPECT_EQ(modelKindOf("zipformer-streaming-en"), ModelKind::Streaming);
    EXPECT_EQ(modelKindOf("whisper-streaming-x"), ModelKind::Streaming);  // "streaming" decides first
    EXPECT_EQ(modelKindOf("zipformer-en"), ModelKind::OfflineTransducer);
    // The registry's kind wins over the id's words.
    const std::pair<const char*, ModelKind> registered[] = {
        {"parakeet-tdt-0.6b-v2-int8", ModelKind::OfflineTransducer},
        {"parakeet-tdt-0.6b-v3-int8", ModelKind::OfflineTransducer},
        {"moonshine-tiny-en-int8", ModelKind::Moonshine},
        {"moonshine-base-en-int8", ModelKind::Moonshine},
        {"sense-voice-small-int8", ModelKind::SenseVoice},
        {"zipformer-streaming-zh-en", ModelKind::Streaming},
        {"whisper-medium", ModelKind::Whisper},
    };
    for (const auto& [id, kind] : registered) EXPECT_EQ(modelKindOf(id), kind) << id;

    // The leading "sherpa-onnx-" goes first, then "whisper-", so "sherpa-onnx-whisper-small.en"
    // gives "small.en". Either may be absent. Both count only at the front, which is why
    // "my-whisper-tiny" comes back whole.
    const std::pair<const char*, const char*> stems[] = {
        {"sherpa-onnx-whisper-small.en", "small.en"},
        {"sherpa-onnx-whisper-medium", "medium"},
        {"whisper-tiny", "tiny"},
        {"sherpa-onnx-tiny", "tiny"},
        {"my-whisper-tiny", "my-whisper-tiny"},
    };
    for (const auto& [dir, stem] : stems) EXPECT_EQ(whisperStem(dir), stem) << dir;

    // Whisper file names are built from the directory name's stem, so the third argument matters
    // here. The other kinds get "x", and it shows up in none of their paths.
    auto w = modelFilesFor(ModelKind::Whisper, "/m/whisper-small.en/sherpa-onnx-whisper-small.en",
                           "sherpa-onnx-whisper-small.en");
    EXPECT_EQ(w.encoder, "/m/whisper-small.en/sherpa-onnx-whisper-small.en/small.en-encoder.onnx");
    EXPECT_EQ(w.decoder, "/m/whisper-small.en/sherpa-onnx-whisper-small.en/small.en-decoder.onnx");
    EXPECT_EQ(w.tokens, "/m/whisper-small.en/sherpa-onnx-whisper-small.en/small.en-tokens.txt");
    EXPECT_EQ(w.joiner, "");

    auto t = modelFilesFor(ModelKind::OfflineTransducer, "/d", "x");
    EXPECT_EQ(t.encoder, "/d/encoder.int8.onnx");
    EXPECT_EQ(t.decoder, "/d/decoder.int8.onnx");
    EXPECT_EQ(t.joiner, "/d/joiner.int8.onnx");
    EXPECT_EQ(t.tokens, "/d/tokens.txt");

    // Moonshine has two decoders. The uncached one goes into the general decoder field and the
    // cached one into a field of its own; buildOfflineConfig relies on that same split.
    auto m = modelFilesFor(ModelKind::Moonshine, "/d", "x");
    EXPECT_EQ(m.preprocessor, "/d/preprocess.onnx");
    EXPECT_EQ(m.encoder, "/d/encode.int8.onnx");
    EXPECT_EQ(m.decoder, "/d/uncached_decode.int8.onnx");
    EXPECT_EQ(m.cachedDecoder, "/d/cached_decode.int8.onnx");
    EXPECT_EQ(m.tokens, "/d/tokens.txt");

    // SenseVoice is a single network, so its path travels in the encoder field and there is no
    // decoder to name.
    auto v = modelFilesFor(ModelKind::SenseVoice, "/d", "x");
    EXPECT_EQ(v.encoder, "/d/model.int8.onnx");
    EXPECT_EQ(v.tokens, "/d/tokens.txt");

    auto s = modelFilesFor(ModelKind::Streaming, "/d", "x");
    EXPECT_EQ(s.encoder, "/d/encoder-epoch-99-avg-1-chunk-16-left-128.onnx");
    EXPECT_EQ(s.decoder, "/d/decoder-epoch-99-avg-1-chunk-16-left-128.onnx");
    EXPECT_EQ(s.joiner, "/d/joiner-epoch-99-avg-1-chunk-16-left-128.onnx");
    EXPECT_EQ(s.tokens, "/d/tokens.txt");
}

TEST(AsrConfig, OfflineWhisper) {
    // ModelFiles is filled by position: encoder, decoder, joiner, tokens, then preprocessor and
    // cached decoder. Every member here takes a path, so reordering the fields would still compile
    // and put paths in the wrong slots.
    ModelFiles files{"/m/e.onnx", "/m/d.onnx", "", "/m/t.txt"};
    // "auto" and an empty setting both reach the library as "", which makes Whisper detect the
    // language. A real code such as "de" passes through unchanged.
    for (const auto& [language, want] : std::vector<std::pair<std::string, std::string>>{
             {"auto", ""}, {"", ""}, {"de", "de"}, {"en", "en"}}) {
        auto cfg = buildOfflineConfig(ModelKind::Whisper, files, language);
        // c refers into the object cfg owns, so cfg has to stay alive while c is read.
        const auto& c = cfg->c;
        EXPECT_EQ(str(c.model_config.whisper.language), want) << language;
        EXPECT_EQ(str(c.model_config.whisper.task), "transcribe");
        EXPECT_EQ(c.model_config.whisper.tail_paddings, 0);
        EXPECT_EQ(str(c.model_config.whisper.encoder), "/m/e.onnx");
        EXPECT_EQ(str(c.model_config.whisper.decoder), "/m/d.onnx");
        EXPECT_EQ(str(c.model_config.tokens), "/m/t.txt");
        EXPECT_EQ(c.feat_config.sample_rate, 16000);
        EXPECT_EQ(c.feat_config.feature_dim, 80);
        // No thread count was passed, so this is the builder's default. It does not depend on the
        // machine running the test.
        EXPECT_EQ(c.model_config.num_threads, 4);
        EXPECT_EQ(str(c.model_config.provider), "cpu");
        EXPECT_EQ(c.model_config.debug, 0);
        EXPECT_EQ(str(c.decoding_method), "greedy_search");
        EXPECT_EQ(c.max_active_paths, 0);
        // The library tells model families apart by which section is filled in, so the sections of
        // the other families must stay null rather than hold leftover paths.
        EXPECT_EQ(c.model_config.transducer.encoder, nullptr);
        EXPECT_EQ(c.hotwords_file, nullptr);
        EXPECT_EQ(c.rule_fsts, nullptr);
        EXPECT_EQ(c.lm_config.model, nullptr);
    }
}

TEST(AsrConfig, OfflineTransducer) {
    // A language is passed on purpose: "de" must not leak into the Whisper section, which is
    // checked for null further down.
    auto cfg = buildOfflineConfig(ModelKind::OfflineTransducer, {"/e", "/d", "/j", "/t"}, "de");
    const auto& c = cfg->c;
    EXPECT_EQ(str(c.model_config.transducer.encoder), "/e");
    EXPECT_EQ(str(c.model_config.transducer.decoder), "/d");
    EXPECT_EQ(str(c.model_config.transducer.joiner), "/j");
    EXPECT_EQ(str(c.model_config.tokens), "/t");
    EXPECT_EQ(str(c.model_config.model_type), "nemo_transducer");
    EXPECT_EQ(c.model_config.whisper.encoder, nullptr);
    EXPECT_EQ(c.model_config.whisper.language, nullptr);
    EXPECT_EQ(c.model_config.num_threads, 4);
    EXPECT_EQ(str(c.decoding_method), "greedy_search");
    EXPECT_EQ(c.hotwords_file, nullptr);
}

TEST(AsrConfig, MoonshineAndSenseVoice) {
    ModelFiles moon{"/enc", "/uncached", "", "/t", "/pre", "/cached"};
    // The trailing 3 replaces the default thread count and must arrive in num_threads as given.
    auto m = buildOfflineConfig(ModelKind::Moonshine, moon, "de", 3);
    EXPECT_EQ(str(m->c.model_config.moonshine.preprocessor), "/pre");
    EXPECT_EQ(str(m->c.model_config.moonshine.encoder), "/enc");
    EXPECT_EQ(str(m->c.model_config.moonshine.uncached_decoder), "/uncached");
    EXPECT_EQ(str(m->c.model_config.moonshine.cached_decoder), "/cached");
    // The model is described by its separate uncached and cached decoders, so the merged form
    // stays unset.
    EXPECT_EQ(m->c.model_config.moonshine.merged_decoder, nullptr);
    EXPECT_EQ(m->c.model_config.transducer.encoder, nullptr);
    EXPECT_EQ(m->c.model_config.model_type, nullptr);
    EXPECT_EQ(m->c.model_config.num_threads, 3);
    EXPECT_EQ(str(m->c.decoding_method), "greedy_search");

    for (const auto& [language, want] : std::vector<std::pair<std::string, std::string>>{
             {"auto", ""}, {"", ""}, {"ja", "ja"}}) {
        // Only the encoder slot and the tokens are filled, matching what modelFilesFor returns for
        // this kind.
        auto v = buildOfflineConfig(ModelKind::SenseVoice, {"/model", "", "", "/t"}, language);
        EXPECT_EQ(str(v->c.model_config.sense_voice.model), "/model");
        EXPECT_EQ(str(v->c.model_config.sense_voice.language), want) << language;
        // Inverse text normalization is switched on, so spoken numbers come out in written form.
        EXPECT_EQ(v->c.model_config.sense_voice.use_itn, 1);
        EXPECT_EQ(v->c.model_config.whisper.encoder, nullptr);
        EXPECT_EQ(str(v->c.decoding_method), "greedy_search");
    }
    // Only Whisper and SenseVoice take a language.
    EXPECT_EQ(chosenLanguage(ModelKind::SenseVoice, "", "ko"), "ko");
    // "auto" is turned into "" here as well, so both spellings of automatic detection end up as
    // one value.
    EXPECT_EQ(chosenLanguage(ModelKind::SenseVoice, "auto", "auto"), "");
    // Even when both arguments name the same language, a kind that takes none gets "".
    EXPECT_EQ(chosenLanguage(ModelKind::Moonshine, "en", "en"), "");
    EXPECT_EQ(chosenLanguage(ModelKind::OfflineTransducer, "de", "de"), "");
}

TEST(AsrConfig, ThreadsFollowTheCores) {
    // The count follows the cores but is held between 1 and 8. Zero is a real input, because
    // std::thread::hardware_concurrency may return 0 when it cannot tell; it must still give one
    // thread. Nine cores are the first to hit the upper limit.
    const std::pair<unsigned, int> cases[] = {{0, 1}, {1, 1}, {2, 2}, {4, 4}, {7, 7}, {8, 8}, {9, 8}, {64, 8}};
    for (const auto& [cores, threads] : cases) EXPECT_EQ(recognizerThreads(cores), threads) << cores;
}

TEST(AsrConfig, VocabularyBecomesHotwords) {
    // Each input line is one term with an optional boost after a colon. The output has one term
    // per line, with the boost as a separate word starting with ":". So "Jane  Doe : 3" has its
    // double space collapsed and becomes "Jane Doe :3". Blank lines vanish, and the "\r" of a
    // Windows line ending is trimmed with the other outer spaces.
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"\n  \n", ""},
        {"Kubernetes", "Kubernetes\n"},
        {"  Kubernetes  \nJane Doe\r\n", "Kubernetes\nJane Doe\n"},
        {"Kubernetes:2.5", "Kubernetes :2.5\n"},
        {"Jane  Doe : 3", "Jane Doe :3\n"},
        {"ratio 16:9", "ratio 16 :9\n"},      // a number after the last colon is a boost
        {"note: this", "note: this\n"},        // not a number: part of the term
        {"zero:0", "zero:0\n"},                // no boost of 0 or less
        {":5", ""},                             // a boost with no term
        {"a :b c", "a c\n"},                   // a word that would read as a boost
    };
    for (const auto& [vocabulary, hotwords] : cases) {
        EXPECT_EQ(hotwordsFromVocabulary(vocabulary), hotwords) << vocabulary;
    }
    // The blank line and the symbols in angle brackets are dropped, and each remaining piece gets
    // a tab and a score. Both scores equal the piece's UTF-8 byte length minus 100: the first
    // piece takes 3 bytes for its word mark plus 2 for "he", giving -95, and "llo" gives -97. The
    // literal works because "h" is not a hex digit; a piece starting with a to f would be
    // swallowed by the \x81 escape.
    EXPECT_EQ(bpeVocabFromTokens("<blk> 3\n\xe2\x96\x81he 0\nllo 1\n\n<unk> 2\n"),
              "\xe2\x96\x81he\t-95.000000\nllo\t-97.000000\n");
    // The Chinese-English model splits Chinese by character and the rest into BPE pieces, so its
    // hotwords need the combined unit.
    EXPECT_EQ(modelingUnitFor("zipformer-streaming-zh-en"), "cjkchar+bpe");
    EXPECT_EQ(modelingUnitFor("parakeet-tdt-0.6b-v2-int8"), "bpe");

    const ModelKind uses[] = {ModelKind::OfflineTransducer, ModelKind::Streaming};
    const ModelKind ignores[] = {ModelKind::Whisper, ModelKind::Moonshine, ModelKind::SenseVoice};
    for (auto k : uses) EXPECT_TRUE(usesVocabulary(k));
    for (auto k : ignores) EXPECT_FALSE(usesVocabulary(k));
}

// Hotwords reach a transducer's configuration with the beam search that honours them.
TEST(AsrConfig, HotwordsReachTheTransducers) {
    // The fields are the hotword text, a file holding it, the modeling unit and the piece
    // vocabulary. Text and file are both carried because the offline configuration takes the file
    // and the streaming one takes the text.
    Hotwords h{"Kubernetes :2\n", "/m/hot.txt", "bpe", "/m/pieces.vocab"};
    auto off = buildOfflineConfig(ModelKind::OfflineTransducer, {"/e", "/d", "/j", "/t"}, "", 2, h);
    // Greedy search ignores hotwords, so giving some must also switch the decoding method and set
    // a number of active paths. Without them the same kind stays on greedy search with 0 paths, as
    // the OfflineTransducer test expects.
    EXPECT_EQ(str(off->c.decoding_method), "modified_beam_search");
    EXPECT_EQ(off->c.max_active_paths, 4);
    EXPECT_EQ(str(off->c.hotwords_file), "/m/hot.txt");
    EXPECT_FLOAT_EQ(off->c.hotwords_score, 1.5f);
    EXPECT_EQ(str(off->c.model_config.modeling_unit), "bpe");
    EXPECT_EQ(str(off->c.model_config.bpe_vocab), "/m/pieces.vocab");

    auto on = buildOnlineConfig({"/e", "/d", "/j", "/t"}, 2, h);
    EXPECT_EQ(str(on->c.decoding_method), "modified_beam_search");
    EXPECT_EQ(on->c.max_active_paths, 4);
    // The buffer travels with its own length, so the string is built from both. A wrong size then
    // fails here, where reading up to the terminator would hide it.
    EXPECT_EQ(std::string(on->c.hotwords_buf, on->c.hotwords_buf_size), "Kubernetes :2\n");
    EXPECT_EQ(on->c.hotwords_file, nullptr);
    EXPECT_EQ(str(on->c.model_config.bpe_vocab), "/m/pieces.vocab");

    // The kinds that do not decode with hotwords never get them.
    for (auto kind : {ModelKind::Whisper, ModelKind::Moonshine, ModelKind::SenseVoice}) {
        // The same hotwords are passed as above, so the null fields show that the kind of model
        // decides, not the absence of a vocabulary.
        auto c = buildOfflineConfig(kind, {"/e", "/d", "", "/t", "/p", "/c"}, "", 2, h);
        EXPECT_EQ(str(c->c.decoding_method), "greedy_search");
        EXPECT_EQ(c->c.hotwords_file, nullptr);
        EXPECT_EQ(c->c.model_config.bpe_vocab, nullptr);
    }
}

TEST(AsrConfig, Streaming) {
    auto cfg = buildOnlineConfig({"/e", "/d", "/j", "/t"});
    const auto& c = cfg->c;
    EXPECT_EQ(c.feat_config.sample_rate, 16000);
    EXPECT_EQ(c.feat_config.feature_dim, 80);
    EXPECT_EQ(str(c.model_config.transducer.encoder), "/e");
    EXPECT_EQ(str(c.model_config.transducer.decoder), "/d");
    EXPECT_EQ(str(c.model_config.transducer.joiner), "/j");
    EXPECT_EQ(str(c.model_config.tokens), "/t");
    EXPECT_EQ(c.model_config.num_threads, 4);
    EXPECT_EQ(str(c.model_config.provider), "cpu");
    EXPECT_EQ(c.model_config.debug, 0);
    EXPECT_EQ(str(c.decoding_method), "greedy_search");
    // Endpoint detection lets the decoder decide when an utterance is over. The rules below are in
    // seconds: 2.4 of silence even if nothing was recognized, 1.2 once something was, or 20 of
    // utterance length whatever the silence.
    EXPECT_EQ(c.enable_endpoint, 1);
    EXPECT_FLOAT_EQ(c.rule1_min_trailing_silence, 2.4f);
    EXPECT_FLOAT_EQ(c.rule2_min_trailing_silence, 1.2f);
    EXPECT_FLOAT_EQ(c.rule3_min_utterance_length, 20.0f);
    EXPECT_EQ(c.max_active_paths, 0);
    EXPECT_EQ(c.hotwords_file, nullptr);
}

TEST(AsrConfig, VadFromPreferences) {
    TempDir dir;
    PreferencesService prefs(dir.path());
    SessionService sessions(prefs);
    asrtest::FakeAudio audio;
    ASRService asr(prefs, nullptr);

    // The preferences come from a fresh temporary directory, so the values below are the defaults.
    // Building the configuration needs no model source, hence the null pointer above.
    auto cfg = probe(asr).vadConfig();
    const auto& c = cfg->c;
    EXPECT_EQ(str(c.silero_vad.model), dir.path() + "/models/silero_vad.onnx");
    EXPECT_FLOAT_EQ(c.silero_vad.threshold, 0.1f);
    EXPECT_FLOAT_EQ(c.silero_vad.min_silence_duration, 0.5f);
    EXPECT_FLOAT_EQ(c.silero_vad.min_speech_duration, 0.15f);
    // At 16000 samples a second, 512 samples are 32 ms. The windowing tests below cut audio to
    // this same size.
    EXPECT_EQ(c.silero_vad.window_size, 512);
    EXPECT_FLOAT_EQ(c.silero_vad.max_speech_duration, 30.0f);
    EXPECT_EQ(c.sample_rate, 16000);
    EXPECT_EQ(c.num_threads, 1);
    EXPECT_EQ(str(c.provider), "cpu");
    EXPECT_EQ(c.debug, 0);
    EXPECT_EQ(c.ten_vad.model, nullptr);

    // The detector made at the next load or reset sees a changed preference.
    auto p = prefs.get();
    // Preferences are changed by editing a copy and saving it whole. Until the save, the service
    // still has the old value.
    p.MinSpeechDuration = 0.25;
    ASSERT_TRUE(prefs.SavePreferences(p));
    // A new configuration is built for this check, because cfg above is a snapshot from before the
    // change.
    EXPECT_FLOAT_EQ(probe(asr).vadConfig()->c.silero_vad.min_speech_duration, 0.25f);
}

TEST(AsrWindows, ShortLastWindowIsZeroPadded) {
    struct Case {
        size_t samples;
        size_t windows;
        size_t lastReal;  // real samples in the last window
    } cases[] = {{0, 0, 0}, {512, 1, 512}, {1000, 2, 488}, {1536, 3, 512}, {1600, 4, 64}};
    // For 1000 samples there are two windows; the second holds 1000 - 512 = 488 real samples and
    // 24 zeros. An exact multiple such as 1536 gets no extra window, and empty input gets none at
    // all.
    for (const auto& c : cases) {
        std::vector<float> samples(c.samples);
        // Values start at 1 so that no real sample is 0 and could pass for padding.
        for (size_t i = 0; i < samples.size(); ++i) samples[i] = 1.0f + static_cast<float>(i);
        std::vector<std::vector<float>> windows;
        // Each window is copied inside the callback, so the checks do not depend on the pointer
        // staying valid afterwards.
        forEachWindow(samples, 512, [&](const float* w) { windows.emplace_back(w, w + 512); });
        ASSERT_EQ(windows.size(), c.windows) << c.samples;
        // With no windows, back() would be undefined and the unsigned (0 - 1) * 512 would wrap
        // around.
        if (windows.empty()) continue;
        const auto& last = windows.back();
        size_t offset = (c.windows - 1) * 512;
        for (size_t i = 0; i < 512; ++i) {
            // The index test comes first, so samples is not read past its end in the padded part.
            float want = i < c.lastReal ? samples[offset + i] : 0.0f;
            ASSERT_EQ(last[i], want) << c.samples << " at " << i;
        }
    }
}

// Live batches of any size reach the detector as one unbroken stream of whole windows.
TEST(AsrWindows, LiveBatchesCarryTheirRemainder) {
    // In the first run, 1600 samples give 3 windows and leave 64; the next batch makes 1664, again
    // 3 windows with 128 left. The second run has an empty batch and one that completes a window
    // exactly (100 + 0 + 300 + 112 = 512). The third sits one sample either side of the boundary,
    // and the last makes no calls.
    const std::vector<std::vector<size_t>> runs = {
        {1600, 1600, 1600}, {100, 0, 300, 112, 512, 1000}, {511, 1, 1023, 1, 2048}, {}};
    for (const auto& sizes : runs) {
        // carry is the only state that links one batch to the next, so it lives outside the batch
        // loop and starts empty for each run.
        std::vector<float> stream, carry, seen;
        size_t windows = 0;
        for (size_t n : sizes) {
            std::vector<float> batch(n);
            // Every sample's value is its position in the whole stream, counted from 1, so a lost,
            // repeated or swapped sample shows up. This has to run before the batch is appended,
            // because stream.size() is the batch's starting offset.
            for (auto& v : batch) v = static_cast<float>(stream.size() + (&v - batch.data()) + 1);
            stream.insert(stream.end(), batch.begin(), batch.end());
            forEachWholeWindow(carry, batch, 512, [&](const float* w) {
                seen.insert(seen.end(), w, w + 512);
                ++windows;
            });
            // Checked after each batch, not just at the end: what was delivered plus what is
            // waiting must equal what was fed in.
            ASSERT_EQ(seen.size() + carry.size(), stream.size());
        }
        EXPECT_EQ(windows, stream.size() / 512);
        EXPECT_EQ(carry.size(), stream.size() % 512);
        EXPECT_TRUE(std::equal(seen.begin(), seen.end(), stream.begin()));
        // The remainder must be the very samples that follow the last delivered window, not merely
        // the right number of them.
        EXPECT_TRUE(std::equal(carry.begin(), carry.end(), stream.begin() + static_cast<std::ptrdiff_t>(seen.size())));
    }
}

TEST(AsrVersion, MismatchRefusesModels) {
    EXPECT_TRUE(checkSherpaVersion("2.0.1", "2.0.1"));
    // The loaded version comes first and the one built for second; swapping them would turn the
    // message around.
    auto r = checkSherpaVersion("2.0.0", "2.0.1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "sherpa-onnx 2.0.0 is loaded but this program was built for 2.0.1; speech models are not loaded");

    // The linked library is the pinned one.
    EXPECT_STREQ(SherpaOnnxGetVersionStr(), VESKO_SHERPA_ONNX_VERSION);

    TempDir dir;
    PreferencesService prefs(dir.path());
    asrtest::FakeModelSource models(dir.path());
    SessionService sessions(prefs);
    asrtest::FakeAudio audio;
    // The third argument stands for the loaded library's version, which lets the test produce a
    // mismatch while the right library is linked.
    ASRService asr(prefs, &models, "1.12.0");
    // The capture has to exist before startup, since that is when the warning is written.
    LogCapture log;
    // A mismatch does not fail startup. It is only logged there, and the refusal comes when a
    // model is to be loaded.
    ASSERT_TRUE(asr.ServiceStartup({}));
    EXPECT_NE(log.text().find("[ASR] WARNING: sherpa-onnx 1.12.0 is loaded but this program was built for "
                              VESKO_SHERPA_ONNX_VERSION),
              std::string::npos);
    // No model is installed in this directory, yet the error is about the version, so that check
    // comes before the one for an installed model.
    auto load = probe(asr).ensureRecognizerLoaded();
    ASSERT_FALSE(load);
    EXPECT_EQ(load.error().message, "sherpa-onnx 1.12.0 is loaded but this program was built for " VESKO_SHERPA_ONNX_VERSION
                                    "; speech models are not loaded");
    auto batch = asr.TranscribeAudio({0.0f}, "en");
    ASSERT_FALSE(batch);
    EXPECT_EQ(batch.error().message, load.error().message);
}

// The loader's refusals before any model file is opened.
TEST(AsrLoader, Refusals) {
    // The steps follow the loader's order: a model source, an installed model, the voice-activity
    // model, then the registry. Each step satisfies the check before it, so moving one changes
    // which error appears.
    TempDir dir;
    PreferencesService prefs(dir.path());
    // The services read the selection from the preferences at each load, so one ASRService serves
    // all the cases. A failed ASSERT in here leaves only the lambda, not the test.
    auto select = [&](const std::string& id) {
        auto p = prefs.get();
        p.ASRModelID = id;
        ASSERT_TRUE(prefs.SavePreferences(p));
    };

    SessionService sessions(prefs);
    asrtest::FakeAudio audio;
    {
        ASRService asr(prefs, nullptr);
        auto r = probe(asr).ensureRecognizerLoaded();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "model manager not set");
    }

    asrtest::FakeModelSource models(dir.path());
    ASRService asr(prefs, &models);

    select("whisper-small.en");
    auto r = probe(asr).ensureRecognizerLoaded();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "ASR model \"whisper-small.en\" is not installed, please download it first");
    // The installed check comes first, so a missing speech model does not cause a download of the
    // voice-activity one.
    EXPECT_EQ(models.vadDownloads, 0);

    // Installed (the marker is there) but the voice-activity model cannot be fetched.
    writeText(dir.path() + "/models/whisper-small.en/manifest.json", "{}");
    // The fake source reports this text as its failure, and the loader must put its own prefix in
    // front and keep the rest.
    models.vadDownloadError = "HTTP 404 for https://example.invalid/silero_vad.onnx";
    r = probe(asr).ensureRecognizerLoaded();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "failed to ensure VAD model: HTTP 404 for https://example.invalid/silero_vad.onnx");
    EXPECT_EQ(models.vadDownloads, 1);

    // Streaming models need the voice-activity model too.
    select("zipformer-streaming-en");
    writeText(dir.path() + "/models/zipformer-streaming-en/manifest.json", "{}");
    r = probe(asr).ensureRecognizerLoaded();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "failed to ensure VAD model: HTTP 404 for https://example.invalid/silero_vad.onnx");
    // The count includes failed attempts. A second one shows that an earlier failure is not
    // remembered and the next load tries again.
    EXPECT_EQ(models.vadDownloads, 2);

    // Installed but unknown to the registry.
    writeText(dir.path() + "/models/silero_vad.onnx", "x");
    // The voice-activity file now exists, so the loader gets past that step although the fake's
    // download error is still set. One id has the word "streaming" and the other does not, so both
    // the offline and the streaming kind are refused.
    for (const char* id : {"custom", "custom-streaming"}) {
        select(id);
        writeText(dir.path() + "/models/" + id + "/manifest.json", "{}");
        r = probe(asr).ensureRecognizerLoaded();
        ASSERT_FALSE(r) << id;
        EXPECT_EQ(r.error().message, std::string("unknown model: ") + id);
    }
    auto loaded = probe(asr).loaded();
    // After all these failures none of the three objects may be left behind, or a later call could
    // find a half-loaded service.
    EXPECT_FALSE(loaded.offline || loaded.online || loaded.vad);

    // The batch call passes the loader's error on unchanged.
    auto batch = asr.TranscribeAudio({}, "en");
    // The selection is still the loop's last id. Even with no samples to transcribe, the call must
    // report the load error rather than an empty success.
    ASSERT_FALSE(batch);
    EXPECT_EQ(batch.error().message, "unknown model: custom-streaming");
}

// A model whose files fail the checks never reaches sherpa-onnx; the error is the
// loader's own and the log says why.
TEST(AsrLoader, BrokenFilesAreRefusedBeforeTheLibrarySeesThem) {
    TempDir dir;
    PreferencesService prefs(dir.path());
    asrtest::FakeModelSource models(dir.path());
    SessionService sessions(prefs);
    asrtest::FakeAudio audio;
    ASRService asr(prefs, &models);
    auto p = prefs.get();
    p.ASRModelID = "whisper-tiny.en";
    ASSERT_TRUE(prefs.SavePreferences(p));
    writeText(dir.path() + "/models/silero_vad.onnx", "x");
    std::string modelDir = dir.path() + "/models/whisper-tiny.en/sherpa-onnx-whisper-tiny.en";
    // The directory name supplies the "tiny.en" stem of the files broken below, so the two have to
    // agree.
    asrtest::installModel(dir.path(), "whisper-tiny.en", "sherpa-onnx-whisper-tiny.en",
                          asrtest::modelsDir() + "/sherpa-onnx-whisper-tiny.en");

    // Each case damages one file of an otherwise complete model. The ONNX message is matched only
    // up to its colon, leaving the parser's own detail open. The tokens line has three fields
    // where a symbol and an id are expected.
    struct Case {
        const char* file;
        std::string content;  // from a generated broken model, or literal bytes
        std::string logged;
    } cases[] = {
        {"tiny.en-encoder.onnx", "", modelDir + "/tiny.en-encoder.onnx is empty"},
        {"tiny.en-encoder.onnx", "\x01\x02garbage", modelDir + "/tiny.en-encoder.onnx is not an ONNX model: "},
        {"tiny.en-tokens.txt", "aGVsbG8= 0 7\n", modelDir + "/tiny.en-tokens.txt: line 1 is not \"<symbol> <id>\""},
    };
    for (const auto& c : cases) {
        // Installing again repairs the file the previous case broke. Otherwise the tokens case
        // would stop at the damaged encoder and log the wrong reason.
        asrtest::installModel(dir.path(), "whisper-tiny.en", "sherpa-onnx-whisper-tiny.en",
                              asrtest::modelsDir() + "/sherpa-onnx-whisper-tiny.en");
        writeText(modelDir + "/" + c.file, c.content);
        // A new capture for each case keeps an earlier case's message from satisfying this one.
        LogCapture log;
        auto r = probe(asr).ensureRecognizerLoaded();
        ASSERT_FALSE(r) << c.file;
        // The caller gets the same general error for every kind of damage; the file and the reason
        // appear only in the log.
        EXPECT_EQ(r.error().message, "failed to create offline recognizer for model whisper-tiny.en");
        EXPECT_NE(log.text().find("[ASR] Model check failed: " + c.logged), std::string::npos) << log.text();
    }
}

}  // namespace
