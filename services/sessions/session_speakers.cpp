#include "services/sessions/session_speakers.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace vesko {

const std::string& speakerLabel(const Session& s, const std::string& key) {
    for (const auto& sp : s.Speakers) {
        if (sp.ID == key && !sp.Label.empty()) return sp.Label;
    }
    return key;
}

std::vector<std::string> speakerIDsNamed(const Session& s, const std::string& speaker) {
    std::vector<std::string> ids;
    if (speaker.empty()) return ids;
    // An id is exact; a label is only what the speaker is called for now.
    bool isID = std::any_of(s.Speakers.begin(), s.Speakers.end(), [&](const Speaker& sp) { return sp.ID == speaker; });
    if (isID) return {speaker};
    for (const auto& sp : s.Speakers) {
        if (sp.Label == speaker) ids.push_back(sp.ID);
    }
    return ids;
}

bool restoreSpeakerIDs(Session& s) {
    if (!s.Segments || s.Speakers.empty()) return false;
    std::unordered_set<std::string> ids;
    for (const auto& sp : s.Speakers) ids.insert(sp.ID);
    // Each label with the id it belongs to; "" for a label that more than one speaker has.
    std::unordered_map<std::string, std::string> idOfLabel;
    for (const auto& sp : s.Speakers) {
        if (sp.Label.empty()) continue;
        auto [it, added] = idOfLabel.try_emplace(sp.Label, sp.ID);
        if (!added && it->second != sp.ID) it->second.clear();
    }
    bool changed = false;
    for (auto& seg : *s.Segments) {
        if (seg.SpeakerID.empty() || ids.contains(seg.SpeakerID)) continue;
        auto it = idOfLabel.find(seg.SpeakerID);
        if (it == idOfLabel.end() || it->second.empty()) continue;
        seg.SpeakerID = it->second;
        changed = true;
    }
    return changed;
}

}  // namespace vesko
