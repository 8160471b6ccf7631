#pragma once
// The speech service's internal steps, reached from tests: loading without a start,
// a fresh detector, the loaded objects, the detector's configuration, the streaming
// decoder seam.
#include <memory>
#include <utility>

#include "services/speech/asr.h"
#include "tests/unit/asr_probe.h"
#include "services/speech/asr_config.h"

namespace vesko {

class ASRServiceProbe {
public:
    explicit ASRServiceProbe(ASRService& s) : s_(s) {}
    Result<void> ensureRecognizerLoaded(const std::string& language = "") { return s_.ensureRecognizerLoaded(language); }
    void resetVAD() { s_.resetVAD(); }
    void destroyRecognizers() { s_.destroyRecognizers(); }
    std::unique_ptr<VadConfig> vadConfig() const { return s_.vadConfigFromPreferences(); }
    auto loaded() const { return s_.loaded(); }
    void setOnlineDecoderFactory(OnlineDecoderFactory f) { s_.setOnlineDecoderFactory(std::move(f)); }

private:
    ASRService& s_;
};

inline ASRServiceProbe probe(ASRService& s) { return ASRServiceProbe(s); }

}  // namespace vesko
