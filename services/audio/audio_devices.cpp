// AudioService's device records for the page and the identifiers that name a source
// in the preferences.
#include <algorithm>

#include "core/log.h"
#include "core/strings.h"
#include "services/audio/audio.h"

namespace vesko {
namespace {

// toJson and fromJson share this one table, so a field added here is both written and read.
const std::vector<Field<AudioDevice>>& audioDeviceFields() {
    using D = AudioDevice;
    static const std::vector<Field<D>> fields = {
        {"id", &D::ID},
        {"name", &D::Name},
        {"isInput", &D::IsInput},
        {"isLoopback", &D::IsLoopback},
    };
    return fields;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string invalidByte(char c) {
    // Where char is signed, a byte such as 0xE9 would be negative and print as U+FFFFFFE9; the
    // cast gives U+00E9.
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7f) return strf("invalid byte: U+%04X '%c'", u, c);
    return strf("invalid byte: U+%04X", u);
}

// Hex text to bytes; the error names the first bad character, else an odd length.
Result<std::vector<unsigned char>> hexDecode(const std::string& s) {
    std::vector<unsigned char> out;
    out.reserve(s.size() / 2);
    for (size_t i = 0; i + 1 < s.size(); i += 2) {
        int hi = hexValue(s[i]);
        int lo = hexValue(s[i + 1]);
        // The high digit is tested first so that the error names the leftmost bad character. Both
        // tests must come before the shift, since -1 marks a non-digit.
        if (hi < 0) return fail(invalidByte(s[i]));
        if (lo < 0) return fail(invalidByte(s[i + 1]));
        out.push_back(static_cast<unsigned char>(hi << 4 | lo));
    }
    // The loop leaves the last character of an odd-length text unread: "abx" reports the x, "abc"
    // the odd length.
    if (s.size() % 2 == 1) {
        if (hexValue(s.back()) < 0) return fail(invalidByte(s.back()));
        return fail("odd length hex string");
    }
    return out;
}

}  // namespace

Json toJson(const AudioDevice& d) { return encodeRecord(d, audioDeviceFields()); }
Result<void> fromJson(const Json& j, AudioDevice& d) {
    return decodeRecord(j, d, audioDeviceFields(), "services.AudioDevice");
}

std::string deviceIDString(const capture::DeviceId& id) {
    // The zero padding is cut off but at least one byte stays, so the text is never empty, which
    // parseDeviceID would refuse. An id holding "mic" becomes 6d6963.
    size_t n = id.size();
    while (n > 1 && id[n - 1] == 0) --n;
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        out += digits[id[i] >> 4];
        out += digits[id[i] & 0x0f];
    }
    return out;
}

std::optional<capture::DeviceId> parseDeviceID(const std::string& s) {
    if (s.empty()) return std::nullopt;
    auto bytes = hexDecode(s);
    if (!bytes) {
        VLOGT(Audio, "Failed to decode device ID %s: %s", quote(s).c_str(), bytes.error().message.c_str());
        return std::nullopt;
    }
    capture::DeviceId id{};
    // Fewer than 256 bytes leave the rest of id zero, which restores the padding deviceIDString
    // cut off; bytes beyond 256 are ignored.
    std::copy_n(bytes->begin(), std::min(bytes->size(), id.size()), id.begin());
    return id;
}

bool isInputDevice(const capture::DeviceInfo& d) {
    // The name tested here is the description, which need not contain ".monitor", so the server's
    // own flag is checked as well.
    return !d.isMonitor && asciiLower(d.name).find(".monitor") == std::string::npos;
}

bool isLoopbackDevice(const capture::DeviceInfo& d) {
    std::string name = asciiLower(d.name);
    return d.isMonitor || name.find(".monitor") != std::string::npos ||
           name.find("monitor of") != std::string::npos;
}

}  // namespace vesko
