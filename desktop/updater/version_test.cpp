#include "desktop/updater/version.h"

#include <gtest/gtest.h>

namespace kestrova::desktop::updater {
namespace {

Version v(std::string_view text) {
    auto parsed = parse_version(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    return parsed.value_or(Version{});
}

// Each pair is strictly ascending.
TEST(UpdaterVersion, OrderTable) {
    const std::pair<const char*, const char*> ascending[] = {
        {"0.43.0", "0.43.1"},
        {"0.43.9", "0.44.0"},
        {"0.99.99", "1.0.0"},
        {"1.2.3", "1.10.0"},  // numbers, not text
        // A release ranks above its pre-releases.
        {"1.0.0-rc.1", "1.0.0"},
        {"1.0.0-alpha", "1.0.0-alpha.1"},       // a shorter prefix ranks lower
        {"1.0.0-alpha.1", "1.0.0-alpha.beta"},  // numeric below alphanumeric
        {"1.0.0-alpha.beta", "1.0.0-beta"},
        {"1.0.0-beta.2", "1.0.0-beta.11"},  // numeric identifiers as numbers
        {"1.0.0-beta.11", "1.0.0-rc.1"},
        {"1.0.0-Z", "1.0.0-a"},  // ASCII
        // Build metadata takes part: none ranks below any, then the same identifier rule.
        {"0.43.0", "0.43.0+1"},
        {"0.43.0+1", "0.43.0+2"},
        {"0.43.0+2", "0.43.0+10"},
        {"0.43.0+9", "0.43.0+build"},
        {"0.43.0+build", "0.43.0+build.1"},
        {"0.43.0-rc.1+zzz", "0.43.0"},  // the pre-release decides before the build
        {"0.43.0+999", "0.43.1"},
        {"1.0.0+001", "1.0.0+2"},  // leading zeros of build numbers count for nothing
    };
    for (const auto& [lo, hi] : ascending) {
        EXPECT_LT(v(lo), v(hi)) << lo << " < " << hi;
        EXPECT_GT(v(hi), v(lo)) << hi << " > " << lo;
        EXPECT_FALSE(v(lo) == v(hi));
    }
    EXPECT_EQ(v("1.0.0+001"), v("1.0.0+1"));
    EXPECT_EQ(v("1.2.3-rc.1+b.7"), v("1.2.3-rc.1+b.7"));
}

TEST(UpdaterVersion, ParsingIsStrict) {
    for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.3-", "1.2.3+",
                            "1.2.3-01", "1.2.3-a..b", "1.2.3+a..b", "1.2.3-a_b", "v1.2.3", " 1.2.3",
                            "1.2.3 ", "1.2.-3", "99999999999999999999.0.0"}) {
        EXPECT_FALSE(parse_version(bad).has_value()) << bad;
    }
    const Version full = v("1.2.3-rc.1.x-y+build.007");
    EXPECT_EQ(full.major, 1u);
    EXPECT_EQ(full.minor, 2u);
    EXPECT_EQ(full.patch, 3u);
    EXPECT_EQ(full.pre, (std::vector<std::string>{"rc", "1", "x-y"}));
    EXPECT_EQ(full.build, (std::vector<std::string>{"build", "007"}));
    EXPECT_EQ(full.to_string(), "1.2.3-rc.1.x-y+build.007");
}

TEST(UpdaterVersion, FeedVersionsDropLeadingVs) {
    EXPECT_EQ(parse_feed_version("v1.2.3")->to_string(), "1.2.3");
    EXPECT_EQ(parse_feed_version("vvv0.44.0-rc.1")->to_string(), "0.44.0-rc.1");
    EXPECT_FALSE(parse_feed_version("V1.2.3").has_value());
    EXPECT_FALSE(parse_feed_version("version 1").has_value());
}

}  // namespace
}  // namespace kestrova::desktop::updater
