#pragma once
// Checks of speech model files before they are handed to sherpa-onnx. The library
// ends the whole process (exit, abort, a crash) on some faults of a model file instead
// of returning an error: a missing or malformed metadata key, an unknown model type, a
// voice-activity model of an unknown variant, a bad line in a tokens file. These checks
// look for every fault of that kind known for the pinned release, so a broken or
// half-written model becomes an error message. Errors name the file and the fault.
#include <string>
#include <vector>

#include "core/result.h"

namespace vesko {

// Present, a regular non-empty file, and a well-formed ONNX model with a graph.
Result<void> checkOnnxFile(const std::string& path);

// Every non-blank line is "<symbol> <integer id>" or "<integer id>".
Result<void> checkTokensFile(const std::string& path);

struct WhisperModelFacts {
    bool multilingual = false;
    std::vector<std::string> languages;  // language codes of a multilingual model
};
Result<WhisperModelFacts> checkWhisperModel(const std::string& encoder, const std::string& decoder,
                                            const std::string& tokens);

Result<void> checkOfflineTransducerModel(const std::string& encoder, const std::string& decoder,
                                         const std::string& joiner, const std::string& tokens);

// A NeMo transducer (Parakeet TDT): the encoder's metadata, a tokens file whose last
// token is the blank "<blk>" with one line per token of the vocabulary, and a joiner whose
// output width fits the vocabulary (wider by the durations for a TDT model).
Result<void> checkNemoTransducerModel(const std::string& encoder, const std::string& decoder,
                                      const std::string& joiner, const std::string& tokens);

// Moonshine v1: preprocessor (audio), encoder (features, length), an uncached decoder
// (tokens, encoder output, length) and a cached one that also takes the states the
// uncached one gives.
Result<void> checkMoonshineModel(const std::string& preprocessor, const std::string& encoder,
                                 const std::string& uncachedDecoder, const std::string& cachedDecoder,
                                 const std::string& tokens);

// SenseVoice: the model's metadata (vocabulary, low-frame-rate window, language and
// normalisation ids, feature mean and scale) and its four inputs.
Result<void> checkSenseVoiceModel(const std::string& model, const std::string& tokens);

Result<void> checkStreamingTransducerModel(const std::string& encoder, const std::string& decoder,
                                           const std::string& joiner, const std::string& tokens);

// A pyannote segmentation model as the speaker diarization pipeline reads it.
Result<void> checkPyannoteSegmentationModel(const std::string& path);

// A speaker-embedding model of the WeSpeaker or 3D-Speaker kind.
Result<void> checkSpeakerEmbeddingModel(const std::string& path);

// Silero VAD v4 (inputs input, sr, h, c) or v5 (inputs input, state, sr).
Result<void> checkSileroVadModel(const std::string& path);

}  // namespace vesko
