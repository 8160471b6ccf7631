// How much context a request takes and where a long transcript is split.
#include "services/llm/context_plan.h"

#include <gtest/gtest.h>

#include <string>

using namespace vesko;

TEST(LLMContext, SizesAreFewAndWithinTheBudget) {
    // {model's maximum, preference, cap}
    const int64_t caps[][3] = {
        {32768, 16384, 16384}, {32768, 0, 16384},  {8192, 16384, 8192}, {131072, 65536, 65536},
        {0, 16384, 4096},      {32768, 1000, 2048}, {32768, -5, 16384},  {10000, 16384, 10000},
    };
    for (auto [model, limit, cap] : caps) EXPECT_EQ(contextCap(model, limit), cap) << model << " " << limit;

    // {needed, cap, asked}
    const int64_t sizes[][3] = {
        {10, 16384, 4096},    {4096, 16384, 4096},  {4097, 16384, 8192}, {9000, 16384, 16384},
        {20000, 16384, 16384}, {5000, 10000, 8192}, {9000, 10000, 10000}, {100, 2048, 2048},
    };
    for (auto [needed, cap, asked] : sizes) EXPECT_EQ(contextSizeFor(needed, cap), asked) << needed << " " << cap;

    EXPECT_EQ(replyReserve(4096), 1024);
    EXPECT_EQ(replyReserve(2048), 512);
    EXPECT_EQ(replyReserve(65536), 2048);
}

TEST(LLMContext, EstimatesAreHighAndACutIsAClearShortfall) {
    EXPECT_EQ(estimateTokens(0), 0);
    EXPECT_EQ(estimateTokens(1), 1);
    EXPECT_EQ(estimateTokens(3000), 1000);
    EXPECT_EQ(bytesForTokens(1000), 3000u);
    // {evaluated, bytes sent, cut}
    const std::tuple<int64_t, size_t, bool> cases[] = {
        {750, 3000, false},    // four bytes a token: all there
        {500, 3000, false},    // six: at the edge, still believed
        {499, 3000, true},     {4096, 120000, true},  // a 4096-token window over a long transcript
        {0, 120000, false},    // the server did not say
        {30, 10, false},       // the chat template adds tokens
    };
    for (auto [evaluated, bytes, cut] : cases) EXPECT_EQ(looksCut(evaluated, bytes), cut) << evaluated << " " << bytes;
}

TEST(LLMContext, SplitsAtSentencesIntoEvenPiecesAndLosesNothing) {
    std::string text;
    for (int i = 1; i <= 200; ++i) text += "Sentence number " + std::to_string(i) + " is here. ";
    text += "tail";
    struct Case {
        const char* name;
        std::string text;
        size_t maxBytes;
    };
    const Case cases[] = {
        {"sentences", text, 1000},
        {"one piece", text, text.size() + 10},
        {"words only", std::string(3000, 'w').replace(100, 1, " ").replace(2000, 1, " "), 1200},
        {"no space, two-byte characters", [] {
             std::string s;
             for (int i = 0; i < 1000; ++i) s += "\xC3\xA9";
             return s;
         }(), 301},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto pieces = splitText(c.text, c.maxBytes);
        ASSERT_FALSE(pieces.empty());
        std::string joined, squeezed;
        size_t smallest = c.text.size(), largest = 0;
        for (const auto& p : pieces) {
            EXPECT_LE(p.size(), c.maxBytes);
            smallest = std::min(smallest, p.size());
            largest = std::max(largest, p.size());
            joined += p;
            // No piece starts inside a UTF-8 character.
            EXPECT_NE(static_cast<unsigned char>(p[0]) & 0xC0, 0x80);
        }
        for (char ch : c.text) {
            if (ch != ' ') squeezed += ch;
        }
        std::string joinedSqueezed;
        for (char ch : joined) {
            if (ch != ' ') joinedSqueezed += ch;
        }
        EXPECT_EQ(joinedSqueezed, squeezed);
        if (std::string_view(c.name) == "sentences") {
            EXPECT_EQ(pieces.size(), (c.text.size() + c.maxBytes - 1) / c.maxBytes);
            for (size_t i = 0; i + 1 < pieces.size(); ++i) EXPECT_TRUE(pieces[i].ends_with(" is here.")) << pieces[i];
            EXPECT_GT(smallest * 2, largest);  // about even, not one full piece and a crumb
        }
    }
    EXPECT_TRUE(splitText("   ", 100).empty());
}
