#pragma once
// Times as the program's files carry them: RFC 3339 text with the zone offset it was
// written in. A Timestamp keeps that offset, so a time read from a file is written back
// exactly as it was and shows the wall-clock time of the place where it was recorded.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace vesko {

struct Timestamp {
    // 0001-01-01T00:00:00Z, the value of a time that was never set.
    static constexpr int64_t kZeroSeconds = -62135596800;

    int64_t seconds = kZeroSeconds;  // since 1970-01-01T00:00:00Z
    int32_t nanos = 0;               // 0 .. 999999999
    int32_t offsetSeconds = 0;       // east of UTC

    bool isZero() const { return seconds == kZeroSeconds && nanos == 0; }
    // Same instant and same offset.
    bool operator==(const Timestamp&) const = default;
};

// Orders by instant alone: -1, 0 or 1.
int compareInstants(const Timestamp& a, const Timestamp& b);

// The wall-clock reading of a time in its own offset.
struct CivilTime {
    int64_t year = 1;
    int month = 1, day = 1, hour = 0, minute = 0, second = 0;
};
CivilTime wallClock(const Timestamp& t);

// The instant in the machine's local zone (offset as the zone had it at that instant).
Timestamp localTimeAt(int64_t seconds, int32_t nanos);
Timestamp localNow();

// 2025-03-01T14:05:09.123456+01:00: up to nine fraction digits with trailing zeros (and an
// all-zero fraction) left out, "Z" for a zero offset.
std::string formatRFC3339(const Timestamp& t);
// Whether the text has the four-digit year RFC 3339 requires (0000 to 9999 in its offset).
bool rfc3339Writable(const Timestamp& t);

// Any RFC 3339 date-time: "T"/"t", "Z"/"z", a fraction of any length (digits past the
// ninth are dropped), a leap second 60 (read as the first second after it).
Result<Timestamp> parseRFC3339(std::string_view text);

}  // namespace vesko
