#include "agent_tools/framework/stamp.h"

#include <ctime>

#include <gtest/gtest.h>

namespace kestrova::tools {
namespace {

using namespace std::chrono;

TEST(LocalStampTest, ConvertsToTheGivenZone) {
    const auto plus2 = TimeZone::fixed(hours{2});
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"2026-03-01T10:15:30Z", "2026-03-01 12:15"},
        {"2026-03-01T10:15:30+01:00", "2026-03-01 11:15"},
        {"2026-03-01T23:59:00.123Z", "2026-03-02 01:59"},
        // Without an offset the stamp is UTC.
        {"2026-03-01T10:15:30", "2026-03-01 12:15"},
        {"2026-03-01T10:15:30.5", "2026-03-01 12:15"},
        // Without seconds it is no stamp: cut to 16 characters, "T" made a blank.
        {"2026-03-01T10:15", "2026-03-01 10:15"},
        {"not a Time stamp at all", "not a  ime stamp"},
        {"", ""},
        {"TTTT", "    "},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(local_stamp_in(c.in, plus2), c.out) << c.in;
    }
}

TEST(LocalStampTest, ShortenCountsCharactersNotBytes) {
    // 17 characters, several of two bytes; the cut keeps whole characters.
    EXPECT_EQ(local_stamp_in("ééééééééééééééééé", TimeZone::fixed(seconds{0})), "éééééééééééééééé");
}

TEST(LocalStampTest, MachineZoneMatchesTheCLibrary) {
    // 2026-06-01T12:00:00Z rendered through localtime_r by hand.
    std::time_t t = 1780315200;
    std::tm tm{};
    ASSERT_TRUE(localtime_r(&t, &tm));
    char want[32];
    std::strftime(want, sizeof want, "%Y-%m-%d %H:%M", &tm);
    EXPECT_EQ(local_stamp_in("2026-06-01T12:00:00Z", TimeZone::local()), want);
}

}  // namespace
}  // namespace kestrova::tools
