#pragma once
// The diarization service's internal steps, reached from tests: naming diarized
// speakers from profiles, loading the extractor, the model paths.
#include <string>
#include <vector>

#include "services/speakers/diarization.h"
#include "tests/unit/diarization_probe.h"

namespace vesko {

class DiarizationServiceProbe {
public:
    explicit DiarizationServiceProbe(DiarizationService& s) : s_(s) {}
    void matchDiarizedSpeakers(std::vector<Speaker>& speakers, const std::vector<float>& samples,
                               const std::vector<RawSegment>& raw) {
        s_.matchDiarizedSpeakers(speakers, samples, raw);
    }
    Result<void> ensureEmbeddingExtractor() { return s_.ensureEmbeddingExtractor(); }
    bool extractorLoaded() const { return s_.extractorLoaded(); }
    std::string embeddingModelPath() const { return s_.embeddingModelPath(); }
    std::string segmentationModelPath() const { return s_.segmentationModelPath(); }

private:
    DiarizationService& s_;
};

inline DiarizationServiceProbe probe(DiarizationService& s) { return DiarizationServiceProbe(s); }

}  // namespace vesko
