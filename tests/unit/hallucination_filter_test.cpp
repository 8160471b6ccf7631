/*
 * Pins when a text is dropped as a hallucination: too short, a stock phrase, or one word or word
 * pair repeated too often. The cases sit close to both sides of each limit, so a small change to a
 * threshold or to the text folding turns one of them over. The trimming of Unicode white space is
 * checked on its own at the end.
 */
#include "services/speech/hallucination_filter.h"

#include "core/unicode_text.h"

#include <gtest/gtest.h>

#include <string>

using namespace vesko;

namespace {

struct Case {
    const char* text;
    // The result expected from IsHallucination: true means the text is thrown away.
    bool drop;
    const char* why;
};

TEST(HallucinationFilter, Table) {
    // Length counts code points, not bytes, and the share of one word must exceed 0.7, so 7 of 10
    // is kept. In "i see" four times each word has only 4 of 8, so the pair rule alone drops it,
    // with 4 of 7 pairs.
    const Case cases[] = {
        {"", true, "empty"},
        {" \t\n ", true, "white space only"},
        {"\xE3\x80\x80\xC2\xA0", true, "ideographic and no-break space only"},
        {"You", true, "equals a stock phrase after lower-casing"},
        {"  YOU  ", true, "trimmed and lower-cased"},
        {"Your call is important", true, "begins with the letters of \"you\""},
        {"Thank you for the update", false, "\"thank you\" without the full stop is no phrase"},
        {"Thank you.", true, "\"thank you.\""},
        {"THANKS FOR WATCHING!", true, "phrase with a tail"},
        {"  Thanks for watching  ", true, "trimmed phrase"},
        {"Goodbye everyone", true, "prefix rule"},
        {"... and then", true, "three full stops"},
        {".. and then", false, "two full stops are no phrase"},
        {"Subtitles by the community", true, "phrase"},
        {"see you in the next one", true, "phrase"},
        {"bye. see you", true, "\"bye.\""},
        {"ok", true, "two characters"},
        {"yes", false, "three characters, one word"},
        {"\xC3\xA9t\xC3\xA9", false, "three code points, five bytes"},
        {"\xC3\xA9t", true, "two code points, three bytes"},
        {"no no no", true, "one word makes 3 of 3"},
        {"the the the cat", true, "3 of 4 words is 0.75"},
        {"we will we will rock you", false, "no word above 0.7, no pair 3 times"},
        {"i see i see i see i see", true, "pair \"i see\" 4 of 7 pairs"},
        {"x a x b x c x x x x", false, "7 of 10 words is exactly 0.7; \"x x\" 3 of 9 pairs"},
        {"hello world", false, "plain speech"},
        {"HELLO HELLO hello", true, "case folded before counting"},
        {"one two three four five", false, "five distinct words"},
        {"la la la la la la la la la la la la la la la la la la la la", true, "one word throughout"},
        {"\xFF\xFE\xFD", false, "invalid bytes count as one character each"},
        {"caf\xC3\x89 CAF\xC3\x89 caf\xC3\xA9", true, "Unicode lower-casing"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsHallucination(c.text), c.drop) << '"' << c.text << "\": " << c.why;
    }
}

// Both texts keep each single word at half or less, so the one-word rule cannot decide the result
// and the pair share does.
TEST(HallucinationFilter, PairRuleNeedsThreeOccurrencesAndAHalf) {
    // 6 words, 5 pairs: "a b" occurs 3 times (0.6 > 0.5) -> dropped.
    EXPECT_TRUE(IsHallucination("a b a b a b"));
    // 8 words, 7 pairs: "a b" 3 times is 3/7 < 0.5 -> kept.
    EXPECT_FALSE(IsHallucination("a b a b a b c d"));
}

TEST(TrimText, UnicodeWhiteSpace) {
    // The em space and the zero-width space share their first two bytes, E2 80, so trimming has to
    // look at whole characters; only the first of them is removed.
    const std::pair<const char*, const char*> cases[] = {
        {"  hello world \n", "hello world"},
        {"\xC2\xA0hello\xE2\x80\x83", "hello"},   // no-break space, em space
        {"\xE2\x80\x8Bhello", "\xE2\x80\x8Bhello"},  // zero-width space is no white space
        {"\t\v\f\r", ""},
        {"a\xFF ", "a\xFF"},                       // a broken byte stays
        {"", ""},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(trimSpace(in), want) << in;
}

}  // namespace
