/*
 * Hashes each byte pair and triple of a text to one of 8192 bits, and turns a query into the bits
 * to test. Both sides must use the same two hash functions, or matching texts would be ruled out.
 */
#include "services/sessions/session_grams.h"

#include <algorithm>

namespace vesko {
namespace {

// Shifting a 32-bit product right by 19 keeps its top 13 bits, so a result lies in 0..8191.
constexpr uint32_t kShift = 32 - 13;  // 2^13 == GramSet::kBits
static_assert(GramSet::kBits == 1u << 13);

uint32_t pairBit(unsigned char a, unsigned char b) {
    // Bit 24 keeps pairs apart from triples, whose value stays below 2^24: "ab" gives 0x1006261,
    // "ab" with a NUL 0x006261.
    uint32_t v = a | (uint32_t{b} << 8) | (uint32_t{1} << 24);
    return (v * 2654435761u) >> kShift;
}

uint32_t tripleBit(unsigned char a, unsigned char b, unsigned char c) {
    uint32_t v = a | (uint32_t{b} << 8) | (uint32_t{c} << 16);
    return (v * 2246822519u) >> kShift;
}

}  // namespace

void GramSet::add(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    for (size_t i = 0; i + 1 < text.size(); ++i) {
        set(pairBit(p[i], p[i + 1]));
        // "abc" sets ab, abc and bc; a text under two bytes sets nothing.
        if (i + 2 < text.size()) set(tripleBit(p[i], p[i + 1], p[i + 2]));
    }
}

std::vector<uint32_t> GramSet::bitsOf(std::string_view query) {
    std::vector<uint32_t> bits;
    const auto* p = reinterpret_cast<const unsigned char*>(query.data());
    // Pairs matter only for a two-byte query; in a longer one each pair lies inside a triple, so
    // "abcd" tests just abc and bcd.
    if (query.size() == 2) bits.push_back(pairBit(p[0], p[1]));
    for (size_t i = 0; i + 2 < query.size(); ++i) bits.push_back(tripleBit(p[i], p[i + 1], p[i + 2]));
    std::sort(bits.begin(), bits.end());
    bits.erase(std::unique(bits.begin(), bits.end()), bits.end());
    return bits;
}

}  // namespace vesko
