/*
 * Pins the JSON form of a session from both sides: the exact bytes encodeSession writes, and what
 * decodeSession accepts, fills in or refuses. fullSession and kFullFile are one record in two
 * forms, so a change to either needs the matching change in the other. Most tests walk a table of
 * named cases, and the case name or the JSON goes into the failure message. The last test ties the
 * toJson/fromJson pair to the same text, so a format change has to hold for both routes.
 */
#include "services/sessions/session_record.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace vesko;

namespace {

// The parse result is dereferenced unchecked, so the text must be a valid RFC 3339 time.
Timestamp t(const char* text) { return *parseRFC3339(text); }

// The two segments differ on purpose: the first has a speaker and neither edited nor source, the
// second the reverse, so kFullFile shows each optional key both written and left out. Recovered
// stays unset, hence no such key there. The encoding-refusal cases change segments 0 and 1 in
// place and need both to exist.
Session fullSession() {
    Session s;
    s.ID = "20250301-140509";
    s.Title = "Weekly \"sync\"";
    s.Summary = "Budget\nand hiring";
    s.Tags = std::vector<std::string>{"work", "Überblick"};
    s.Language = "auto";
    // The +01:00 offset and all six fraction digits must come back as given; the time is not
    // converted to UTC on the way to the file.
    s.CreatedAt = t("2025-03-01T14:05:09.123456+01:00");
    s.UpdatedAt = t("2025-03-01T14:35:10Z");
    s.Duration = 125.5;
    s.AudioPath = "/home/u/.config/vesko/sessions/20250301-140509/audio.wav";
    s.VideoPath = "/home/u/screen.mp4";
    s.Segments = std::vector<TranscriptSegment>{{"Hello there.", 0.5, 2.25, "speaker-0"},
                                                 {"Hi!", 3, 4.008, "", true, "system"}};
    s.Speakers = {{"speaker-0", "Speaker 1"}};
    return s;
}

// Compared byte for byte: two-space indent, this key order, no newline after the last brace.
// Whole-number doubles are written without a fraction (3, not 3.0), and valid non-ASCII text such
// as the second tag stays as it is instead of being escaped.
const char* kFullFile = R"({
  "id": "20250301-140509",
  "title": "Weekly \"sync\"",
  "summary": "Budget\nand hiring",
  "tags": [
    "work",
    "Überblick"
  ],
  "language": "auto",
  "createdAt": "2025-03-01T14:05:09.123456+01:00",
  "updatedAt": "2025-03-01T14:35:10Z",
  "duration": 125.5,
  "audioPath": "/home/u/.config/vesko/sessions/20250301-140509/audio.wav",
  "videoPath": "/home/u/screen.mp4",
  "segments": [
    {
      "text": "Hello there.",
      "startTime": 0.5,
      "endTime": 2.25,
      "speakerId": "speaker-0"
    },
    {
      "text": "Hi!",
      "startTime": 3,
      "endTime": 4.008,
      "edited": true,
      "source": "system"
    }
  ],
  "speakers": [
    {
      "id": "speaker-0",
      "label": "Speaker 1"
    }
  ]
})";

}  // namespace

TEST(SessionRecord, FileBytesAreExact) {
    struct Case {
        const char* name;
        Session session;
        std::string file;
    };
    // Lists that are set but empty are written as [], while the absent ones in the next session
    // become null. Empty title, summary and audioPath keep their keys; an empty videoPath or
    // speakers list drops its key altogether.
    Session fresh;
    fresh.ID = "20250301-140509";
    fresh.Language = "en";
    fresh.CreatedAt = fresh.UpdatedAt = t("2025-03-01T14:05:09.5+01:00");
    fresh.Tags = std::vector<std::string>{};
    fresh.Segments = std::vector<TranscriptSegment>{};

    Session absent;  // lists never set, times never set
    absent.ID = "x";

    const Case cases[] = {
        {"every field", fullSession(), kFullFile},
        {"a new session", fresh, R"({
  "id": "20250301-140509",
  "title": "",
  "summary": "",
  "tags": [],
  "language": "en",
  "createdAt": "2025-03-01T14:05:09.5+01:00",
  "updatedAt": "2025-03-01T14:05:09.5+01:00",
  "duration": 0,
  "audioPath": "",
  "segments": []
})"},
        {"absent lists and zero times", absent, R"({
  "id": "x",
  "title": "",
  "summary": "",
  "tags": null,
  "language": "",
  "createdAt": "0001-01-01T00:00:00Z",
  "updatedAt": "0001-01-01T00:00:00Z",
  "duration": 0,
  "audioPath": "",
  "segments": null
})"},
    };
    // Each case goes out and back in, so the decoder is held to the very bytes the encoder has
    // just been shown to write.
    for (const auto& c : cases) {
        auto bytes = encodeSession(c.session);
        ASSERT_TRUE(bytes) << c.name;
        EXPECT_EQ(*bytes, c.file) << c.name;
        auto back = decodeSession(*bytes);
        ASSERT_TRUE(back) << c.name << ": " << back.error().text();
        EXPECT_EQ(*back, c.session) << c.name;
    }
}

TEST(SessionRecord, DecodingFollowsTheFileRules) {
    struct Case {
        const char* name;
        const char* json;
        Session want;
    };
    Session caseless;
    caseless.ID = "a";
    caseless.Title = "T";
    caseless.Duration = 3;
    Session nullLists;
    nullLists.ID = "n";
    Session emptyLists;
    emptyLists.Tags = std::vector<std::string>{};
    emptyLists.Segments = std::vector<TranscriptSegment>{};
    // A null inside a list still counts as an element: [null] gives one empty tag or one default
    // segment, not an empty list.
    Session nullElements;
    nullElements.Tags = std::vector<std::string>{""};
    nullElements.Segments = std::vector<TranscriptSegment>{TranscriptSegment{}};
    Session utc;
    utc.CreatedAt = t("2025-03-01T13:05:09Z");
    const Case cases[] = {
        {"missing keys leave empty fields", "{}", Session{}},
        {"unknown keys are ignored", R"({"id":"a","title":"T","duration":3,"extra":{"x":[1,2]}})", caseless},
        {"keys match without regard to case", R"({"ID":"a","Title":"T","DURATION":3})", caseless},
        {"null lists stay absent, null scalars empty",
         R"({"id":"n","title":null,"tags":null,"segments":null,"speakers":null,"createdAt":null})", nullLists},
        {"empty lists stay empty", R"({"tags":[],"segments":[],"speakers":[]})", emptyLists},
        {"null elements are empty elements", R"({"tags":[null],"segments":[null]})", nullElements},
        {"a zero offset reads as UTC", R"({"createdAt":"2025-03-01T13:05:09+00:00"})", utc},
        {"a JSON null is an empty record", "null", Session{}},
    };
    for (const auto& c : cases) {
        auto got = decodeSession(c.json);
        ASSERT_TRUE(got) << c.name << ": " << got.error().text();
        EXPECT_EQ(*got, c.want) << c.name;
    }
    // A zero offset is written as "Z".
    EXPECT_NE(encodeSession(utc)->find("\"createdAt\": \"2025-03-01T13:05:09Z\""), std::string::npos);
}

TEST(SessionRecord, BadFilesGiveErrorsNamingWhatIsWrong) {
    struct Case {
        const char* json;
        const char* error;  // exact text; "" = any parser message
    };
    // A wrong type is reported against the innermost record, so a bad segment names
    // TranscriptSegment.startTime with no index or path. For tags the message tells two mistakes
    // apart: a string in place of the list expects "list", a number inside it expects "string".
    // The last input is not a raw literal because \xff has to become a real byte, one that is not
    // valid UTF-8.
    const Case cases[] = {
        {R"({"title":5})", "json: cannot unmarshal number into field Session.title of type string"},
        {R"({"duration":"long"})", "json: cannot unmarshal string into field Session.duration of type float64"},
        {R"({"tags":"work"})", "json: cannot unmarshal string into field Session.tags of type list"},
        {R"({"tags":[1]})", "json: cannot unmarshal number into field Session.tags of type string"},
        {R"({"createdAt":17})", "json: cannot unmarshal number into field Session.createdAt of type time"},
        {R"({"updatedAt":"yesterday"})", "parsing time \"yesterday\": not an RFC 3339 date-time"},
        {R"({"segments":[{"startTime":"0"}]})",
         "json: cannot unmarshal string into field TranscriptSegment.startTime of type float64"},
        {R"({"speakers":[{"label":false}]})", "json: cannot unmarshal bool into field Speaker.label of type string"},
        {R"({"recovered":"yes"})", "json: cannot unmarshal string into field Session.recovered of type bool"},
        {R"([1,2])", "json: cannot unmarshal array into value of type Session"},
        {R"({"id":"x",)", ""},
        {"", ""},
        {"{\"id\":\"\xff\"}", ""},
    };
    for (const auto& c : cases) {
        auto got = decodeSession(c.json);
        ASSERT_FALSE(got) << c.json;
        if (*c.error) {
            EXPECT_EQ(got.error().text(), c.error) << c.json;
        } else {
            // The parser's own wording is left open here; only some text is required.
            EXPECT_FALSE(got.error().text().empty()) << c.json;
        }
    }
}

// The mark of a recording saved from what a crash left: written only when set, so files
// and readers from before it see nothing new.
TEST(SessionRecord, RecoveredIsWrittenOnlyWhenSet) {
    Session s;
    s.ID = "a";
    auto plain = encodeSession(s);
    ASSERT_TRUE(plain);
    // The id is "a" and the other fields are defaults, so the word could only appear as a key.
    EXPECT_EQ(plain->find("recovered"), std::string::npos);
    s.Recovered = true;
    auto marked = encodeSession(s);
    ASSERT_TRUE(marked);
    // The newline and brace after the value also pin the key as the last one at the top level.
    EXPECT_NE(marked->find("\n  \"recovered\": true\n}"), std::string::npos) << *marked;
    auto back = decodeSession(*marked);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);
    // A missing key, false and null all read as not recovered.
    for (const char* json : {R"({"id":"a"})", R"({"id":"a","recovered":false})", R"({"id":"a","recovered":null})"}) {
        auto d = decodeSession(json);
        ASSERT_TRUE(d) << json;
        EXPECT_FALSE(d->Recovered) << json;
    }
}

// A person's correction of a segment: written only when set, so untouched segments read
// as before.
TEST(SessionRecord, EditedSegmentsAreMarkedOnlyWhenSet) {
    const std::pair<const char*, bool> reads[] = {
        {R"({"segments":[{"text":"a","edited":true}]})", true},
        {R"({"segments":[{"text":"a","edited":false}]})", false},
        {R"({"segments":[{"text":"a","edited":null}]})", false},
        {R"({"segments":[{"text":"a"}]})", false},
    };
    for (auto [json, edited] : reads) {
        auto d = decodeSession(json);
        ASSERT_TRUE(d) << json;
        EXPECT_EQ((*d->Segments)[0].Edited, edited) << json;
        // Encoding again shows that an explicit false or null is dropped, not carried over. The
        // search is sound because the segment text is just "a", which leaves the key as the only
        // possible match.
        EXPECT_EQ(encodeSession(*d)->find("edited") != std::string::npos, edited) << json;
    }
    auto bad = decodeSession(R"({"segments":[{"edited":"yes"}]})");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "json: cannot unmarshal string into field TranscriptSegment.edited of type bool");
}

TEST(SessionRecord, EncodingRefusesWhatTheFormatCannotHold) {
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas in the table cannot capture anything.
        void (*change)(Session&);
        const char* error;
    };
    // The year case sets the first second of year 10000 in UTC. UpdatedAt has a zero offset in
    // fullSession, so changing the seconds alone is enough to pass 9999.
    const Case cases[] = {
        {"NaN duration", [](Session& s) { s.Duration = std::nan(""); }, "json: unsupported value: NaN"},
        {"infinite end", [](Session& s) { (*s.Segments)[0].EndTime = std::numeric_limits<double>::infinity(); },
         "json: unsupported value: +Inf"},
        {"negative infinite start",
         [](Session& s) { (*s.Segments)[1].StartTime = -std::numeric_limits<double>::infinity(); },
         "json: unsupported value: -Inf"},
        {"five-digit year", [](Session& s) { s.UpdatedAt.seconds = 253402300800; },
         "Time.MarshalJSON: year outside of range [0,9999]"},
    };
    for (const auto& c : cases) {
        // A new copy for each case, or the NaN from the first would still be there to trip the
        // later ones.
        Session s = fullSession();
        c.change(s);
        auto got = encodeSession(s);
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error().text(), c.error) << c.name;
    }
}

TEST(SessionRecord, TheWireFormatIsTheFileFormat) {
    // The page receives and sends the same JSON as the file holds.
    Session s = fullSession();
    // No indent is passed, so encodeJson's default has to give the file's layout.
    EXPECT_EQ(encodeJson(toJson(s)), kFullFile);
    Session back;
    ASSERT_TRUE(fromJson(toJson(s), back));
    EXPECT_EQ(back, s);
    // Invalid UTF-8 from a recognizer is written as U+FFFD, never as broken bytes.
    s.Title = "caf\xe9";
    // A lone \xe9 starts a multi-byte sequence that never continues, so it is invalid UTF-8. The
    // expected text holds the six ASCII characters of the escape, not the encoded U+FFFD. Decoding
    // is stricter: the \xff case above is refused, not replaced.
    EXPECT_NE(encodeSession(s)->find("\"title\": \"caf\\ufffd\""), std::string::npos);
}
