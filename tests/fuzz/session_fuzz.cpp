// The session decoder on arbitrary bytes: it must never crash, and whatever it accepts
// must write back to a file that reads as the same record and writes the same bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/log.h"
#include "services/sessions/session_record.h"

using namespace vesko;

namespace {

[[noreturn]] void broken(const char* what, const std::string& detail) {
    std::fprintf(stderr, "session round trip broken: %s: %s\n", what, detail.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    logging::setStderrSink(std::fopen("/dev/null", "w"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    auto s = decodeSession(in);
    if (!s) return 0;
    auto bytes = encodeSession(*s);
    if (!bytes) broken("a decoded record does not encode", bytes.error().text());
    auto again = decodeSession(*bytes);
    if (!again) broken("written file does not decode", again.error().text());
    if (!(*again == *s)) broken("written file decodes to another record", *bytes);
    auto bytes2 = encodeSession(*again);
    if (!bytes2 || *bytes2 != *bytes) broken("second write differs", *bytes);
    // Times alone, as other files carry them.
    if (size <= 64) {
        if (auto t = parseRFC3339(in)) {
            auto back = parseRFC3339(formatRFC3339(*t));
            if (!back || !(*back == *t)) broken("time round trip", std::string(in));
        }
    }
    return 0;
}
