// ModelManager without a network: the installed-model scan, the lists, removal and the
// start-up check's decisions. Downloads are in tests/integration/model_manager_test.cpp.
#include "services/models/model_manager.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/fsutil.h"
#include "tests/unit/test_util.h"

using namespace vesko;
namespace fs = std::filesystem;

namespace {

// Lays out a models directory by hand, starts a ModelManager on it and compares its lists, its log
// lines and what is left on disk. A model counts as installed through the manifest.json that
// marker writes, not through its model files. The order matters: files and the saved preference
// come first, then the manager, then ServiceStartup, which scans the directory and begins the
// check of the preferred model. Tests that read the log of that check call ServiceShutdown first,
// because it waits for the check to end.
std::vector<std::string> ids(const std::vector<ASRModel>& models) {
    std::vector<std::string> out;
    for (const auto& m : models) out.push_back(m.ID);
    return out;
}

// An empty JSON object is enough, so the presence of the file counts here and not its content.
// Tests leave it out to stand for an unfinished download.
void marker(const std::string& config, const std::string& id) {
    writeText(config + "/models/" + id + "/manifest.json", "{}");
}

// Preferences whose start-up check needs no network.
void preferModel(PreferencesService& prefs, const std::string& id) {
    // Changes one field of a full copy, so the other preferences are saved as they were. Saving an
    // empty id counts as a choice too: without it, a first run would pick a recommended model and
    // try to download it.
    Preferences p = prefs.get();
    p.ASRModelID = id;
    // In a helper, ASSERT returns from the helper only. The test is marked as failed, but the
    // caller carries on.
    ASSERT_TRUE(prefs.SavePreferences(p));
}

}  // namespace

TEST(ModelManager, ScanCountsDirectoriesWithAMarker) {
    struct Case {
        const char* what;
        std::function<void(const std::string&)> setUp;
        // This list holds catalogue models only, while IsModelInstalled and the count in the log
        // take in any directory with a marker. With markers for whisper-medium and custom, which
        // the catalogue lacks, it stays empty although the log says 2.
        std::vector<std::string> installed;  // ListInstalledModels
        std::vector<std::string> known;      // IsModelInstalled true
        const char* startLog;
    };
    const Case cases[] = {
        {"no models directory", [](const std::string&) {}, {}, {}, "Service started, 0 models installed"},
        {"empty models directory", [](const std::string& c) { fs::create_directories(c + "/models"); }, {}, {},
         "Service started, 0 models installed"},
        {"unfinished download, files and unlisted models",
         [](const std::string& c) {
             // Model files without a manifest, as an unfinished download leaves them. The check at
             // the end of the loop expects whisper-base.en not to be installed.
             writeText(c + "/models/whisper-base.en/sherpa-onnx-whisper-base.en/tokens.txt", "x");
             // Neither this file nor a manifest lying directly in models may be counted, since a
             // model is a directory below it.
             writeText(c + "/models/silero_vad.onnx", "vad");
             writeText(c + "/models/manifest.json", "{}");
             marker(c, "whisper-medium");
             marker(c, "custom");
         },
         {}, {"whisper-medium", "custom"}, "Service started, 2 models installed"},
        {"catalogue order whatever the disk order",
         [](const std::string& c) {
             // The markers are written in another order than the catalogue's, so the expected list
             // shows that the result follows the catalogue.
             for (const char* id : {"zipformer-streaming-zh-en", "whisper-tiny.en", "whisper-small"}) marker(c, id);
         },
         {"whisper-tiny.en", "whisper-small", "zipformer-streaming-zh-en"},
         {"whisper-tiny.en", "whisper-small", "zipformer-streaming-zh-en"}, "Service started, 3 models installed"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        c.setUp(dir.path());
        PreferencesService prefs(dir.path());
        preferModel(prefs, "");
        LogCapture log;
        ModelManager mm(prefs, nullptr);
        ASSERT_TRUE(mm.ServiceStartup({}));
        // Stops the manager before the log is read. The lists below are asked for after that, so
        // the scan's result has to outlive the shutdown.
        ASSERT_TRUE(mm.ServiceShutdown());
        EXPECT_NE(log.text().find("[ModelManager] " + std::string(c.startLog)), std::string::npos) << c.what;
        auto all = *mm.ListAvailableModels();
        EXPECT_EQ(all.size(), modelCatalogue().size());
        EXPECT_EQ(ids(*mm.ListInstalledModels()), c.installed) << c.what;
        for (const auto& m : all) {
            bool want = std::find(c.installed.begin(), c.installed.end(), m.ID) != c.installed.end();
            EXPECT_EQ(m.Installed, want) << c.what << " " << m.ID;
        }
        for (const auto& id : c.known) EXPECT_TRUE(*mm.IsModelInstalled(id)) << c.what << " " << id;
        EXPECT_FALSE(*mm.IsModelInstalled("whisper-base.en")) << c.what;
    }
}

TEST(ModelManager, UnreadableModelsDirIsLoggedAndNothingIsInstalled) {
    TempDir dir;
    // A plain file where the directory should be makes the scan fail with an error other than
    // "does not exist". Start-up must still succeed, with the fault in the log and no model
    // installed.
    writeText(dir.path() + "/models", "not a directory");
    PreferencesService prefs(dir.path());
    preferModel(prefs, "");
    LogCapture log;
    ModelManager mm(prefs, nullptr);
    ASSERT_TRUE(mm.ServiceStartup({}));
    ASSERT_TRUE(mm.ServiceShutdown());
    std::string text = log.text();
    EXPECT_NE(text.find("[ModelManager] Failed to scan models dir: open " + dir.path() + "/models: not a directory"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("[ModelManager] Service started, 0 models installed"), std::string::npos);
    EXPECT_NE(text.find("[ModelManager] Service stopped"), std::string::npos);
}

TEST(ModelManager, PathsAndCatalogueSizes) {
    TempDir dir;
    PreferencesService prefs(dir.path());
    ModelManager mm(prefs, nullptr);
    // The path is put together from the id without looking at the disk or the catalogue, so an id
    // that does not exist gets one as well.
    EXPECT_EQ(*mm.GetModelPath("whisper-tiny.en"), dir.path() + "/models/whisper-tiny.en");
    EXPECT_EQ(*mm.GetModelPath("not-there"), dir.path() + "/models/not-there");
    EXPECT_EQ(*mm.GetDiarizationDir(), dir.path() + "/models/diarization");
    // Picks the entry by position, so a model added before it in the catalogue breaks this line.
    EXPECT_EQ((*mm.ListAvailableModels())[4].Size, 1500000000);
    auto unknown = mm.DownloadModel("nope");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message, "unknown model: nope");
    // Neither asking for paths nor the refused download may create the models directory.
    EXPECT_FALSE(fileExists(dir.path() + "/models"));
}

TEST(ModelManager, DeleteModelRefusesNamesThatAreNotOneElement) {
    TempDir dir;
    // This file is what a deletion of "../sessions" would take along, as the path leads out of
    // models into the directory beside it.
    writeText(dir.path() + "/sessions/s1/session.json", "{}");
    marker(dir.path(), "whisper-tiny.en");
    PreferencesService prefs(dir.path());
    preferModel(prefs, "");
    ModelManager mm(prefs, nullptr);
    ASSERT_TRUE(mm.ServiceStartup({}));
    // Joined to the models path, "" and "." would mean the whole models directory and ".." the
    // configuration directory above it. The last entry names a file inside a model, which would
    // remove its marker alone.
    const std::pair<const char*, const char*> refused[] = {
        {"", R"(invalid model id: "")"},
        {".", R"(invalid model id: ".")"},
        {"..", R"(invalid model id: "..")"},
        {"../sessions", R"(invalid model id: "../sessions")"},
        {"whisper-tiny.en/manifest.json", R"(invalid model id: "whisper-tiny.en/manifest.json")"},
    };
    for (auto [id, message] : refused) {
        auto r = mm.DeleteModel(id);
        ASSERT_FALSE(r) << id;
        EXPECT_EQ(r.error().message, message);
    }
    EXPECT_TRUE(fileExists(dir.path() + "/sessions/s1/session.json"));
    EXPECT_TRUE(fileExists(dir.path() + "/models/whisper-tiny.en/manifest.json"));
    EXPECT_TRUE(*mm.IsModelInstalled("whisper-tiny.en"));
}

TEST(ModelManager, DeleteModelRemovesTheDirectoryAndTheFlag) {
    TempDir dir;
    marker(dir.path(), "whisper-tiny.en");
    writeText(dir.path() + "/models/whisper-tiny.en/sherpa-onnx-whisper-tiny.en/tiny-encoder.onnx", "x");
    PreferencesService prefs(dir.path());
    preferModel(prefs, "");
    ModelManager mm(prefs, nullptr);
    ASSERT_TRUE(mm.ServiceStartup({}));
    // Capturing begins after start-up, so the text holds what the deletions log.
    LogCapture log;
    ASSERT_TRUE(mm.DeleteModel("whisper-tiny.en"));
    EXPECT_FALSE(fileExists(dir.path() + "/models/whisper-tiny.en"));
    // Only the model's own directory goes; the one above it stays for other models.
    EXPECT_TRUE(fileExists(dir.path() + "/models"));
    EXPECT_FALSE(*mm.IsModelInstalled("whisper-tiny.en"));
    EXPECT_TRUE(mm.ListInstalledModels()->empty());
    // Not on disk: no error, still logged.
    ASSERT_TRUE(mm.DeleteModel("whisper-base.en"));
    std::string text = log.text();
    EXPECT_NE(text.find("[ModelManager] Model deleted: whisper-tiny.en"), std::string::npos);
    EXPECT_NE(text.find("[ModelManager] Model deleted: whisper-base.en"), std::string::npos);
}

TEST(ModelManager, StartupCheckDecisionsWithoutDownload) {
    struct Case {
        const char* preferred;
        const char* logLine;  // nullptr: no start-up line at all
    };
    // "custom" is in no catalogue but has a marker, so the check must ask whether a model is
    // installed before it looks in the registry. "my-model" is in neither place and is skipped. A
    // catalogue model without a marker is left out, because it would start a download.
    const Case cases[] = {
        {"", nullptr},
        {"whisper-tiny.en", "[ModelManager] Default ASR model whisper-tiny.en already installed"},
        {"custom", "[ModelManager] Default ASR model custom already installed"},
        {"my-model", "[ModelManager] Default ASR model my-model not found in registry, skipping auto-download"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        marker(dir.path(), "whisper-tiny.en");
        marker(dir.path(), "custom");
        PreferencesService prefs(dir.path());
        preferModel(prefs, c.preferred);
        LogCapture log;
        ModelManager mm(prefs, nullptr);
        ASSERT_TRUE(mm.ServiceStartup({}));
        ASSERT_TRUE(mm.ServiceShutdown());  // joins the check
        std::string text = log.text();
        // Compares presence with expectation in both directions, so an unexpected line fails the
        // case with the empty id just as a missing one fails the others.
        EXPECT_EQ(text.find("Default ASR model") != std::string::npos, c.logLine != nullptr) << c.preferred;
        if (c.logLine) {
            EXPECT_NE(text.find(c.logLine), std::string::npos) << text;
        }
        EXPECT_EQ(text.find("Downloading"), std::string::npos) << c.preferred;
    }
}

TEST(ModelManager, FirstRunRecommendsAModelForTheUsersLanguage) {
    // The language part alone decides: en with or without a region gives the English model, and
    // "eo@euro" is cut at the @ and gives the other. C, POSIX and an empty locale count as
    // English.
    const std::pair<const char*, const char*> locales[] = {
        {"en_US.UTF-8", "parakeet-tdt-0.6b-v2-int8"}, {"en", "parakeet-tdt-0.6b-v2-int8"},
        {"C.UTF-8", "parakeet-tdt-0.6b-v2-int8"},     {"POSIX", "parakeet-tdt-0.6b-v2-int8"},
        {"", "parakeet-tdt-0.6b-v2-int8"},            {"de_DE.UTF-8", "whisper-small"},
        {"ja_JP", "whisper-small"},                   {"eo@euro", "whisper-small"},
    };
    for (const auto& [locale, id] : locales) EXPECT_EQ(recommendedModelFor(locale), id) << locale;

    struct Case {
        const char* what;
        std::function<void(const std::string&)> setUp;
        const char* lcAll;
        const char* preferred;  // after the start
        const char* saved;      // in the file afterwards; nullptr: no file
    };
    // With a model already installed no recommendation is made, so the German case keeps
    // whisper-small.en and does not get whisper-small. An asrModelId key that is present but empty
    // also stands, while a file without the key is treated like a first run.
    const Case cases[] = {
        {"a first run in German", [](const std::string&) {}, "de_DE.UTF-8", "whisper-small", nullptr},
        {"a first run in English", [](const std::string&) {}, "en_GB.UTF-8", "parakeet-tdt-0.6b-v2-int8", nullptr},
        {"a file from before the key",
         [](const std::string& c) { writeText(c + "/preferences.json", R"({"language": "fr"})"); }, "en_GB.UTF-8",
         "parakeet-tdt-0.6b-v2-int8", ""},
        {"the user's choice, even none",
         [](const std::string& c) { writeText(c + "/preferences.json", R"({"asrModelId": ""})"); }, "de_DE", "", ""},
        {"a model already installed", [](const std::string& c) { marker(c, "whisper-base.en"); }, "de_DE",
         "whisper-small.en", nullptr},
    };
    for (const auto& c : cases) {
        TempDir dir;
        c.setUp(dir.path());
        // LC_ALL takes precedence over the other locale variables, so the machine's own language
        // does not change the result. It must be set before the services are created and started.
        ScopedEnv env("LC_ALL", c.lcAll);
        env.set("VESKO_DOWNLOAD_BASE_URL", "http://127.0.0.1:9");  // nothing listens: no download
        PreferencesService prefs(dir.path());
        ModelManager mm(prefs, nullptr);
        ASSERT_TRUE(mm.ServiceStartup({}));
        // Read before the shutdown, so the choice has to be in place when ServiceStartup returns
        // and may not be left to the background check.
        EXPECT_EQ(prefs.get().ASRModelID, c.preferred) << c.what;
        ASSERT_TRUE(mm.ServiceShutdown());
        // The choice is the first save's to write, like every default.
        auto file = readFile(dir.path() + "/preferences.json");
        ASSERT_EQ(file.has_value(), c.saved != nullptr) << c.what;
        // A second PreferencesService reads the file afresh. Asking prefs would return the choice
        // held in memory, which is not what was saved.
        if (c.saved) EXPECT_EQ(PreferencesService(dir.path()).get().ASRModelID, c.saved) << c.what;
    }
}
