#pragma once
// A streaming recognizer's stream that follows a script: it reports an endpoint once it
// has decoded each utterance's samples, with that utterance's text. The synthetic
// streaming model loads but cannot decode; tests put this in its place.
#include <algorithm>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "services/speech/recognizers.h"

namespace vesko {

// What the scripted streams saw, shared with the test.
struct Script {
    struct Utterance {
        size_t samples;    // the stream reports an endpoint once it has decoded this many
        std::string text;  // the stream's text at that endpoint
    };
    std::mutex mu;
    std::vector<Utterance> utterances;
    size_t next = 0;
    size_t accepted = 0;  // since the last reset
    size_t decoded = 0;
    int resets = 0;
    int streams = 0;
};

inline std::vector<std::string> splitWords(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

class ScriptedDecoder : public OnlineDecoder {
public:
    explicit ScriptedDecoder(Script& s) : s_(s) {}
    void acceptWaveform(const float*, size_t n) override {
        std::lock_guard l(s_.mu);
        s_.accepted += n;
    }
    // Ready while samples wait; each decode takes up to 1000 of them.
    bool isReady() override {
        std::lock_guard l(s_.mu);
        return s_.decoded < s_.accepted;
    }
    void decode() override {
        std::lock_guard l(s_.mu);
        s_.decoded = std::min(s_.accepted, s_.decoded + 1000);
    }
    bool isEndpoint() override {
        std::lock_guard l(s_.mu);
        return s_.next < s_.utterances.size() && s_.decoded == s_.accepted &&
               s_.decoded >= s_.utterances[s_.next].samples;
    }
    // The words come as the stream decodes, the whole text at the endpoint.
    std::string text() override {
        std::lock_guard l(s_.mu);
        if (s_.next >= s_.utterances.size()) return "";
        const Script::Utterance& u = s_.utterances[s_.next];
        if (s_.decoded >= u.samples) return u.text;
        std::vector<std::string> words = splitWords(u.text);
        size_t shown = words.size() * s_.decoded / u.samples;
        std::string out;
        for (size_t i = 0; i < shown; ++i) out += (i ? " " : "") + words[i];
        return out;
    }
    void reset() override {
        std::lock_guard l(s_.mu);
        ++s_.resets;
        ++s_.next;
        s_.accepted = s_.decoded = 0;
    }

private:
    Script& s_;
};

}  // namespace vesko
