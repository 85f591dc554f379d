/*
 * Checks the time helpers with fixed time points and texts where it can, and with bounds where the
 * real clock is involved. Parsed values are written back with to_rfc3339() for comparison, so the
 * reading tests rely on the writer, which has a test of its own.
 */
#include "platform/time.h"

#include <gtest/gtest.h>

using namespace std::chrono;

namespace {

TEST(Time, WritesUtcWithAndWithoutMillis) {
    // The part below a second is 7.9 ms, so the expected ".007" shows that the remainder is
    // dropped, not rounded.
    kestrova::platform::time::SystemTime tp = sys_days(year(2024) / 2 / 29) + hours(23) +
                                              minutes(5) + seconds(9) + milliseconds(7) +
                                              microseconds(900);
    EXPECT_EQ(kestrova::platform::time::to_rfc3339(tp), "2024-02-29T23:05:09Z");
    EXPECT_EQ(kestrova::platform::time::to_rfc3339(tp, true), "2024-02-29T23:05:09.007Z");
    EXPECT_EQ(kestrova::platform::time::to_rfc3339(kestrova::platform::time::SystemTime{}),
              "1970-01-01T00:00:00Z");
    EXPECT_EQ(kestrova::platform::time::unix_millis(tp) % 1000, 7);
}

TEST(Time, ReadsOffsetsFractionsAndRoundTrips) {
    struct Case {
        const char* in;
        const char* utc_millis;
    };
    // The rows cover lower-case letters, a space as separator, digits beyond microseconds, and an
    // offset that carries 23:30 at -01:00 into the next year.
    for (const Case& c : {
             Case{"2024-05-01T12:34:56Z", "2024-05-01T12:34:56.000Z"},
             Case{"2024-05-01t12:34:56.5z", "2024-05-01T12:34:56.500Z"},
             Case{"2024-05-01 12:34:56.123456789+02:00", "2024-05-01T10:34:56.123Z"},
             Case{"2024-12-31T23:30:00-01:00", "2025-01-01T00:30:00.000Z"},
         }) {
        auto r = kestrova::platform::time::parse_rfc3339(c.in);
        ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error();
        EXPECT_EQ(kestrova::platform::time::to_rfc3339(*r, true), c.utc_millis) << c.in;
    }
    // Cut to milliseconds first, because the written text carries no more and the comparison would
    // otherwise fail.
    auto now = time_point_cast<milliseconds>(kestrova::platform::time::now_utc());
    auto back =
        kestrova::platform::time::parse_rfc3339(kestrova::platform::time::to_rfc3339(now, true));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(time_point_cast<milliseconds>(*back), now);
}

TEST(Time, RefusesMalformedTimestamps) {
    for (const char* bad :
         {"", "2024-05-01", "2024-05-01T12:34:56", "2024-13-01T00:00:00Z", "2023-02-29T00:00:00Z",
          "2024-05-01T24:00:00Z", "2024-05-01T12:34:56.Z", "2024-05-01T12:34:56Z ",
          "2024-05-01T12:34:56+0200", "20240501T123456Z", "2024-05-01T12:34:56+24:00"}) {
        auto r = kestrova::platform::time::parse_rfc3339(bad);
        EXPECT_FALSE(r.has_value()) << bad;
        // error() may be called only when there is no value, so a wrongly accepted text must skip
        // this check.
        if (!r) {
            EXPECT_TRUE(r.error().starts_with("invalid RFC 3339 timestamp")) << r.error();
        }
    }
}

TEST(Time, MonotonicClockNeverGoesBack) {
    auto a = kestrova::platform::time::monotonic_now();
    auto b = kestrova::platform::time::monotonic_now();
    // Equality is allowed, since two quick reads may return the same tick.
    EXPECT_LE(a, b);
}

TEST(Time, WholeMillisDropTheRemainderAndNeverGoNegative) {
    const auto wall = system_clock::now();
    EXPECT_EQ(kestrova::platform::time::millis_between(wall, wall - seconds(5)), 0u);
    EXPECT_EQ(kestrova::platform::time::millis_between(wall, wall + microseconds(2999)), 2u);
    EXPECT_EQ(kestrova::platform::time::millis_between(wall, wall + seconds(5)), 5000u);
    // Less than a millisecond backwards is already 0 after truncation; the five seconds above need
    // the clamp.
    EXPECT_EQ(kestrova::platform::time::millis_between(wall, wall - microseconds(999)), 0u);

    const auto mono = kestrova::platform::time::monotonic_now();
    EXPECT_EQ(kestrova::platform::time::millis_between(mono, mono + microseconds(1999)), 1u);
    EXPECT_EQ(kestrova::platform::time::millis_between(mono, mono - milliseconds(3)), 0u);

    // A start in the past counts at least the time since; one in the future counts nothing.
    EXPECT_GE(kestrova::platform::time::millis_since(mono - seconds(2)), 2000u);
    // The start lies an hour ahead, so time passing between the two clock reads cannot affect the
    // result.
    EXPECT_EQ(kestrova::platform::time::millis_since(kestrova::platform::time::monotonic_now() +
                                                     hours(1)),
              0u);
}

}  // namespace
