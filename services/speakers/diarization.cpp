/*
 * Finds the speakers of stored sessions, cuts voice profiles out of their audio, and turns the
 * diarization results into JSON and back. Audio and transcripts come from the session store; the
 * computing is left to DiarizeSession and CreateVoiceProfile, and changed speakers go back through
 * the store's own edits, so no session record is written whole from here. Startup reads the voice
 * profiles, while the native extractor waits until a voice has to be compared. Shutdown and the
 * destructor both drop the native handles, which mu_ guards together with the profiles.
 */
#include "services/speakers/diarization.h"

#include <algorithm>
#include <cstdint>

#include "core/json.h"
#include "core/log.h"
#include "core/samples.h"
#include "core/strings.h"
#include "services/sessions/session_speakers.h"

namespace vesko {
// --- records

Json toJson(const DiarizationResult& r) {
    // A pair by position, not an object with names: segments first, speakers second. fromJson
    // reads the same order, so a change here needs one there.
    Json segs = Json::array(), spk = Json::array();
    for (const auto& s : r.segments) segs.push_back(toJson(s));
    for (const auto& s : r.speakers) spk.push_back(toJson(s));
    return Json::array({std::move(segs), std::move(spk)});
}

// null is accepted and leaves r as it was. The segments are decoded before the speakers, so when
// the speakers fail r already holds new segments; use r only after success.
Result<void> fromJson(const Json& j, DiarizationResult& r) {
    if (j.is_null()) return {};
    if (!j.is_array() || j.size() != 2) return fail("expected [segments, speakers]");
    if (auto x = codec::Codec<std::vector<TranscriptSegment>>::decode(j[0], r.segments); !x) return x;
    return codec::Codec<std::vector<Speaker>>::decode(j[1], r.speakers);
}

Json toJson(const SpeakerIdentity& s) { return Json::array({s.Name, s.Similarity}); }

// As above, null keeps what s holds. Both element types are checked before either field is
// written, so an error leaves s unchanged.
Result<void> fromJson(const Json& j, SpeakerIdentity& s) {
    if (j.is_null()) return {};
    if (!j.is_array() || j.size() != 2 || !j[0].is_string() || !j[1].is_number()) return fail("expected [name, similarity]");
    s.Name = j[0].get<std::string>();
    s.Similarity = j[1].get<double>();
    return {};
}

// --- service

DiarizationService::DiarizationService(PreferencesService& prefs, ModelManager& models, SessionStore& sessions,
                                       Clock clock)
    : prefs_(prefs), models_(models), sessions_(sessions), clock_(std::move(clock)) {}

// After ServiceShutdown the handles are already null and this frees nothing. It matters when
// shutdown did not run, or when a late call loaded the extractor again.
DiarizationService::~DiarizationService() { releaseNative(); }

// The strings are the names callers use, so renaming a C++ method does not rename what is bound.
// DiarizeSession, IdentifySpeaker and MatchSpeakers are not bound here.
void DiarizationService::bindMethods(shell::Binder& b) {
    b.method("DiarizeExistingSession", this, &DiarizationService::DiarizeExistingSession);
    b.method("CreateVoiceProfile", this, &DiarizationService::CreateVoiceProfile);
    b.method("CreateVoiceProfileFromSession", this, &DiarizationService::CreateVoiceProfileFromSession);
    b.method("ListVoiceProfiles", this, &DiarizationService::ListVoiceProfiles);
    b.method("DeleteVoiceProfile", this, &DiarizationService::DeleteVoiceProfile);
    b.method("RenameSpeaker", this, &DiarizationService::RenameSpeaker);
}

Result<void> DiarizationService::ServiceStartup(std::stop_token) {
    loadProfiles();
    size_t n;
    {
        // Locked only after loadProfiles has returned, since that takes mu_ for writing itself.
        std::shared_lock lock(mu_);
        n = profiles_.size();
    }
    VLOGT(Diarization, "Service started, loaded %zu voice profiles", n);
    return {};
}

Result<void> DiarizationService::ServiceShutdown() {
    releaseNative();
    VLOGT(Diarization, "Service stopped");
    return {};
}

// --- stored sessions

Result<std::vector<Speaker>> DiarizationService::DiarizeExistingSession(std::string sessionID) {
    auto samples = sessions_.LoadSessionAudio(sessionID);
    if (!samples) return failWrap("failed to load session audio", samples.error());
    auto result = DiarizeSession(sessionID, *samples);
    if (!result) return std::unexpected(result.error());
    // Finding nobody is a success with an empty list, and the stored transcript stays untouched.
    if (result->segments.empty() || result->speakers.empty()) return std::vector<Speaker>{};
    // The session read here is not used. The read brings a session the index lacks into it, and
    // UpdateDiarization accepts only indexed sessions.
    if (auto s = sessions_.GetSession(sessionID); !s) return failWrap("failed to load session", s.error());
    // The store merges the speakers into the transcript under its own lock, so a title or
    // a rename saved meanwhile is not overwritten with an older copy of the session.
    if (auto r = sessions_.UpdateDiarization(sessionID, result->segments, result->speakers); !r) {
        return failWrap("failed to save diarized session", r.error());
    }
    VLOGT(Diarization, "Diarized existing session %s: %zu speakers", sessionID.c_str(), result->speakers.size());
    // The speakers as this run found them, with labels from matching profiles; they are not read
    // back from the store.
    return result->speakers;
}

Result<VoiceProfile> DiarizationService::CreateVoiceProfileFromSession(std::string sessionID, std::string speakerID,
                                                                       std::string name) {
    auto session = sessions_.GetSession(sessionID);
    if (!session) return failWrap("failed to load session", session.error());
    auto audio = sessions_.LoadSessionAudio(sessionID);
    if (!audio) return failWrap("failed to load session audio", audio.error());

    // The speaker's segments carry its id; a key the list lacks (or an older file's name
    // two speakers share) is carried as it is.
    std::vector<std::string> keys = speakerIDsNamed(*session, speakerID);
    // Added even when speakerIDsNamed found it already; a key listed twice does no harm, because
    // each segment is tested once against the whole list.
    keys.push_back(speakerID);
    std::vector<float> collected;
    auto total = static_cast<int64_t>(audio->size());
    if (session->Segments) {
        for (const auto& seg : *session->Segments) {
            if (std::find(keys.begin(), keys.end(), seg.SpeakerID) == keys.end()) continue;
            // Seconds become sample positions, clipped to the recording. At 16000 samples per
            // second a segment from 1.5 s to 2.0 s covers 24000 up to 32000; with a recording of
            // 30000 samples the end becomes 30000 and 6000 samples are taken. A segment wholly
            // past the end gives first >= end and adds nothing.
            auto first = std::max<int64_t>(0, static_cast<int64_t>(seg.StartTime * kSampleRate));
            auto end = std::min<int64_t>(total, static_cast<int64_t>(seg.EndTime * kSampleRate));
            if (first < end) collected.insert(collected.end(), audio->begin() + first, audio->begin() + end);
        }
    }
    // The minimum applies to the sum of the speaker's segments, so two of 0.5 s each are enough
    // together.
    if (collected.size() >= kMinProfileSamples) return CreateVoiceProfile(std::move(name), std::move(collected));
    return fail(strf("not enough audio for speaker '%s' (need at least 1 second)", speakerID.c_str()));
}

Result<void> DiarizationService::RenameSpeaker(std::string sessionID, std::string speakerID, std::string newName) {
    // Read first so that a session not yet in the store's index (copied in after start)
    // is indexed, and a missing one fails as the page is used to.
    if (auto s = sessions_.GetSession(sessionID); !s) return failWrap("failed to load session", s.error());
    return sessions_.RenameSpeaker(std::move(sessionID), std::move(speakerID), std::move(newName));
}

}  // namespace vesko
