#pragma once
// A minimal protobuf wire-format writer for building ONNX model files by hand in tests.
#include <cstdint>
#include <string>

namespace protobuf_writer {

inline std::string varint(uint64_t v) {
    std::string out;
    while (v >= 0x80) {
        out += static_cast<char>((v & 0x7f) | 0x80);
        v >>= 7;
    }
    out += static_cast<char>(v);
    return out;
}
inline std::string lenField(uint32_t number, const std::string& payload) {
    return varint((number << 3) | 2) + varint(payload.size()) + payload;
}
inline std::string intField(uint32_t number, uint64_t v) { return varint(number << 3) + varint(v); }

}  // namespace protobuf_writer
