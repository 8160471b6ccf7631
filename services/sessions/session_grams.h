#pragma once
// What byte pairs and triples occur in a session's search texts, as a fixed set of bits:
// a query can occur only where all of its pairs and triples do, so most sessions are
// ruled out without reading their text. A set bit may be shared by several grams (the
// test can say yes wrongly, never no wrongly).
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vesko {

class GramSet {
public:
    static constexpr size_t kBits = 8192;

    // Adds the grams of one text; grams never span two texts.
    void add(std::string_view text);
    bool has(uint32_t bit) const { return (words_[bit >> 6] >> (bit & 63)) & 1; }
    bool hasAll(const std::vector<uint32_t>& bits) const {
        for (uint32_t b : bits) {
            if (!has(b)) return false;
        }
        return true;
    }

    // The bits a text must have to hold query; empty (rules nothing out) for a query
    // shorter than two bytes.
    static std::vector<uint32_t> bitsOf(std::string_view query);

private:
    void set(uint32_t bit) { words_[bit >> 6] |= uint64_t{1} << (bit & 63); }
    std::array<uint64_t, kBits / 64> words_{};
};

}  // namespace vesko
