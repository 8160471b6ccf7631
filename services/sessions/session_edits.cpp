/*
 * Changes a Session record in memory, taking no lock and touching no file. Segments are addressed
 * by position through segmentAt, and new speakers get their ids from freeSpeakerID. Correcting a
 * segment's text or speaker sets its Edited flag, which the detection path reads later:
 * mergeSpeakerLabels skips such segments, and keepEditedSpeakers then makes their ids fit the new
 * speaker list. The corrections return false when nothing would change, and an error leaves the
 * record as it was.
 */
#include "services/sessions/session_edits.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/strings.h"
#include "core/unicode_text.h"
#include "services/sessions/session_speakers.h"

namespace vesko {
namespace {

// The pointer goes into s.Segments and is valid only until that vector grows or is replaced. A
// null Segments counts as length 0, so every index is refused.
Result<TranscriptSegment*> segmentAt(Session& s, int64_t index) {
    size_t n = s.Segments ? s.Segments->size() : 0;
    if (index < 0 || static_cast<uint64_t>(index) >= n) {
        return fail(strf("segment %lld does not exist (the session has %zu)", static_cast<long long>(index), n));
    }
    return &(*s.Segments)[static_cast<size_t>(index)];
}

// Every key that names a speaker in s: the list's ids and what segments carry.
std::unordered_set<std::string> speakerKeys(const Session& s) {
    std::unordered_set<std::string> keys;
    for (const auto& sp : s.Speakers) keys.insert(sp.ID);
    if (s.Segments) {
        for (const auto& seg : *s.Segments) {
            if (!seg.SpeakerID.empty()) keys.insert(seg.SpeakerID);
        }
    }
    return keys;
}

// Takes the lowest unused number: with speaker-0 listed and speaker-1 only carried by a segment,
// the result is speaker-2. Reusing a carried id would hand that segment to the new speaker.
std::string freeSpeakerID(const Session& s) {
    const std::unordered_set<std::string> taken = speakerKeys(s);
    for (size_t n = 0;; ++n) {
        std::string id = "speaker-" + std::to_string(n);
        if (!taken.contains(id)) return id;
    }
}

const Speaker* findSpeaker(const std::vector<Speaker>& list, const std::string& id) {
    auto it = std::find_if(list.begin(), list.end(), [&](const Speaker& sp) { return sp.ID == id; });
    return it == list.end() ? nullptr : &*it;
}

// After a detection replaced the list (before: the list it replaced), the speakers that
// edited segments carry keep the names they had.
void keepEditedSpeakers(Session& s, const std::vector<Speaker>& before) {
    if (!s.Segments) return;
    std::unordered_map<std::string, std::string> keyNow;  // key an edited segment had -> key it has now
    for (auto& seg : *s.Segments) {
        if (!seg.Edited || seg.SpeakerID.empty()) continue;
        // Each old id is resolved once, so edited segments that shared a speaker still share one.
        // Without the map, a second segment of a renumbered speaker could get another new entry.
        if (auto done = keyNow.find(seg.SpeakerID); done != keyNow.end()) {
            seg.SpeakerID = done->second;
            continue;
        }
        std::string key = seg.SpeakerID;
        if (const Speaker* was = findSpeaker(before, key)) {
            const Speaker* now = findSpeaker(s.Speakers, key);
            // A speaker the detection dropped comes back under its old id and label.
            if (!now) {
                s.Speakers.push_back(*was);
            } else if (now->Label != was->Label) {
                // The detection numbers its speakers afresh: its speaker-0 need not be ours.
                key = freeSpeakerID(s);
                s.Speakers.push_back({key, was->Label});
            }
        }
        // Must precede the assignment below, because the map is keyed by the id the segment had
        // before.
        keyNow.emplace(seg.SpeakerID, key);
        seg.SpeakerID = key;
    }
}

}  // namespace

// The single diarized segment with the longest overlap wins; overlaps of one speaker are not
// summed. A segment 2 to 6 against 0 to 3 (overlap 1) and 3 to 8 (overlap 3) takes the second's
// speaker. The first wins a tie, and with no overlap, or an empty winning id, the old id stays.
void mergeSpeakerLabels(std::vector<TranscriptSegment>& transcript, const std::vector<TranscriptSegment>& diarized) {
    for (auto& seg : transcript) {
        if (seg.Edited) continue;
        double best = 0;
        const std::string* chosen = nullptr;
        for (const auto& d : diarized) {
            double overlap = std::min(seg.EndTime, d.EndTime) - std::max(seg.StartTime, d.StartTime);
            if (overlap > best) {
                best = overlap;
                chosen = &d.SpeakerID;
            }
        }
        if (chosen && !chosen->empty()) seg.SpeakerID = *chosen;
    }
}

// Labels are merged first, so that freeSpeakerID also avoids ids just given to segments.
void applyDiarization(Session& s, const std::vector<TranscriptSegment>& diarized, std::vector<Speaker> speakers) {
    if (s.Segments) mergeSpeakerLabels(*s.Segments, diarized);
    std::vector<Speaker> before = std::exchange(s.Speakers, std::move(speakers));
    keepEditedSpeakers(s, before);
}

// An empty title or summary keeps the old one, but an empty tag list that is present clears the
// tags.
void applyGeneration(Session& s, const GeneratedFields& fields) {
    if (fields.Title && !fields.Title->empty()) s.Title = *fields.Title;
    if (fields.Summary && !fields.Summary->empty()) s.Summary = *fields.Summary;
    if (fields.Tags) s.Tags = *fields.Tags;
}

void renameSpeaker(Session& s, const std::string& speaker, const std::string& name) {
    const std::vector<std::string> ids = speakerIDsNamed(s, speaker);
    for (auto& sp : s.Speakers) {
        if (std::find(ids.begin(), ids.end(), sp.ID) != ids.end()) sp.Label = name;
    }
    if (speaker.empty() || !s.Segments) return;
    bool listed = std::any_of(s.Speakers.begin(), s.Speakers.end(), [&](const Speaker& sp) { return sp.ID == speaker; });
    bool carried = std::any_of(s.Segments->begin(), s.Segments->end(),
                               [&](const TranscriptSegment& seg) { return seg.SpeakerID == speaker; });
    // Segments can carry an id the list lacks; the name then needs a new entry to hold it.
    if (!listed && carried) s.Speakers.push_back({speaker, name});
}

Result<bool> setSegmentText(Session& s, int64_t index, const std::string& text) {
    auto seg = segmentAt(s, index);
    if (!seg) return std::unexpected(seg.error());
    std::string trimmed = trimSpace(text);
    if (trimmed.empty()) return fail("a segment needs some text");
    // Compared after trimming, so adding only outer spaces does not mark the segment edited.
    if ((*seg)->Text == trimmed) return false;
    (*seg)->Text = std::move(trimmed);
    (*seg)->Edited = true;
    return true;
}

Result<bool> setSegmentSpeaker(Session& s, int64_t index, const std::string& speaker) {
    auto seg = segmentAt(s, index);
    if (!seg) return std::unexpected(seg.error());
    // An id carried only by segments is accepted too, even without a list entry.
    if (speaker.empty() || !speakerKeys(s).contains(speaker)) return fail("unknown speaker " + quote(speaker));
    if ((*seg)->SpeakerID == speaker) return false;
    (*seg)->SpeakerID = speaker;
    (*seg)->Edited = true;
    return true;
}

Result<std::string> addSpeaker(Session& s, const std::string& label) {
    std::string name = trimSpace(label);
    if (name.empty()) return fail("a speaker needs a name");
    std::string id = freeSpeakerID(s);
    s.Speakers.push_back({id, std::move(name)});
    return id;
}

Result<std::string> moveToNewSpeaker(Session& s, int64_t index, const std::string& label) {
    // Checked before addSpeaker, so a bad index adds no speaker.
    if (auto seg = segmentAt(s, index); !seg) return std::unexpected(seg.error());
    auto id = addSpeaker(s, label);
    if (!id) return id;
    if (auto moved = setSegmentSpeaker(s, index, *id); !moved) {
        // The entry addSpeaker appended is still the last one, so this undoes exactly that.
        s.Speakers.pop_back();
        return std::unexpected(moved.error());
    }
    return id;
}

}  // namespace vesko
