#pragma once
// An enrolled voice and its file, voice-profiles/<id>.json.
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/rfc3339.h"

namespace vesko {

// An enrolled speaker: a name and the embedding of a sample of their voice.
struct VoiceProfile {
    std::string ID;
    std::string Name;
    std::vector<float> Embedding;
    Timestamp CreatedAt;

    bool operator==(const VoiceProfile&) const = default;
};

Json toJson(const VoiceProfile& p);
Result<void> fromJson(const Json& j, VoiceProfile& p);
// The bytes of voice-profiles/<id>.json. Every embedding number reads back as the same
// 32-bit value. Fails for a NaN or infinite number.
Result<std::string> encodeVoiceProfile(const VoiceProfile& p);
Result<VoiceProfile> decodeVoiceProfile(std::string_view bytes);

// On the page's side a diarization is the pair [segments, speakers].

}  // namespace vesko
