// The text the sessions list shows around a search hit: its length in characters (not
// bytes), where the hit sits in it, and hits whose lower case is longer or shorter than
// the text they were found in.
#include "services/sessions/session_snippet.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <string>

#include "core/substring.h"
#include "core/unicode_text.h"

using namespace vesko;

namespace {

// The snippet of text for query, found the way the search finds it.
std::string snippet(const std::string& text, const std::string& query, size_t maxChars = kSnippetChars) {
    std::string lowered = lowerTextFull(text);
    std::string q = lowerTextFull(query);
    size_t at = findBytes(lowered, q);
    EXPECT_NE(at, std::string::npos) << query << " in " << text;
    return snippetAround(text, at, q.size(), maxChars);
}

size_t chars(const std::string& s) { return g_utf8_strlen(s.data(), static_cast<gssize>(s.size())); }

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

}  // namespace

TEST(SessionSnippet, WindowsAroundTheHit) {
    const std::string a40 = repeat("a", 40), b200 = repeat("b", 200);
    struct Case {
        const char* name;
        std::string text, query;
        size_t maxChars;
        std::string want;
    };
    const Case cases[] = {
        {"a short text is whole", "we talked about the budget", "BUDGET", 120, "we talked about the budget"},
        {"a hit at the start leads", "budget " + b200, "budget", 20, "budget bbbbbbbbbbbbb"},
        // (20 - 6) / 3 = 4 characters before the hit.
        {"a hit in the middle keeps a third of the room before it", a40 + "budget" + b200, "budget", 20,
         "aaaabudgetbbbbbbbbbb"},
        {"near the end the room goes before the hit", b200 + "budget", "budget", 20, "bbbbbbbbbbbbbbbudget"},
        {"a hit longer than the room starts at the hit", a40 + b200, repeat("b", 30), 20, repeat("b", 20)},
        {"characters, not bytes", repeat("ä", 40) + "Ärger" + repeat("ö", 40), "ärger", 20,
         "äääääÄrgeröööööööööö"},
    };
    for (const auto& c : cases) {
        std::string got = snippet(c.text, c.query, c.maxChars);
        EXPECT_EQ(got, c.want) << c.name;
        EXPECT_LE(chars(got), c.maxChars) << c.name;
    }
}

TEST(SessionSnippet, HitsWhoseLowerCaseChangesLengthStayInView) {
    // İ lowers to i + a combining dot (3 bytes for 2); the hit after it must not shift.
    std::string text = repeat("İ", 60) + " the Deadline " + repeat("x", 100);
    std::string got = snippet(text, "deadline", 40);
    EXPECT_NE(got.find("Deadline"), std::string::npos) << got;
    EXPECT_EQ(chars(got), 40u);
    // Final sigma: ς and σ both take two bytes, so word-final lowering keeps places.
    EXPECT_EQ(snippet("ΟΔΟΣ ΣΑΣ ok", "σας ok"), "ΟΔΟΣ ΣΑΣ ok");
}

TEST(SessionSnippet, InvalidBytesCountAsOneCharacterEach) {
    // lowerTextFull turns each stray byte into U+FFFD (three bytes); the walk must agree.
    std::string text = std::string("\xff\xfe", 2) + repeat("z", 50) + "needle" + repeat("z", 50);
    std::string got = snippet(text, "needle", 20);
    EXPECT_EQ(got, "zzzzneedlezzzzzzzzzz");
    EXPECT_EQ(snippetAround("", 0, 1), "");
}
