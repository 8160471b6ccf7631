// JSON as the program writes it: number forms, the file layout, string escapes, text
// encoded earlier passed through as it is; and the small string helpers.
#include "core/json.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/strings.h"

using namespace vesko;

TEST(Json, NumbersInShortestExactForm) {
    // Plain digits hold from 0.008 up to 1e20, written out in 21 digits; 1e21 and 1e-7 take an
    // exponent instead. 0.1 + 0.2 needs 17 digits because anything shorter reads back as another
    // double.
    const std::pair<double, const char*> cases[] = {
        {0.008, "0.008"}, {0.5, "0.5"},     {30.0, "30"},       {0.15, "0.15"}, {1e21, "1e+21"},
        {1e-7, "1e-7"},   {123456789.0, "123456789"}, {-2.5, "-2.5"}, {0.1 + 0.2, "0.30000000000000004"},
        {0.0, "0"},       {1e20, "100000000000000000000"}, {1.5e-300, "1.5e-300"},
    };
    for (auto [v, want] : cases) {
        EXPECT_EQ(formatNumber(v), want) << v;
        EXPECT_EQ(std::stod(formatNumber(v)), v);
    }
    // NaN stays out of the table because it never equals itself, so the round-trip check could not
    // hold for it.
    EXPECT_EQ(formatNumber(NAN), "null");
}

TEST(Json, IndentedEncodingMatchesTheFileFormat) {
    Json j = Json::object();
    // b goes in before a and the expected text keeps that order, so members follow insertion, not
    // the alphabet.
    j["b"] = 1;
    j["a"] = Json::array();
    j["c"] = Json{{"x", nullptr}};
    j["d"] = Json::array({1.25, "t"});
    // An empty array stays on one line even in the indented layout.
    EXPECT_EQ(encodeJson(j), "{\n  \"b\": 1,\n  \"a\": [],\n  \"c\": {\n    \"x\": null\n  },\n  \"d\": [\n    1.25,\n    \"t\"\n  ]\n}");
    EXPECT_EQ(encodeJson(j, -1), R"({"b":1,"a":[],"c":{"x":null},"d":[1.25,"t"]})");
}

TEST(Json, InvalidUtf8BecomesReplacementCharacter) {
    // The literals are split because a hex escape would swallow the following b as one more digit.
    // The lone lead byte at the end becomes one replacement character.
    EXPECT_EQ(sanitizeUtf8("a\xff" "b\xc3"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
    EXPECT_EQ(sanitizeUtf8("\xed\xa0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
    EXPECT_EQ(sanitizeUtf8("h\xC3\xA9llo \xF0\x9F\x8E\x99"), "h\xC3\xA9llo \xF0\x9F\x8E\x99");
    // sanitizeUtf8 gives the replacement character as three raw bytes, while encodeJson writes it
    // as a six-character escape.
    EXPECT_EQ(encodeJson(Json(std::string("x\xfe"))), "\"x\\ufffd\"");
}

TEST(Json, StringsEscapeTheSameWhicheverWayTheyAreWritten) {
    // Long plain runs around every kind of byte that needs care.
    const std::string plain(40, 'a');
    const std::string cases[] = {
        "", plain, plain + "\"" + plain, "\\" + plain + "\n\r\t\b\f\x01\x1f", "caf\xC3\xA9 " + plain + " \xF0\x9F\x98\x80",
        "\xE2\x80\xA8" + plain + "\xE2\x80\xA9", plain + "\xff\xfe" + plain, "\x7f\x20~",
    };
    for (const auto& c : cases) {
        std::string appended;
        appendJsonString(appended, c);
        EXPECT_EQ(appended, encodeJson(Json(c), -1));
        // What reads back is the sanitized text, so the case with invalid bytes does not return
        // the bytes that went in.
        EXPECT_EQ(parseJson(appended)->get<std::string>(), sanitizeUtf8(c));
    }
    // A byte that needs care at every place of a 16-byte block, and past it.
    for (const std::string special : {"\"", "\\", "\n", "\x1f", "\x7f", "\xC3\xA9", "\x80"}) {
        // At 15 the two bytes of \xC3\xA9 fall on either side of the first block boundary, and at
        // 31 on either side of the second.
        for (size_t at = 0; at <= 34; ++at) {
            std::string c = std::string(at, 'a') + special + std::string(34 - at, 'b');
            SCOPED_TRACE(at);
            // An invalid byte goes out as the escaped replacement character.
            std::string want = special == "\x80" ? "\"" + std::string(at, 'a') + "\\ufffd" + std::string(34 - at, 'b') + "\""
                                                 : Json(c).dump();
            EXPECT_EQ(encodeJson(Json(c), -1), want);
        }
    }
    std::string mixed;
    appendJsonString(mixed, "a\"b\\c\x01\xE2\x80\xA8" "d");
    EXPECT_EQ(mixed, R"("a\"b\\c\u0001\u2028d")");
}

TEST(Json, RawTextIsWrittenAsItIs) {
    Json doc = Json::object();
    doc["lines"] = rawJson(R"([{"id":"a","n":1},{"id":"b","n":2}])");
    doc["after"] = true;
    EXPECT_EQ(encodeJson(doc, -1), R"({"lines":[{"id":"a","n":1},{"id":"b","n":2}],"after":true})");
    // A raw string brings its own quotes and gets no second pair.
    EXPECT_EQ(encodeJson(Json::array({rawJson("[]"), rawJson("\"x\"")}), -1), R"([[],"x"])");
}

TEST(Strings, PathElementsAndQuoting) {
    for (const char* bad : {"", ".", "..", "a/b", "/", "../preferences"}) EXPECT_FALSE(isPathElement(bad)) << bad;
    // Only the exact names . and .. are refused, so ..data passes.
    for (const char* good : {"20261215-044915", "..data", "a.b", "x"}) EXPECT_TRUE(isPathElement(good)) << good;
    EXPECT_EQ(quote("a\"b\\c\n"), R"("a\"b\\c\n")");
    EXPECT_EQ(listText({"a", "b"}), "[a b]");
    EXPECT_EQ(listText({}), "[]");
}
