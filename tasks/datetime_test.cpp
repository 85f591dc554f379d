/*
 * Checks the date-time reader and writers mostly through tables of text, each row giving an input
 * and the exact output or failure text. Accepted texts are read and written back in UTC, so one
 * comparison covers both directions. Values built from plain numbers and from the system clock
 * then test the writers, the millisecond count and the rounding before 1970 without the reader.
 */
#include "tasks/datetime.h"

#include <string>

#include <gtest/gtest.h>

namespace kestrova::tasks {
namespace {

struct ReadCase {
    const char* text;
    const char* written;  // to_rfc3339 of what was read
};

// The offsets +14:00 and -12:00 carry the date across midnight, the first of them back from March
// into February. A tenth fraction digit is dropped, so ".0000000001" reads as zero and is written
// without a fraction. The last two rows leave the four-digit years through their offset and come
// back with a signed year.
TEST(DateTimeTest, ReadsAnyOffsetAndWritesUtcWithTheFewestFractionDigits) {
    const ReadCase cases[] = {
        {"2025-03-01T10:00:00+02:00", "2025-03-01T08:00:00Z"},
        {"2025-03-01T10:00:00-00:00", "2025-03-01T10:00:00Z"},
        {"2025-03-01T10:00:00+00:00", "2025-03-01T10:00:00Z"},
        {"2025-03-01T00:30:00+14:00", "2025-02-28T10:30:00Z"},
        {"2025-03-01T20:00:00-12:00", "2025-03-02T08:00:00Z"},
        {"2025-03-01t10:00:00Z", "2025-03-01T10:00:00Z"},
        {"2025-03-01 10:00:00.5Z", "2025-03-01T10:00:00.500Z"},
        {"2025-03-01T10:00:00z", "2025-03-01T10:00:00Z"},
        {"2025-03-01T10:00:00UTC", "2025-03-01T10:00:00Z"},
        {"2025-03-01T10:00:00utc", "2025-03-01T10:00:00Z"},
        {"2025-03-01T10:00:00.000250Z", "2025-03-01T10:00:00.000250Z"},
        {"2025-03-01T10:00:00.000123Z", "2025-03-01T10:00:00.000123Z"},
        {"2025-03-01T10:00:00.123456789Z", "2025-03-01T10:00:00.123456789Z"},
        {"2025-03-01T10:00:00.1Z", "2025-03-01T10:00:00.100Z"},
        {"2025-03-01T10:00:00.1234Z", "2025-03-01T10:00:00.123400Z"},
        {"2025-03-01T10:00:00.0000000001Z", "2025-03-01T10:00:00Z"},
        {"2025-03-01T10:00:00.000Z", "2025-03-01T10:00:00Z"},
        {"2016-12-31T23:59:60Z", "2016-12-31T23:59:60Z"},
        {"2016-12-31T23:59:60.5Z", "2016-12-31T23:59:60.500Z"},
        {"2017-01-01T01:59:60+02:00", "2016-12-31T23:59:60Z"},
        {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
        {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
        {"1969-12-31T23:59:59.999Z", "1969-12-31T23:59:59.999Z"},
        {"0000-01-01T00:00:00+01:00", "-0001-12-31T23:00:00Z"},
        {"9999-12-31T23:00:00-02:00", "+10000-01-01T01:00:00Z"},
    };
    for (const auto& c : cases) {
        auto d = DateTime::parse(c.text);
        // The streamed error() runs only when the check fails, that is, when there is an error to
        // show.
        ASSERT_TRUE(d.has_value()) << c.text << ": " << d.error();
        EXPECT_EQ(d->to_rfc3339(), c.written) << c.text;
    }
}

// The rows separate text that stops too early from text that is wrong. "+02" ends where the colon
// is due and is short, while "+0200" has a digit there and is invalid. Likewise a final "." is
// short, but ".Z" is invalid because something other than a digit follows.
TEST(DateTimeTest, RefusesWithTheReadersTexts) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "premature end of input"},
        {"2025-03-01", "premature end of input"},
        {"2025-03-01T10:00", "premature end of input"},
        {"2025-03-01T10:00:00", "premature end of input"},
        {"2025-03-01T10:00:00.", "premature end of input"},
        {"2025-03-01T10:00:00+02", "premature end of input"},
        {"2025-03-01T10:00:00U", "premature end of input"},
        {"2025-03-01X10:00:00Z", "input contains invalid characters"},
        {"yesterday", "input contains invalid characters"},
        {"2025-3-01T10:00:00Z", "input contains invalid characters"},
        {"2025-03-01T10:00:00+0200", "input contains invalid characters"},
        {"2025-03-01T10:00:00.Z", "input contains invalid characters"},
        {"2025-03-01T10:00:00 Z", "input contains invalid characters"},
        {"2025-03-01T10:00:00Zx", "trailing input"},
        {"2025-03-01T10:00:00+02:00 ", "trailing input"},
        {"2023-02-29T00:00:00Z", "input is out of range"},
        {"2025-04-31T00:00:00Z", "input is out of range"},
        {"2025-03-01T24:00:00Z", "input is out of range"},
        {"2025-03-01T10:60:00Z", "input is out of range"},
        {"2025-03-01T10:00:61Z", "input is out of range"},
        {"2025-03-01T10:00:00+02:60", "input is out of range"},
        {"2025-13-01T10:00:00Z", "input is out of range"},
    };
    for (const auto& [text, why] : cases) {
        auto d = DateTime::parse(text);
        ASSERT_FALSE(d.has_value()) << text;
        EXPECT_EQ(d.error(), why) << text;
    }
}

TEST(DateTimeTest, WritersChooseDigitsAndOffsetForm) {
    // One row for each fraction width: none, three, six and nine digits. The text has no suffix,
    // so the same row serves both offset forms.
    const std::pair<std::uint32_t, const char*> cases[] = {
        {0, "2025-01-01T00:00:00"},
        {500'000'000, "2025-01-01T00:00:00.500"},
        {250'000, "2025-01-01T00:00:00.000250"},
        {123'456'789, "2025-01-01T00:00:00.123456789"},
    };
    const std::int64_t midnight = 1735689600;  // 2025-01-01T00:00:00Z
    for (const auto& [nanos, prefix] : cases) {
        DateTime d(midnight, nanos);
        EXPECT_EQ(d.to_rfc3339(), std::string(prefix) + "Z");
        EXPECT_EQ(d.to_rfc3339_offset(), std::string(prefix) + "+00:00");
    }
    EXPECT_EQ(DateTime(midnight, 0).to_rfc3339_millis(), "2025-01-01T00:00:00.000Z");
    EXPECT_EQ(DateTime(1, 0).to_rfc3339_millis(), "1970-01-01T00:00:01.000Z");
    EXPECT_EQ(DateTime(midnight, 0).unix_millis(), 1735689600000);
    // One second before the epoch plus 999 ms is -1000 + 999, so the millisecond count is -1.
    EXPECT_EQ(DateTime(-1, 999'000'000).unix_millis(), -1);
}

TEST(DateTimeTest, FromTheSystemClockKeepsNanosecondsAndTimesBeforeTheEpoch) {
    using namespace std::chrono;
    // The clock's tick may be coarser than a nanosecond, so the cast must be explicit. Minus one
    // and a half seconds is also whole in microseconds, so such a tick loses nothing and the
    // expected values still hold.
    const auto tp = system_clock::time_point(
        duration_cast<system_clock::duration>(nanoseconds(-1'500'000'000LL)));
    const DateTime d = DateTime::from_system(tp);
    EXPECT_EQ(d.secs(), -2);
    EXPECT_EQ(d.nanos(), 500'000'000u);
    EXPECT_EQ(d.to_rfc3339(), "1969-12-31T23:59:58.500Z");
}

}  // namespace
}  // namespace kestrova::tasks
