/*
 * Converts between RFC 3339 text and a Timestamp, which holds seconds since 1970 in UTC,
 * nanoseconds and the offset of the zone it was written in. Formatting adds the offset to get the
 * wall clock, then splits that into date and time of day; parsing goes the other way and subtracts
 * it. The two day-count functions are inverses of each other and carry both directions.
 */
#include "core/rfc3339.h"

#include <ctime>

#include "core/strings.h"

namespace vesko {
namespace {

constexpr int64_t kSecondsPerDay = 86400;

// C++ division rounds toward zero, which would put times before 1970 on the wrong day: -1 / 86400
// is 0, while this gives -1.
int64_t floorDiv(int64_t a, int64_t b) {
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    // The year is counted from March, so January and February belong to the year before and a leap
    // day comes last, where it shifts no other month.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 is
    // 719468, so the result is 0.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& y, int& m, int& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Taking out the leap days passed so far makes the division by 365 land on the right year of
    // the era.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // Undoes the shift to a March start: day 0 gives year 1969 and mp 10, hence month 1 of 1970.
    y += m <= 2;
}

bool isLeapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(int64_t y, int m) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeapYear(y) ? 29 : days[m - 1];
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// n digits at s[pos]; false if any is not a digit.
bool readDigits(std::string_view s, size_t pos, size_t n, int& out) {
    // Checks the length itself, so callers may pass a position near or past the end.
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = 0; i < n; ++i) {
        if (!isDigit(s[pos + i])) return false;
        out = out * 10 + (s[pos + i] - '0');
    }
    return true;
}

}  // namespace

// The offset takes no part: 10:00+02:00 and 08:00Z on the same day are equal.
int compareInstants(const Timestamp& a, const Timestamp& b) {
    if (a.seconds != b.seconds) return a.seconds < b.seconds ? -1 : 1;
    if (a.nanos != b.nanos) return a.nanos < b.nanos ? -1 : 1;
    return 0;
}

CivilTime wallClock(const Timestamp& t) {
    int64_t wall = t.seconds + t.offsetSeconds;
    int64_t days = floorDiv(wall, kSecondsPerDay);
    // Never negative thanks to floorDiv: a wall time of -1 is day -1 and second 86399, or
    // 1969-12-31 23:59:59.
    int64_t sod = wall - days * kSecondsPerDay;
    CivilTime c;
    civilFromDays(days, c.year, c.month, c.day);
    c.hour = static_cast<int>(sod / 3600);
    c.minute = static_cast<int>(sod / 60 % 60);
    c.second = static_cast<int>(sod % 60);
    return c;
}

Timestamp localTimeAt(int64_t seconds, int32_t nanos) {
    Timestamp t;
    t.seconds = seconds;
    t.nanos = nanos;
    time_t tt = static_cast<time_t>(seconds);
    struct tm tmv {};
    // The offset is the one in force at that instant, not today's, so summer and winter times may
    // differ.
    if (localtime_r(&tt, &tmv)) t.offsetSeconds = static_cast<int32_t>(tmv.tm_gmtoff);
    return t;
}

Timestamp localNow() {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    return localTimeAt(ts.tv_sec, static_cast<int32_t>(ts.tv_nsec));
}

bool rfc3339Writable(const Timestamp& t) {
    // The year is taken after the offset is added, as that is the year the text would show.
    int64_t y = wallClock(t).year;
    return y >= 0 && y <= 9999;
}

std::string formatRFC3339(const Timestamp& t) {
    CivilTime c = wallClock(t);
    // The width counts the minus sign, so year -1 needs five places to read "-0001".
    std::string out = strf(c.year >= 0 ? "%04lld" : "%05lld", static_cast<long long>(c.year));
    out += strf("-%02d-%02dT%02d:%02d:%02d", c.month, c.day, c.hour, c.minute, c.second);
    if (t.nanos != 0) {
        // Padded to nine digits before the zeros are cut from the end: 5000 gives ".000005".
        std::string frac = strf("%09d", t.nanos);
        while (!frac.empty() && frac.back() == '0') frac.pop_back();
        out += "." + frac;
    }
    if (t.offsetSeconds == 0) {
        out += "Z";
    } else {
        // Made positive first so the sign appears once: -12600 gives "-03:30".
        int off = t.offsetSeconds < 0 ? -t.offsetSeconds : t.offsetSeconds;
        out += strf("%c%02d:%02d", t.offsetSeconds < 0 ? '-' : '+', off / 3600, off / 60 % 60);
    }
    return out;
}

Result<Timestamp> parseRFC3339(std::string_view s) {
    auto bad = [&](const char* why) {
        return fail(strf("parsing time %s: %s", quote(s).c_str(), why));
    };
    // 2006-01-02T15:04:05
    int year, month, day, hour, minute, second;
    // The size test comes before the first direct index into s, and the order of the conditions
    // must keep it there.
    if (!readDigits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !readDigits(s, 5, 2, month) ||
        s[7] != '-' || !readDigits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
        !readDigits(s, 11, 2, hour) || s[13] != ':' || !readDigits(s, 14, 2, minute) || s[16] != ':' ||
        !readDigits(s, 17, 2, second)) {
        return bad("not an RFC 3339 date-time");
    }
    size_t pos = 19;
    int32_t nanos = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        size_t start = pos;
        while (pos < s.size() && isDigit(s[pos])) {
            // Digits after the ninth are read but dropped, so the fraction is cut, not rounded.
            if (pos - start < 9) nanos = nanos * 10 + (s[pos] - '0');
            ++pos;
        }
        if (pos == start) return bad("not an RFC 3339 date-time");
        // Scales a short fraction up to nanoseconds: ".5" is one digit, so 5 is multiplied by ten
        // eight times.
        for (size_t n = pos - start; n < 9; ++n) nanos *= 10;
    }
    int32_t offset = 0;
    if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
        ++pos;
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        int oh, om;
        if (!readDigits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
            !readDigits(s, pos + 4, 2, om)) {
            return bad("not an RFC 3339 date-time");
        }
        if (oh > 23 || om > 59) return bad("time zone offset out of range");
        offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return bad("not an RFC 3339 date-time");
    }
    if (pos != s.size()) return bad("extra text after the time");
    if (month < 1 || month > 12) return bad("month out of range");
    // Must follow the month check, because daysInMonth uses the month as a table index.
    if (day < 1 || day > daysInMonth(year, month)) return bad("day out of range");
    if (hour > 23) return bad("hour out of range");
    if (minute > 59) return bad("minute out of range");
    // A leap second is accepted and runs on into the next minute: 23:59:60 becomes 00:00:00 of the
    // next day.
    if (second > 60) return bad("second out of range");

    Timestamp t;
    int64_t wall = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * kSecondsPerDay +
                   hour * 3600 + minute * 60 + second;
    // 01:00 at +02:00 is 23:00 UTC of the day before, hence the subtraction.
    t.seconds = wall - offset;
    t.nanos = nanos;
    t.offsetSeconds = offset;
    return t;
}

}  // namespace vesko
