/*
 * Checks the conversion between RFC 3339 text and Timestamp, which keeps an instant as UTC seconds
 * and nanoseconds and, apart from it, the offset it was written in. Tables drive the parser
 * through accepted and refused texts and the writer through its output, which is then parsed back
 * to the same value. The remaining tests cover the range of writable years, ordering, the local
 * zone and the split into calendar fields. The local zone is set through the TZ variable, which
 * belongs to the whole process, so those checks run inside a guard that restores it.
 */
#include "core/rfc3339.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

using namespace vesko;

namespace {

// The offset does not shift the seconds: 14:05:09+01:00 and 13:05:09Z both have 1740834309 and
// differ only in offsetSeconds, 3600 against 0.
Timestamp at(int64_t seconds, int32_t nanos, int32_t offset) {
    Timestamp t;
    t.seconds = seconds;
    t.nanos = nanos;
    t.offsetSeconds = offset;
    return t;
}

// Sets TZ for one test and puts the old value back.
class ScopedTZ {
public:
    // The old value is copied into a string because setenv may invalidate the pointer getenv
    // returned. The call to tzset makes the C library take up the new zone. The change is seen by
    // every thread, so nothing else may depend on local time while this object lives.
    explicit ScopedTZ(const char* tz) {
        if (const char* old = std::getenv("TZ")) old_ = old, had_ = true;
        setenv("TZ", tz, 1);
        tzset();
    }
    // A variable that was not set is removed again, not set to an empty text, since an empty TZ
    // can mean something other than none.
    ~ScopedTZ() {
        if (had_) setenv("TZ", old_.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

private:
    std::string old_;
    bool had_ = false;
};

}  // namespace

// Some rows fix a choice: digits after the ninth are cut, not rounded, lower-case t and z are
// accepted, and -00:00 gives the same value as Z. A default Timestamp is the start of year 1, not
// 1970. In the last row the offset crosses midnight: 23:30 on March 1st less 23:59 is 23:31 on
// February 28th in UTC.
TEST(RFC3339, ParsesEveryFormTheStandardAllows) {
    struct Case {
        const char* text;
        Timestamp want;
    };
    // 2025-03-01T13:05:09Z is 1740834309.
    const Case cases[] = {
        {"2025-03-01T13:05:09Z", at(1740834309, 0, 0)},
        {"2025-03-01T14:05:09.123456+01:00", at(1740834309, 123456000, 3600)},
        {"2025-03-01T08:35:09.5-04:30", at(1740834309, 500000000, -16200)},
        {"2025-03-01t13:05:09z", at(1740834309, 0, 0)},
        {"2025-03-01T13:05:09+00:00", at(1740834309, 0, 0)},
        {"2025-03-01T13:05:09-00:00", at(1740834309, 0, 0)},
        {"2025-03-01T13:05:09.000000001Z", at(1740834309, 1, 0)},
        {"2025-03-01T13:05:09.1234567891234Z", at(1740834309, 123456789, 0)},
        {"1970-01-01T00:00:00Z", at(0, 0, 0)},
        {"0001-01-01T00:00:00Z", Timestamp{}},
        {"0000-01-01T00:00:00Z", at(-62167219200, 0, 0)},
        {"9999-12-31T23:59:59.999999999Z", at(253402300799, 999999999, 0)},
        {"2024-02-29T12:00:00Z", at(1709208000, 0, 0)},
        {"2000-02-29T00:00:00Z", at(951782400, 0, 0)},
        // A leap second reads as the instant right after it.
        {"2016-12-31T23:59:60Z", at(1483228800, 0, 0)},
        {"2025-03-01T23:30:00+23:59", at(1740785460, 0, 86340)},
    };
    for (const auto& c : cases) {
        auto got = parseRFC3339(c.text);
        ASSERT_TRUE(got) << c.text << ": " << got.error().text();
        // Equality takes in the offset as well as the instant, so a right instant with the wrong
        // offset fails.
        EXPECT_EQ(*got, c.want) << c.text;
    }
}

// Texts of the wrong shape share one reason, while a well-formed text with an impossible value
// names the field. The day depends on the month and the leap year rule: February 29th is refused
// in 2025 and 1900, and the test above accepts it in 2024 and 2000.
TEST(RFC3339, RefusesWhatIsNotAnRFC3339Time) {
    struct Case {
        const char* text;
        const char* reason;
    };
    const Case cases[] = {
        {"", "not an RFC 3339 date-time"},
        {"2025-03-01", "not an RFC 3339 date-time"},
        {"2025-03-01 13:05:09Z", "not an RFC 3339 date-time"},
        {"2025-03-01T13:05:09", "not an RFC 3339 date-time"},
        {"2025-03-01T13:05Z", "not an RFC 3339 date-time"},
        {"2025-3-01T13:05:09Z", "not an RFC 3339 date-time"},
        {"2025-03-01T13:05:09.Z", "not an RFC 3339 date-time"},
        {"2025-03-01T13:05:09+0100", "not an RFC 3339 date-time"},
        {"2025-03-01T13:05:09+01", "not an RFC 3339 date-time"},
        {"+2025-03-01T13:05:09Z", "not an RFC 3339 date-time"},
        {"2025-03-01T13:05:09Zjunk", "extra text after the time"},
        {"2025-13-01T00:00:00Z", "month out of range"},
        {"2025-00-01T00:00:00Z", "month out of range"},
        {"2025-02-29T00:00:00Z", "day out of range"},
        {"1900-02-29T00:00:00Z", "day out of range"},
        {"2025-04-31T00:00:00Z", "day out of range"},
        {"2025-04-00T00:00:00Z", "day out of range"},
        {"2025-04-01T24:00:00Z", "hour out of range"},
        {"2025-04-01T23:60:00Z", "minute out of range"},
        {"2025-04-01T23:59:61Z", "second out of range"},
        {"2025-04-01T23:59:59+24:00", "time zone offset out of range"},
        {"2025-04-01T23:59:59+01:60", "time zone offset out of range"},
    };
    for (const auto& c : cases) {
        auto got = parseRFC3339(c.text);
        ASSERT_FALSE(got) << c.text;
        EXPECT_EQ(got.error().text(), std::string("parsing time \"") + c.text + "\": " + c.reason);
    }
}

// Trailing zeros of the nine-digit fraction are dropped, and a whole second has no fraction at
// all: 120 nanoseconds are 000000120 and come out as .00000012. The offset is added before the
// date is worked out, so second 0 at -60 falls on the last day of 1969, and its sign shows even
// though the hours are 00.
TEST(RFC3339, WritesShortestFractionAndTheOffset) {
    struct Case {
        Timestamp t;
        const char* want;
    };
    const Case cases[] = {
        {at(1740834309, 123456000, 3600), "2025-03-01T14:05:09.123456+01:00"},
        {at(1740834309, 0, 0), "2025-03-01T13:05:09Z"},
        {at(1740834309, 500000000, -16200), "2025-03-01T08:35:09.5-04:30"},
        {at(1740834309, 1, 0), "2025-03-01T13:05:09.000000001Z"},
        {at(1740834309, 120, 19800), "2025-03-01T18:35:09.00000012+05:30"},
        {Timestamp{}, "0001-01-01T00:00:00Z"},
        {at(-62167219200, 0, 0), "0000-01-01T00:00:00Z"},
        // Wall-clock date before the epoch and across a day boundary in its offset.
        {at(-1, 0, 3600), "1970-01-01T00:59:59+01:00"},
        {at(0, 0, -60), "1969-12-31T23:59:00-00:01"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatRFC3339(c.t), c.want);
        // Parsing the text back must give the same value, so the short form loses neither
        // nanoseconds nor offset.
        auto back = parseRFC3339(c.want);
        ASSERT_TRUE(back) << c.want;
        EXPECT_EQ(*back, c.t) << c.want;
    }
}

// The year that counts is the one in the stored offset. The last second of 9999 in UTC is
// writable, but one hour east the same instant already reads 00:59:59 on January 1st, 10000.
TEST(RFC3339, OnlyFourDigitYearsAreWritable) {
    EXPECT_TRUE(rfc3339Writable(Timestamp{}));
    EXPECT_TRUE(rfc3339Writable(at(253402300799, 0, 0)));
    EXPECT_FALSE(rfc3339Writable(at(253402300800, 0, 0)));     // 10000-01-01 in UTC
    EXPECT_FALSE(rfc3339Writable(at(253402300799, 0, 3600)));  // the same, one hour east
    EXPECT_FALSE(rfc3339Writable(at(-62167219201, 0, 0)));     // year -1
}

TEST(RFC3339, OrdersByInstantWhateverTheOffset) {
    Timestamp berlin = *parseRFC3339("2025-03-01T14:05:09+01:00");
    Timestamp utc = *parseRFC3339("2025-03-01T13:05:09Z");
    Timestamp later = *parseRFC3339("2025-03-01T13:05:09.000000001Z");
    EXPECT_EQ(compareInstants(berlin, utc), 0);
    // Comparing instants and testing equality are different questions: the two values name the
    // same moment but are not equal, because their offsets differ.
    EXPECT_NE(berlin, utc);
    EXPECT_EQ(compareInstants(utc, later), -1);
    EXPECT_EQ(compareInstants(later, berlin), 1);
}

TEST(RFC3339, LocalTimesCarryTheZoneOffsetOfTheirInstant) {
    {
        ScopedTZ tz("UTC-05:30");  // POSIX: five and a half hours east
        Timestamp t = localTimeAt(1740834309, 42);
        EXPECT_EQ(t.offsetSeconds, 19800);
        EXPECT_EQ(formatRFC3339(t), "2025-03-01T18:35:09.000000042+05:30");
        // The current time cannot be known in advance, so only its offset and the valid range of
        // the nanoseconds are checked.
        Timestamp now = localNow();
        EXPECT_EQ(now.offsetSeconds, 19800);
        EXPECT_GE(now.nanos, 0);
        EXPECT_LT(now.nanos, 1000000000);
    }
    {
        // The offset has to follow the instant asked for, not the time at which the test runs: the
        // same zone gives 3600 in March and 7200 in July.
        ScopedTZ tz("CET-1CEST,M3.5.0,M10.5.0/3");
        EXPECT_EQ(localTimeAt(1740834309, 0).offsetSeconds, 3600);  // March 1st: winter time
        EXPECT_EQ(localTimeAt(1751371509, 0).offsetSeconds, 7200);  // July 1st: summer time
    }
    {
        ScopedTZ tz("UTC0");
        EXPECT_EQ(formatRFC3339(localTimeAt(1740834309, 0)), "2025-03-01T13:05:09Z");
    }
}

TEST(RFC3339, WallClockIsTheReadingInTheStoredOffset) {
    // In UTC this instant is 07:59:58 on January 1st, 2026, so year, month, day and hour would all
    // be wrong if the offset were ignored.
    CivilTime c = wallClock(*parseRFC3339("2025-12-31T23:59:58-08:00"));
    EXPECT_EQ(c.year, 2025);
    EXPECT_EQ(c.month, 12);
    EXPECT_EQ(c.day, 31);
    EXPECT_EQ(c.hour, 23);
    EXPECT_EQ(c.minute, 59);
    EXPECT_EQ(c.second, 58);
}
