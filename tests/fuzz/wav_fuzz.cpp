// The WAV reader on arbitrary bytes: no crash, no read outside the input, and the samples
// it returns are what a 16-bit data chunk can hold.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/log.h"
#include "services/audio/audio_wav.h"

using namespace vesko;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    logging::setStderrSink(std::fopen("/dev/null", "w"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    auto samples = decodeWAVSamples(in, "fuzz.wav");
    if (!samples) return 0;
    // The first data chunk's samples start 20 bytes in at the earliest.
    if (samples->size() > (size - 20) / 2) std::abort();
    for (float s : *samples) {
        if (!(s >= -32768.0f / 32767.0f && s <= 1.0f)) std::abort();
    }
    return 0;
}
