#include "core/json.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/strings.h"

using namespace vesko;

TEST(Json, NumbersInShortestExactForm) {
    const std::pair<double, const char*> cases[] = {
        {0.008, "0.008"}, {0.5, "0.5"},     {30.0, "30"},       {0.15, "0.15"}, {1e21, "1e+21"},
        {1e-7, "1e-7"},   {123456789.0, "123456789"}, {-2.5, "-2.5"}, {0.1 + 0.2, "0.30000000000000004"},
        {0.0, "0"},       {1e20, "100000000000000000000"}, {1.5e-300, "1.5e-300"},
    };
    for (auto [v, want] : cases) {
        EXPECT_EQ(formatNumber(v), want) << v;
        EXPECT_EQ(std::stod(formatNumber(v)), v);
    }
    EXPECT_EQ(formatNumber(NAN), "null");
}

TEST(Json, IndentedEncodingMatchesTheFileFormat) {
    Json j = Json::object();
    j["b"] = 1;
    j["a"] = Json::array();
    j["c"] = Json{{"x", nullptr}};
    j["d"] = Json::array({1.25, "t"});
    EXPECT_EQ(encodeJson(j), "{\n  \"b\": 1,\n  \"a\": [],\n  \"c\": {\n    \"x\": null\n  },\n  \"d\": [\n    1.25,\n    \"t\"\n  ]\n}");
    EXPECT_EQ(encodeJson(j, -1), R"({"b":1,"a":[],"c":{"x":null},"d":[1.25,"t"]})");
}

TEST(Json, InvalidUtf8BecomesReplacementCharacter) {
    EXPECT_EQ(sanitizeUtf8("a\xff" "b\xc3"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
    EXPECT_EQ(sanitizeUtf8("\xed\xa0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
    EXPECT_EQ(sanitizeUtf8("h\xC3\xA9llo \xF0\x9F\x8E\x99"), "h\xC3\xA9llo \xF0\x9F\x8E\x99");
    EXPECT_EQ(encodeJson(Json(std::string("x\xfe"))), "\"x\\ufffd\"");
}

TEST(Strings, PathElementsAndQuoting) {
    for (const char* bad : {"", ".", "..", "a/b", "/", "../preferences"}) EXPECT_FALSE(isPathElement(bad)) << bad;
    for (const char* good : {"20261215-044915", "..data", "a.b", "x"}) EXPECT_TRUE(isPathElement(good)) << good;
    EXPECT_EQ(quote("a\"b\\c\n"), R"("a\"b\\c\n")");
    EXPECT_EQ(listText({"a", "b"}), "[a b]");
    EXPECT_EQ(listText({}), "[]");
}
