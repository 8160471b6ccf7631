/*
 * Runs the bridge between page and services without a page: calls go in as JSON and replies are
 * read back as JSON. A small service, Sample, is bound through a Binder as the real ones are, and
 * handleCall picks a handler by service and method name, decodes the arguments, runs it and wraps
 * the outcome as ok with a result or as an error text. Further tests hold the message reader to
 * its limits and to the full parser, try real services over a temporary directory, and check the
 * queue that batches events for the page. Each test builds its own objects, so no state passes
 * between them.
 */
#include "shell/bridge.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <optional>

#include "services/audio/audio.h"
#include "shell/bridge_parse.h"
#include "services/llm/llm.h"
#include "services/preferences/preferences.h"
#include "tests/unit/test_util.h"

using namespace vesko;
using namespace vesko::shell;

namespace {

// A record with one required field and one left out when empty, enough to show how records cross
// the bridge both ways.
struct Point {
    int64_t X = 0;
    std::string Label;
};
const std::vector<Field<Point>>& pointFields() {
    // The static list is built on the first call and shared afterwards. The true on label leaves
    // the key out when the string is empty: Move replies {"x":3}, not {"x":3,"label":""}.
    static const std::vector<Field<Point>> f = {{"x", &Point::X}, {"label", &Point::Label, true}};
    return f;
}
Json toJson(const Point& p) { return encodeRecord(p, pointFields()); }
// The name given here appears in decode errors, as in "field Point.x of type int64", so changing
// it changes a text checked below.
Result<void> fromJson(const Json& j, Point& p) { return decodeRecord(j, p, pointFields(), "Point"); }

// Its methods cover the shapes a handler can have: plain values, an optional, a record, a list,
// raw JSON, no result, a failure and an exception. Handlers are bound to this, so each test
// declares the Sample before the Bridge and it is destroyed after it.
class Sample : public Service {
public:
    std::string serviceName() const override { return "Sample"; }
    void bindMethods(Binder& b) override {
        b.method("Add", this, &Sample::Add);
        b.method("Find", this, &Sample::Find);
        b.method("Fail", this, &Sample::Fail);
        b.method("Throw", this, &Sample::Throw);
        b.method("Move", this, &Sample::Move);
        b.method("Names", this, &Sample::Names);
        // The one method bound as quick; the isQuickCall test depends on Add staying an ordinary
        // one.
        b.quick("Echo", this, &Sample::Echo);
    }
    // The two parameter types differ on purpose for the checks: an int64_t refuses 1.5, while a
    // double takes whole numbers and fractions, and the cast then drops the fraction toward zero.
    Result<int64_t> Add(int64_t a, double b) { return a + static_cast<int64_t>(b); }
    // An empty optional is a success without a value and reaches the page as null, which keeps
    // "not found" apart from a failure.
    Result<std::optional<Point>> Find(std::string label) {
        if (label.empty()) return std::optional<Point>{};
        return Point{7, label};
    }
    Result<void> Fail() { return fail("failed to load ASR model: model not installed"); }
    // Throws instead of returning an error; handleCall has to catch it and reply "Sample.Throw
    // failed: boom", or the exception would end the test.
    Result<void> Throw() { throw std::runtime_error("boom"); }
    Result<Point> Move(Point p, int64_t dx) {
        p.X += dx;
        return p;
    }
    Result<std::vector<std::string>> Names(std::vector<std::string> in) { return in; }
    Result<Json> Echo(Json v) { return v; }
};

// Both parses are dereferenced unchecked, so args must be valid JSON. Comparing parsed values
// keeps spacing in the reply text out of the expectations.
Json reply(const Bridge& b, const std::string& method, const std::string& args) {
    return *parseJson(b.handleCall("Sample", method, *parseJson(args)));
}

}  // namespace

TEST(Bridge, CallsDecodeArgumentsAndEncodeResults) {
    Sample s;
    Bridge b;
    b.bind(s);
    EXPECT_EQ(reply(b, "Add", "[2, 3]"), *parseJson(R"({"ok":true,"result":5})"));
    EXPECT_EQ(reply(b, "Find", R"([""])"), *parseJson(R"({"ok":true,"result":null})"));
    EXPECT_EQ(reply(b, "Find", R"(["a"])"), *parseJson(R"({"ok":true,"result":{"x":7,"label":"a"}})"));
    // The key comes as "X" and still fills the field named "x": 1 + 2 gives 3. The label was never
    // given, stays empty and is left out.
    EXPECT_EQ(reply(b, "Move", R"([{"X":1}, 2])"), *parseJson(R"({"ok":true,"result":{"x":3}})"));
    // A null where a list is expected decodes as an empty list, and an empty list goes back as [],
    // not null.
    EXPECT_EQ(reply(b, "Names", "[null]"), *parseJson(R"({"ok":true,"result":[]})"));
    EXPECT_EQ(reply(b, "Fail", "[]"),
              *parseJson(R"({"ok":false,"error":"failed to load ASR model: model not installed"})"));
}

// Only a call the page's script wrote, naming a quick method exactly, runs on the UI thread;
// anything else goes to the workers, which read the whole message.
TEST(Bridge, OnlyCallsOfQuickMethodsAreTakenForQuick) {
    Sample s;
    Bridge b;
    b.bind(s);
    const std::vector<std::pair<std::string, bool>> cases = {
        {R"({"kind":"call","service":"Sample","method":"Echo","args":[1]})", true},
        {R"({"kind":"call","service":"Sample","method":"Add","args":[1,2]})", false},
        {R"({"kind":"call","service":"Sample","method":"Echoes","args":[]})", false},
        {R"({"kind":"call","service":"Sampl","method":"Echo","args":[]})", false},
        {R"({"kind":"call","service":"Sample","method":"Ech\u006f","args":[]})", false},
        {R"({"kind":"call","service":"Sample.Echo","method":"","args":[]})", false},
        {R"({"kind":"call","method":"Echo","service":"Sample","args":[]})", false},
        {R"({"kind":"call","service":"Sample","method":"Echo)", false},
        {R"({"kind":"ready"})", false},
        {"", false},
    };
    for (const auto& [text, quick] : cases) EXPECT_EQ(b.isQuickCall(text), quick) << text;
    // The message judged quick is also carried out in full from the same text, and Echo hands back
    // its argument 1.
    EXPECT_EQ(*parseJson(b.handleCallMessage(cases[0].first)), *parseJson(R"({"ok":true,"result":1})"));
}

TEST(Bridge, RejectsWhatDoesNotFitWithClearText) {
    Sample s;
    Bridge b;
    b.bind(s);
    struct Case {
        std::string service, method, args, error;
    };
    // Arguments are counted from 1 but list elements from 0, so the 2 in ["a", 2] is element 1 of
    // argument 1. Nothing is converted to fit: the string "1" is no integer and true is no number.
    // An object in place of the argument array gets its own text, not a wrong count.
    const Case cases[] = {
        {"Nope", "Add", "[]", "unknown service \"Nope\""},
        {"Sample", "Nope", "[]", "unknown method \"Nope\" of Sample"},
        {"Sample", "Add", "[1]", "Sample.Add takes 2 arguments, received 1"},
        {"Sample", "Add", "[1, 2, 3]", "Sample.Add takes 2 arguments, received 3"},
        {"Sample", "Add", "{}", "Sample.Add: arguments must be an array"},
        {"Sample", "Add", R"(["1", 2])", "Sample.Add: argument 1: expected an integer, got string"},
        {"Sample", "Add", "[1.5, 2]", "Sample.Add: argument 1: expected an integer, got a fraction"},
        {"Sample", "Add", "[1, true]", "Sample.Add: argument 2: expected a number, got bool"},
        {"Sample", "Move", R"([{"x":"one"}, 1])",
         "Sample.Move: argument 1: json: cannot unmarshal string into field Point.x of type int64"},
        {"Sample", "Names", R"([["a", 2]])", "Sample.Names: argument 1: element 1: expected a string, got number"},
        {"Sample", "Throw", "[]", "Sample.Throw failed: boom"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.service + "." + c.method + " " + c.args);
        Json r = *parseJson(b.handleCall(c.service, c.method, *parseJson(c.args)));
        EXPECT_EQ(r["ok"], false);
        EXPECT_EQ(r["error"], c.error);
    }
}

TEST(Bridge, PageMessagesTooDeepOrTooLargeAreRefusedBeforeParsing) {
    // Wraps inner in depth arrays, so an object inside adds one more level: 63 around {"a":1} make
    // 64 and pass, 64 make 65 and are refused.
    auto nested = [](int depth, const std::string& inner = "") {
        return std::string(depth, '[') + inner + std::string(depth, ']');
    };
    const std::string tooDeep = "bridge message refused: nested deeper than 64 levels";
    struct Case {
        std::string name, text, error;  // error "" = parsed
    };
    // The depth count has to follow strings as the parser does. An escaped quote does not end a
    // string, so the brackets around it are not counted; after an escaped backslash the next quote
    // does end it, and the 65 brackets that follow count.
    const Case cases[] = {
        {"64 levels", nested(64), ""},
        {"65 levels", nested(65), tooDeep},
        {"objects count too", nested(63, R"({"a":1})"), ""},
        {"objects past the limit", nested(64, R"({"a":1})"), tooDeep},
        // 200 KB nested 100,000 deep: parsing it would overflow the UI thread's stack.
        {"100,000 levels", nested(100000), tooDeep},
        {"brackets inside strings", "[\"" + std::string(100, '[') + "\\\"{{\"]", ""},
        {"an escaped backslash closes its string", "[\"\\\\\"" + nested(65), tooDeep},
        {"malformed but shallow: the parser's own error", "[1,", "[json.exception.parse_error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = Bridge::parseMessage(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << r.error().message;
        } else {
            ASSERT_FALSE(r);
            // Only the start is compared, because the parser's own message goes on with details of
            // the position.
            EXPECT_TRUE(r.error().message.starts_with(c.error)) << r.error().message;
        }
    }

    // One byte over 256 MiB is refused by its size alone: the pages are never touched.
    const size_t size = Bridge::kMaxMessageBytes + 1;
    // The mapping takes up address space without setting memory aside, so a message of 256 MiB and
    // one byte costs next to nothing as long as nobody reads it.
    void* big = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(big, MAP_FAILED);
    auto r = Bridge::parseMessage(std::string_view(static_cast<const char*>(big), size));
    // Unmapped before the assertion, which leaves the test at once when it fails and would keep
    // the mapping.
    munmap(big, size);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "bridge message refused: 268435457 bytes is more than the limit of 256 MiB");
}

// The quick reader of page messages reads what it reads as the full parser does, and
// leaves to it everything else (invalid text, numbers it does not read).
TEST(Bridge, QuickReaderAgreesWithTheFullParserOrGivesWay) {
    struct Case {
        std::string name, text;
        bool quick;  // read by the quick reader
    };
    // A false in the last column does not mean invalid JSON: [1.5], [1e3] and 18446744073709551615
    // are valid and merely left to the full parser, while [01] or a lone surrogate is refused by
    // both.
    const Case cases[] = {
        {"a call", R"({"kind":"call","service":"S","method":"M","args":["x",1,-2,true,false,null,[],{}]})", true},
        {"escapes", R"(["a\"b\\c\/d\b\f\n\r\t","\u00e9\u2028","\ud83d\ude00"])", true},
        {"UTF-8 as it is", "[\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"]", true},
        {"white space", " [ 1 , { \"a\" : [ ] } ]\n", true},
        {"a long string", "[\"" + std::string(70000, 'y') + "\"]", true},
        {"the largest integers read here", "[999999999999999999,-999999999999999999]", true},
        {"fractions go to the full parser", "[1.5]", false},
        {"exponents too", "[1e3]", false},
        {"and long integers", "[18446744073709551615]", false},
        {"a repeated key", R"({"a":1,"a":2})", false},
        {"invalid UTF-8", "[\"\xC3\"]", false},
        {"an overlong sequence", "[\"\xC0\xAF\"]", false},
        {"an encoded surrogate", "[\"\xED\xA0\x80\"]", false},
        {"a lone surrogate escape", R"(["\ud800"])", false},
        {"a control character", "[\"a\x01\"]", false},
        {"a leading zero", "[01]", false},
        {"unclosed", "[1,", false},
        {"trailing text", "[1] x", false},
        {"a bad escape", R"(["\x"])", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto quick = parseJsonQuick(c.text, 64);
        EXPECT_EQ(quick.has_value(), c.quick);
        auto full = parseJson(c.text);
        if (quick) {
            ASSERT_TRUE(full) << full.error().message;
            EXPECT_EQ(*quick, *full);
            // The encoded texts are compared as well, since values that compare equal, such as an
            // integer and a float, may still be written differently.
            EXPECT_EQ(encodeJson(*quick, -1), encodeJson(*full, -1));
        }
        // Whoever reads it, a message parses as the full parser has it.
        auto msg = Bridge::parseMessage(c.text);
        // This holds for the invalid cases too: giving way must end in the full parser's refusal,
        // not in a message accepted by halves.
        EXPECT_EQ(msg.has_value(), full.has_value());
        if (msg && full) EXPECT_EQ(*msg, *full);
    }
}

// The reader's runs of plain bytes end where they should wherever the byte falls.
TEST(Bridge, QuickReaderEndsItsRunsAtEveryPlace) {
    // The plain bytes always add up to 34, and the special one moves through them from right after
    // the opening quote to right before the closing one. A reader that steps 8, 16 or 32 bytes at
    // a time thus meets it on both sides of its step. The byte 0x7f stands here because JSON
    // allows it unescaped.
    for (const std::string special : {"\\\"", "\\\\", "\\n", "\\u001f", "\x7f", "\xC3\xA9"}) {
        for (size_t at = 0; at <= 34; ++at) {
            std::string text = "[\"" + std::string(at, 'a') + special + std::string(34 - at, 'b') + "\"]";
            SCOPED_TRACE(text);
            auto quick = parseJsonQuick(text, 64);
            ASSERT_TRUE(quick);
            EXPECT_EQ(*quick, *parseJson(text));
        }
    }
    // What it must refuse or leave to the full parser, likewise.
    for (const std::string bad : {"\x01", "\xC3", "\xFF"}) {
        for (size_t at = 0; at <= 34; ++at) {
            // 0x01 must be escaped in JSON, 0xFF occurs nowhere in UTF-8, and 0xC3 needs a
            // continuation byte but is followed by a plain b or, at 34, by the closing quote.
            EXPECT_FALSE(parseJsonQuick("[\"" + std::string(at, 'a') + bad + std::string(34 - at, 'b') + "\"]", 64)) << at;
        }
    }
}

TEST(Bridge, RepliesAreDataWhateverTheTextHolds) {
    // Quotes, backslashes, a closing script tag, U+2028 and invalid UTF-8 all survive
    // as one JSON string; U+2028 is escaped so the text is also valid JavaScript.
    std::string nasty = "\"'\\</script><script>alert(1)</script>\xE2\x80\xA8\xE2\x80\xA9\n\x01\xff";
    std::string text = Bridge::okReply(Json(nasty));
    EXPECT_EQ(text.find("\xE2\x80\xA8"), std::string::npos);
    EXPECT_NE(text.find("\\u2028"), std::string::npos);
    Json back = *parseJson(text);
    // Only the last byte differs from what went in: 0xff is not valid UTF-8 and comes back as
    // U+FFFD (EF BF BD), so bad text in a result still gives a readable reply.
    EXPECT_EQ(back["result"], "\"'\\</script><script>alert(1)</script>\xE2\x80\xA8\xE2\x80\xA9\n\x01\xEF\xBF\xBD");
}

TEST(Bridge, PreferencesServiceThroughTheBridge) {
    TempDir dir;
    PreferencesService prefs(dir.path());
    Bridge b;
    b.bind(prefs);
    Json v = *parseJson(b.handleCall("PreferencesService", "GetVersion", Json::array()));
    EXPECT_EQ(v["result"], VESKO_VERSION);
    Json p = *parseJson(b.handleCall("PreferencesService", "GetPreferences", Json::array()));
    EXPECT_EQ(p["result"]["maxSpeakers"], 10);
    EXPECT_FALSE(p["result"].contains("cloudApiKey"));
    Json saved = *parseJson(
        b.handleCall("PreferencesService", "SavePreferences", *parseJson(R"([{"language":"de"}])")));
    EXPECT_EQ(saved, *parseJson(R"({"ok":true,"result":null})"));
    // Read from the service itself, not through the bridge, to show that the saved record reached
    // the object the bridge was bound to.
    EXPECT_EQ(prefs.GetPreferences()->Language, "de");
    EXPECT_EQ(prefs.GetPreferences()->MaxSpeakers, 0);  // a record from the page replaces the whole record
}

// What could disturb a recording stays the services' own: the page's call is refused
// as any unknown method is, while the methods beside it answer.
TEST(Bridge, MethodsLeftUnboundAreRefusedLikeUnknownOnes) {
    // The other two services are built on prefs, so it comes first and is destroyed after them.
    TempDir dir;
    PreferencesService prefs(dir.path());
    AudioService audio(prefs);
    LLMService llm(prefs, HttpClient(), nullptr);
    Bridge b;
    b.bind(prefs);
    b.bind(audio);
    b.bind(llm);
    struct Case {
        std::string service, method, error;
    };
    const Case cases[] = {
        {"AudioService", "ConsumeSamples", "unknown method \"ConsumeSamples\" of AudioService"},
        {"LLMService", "StopOllama", "unknown method \"StopOllama\" of LLMService"},
        {"AudioService", "GetRecordingState", ""},
        {"LLMService", "IsOllamaInstalled", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.service + "." + c.method);
        Json r = *parseJson(b.handleCall(c.service, c.method, Json::array()));
        if (c.error.empty()) {
            // Only ok is checked here, as whether Ollama is installed depends on the machine.
            EXPECT_EQ(r["ok"], true) << r.dump();
        } else {
            EXPECT_EQ(r, Json({{"ok", false}, {"error", c.error}}));
        }
    }
}

TEST(EventQueue, KeepsOrderCoalescesProgressAndNeverDropsAStatusChange) {
    EventQueue q;
    auto prog = [](const char* id, double p, const char* status) {
        return Json{{"modelId", id}, {"progress", p}, {"status", status}};
    };
    // push returns true only when the queue was empty, the sign that a flush must be scheduled;
    // the next push returns false because that flush will carry it too.
    EXPECT_TRUE(q.push("asr:segment", Json{{"text", "a"}}));
    EXPECT_FALSE(q.push("model:download-progress", prog("m1", 1, "downloading")));
    q.push("model:download-progress", prog("m2", 1, "downloading"));
    // The newer progress takes the place of the older one, so m1 at 50 still comes before m2 in
    // the batch although it was pushed later.
    q.push("model:download-progress", prog("m1", 50, "downloading"));  // replaces m1@1
    q.push("model:download-progress", prog("m1", 100, "complete"));    // status change: kept
    // Merging looks at the latest state of the model: m1 now stands at complete, so this is a
    // status change and gets its own entry instead of overwriting the earlier 50.
    q.push("model:download-progress", prog("m1", 0, "downloading"));   // a new download after completion
    q.push("asr:segment", Json{{"text", "b"}});
    q.push("asr:segment", Json{{"text", "b"}});  // ordinary events are never merged
    Json batch = *parseJson(q.takeBatch());
    // Eight events were pushed and one was replaced, which leaves seven.
    ASSERT_EQ(batch.size(), 7u);
    EXPECT_EQ(batch[0]["data"]["text"], "a");
    EXPECT_EQ(batch[1]["data"], prog("m1", 50, "downloading"));
    EXPECT_EQ(batch[2]["data"], prog("m2", 1, "downloading"));
    EXPECT_EQ(batch[3]["data"], prog("m1", 100, "complete"));
    EXPECT_EQ(batch[4]["data"], prog("m1", 0, "downloading"));
    EXPECT_EQ(batch[5]["name"], "asr:segment");
    // Taking the batch empties the queue, and an empty queue gives an empty text rather than "[]".
    EXPECT_EQ(q.takeBatch(), "");
    EXPECT_TRUE(q.push("x", nullptr));  // empty again: a new flush is due
}

TEST(Codec, Float32ListsTravelInTheirOwnShortestForm) {
    // Widened to double, 0.1f would print as 0.10000000149011612; the list must instead use the
    // fewest digits that read back as the same float, so 3.14159274f becomes 3.1415927.
    std::vector<float> samples = {0.1f, -0.5f, 1.0f, 3.14159274f, 1e-8f};
    EXPECT_EQ(encodeJson(codec::Codec<std::vector<float>>::encode(samples), -1), "[0.1,-0.5,1,3.1415927,1e-8]");
}
