// Speaker rules that need no speech models: similarity, numbering, profile matching,
// the profile files, identifier checks, renaming, and the checks that come before any
// model is touched. The pipeline itself runs in tests/integration/diarization_test.cpp.
#include "services/sessions/session.h"
#include "services/speakers/diarization.h"
#include "tests/unit/diarization_probe.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <random>

#include "core/fsutil.h"
#include "services/audio/audio_wav.h"
#include "tests/unit/test_util.h"

using namespace vesko;
namespace fs = std::filesystem;

namespace {

// Downloads go to a port where nothing listens: a test that reaches the model fetch
// fails there, quickly and without the network.
class NoDownloads {
public:
    // The environment belongs to the whole process, so the object has to be created before the
    // first call that may fetch a model and stay alive until the last one.
    NoDownloads() {
        const char* old = std::getenv("VESKO_DOWNLOAD_BASE_URL");
        // Copied before setenv runs, because the pointer from getenv may no longer be valid once
        // the variable changes.
        if (old) old_ = old;
        had_ = old != nullptr;
        setenv("VESKO_DOWNLOAD_BASE_URL", "http://127.0.0.1:9", 1);
    }
    // Puts the variable back as it was, so that later tests in the same process do not inherit the
    // dead address.
    ~NoDownloads() {
        if (had_) {
            setenv("VESKO_DOWNLOAD_BASE_URL", old_.c_str(), 1);
        } else {
            unsetenv("VESKO_DOWNLOAD_BASE_URL");
        }
    }

private:
    std::string old_;
    // Tells a variable that was unset from one that was set to an empty string; old_ is empty in
    // both cases.
    bool had_ = false;
};

// The order of the members matters. Each is built from those above it, and destruction runs the
// other way: the diarization service goes first, and the temporary directory goes last, after
// everything that was given its path.
struct Speakers {
    TempDir dir;
    PreferencesService prefs{dir.path()};
    ModelManager models{prefs, nullptr};
    SessionService sessions{prefs};
    // Held by pointer so that restart() can replace the service while the preferences, models and
    // sessions stay the same objects.
    std::unique_ptr<DiarizationService> svc = std::make_unique<DiarizationService>(prefs, models, sessions);

    std::string profilesDir() const { return dir.path() + "/voice-profiles"; }
    // A failed ASSERT here leaves only this helper. The failure is recorded, but the calling test
    // carries on.
    void setThreshold(double t) {
        auto p = prefs.get();
        p.ClusterThreshold = t;
        ASSERT_TRUE(prefs.SavePreferences(p));
    }
    // The file name and the identifier are separate parameters so that tests can make them
    // disagree. A service that is already running shows the new profile only after restart(). The
    // embedding must hold finite numbers, since the encoder's result is dereferenced unchecked.
    void writeProfile(const std::string& file, const std::string& id, const std::string& name,
                      std::vector<float> embedding) {
        VoiceProfile p{id, name, std::move(embedding), *parseRFC3339("2025-03-01T10:00:00.5+01:00")};
        writeText(profilesDir() + "/" + file, *encodeVoiceProfile(p));
    }
    // A fresh service that loads the profiles on disk, as at start.
    void restart() {
        // The new service is built before the assignment destroys the old one, so both exist for a
        // moment.
        svc = std::make_unique<DiarizationService>(prefs, models, sessions);
        ASSERT_TRUE(svc->ServiceStartup({}));
    }
    std::vector<std::string> profileIDs() {
        std::vector<std::string> ids;
        // Kept in a variable so that the list outlives the loop that walks it.
        auto listed = svc->ListVoiceProfiles();
        for (const auto& p : *listed) ids.push_back(p.ID);
        // Sorted so that comparisons do not depend on the order in which the service lists its
        // profiles.
        std::sort(ids.begin(), ids.end());
        return ids;
    }
    // A stored session with `seconds` of audio and the given segments.
    Session addSession(double seconds, std::vector<TranscriptSegment> segments, std::vector<Speaker> speakers = {}) {
        auto s = sessions.CreateSession("en");
        // EXPECT is used here because a failing ASSERT returns without a value, which does not
        // compile in a function that returns a Session.
        EXPECT_TRUE(s);
        std::string path = *sessions.GetSessionAudioPath(s->ID);
        // Audio is 16,000 samples a second, so 1.5 seconds makes 24,000 samples. The constant
        // level is enough, as these tests measure lengths and never get as far as a model.
        EXPECT_TRUE(SaveSamplesToWAV(std::vector<float>(static_cast<size_t>(seconds * 16000), 0.25f), path));
        s->AudioPath = path;
        s->Segments = std::move(segments);
        s->Speakers = std::move(speakers);
        EXPECT_TRUE(sessions.SaveSession(*s));
        // The caller gets its own copy; a change made to it reaches the service only through
        // another SaveSession.
        return *s;
    }
};

// Compares floats by bit pattern, under which a NaN equals itself and -0 differs from 0.
uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

}  // namespace

// Inputs with no defined angle, such as a zero vector, unequal lengths or empty vectors, give 0
// and not NaN or an error. The half comes from a dot product of 1 over lengths 1 and 2.
TEST(SpeakerSimilarity, CosineCases) {
    using V = std::vector<float>;
    const V a = {0.3f, -1.25f, 2.0f, 0.0f};
    struct Case {
        const char* name;
        V x, y;
        double want;
    } cases[] = {
        {"itself", a, a, 1.0},
        {"scaled", {1, 2, 3}, {2, 4, 6}, 1.0},
        {"opposite", {1, -2}, {-1, 2}, -1.0},
        {"orthogonal", {1, 0}, {0, 5}, 0.0},
        {"exactly one half", {1, 0, 0, 0}, {1, 1, 1, 1}, 0.5},
        {"zero vector", a, {0, 0, 0, 0}, 0.0},
        {"both zero", {0, 0}, {0, 0}, 0.0},
        {"other length", a, {0.3f, -1.25f, 2.0f}, 0.0},
        {"empty", {}, {}, 0.0},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(cosineSimilarity(c.x, c.y), c.want, 1e-12) << c.name;
    }
    EXPECT_EQ(cosineSimilarity({1, 0, 0, 0}, {1, 1, 1, 1}), 0.5);  // exact: the threshold tests rely on it
    // Accumulated in 64 bits: float sums of these would lose the small terms.
    V big(1000, 1.0f), tiny(1000, 1e-4f);
    big[0] = 1e8f;
    tiny[0] = 1e8f;
    EXPECT_GT(cosineSimilarity(big, tiny), 0.999999999);
}

// Raw speaker numbers may be in any order and have gaps. Each new one gets the next free number:
// in 3, 1, 3, 7, 1 the 3 becomes 0, the 1 becomes 1 and the 7 becomes 2, which gives 0, 1, 0, 2,
// 1.
TEST(SpeakerNumbering, FirstHeardIsSpeakerZero) {
    struct Case {
        std::vector<int> raw, want;
    } cases[] = {
        {{0, 2, 0}, {0, 1, 0}},
        {{3, 1, 3, 7, 1}, {0, 1, 0, 2, 1}},
        {{5}, {0}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        std::vector<RawSegment> segs;
        // Every segment starts at its own index, so comparing start times below also proves that
        // renumbering keeps the segments in order.
        for (size_t i = 0; i < c.raw.size(); ++i) segs.push_back({float(i), float(i) + 0.5f, c.raw[i]});
        auto out = numberByFirstAppearance(segs);
        std::vector<int> got;
        for (size_t i = 0; i < out.size(); ++i) {
            got.push_back(out[i].speaker);
            EXPECT_EQ(out[i].start, segs[i].start);
        }
        EXPECT_EQ(got, c.want);
    }

    // Identifiers count from 0 and labels from 1, so number 0 becomes "speaker-0" with the label
    // "Speaker 1". Raw speaker 4 is heard first and gets number 0, and its later segment shares
    // the one speaker entry. The text stays empty.
    auto r = labelSegments(numberByFirstAppearance({{0.5f, 1.25f, 4}, {1.5f, 2.0f, 2}, {2.5f, 3.0f, 4}}));
    EXPECT_EQ(r.segments, (std::vector<TranscriptSegment>{
                              {"", 0.5, 1.25, "speaker-0"}, {"", 1.5, 2.0, "speaker-1"}, {"", 2.5, 3.0, "speaker-0"}}));
    EXPECT_EQ(r.speakers, (std::vector<Speaker>{{"speaker-0", "Speaker 1"}, {"speaker-1", "Speaker 2"}}));
    // Times are the library's 32-bit values widened, not rounded to decimals.
    r = labelSegments({{0.1f, 0.2f, 0}});
    // 0.1f widened is slightly more than the double 0.1, so a comparison with the plain literal
    // would fail.
    EXPECT_EQ(r.segments[0].StartTime, static_cast<double>(0.1f));
}

TEST(SpeakerClustering, ThresholdFirstUnlessTheLibraryRefusesIt) {
    // A cluster count of 0 leaves the decision to the threshold. A threshold of 0 or more is used
    // whatever maxSpeakers holds, even -3. A negative or NaN threshold falls back to maxSpeakers
    // as a fixed count, and when that is 0 as well the count stays 0.
    struct Case {
        double threshold;
        int64_t maxSpeakers;
        int wantClusters;
    } cases[] = {
        {0.5, 10, 0}, {0.5, 0, 0}, {0.5, -3, 0}, {0.0, 4, 0},
        {-0.5, 4, 4}, {NAN, 3, 3}, {-0.5, 0, 0},
    };
    for (const auto& c : cases) {
        Preferences p = DefaultPreferences();
        p.ClusterThreshold = c.threshold;
        p.MaxSpeakers = c.maxSpeakers;
        Clustering k = firstClustering(p);
        EXPECT_EQ(k.numClusters, c.wantClusters) << c.threshold << " " << c.maxSpeakers;
        // The threshold is handed on even when the count takes over. Bits are compared because the
        // NaN case would fail an ordinary equality check.
        EXPECT_EQ(bits(k.threshold), bits(static_cast<float>(c.threshold)));
    }
}

// Covers the whole path from profile files through a restart to MatchSpeakers, then calls
// bestProfile directly for the ties that a set of files could not put in a known order.
TEST(SpeakerMatching, StrictlyAboveTheThresholdBestFirst) {
    Speakers st;
    st.writeProfile("p1.json", "p1", "Axis", {1, 0, 0, 0});
    st.writeProfile("p2.json", "p2", "Diagonal", {1, 1, 1, 1});
    st.writeProfile("p3.json", "p3", "Short", {1, 0});
    st.restart();
    using E = std::map<std::string, std::vector<float>>;
    using M = std::map<std::string, std::string>;
    // The result maps each query key to the name of a profile, not its identifier. A key without a
    // match is left out, so in the case of equality only "b" appears.
    struct Case {
        const char* name;
        double threshold;
        E query;
        M want;
    } cases[] = {
        // Similarity to Axis exactly 0.5, to Diagonal 1.
        {"best wins", 0.5, {{"a", {1, 1, 1, 1}}}, {{"a", "Diagonal"}}},
        // Similarity to Axis exactly 0.5, to Diagonal -0.5.
        {"equal to the threshold is no match", 0.5, {{"a", {1, -1, -1, -1}}, {"b", {2, 0, 0, 0}}}, {{"b", "Axis"}}},
        {"just above the threshold matches", 0.4999, {{"a", {1, -1, -1, -1}}}, {{"a", "Axis"}}},
        {"other lengths never match", 0.1, {{"s", {0, 1, 0}}}, {}},
        {"same length as a short profile", 0.9, {{"s", {3, 0}}}, {{"s", "Short"}}},
        {"keys kept apart", 0.9, {{"k1", {1, 0, 0, 0}}, {"k2", {1, 1, 1, 1}}}, {{"k1", "Axis"}, {"k2", "Diagonal"}}},
        {"nothing asked", 0.5, {}, {}},
    };
    for (const auto& c : cases) {
        // There is no restart between cases: the running service has to follow a changed threshold
        // on its next match.
        st.setThreshold(c.threshold);
        auto r = st.svc->MatchSpeakers(c.query);
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(*r, c.want) << c.name;
    }

    // Of equal similarities the first profile met wins.
    std::vector<VoiceProfile> twins = {{"t1", "First", {1, 0}, {}}, {"t2", "Second", {2, 0}, {}}};
    // Both twins score exactly 1 because length does not affect the cosine. A later profile has to
    // be strictly better to replace the current best, so swapping the list swaps the winner. The
    // match points into twins, which must therefore outlive it.
    ProfileMatch m = bestProfile({1, 0}, {&twins[0], &twins[1]}, 0.5);
    ASSERT_TRUE(m.profile);
    EXPECT_EQ(m.profile->Name, "First");
    m = bestProfile({1, 0}, {&twins[1], &twins[0]}, 0.5);
    EXPECT_EQ(m.profile->Name, "Second");
    EXPECT_EQ(m.similarity, 1.0);
    // -2 lies below every possible cosine, so the null profile here comes from the empty list and
    // not from the threshold.
    EXPECT_FALSE(bestProfile({1, 0}, {}, -2).profile);
}

TEST(VoiceProfileFile, BytesAndFloat32RoundTrip) {
    VoiceProfile p{"20250301-100000", "Ann \"A\" <b>", {0.1f, -2.5f, 1e-10f, 3.4028235e38f, 0.0f},
                   *parseRFC3339("2025-03-01T10:00:00.123456789+01:00")};
    // Pins the exact text of the file: two-space indentation, one number per line and no newline
    // at the end. Quotes are escaped but angle brackets are not, whole floats lose their decimal
    // point, large exponents carry a plus sign, and the time keeps its nanoseconds and its own
    // offset.
    EXPECT_EQ(*encodeVoiceProfile(p),
              "{\n"
              "  \"id\": \"20250301-100000\",\n"
              "  \"name\": \"Ann \\\"A\\\" <b>\",\n"
              "  \"embedding\": [\n"
              "    0.1,\n"
              "    -2.5,\n"
              "    1e-10,\n"
              "    3.4028235e+38,\n"
              "    0\n"
              "  ],\n"
              "  \"createdAt\": \"2025-03-01T10:00:00.123456789+01:00\"\n"
              "}");

    // Every number reads back as the same 32-bit value: random bit patterns of every
    // exponent, and the edges.
    std::mt19937 rng(7);
    // The edges are the smallest subnormal and smallest normal value, both extremes, negative zero
    // and a repeating fraction. 16777217 is the first whole number a float cannot hold, so it is
    // stored as 16777216.
    std::vector<float> values = {std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::min(),
                                 std::numeric_limits<float>::max(),        -std::numeric_limits<float>::max(),
                                 -0.0f,                                    1.0f / 3.0f,
                                 16777217.0f,                              7.038531e-26f};
    // The generator's seed is fixed, so each run tests the same values and a failure can be
    // repeated.
    while (values.size() < 20000) {
        // Random bits reach all exponents about equally, whereas numbers drawn evenly from a range
        // would nearly all be large.
        float f = std::bit_cast<float>(static_cast<uint32_t>(rng()));
        // Patterns for NaN and infinity are skipped, because the encoder refuses them, as checked
        // at the end of this test.
        if (std::isfinite(f)) values.push_back(f);
    }
    p.Embedding = values;
    auto bytes = encodeVoiceProfile(p);
    ASSERT_TRUE(bytes);
    auto back = decodeVoiceProfile(*bytes);
    ASSERT_TRUE(back) << back.error().message;
    ASSERT_EQ(back->Embedding.size(), values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        // Zero keeps its value, not its sign: "-0" reads back as an integer.
        if (values[i] == 0) {
            ASSERT_EQ(back->Embedding[i], 0.0f);
        } else {
            ASSERT_EQ(bits(back->Embedding[i]), bits(values[i])) << values[i];
        }
    }
    EXPECT_EQ(back->CreatedAt, p.CreatedAt);
    EXPECT_EQ(back->Name, p.Name);

    // JSON has no form for NaN or infinity, so encoding fails as a whole even when just one
    // element is affected. The text names the value but not its position.
    p.Embedding = {1.0f, NAN};
    EXPECT_EQ(encodeVoiceProfile(p).error().message, "json: unsupported value: NaN");
    p.Embedding = {-INFINITY};
    EXPECT_EQ(encodeVoiceProfile(p).error().message, "json: unsupported value: -Inf");
}

TEST(VoiceProfileFile, DecodingRules) {
    // One text covers several rules: an unknown key is skipped together with its nested value,
    // numbers may be whole, fractional or in exponent form, and a null time leaves the zero time.
    auto p = decodeVoiceProfile(R"({"ID":"x","extra":[1,{"a":2}],"name":"N","embedding":[1,2.5,-3e-3],"createdAt":null})");
    ASSERT_TRUE(p) << p.error().message;
    EXPECT_EQ(p->ID, "x");  // keys match regardless of case
    EXPECT_EQ(p->Embedding, (std::vector<float>{1.0f, 2.5f, -3e-3f}));
    EXPECT_TRUE(p->CreatedAt.isZero());

    // The texts tell a wrong list from a wrong element: an object in place of the embedding is
    // reported against []float32, a string inside it against float32. 1e39 is above the largest
    // float, about 3.4e38, and is refused instead of turning into infinity.
    const std::pair<const char*, const char*> bad[] = {
        {R"([1])", "json: cannot unmarshal array into value of type VoiceProfile"},
        {R"({"name":5})", "json: cannot unmarshal number into field VoiceProfile.name of type string"},
        {R"({"embedding":{}})", "json: cannot unmarshal object into field VoiceProfile.embedding of type []float32"},
        {R"({"embedding":[1,"2"]})", "json: cannot unmarshal string into field VoiceProfile.embedding of type float32"},
        {R"({"embedding":[1e39]})", "json: cannot unmarshal number 1e+39 into field VoiceProfile.embedding of type float32"},
        {R"({"createdAt":7})", "json: cannot unmarshal number into field VoiceProfile.createdAt of type time"},
    };
    for (const auto& [text, want] : bad) {
        auto r = decodeVoiceProfile(text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().message, want) << text;
    }
    // Only the failure is checked for these two, so the wording of the time and syntax errors may
    // change freely.
    EXPECT_FALSE(decodeVoiceProfile(R"({"createdAt":"yesterday"})"));
    EXPECT_FALSE(decodeVoiceProfile("{"));
}

TEST(VoiceProfiles, LoadedAtStartUnderTheirOwnID) {
    Speakers st;
    {
        LogCapture log;
        st.restart();  // no directory: quiet
        EXPECT_NE(log.text().find("[Diarization] Service started, loaded 0 voice profiles"), std::string::npos);
        EXPECT_EQ(log.text().find("Failed"), std::string::npos);
    }
    // The file name and the identifier inside differ on purpose: the profile has to be listed as
    // "inside-id", never as "renamed".
    st.writeProfile("renamed.json", "inside-id", "Ann", {1, 2});
    st.writeProfile("b.json", "b", "Bob", {3, 4});
    // From here on come entries that must not load. The extension has to be exactly .json in lower
    // case, a folder with a fitting name does not count, and a file that fails to parse is logged
    // by name without keeping the others from loading.
    st.writeProfile("upper.JSON", "upper", "Ignored", {1});
    st.writeProfile("notes.txt", "txt", "Ignored", {1});
    writeText(st.profilesDir() + "/broken.json", "{\"id\": ");
    writeText(st.profilesDir() + "/wrongtype.json", "{\"embedding\": \"no\"}");
    fs::create_directories(st.profilesDir() + "/folder.json");

    LogCapture log;
    st.restart();
    EXPECT_EQ(st.profileIDs(), (std::vector<std::string>{"b", "inside-id"}));
    std::string text = log.text();
    EXPECT_NE(text.find("[Diarization] Service started, loaded 2 voice profiles"), std::string::npos) << text;
    EXPECT_NE(text.find("[Diarization] Failed to parse profile broken.json: "), std::string::npos) << text;
    EXPECT_NE(text.find("[Diarization] Failed to parse profile wrongtype.json: json: cannot unmarshal string into "
                        "field VoiceProfile.embedding of type []float32"),
              std::string::npos)
        << text;

    // A deletion removes the file the profile was read from, whatever its name, and
    // leaves a file of the identifier's name that holds another profile.
    st.writeProfile("inside-id.json", "other", "Olga", {5, 6});
    // Now inside-id.json holds "other" while "inside-id" still lives in renamed.json. A deletion
    // that built the path from the identifier would remove Olga's file.
    st.restart();
    EXPECT_EQ(st.profileIDs(), (std::vector<std::string>{"b", "inside-id", "other"}));
    ASSERT_TRUE(st.svc->DeleteVoiceProfile("inside-id"));
    EXPECT_EQ(st.profileIDs(), (std::vector<std::string>{"b", "other"}));
    EXPECT_FALSE(fileExists(st.profilesDir() + "/renamed.json"));
    EXPECT_TRUE(fileExists(st.profilesDir() + "/inside-id.json"));
    ASSERT_TRUE(st.svc->DeleteVoiceProfile("other"));
    EXPECT_FALSE(fileExists(st.profilesDir() + "/inside-id.json"));
    // Reads the directory again to show that neither deleted profile comes back from disk.
    st.restart();
    EXPECT_EQ(st.profileIDs(), (std::vector<std::string>{"b"}));

    // A profile deleted by its own file name stays deleted.
    ASSERT_TRUE(st.svc->DeleteVoiceProfile("b"));
    EXPECT_FALSE(fileExists(st.profilesDir() + "/b.json"));
    // An identifier that was deleted earlier can be used again by a new file.
    st.writeProfile("renamed.json", "inside-id", "Ann", {1, 2});
    st.restart();
    EXPECT_EQ(st.profileIDs(), (std::vector<std::string>{"inside-id"}));

    auto listed = *st.svc->ListVoiceProfiles();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].Name, "Ann");
    EXPECT_EQ(listed[0].Embedding, (std::vector<float>{1, 2}));
}

TEST(VoiceProfiles, DeleteRefusesIdentifiersThatAreNoFileName) {
    Speakers st;
    st.writeProfile("keep.json", "keep", "Keep", {1});
    st.restart();
    std::string prefsFile = st.dir.path() + "/preferences.json";
    // Saved once so that preferences.json exists; otherwise the check at the end could not show
    // that it survived.
    ASSERT_TRUE(st.prefs.SavePreferences(st.prefs.get()));
    ASSERT_TRUE(fileExists(prefsFile));
    writeText(st.dir.path() + "/voice-profiles.json", "x");  // what "" + ".json" would name from inside

    // With .json added and seen from the profile directory, "../preferences" names the preferences
    // file written above. The others are empty, mean a directory, or contain a slash.
    for (const std::string& id : {std::string(""), std::string("."), std::string(".."), std::string("../preferences"),
                                  std::string("a/b"), std::string("/etc/passwd")}) {
        LogCapture log;
        auto r = st.svc->DeleteVoiceProfile(id);
        ASSERT_FALSE(r) << id;
        EXPECT_EQ(r.error().message, "invalid voice profile id: " + quote(id));
        // The refusal has to come before the log line that reports a deletion.
        EXPECT_EQ(log.text().find("Deleted voice profile"), std::string::npos);
    }
    EXPECT_TRUE(fileExists(prefsFile));
    EXPECT_TRUE(fileExists(st.dir.path() + "/voice-profiles.json"));
    EXPECT_EQ(st.profileIDs(), (std::vector<std::string>{"keep"}));

    LogCapture log;
    // Deleting an unknown but well-formed identifier succeeds and is logged like any other, so
    // repeating a deletion does no harm.
    EXPECT_TRUE(st.svc->DeleteVoiceProfile("never-existed"));
    EXPECT_NE(log.text().find("[Diarization] Deleted voice profile: never-existed"), std::string::npos);

    // Another failure than a missing file is returned.
    fs::create_directories(st.profilesDir() + "/dir.json/inside");
    // dir.json is a folder with something in it, so it cannot be removed as a file. The error
    // carries the full path and the reason.
    auto r = st.svc->DeleteVoiceProfile("dir");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "remove " + st.profilesDir() + "/dir.json: is a directory");
}

TEST(RenameSpeaker, TheLabelChangesAndTheSegmentsKeepTheId) {
    Speakers st;
    Session s = st.addSession(1, {{"hi", 0, 1, "speaker-0"}, {"yo", 1, 2, "speaker-1"}, {"ok", 2, 3, "speaker-0"}},
                              {{"speaker-0", "Speaker 1"}, {"speaker-1", "Speaker 2"}});
    ASSERT_TRUE(st.svc->RenameSpeaker(s.ID, "speaker-0", "Alice"));
    SessionService fresh(st.prefs);  // what is on disk
    auto got = fresh.GetSession(s.ID);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Speakers, (std::vector<Speaker>{{"speaker-0", "Alice"}, {"speaker-1", "Speaker 2"}}));
    EXPECT_EQ(*got->Segments, (std::vector<TranscriptSegment>{
                                  {"hi", 0, 1, "speaker-0"}, {"yo", 1, 2, "speaker-1"}, {"ok", 2, 3, "speaker-0"}}));

    // Saved even when nothing matched.
    Timestamp before = got->UpdatedAt;
    // No speaker has this identifier, yet the call succeeds and leaves the labels alone; the
    // changed UpdatedAt is the sign that the session was written again.
    ASSERT_TRUE(st.svc->RenameSpeaker(s.ID, "speaker-9", "Nobody"));
    got = SessionService(st.prefs).GetSession(s.ID);
    EXPECT_NE(got->UpdatedAt, before);
    EXPECT_EQ(got->Speakers[1], (Speaker{"speaker-1", "Speaker 2"}));

    auto r = st.svc->RenameSpeaker("nope", "speaker-0", "X");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "failed to load session: session not found: nope");
}

// A second rename, by identifier or by the label the page shows, must still reach the
// speaker, and a profile made afterwards, by either, must find its segments.
TEST(RenameSpeaker, ASecondRenameAndALaterProfileStillFindTheSegments) {
    Speakers st;
    NoDownloads offline;
    const std::vector<Speaker> speakers{{"speaker-0", "Speaker 1"}, {"speaker-1", "Speaker 2"}};
    struct Step {
        const char* key;  // what the caller names the speaker by
        const char* name;
    };
    // Whatever names the steps use, each case ends with speaker-0 labelled "Alicia", so one set of
    // expectations fits them all.
    struct Case {
        const char* title;
        std::vector<Step> steps;
    } cases[] = {
        {"by identifier twice", {{"speaker-0", "Alice"}, {"speaker-0", "Alicia"}}},
        {"by label twice, as the page does", {{"Speaker 1", "Alice"}, {"Alice", "Alicia"}}},
        {"by label, then by identifier", {{"Speaker 1", "Alice"}, {"speaker-0", "Alicia"}}},
        {"three times", {{"speaker-0", "A"}, {"A", "B"}, {"speaker-0", "Alicia"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        // Every case gets a session of its own, so no rename carries over. speaker-0 speaks for
        // 0.5 + 1 = 1.5 seconds and speaker-1 for 0.5.
        Session s = st.addSession(2, {{"hi", 0, 0.5, "speaker-0"}, {"yo", 0.5, 1, "speaker-1"}, {"ok", 1, 2, "speaker-0"}},
                                  speakers);
        for (const auto& step : c.steps) ASSERT_TRUE(st.svc->RenameSpeaker(s.ID, step.key, step.name));
        auto got = SessionService(st.prefs).GetSession(s.ID);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->Speakers, (std::vector<Speaker>{{"speaker-0", "Alicia"}, {"speaker-1", "Speaker 2"}}));
        EXPECT_EQ(*got->Segments, (std::vector<TranscriptSegment>{{"hi", 0, 0.5, "speaker-0"},
                                                                  {"yo", 0.5, 1, "speaker-1"},
                                                                  {"ok", 1, 2, "speaker-0"}}));

        // 1.5 s of her audio is found by identifier and by name: the profile goes on to the
        // models (which cannot be fetched here) instead of finding no audio.
        for (const char* key : {"speaker-0", "Alicia"}) {
            auto p = st.svc->CreateVoiceProfileFromSession(s.ID, key, "Alicia");
            ASSERT_FALSE(p);
            // The download error serves as proof that the length check passed, since too little
            // audio would have been reported first.
            EXPECT_TRUE(p.error().message.starts_with("failed to download models: ")) << key << ": " << p.error().message;
        }
        // The other speaker's half second is still too little.
        auto p = st.svc->CreateVoiceProfileFromSession(s.ID, "Speaker 2", "Bob");
        EXPECT_EQ(p.error().message, "not enough audio for speaker 'Speaker 2' (need at least 1 second)");
    }

    // A file of an earlier version, whose rename wrote the name into her segments, finds
    // them too, by the name and by the id.
    Session older = st.addSession(2, {{"hi", 0, 0.5, "Alicia"}, {"yo", 0.5, 1, "speaker-1"}, {"ok", 1, 2, "Alicia"}},
                                  {{"speaker-0", "Alicia"}, {"speaker-1", "Speaker 2"}});
    // Written straight to the file, so the disk holds the name in the segments whatever the
    // service does when it saves. The two services created next have seen nothing of this session
    // before and must read it from there.
    writeText(st.sessions.sessionDir(older.ID) + "/session.json", *encodeSession(older));
    SessionService rereading(st.prefs);
    DiarizationService svc(st.prefs, st.models, rereading);
    // The segments carry only "Alicia", so the key "speaker-0" finds them by way of the label in
    // the speaker list.
    for (const char* key : {"speaker-0", "Alicia"}) {
        auto p = svc.CreateVoiceProfileFromSession(older.ID, key, "Alicia");
        ASSERT_FALSE(p);
        EXPECT_TRUE(p.error().message.starts_with("failed to download models: ")) << key << ": " << p.error().message;
    }
}

TEST(VoiceProfiles, SampleChecksComeBeforeAnyModel) {
    Speakers st;
    NoDownloads offline;
    auto r = st.svc->CreateVoiceProfile("A", {});
    EXPECT_EQ(r.error().message, "no audio samples provided");
    // One sample short of a second at 16,000 samples a second; the next call, with exactly 16,000,
    // passes.
    r = st.svc->CreateVoiceProfile("A", std::vector<float>(15999, 0.1f));
    EXPECT_EQ(r.error().message, "need at least 1 second of audio for a voice profile");
    // One second is enough to go on to the models, which cannot be fetched here.
    r = st.svc->CreateVoiceProfile("A", std::vector<float>(16000, 0.1f));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("failed to download models: segmentation model download failed: "))
        << r.error().message;

    // Identification needs only a tenth of a second, 1,600 samples, so 1,599 is the longest input
    // refused for its length.
    auto id = st.svc->IdentifySpeaker(std::vector<float>(1599, 0.1f));
    EXPECT_EQ(id.error().message, "not enough audio for speaker identification");
    id = st.svc->IdentifySpeaker(std::vector<float>(1600, 0.1f));  // no download here: the file is looked for
    EXPECT_EQ(id.error().message,
              "embedding model not found at " + st.dir.path() +
                  "/models/diarization/3dspeaker_speech_eres2net_base_sv_zh-cn_3dspeaker_16k.onnx");

    auto d = st.svc->DiarizeSession("s", {});
    EXPECT_EQ(d.error().message, "no audio samples");
    // There is no one-second minimum here: 100 samples are enough to get as far as fetching the
    // models.
    d = st.svc->DiarizeSession("s", std::vector<float>(100, 0.0f));
    ASSERT_FALSE(d);
    EXPECT_TRUE(d.error().message.starts_with("failed to download diarization models: segmentation model download "
                                              "failed: "))
        << d.error().message;
    // None of the failed attempts above may leave a half-prepared extractor behind.
    EXPECT_FALSE(probe(*st.svc).extractorLoaded());
}

TEST(VoiceProfiles, FromSessionCountsOnlyTheSpeakersAudio) {
    Speakers st;
    NoDownloads offline;
    // 1.5 s of audio. speaker-0 has 0.5 s + the 0.375 s before the end of a segment
    // that runs past it; speaker-1 has a full second in two pieces.
    Session s = st.addSession(1.5, {{"a", 0.0, 0.5, "speaker-0"},
                                    {"b", 0.25, 0.75, "speaker-1"},
                                    {"c", 1.125, 9.0, "speaker-0"},
                                    {"d", 0.75, 1.25, "speaker-1"},
                                    {"e", 1.25, 1.0, "speaker-2"}});
    // speaker-0 gets 0.5 + (1.5 - 1.125) = 0.875 seconds and falls short. speaker-2's only segment
    // ends before it starts and adds nothing, and a name without segments gives the same text.
    // speaker-1 gets 0.5 + 0.5, exactly one second, which is enough. Its first piece overlaps
    // speaker-0's, and the shared stretch counts for both.
    struct Case {
        const char* speaker;
        const char* wantPrefix;
    } cases[] = {
        {"speaker-0", "not enough audio for speaker 'speaker-0' (need at least 1 second)"},
        {"speaker-2", "not enough audio for speaker 'speaker-2' (need at least 1 second)"},
        {"Nobody", "not enough audio for speaker 'Nobody' (need at least 1 second)"},
        // Passes the length check and reaches the model fetch.
        {"speaker-1", "failed to download models: "},
    };
    for (const auto& c : cases) {
        auto r = st.svc->CreateVoiceProfileFromSession(s.ID, c.speaker, "Name");
        ASSERT_FALSE(r) << c.speaker;
        EXPECT_TRUE(r.error().message.starts_with(c.wantPrefix)) << c.speaker << ": " << r.error().message;
    }

    auto r = st.svc->CreateVoiceProfileFromSession("nope", "speaker-0", "N");
    EXPECT_EQ(r.error().message, "failed to load session: session not found: nope");
    // The WAV file written by addSession stays on disk; only the path in the session is cleared.
    // The error therefore depends on what the session records, not on which files exist.
    Session silent = st.addSession(1, {{"a", 0, 1, "speaker-0"}});
    silent.AudioPath.clear();
    ASSERT_TRUE(st.sessions.SaveSession(silent));
    r = st.svc->CreateVoiceProfileFromSession(silent.ID, "speaker-0", "N");
    EXPECT_EQ(r.error().message, "failed to load session audio: session has no saved audio");
    // NoDownloads is still in force, so getting this text and not a download error shows that the
    // audio is loaded before any model is fetched.
    auto d = st.svc->DiarizeExistingSession(silent.ID);
    EXPECT_EQ(d.error().message, "failed to load session audio: session has no saved audio");
}

TEST(DiarizationService, BindsItsMethods) {
    Speakers st;
    st.writeProfile("p.json", "p", "Axis", {1, 0});
    st.restart();
    // A binder used without a bridge, so the handlers can be listed and called directly.
    shell::Binder b(st.svc->serviceName());
    st.svc->bindMethods(b);
    std::vector<std::string> names;
    for (const auto& [name, h] : b.handlers()) names.push_back(name);
    // What the page uses; detection over raw samples and matching are the program's own.
    EXPECT_EQ(names, (std::vector<std::string>{"CreateVoiceProfile", "CreateVoiceProfileFromSession", "DeleteVoiceProfile",
                                               "DiarizeExistingSession", "ListVoiceProfiles", "RenameSpeaker"}));
    // MatchSpeakers is not bound but still works from C++. {2, 0} points the same way as Axis and
    // scores 1, while {0, 1} is at right angles, scores 0 and is left out.
    auto matched = st.svc->MatchSpeakers({{"x", {2, 0}}, {"y", {0, 1}}});
    ASSERT_TRUE(matched) << matched.error().message;
    EXPECT_EQ(*matched, (std::map<std::string, std::string>{{"x", "Axis"}}));
    // A handler takes the argument array itself, empty for a method without parameters, and
    // returns the bare result without the ok wrapper that a bridge reply has.
    auto r = b.handlers().at("ListVoiceProfiles")(Json::array());
    ASSERT_TRUE(r);
    EXPECT_EQ(encodeJson(*r, -1),
              R"([{"id":"p","name":"Axis","embedding":[1,0],"createdAt":"2025-03-01T10:00:00.5+01:00"}])");
    auto none = st.svc->DiarizeSession("s", {});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "no audio samples");

    // Results made of several values travel as arrays, not objects: segments then speakers here,
    // name then similarity below. A reader goes by position, so changing the order would break it
    // without any error.
    DiarizationResult d{{{"", 0.5, 1.0, "speaker-0"}}, {{"speaker-0", "Speaker 1"}}};
    EXPECT_EQ(encodeJson(toJson(d), -1),
              R"([[{"text":"","startTime":0.5,"endTime":1,"speakerId":"speaker-0"}],[{"id":"speaker-0","label":"Speaker 1"}]])");
    EXPECT_EQ(encodeJson(toJson(SpeakerIdentity{"Ann", 0.75}), -1), R"(["Ann",0.75])");
}
