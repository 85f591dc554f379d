/*
 * Checks the feed functions from address to chosen platform, using literal JSON and date strings
 * and no network. The tables pair an input with its exact output or error text, so a changed
 * message fails here too. Dates are parsed and printed in one go, and releases go through
 * read_release before choose_platform, which tests the functions together as well as singly.
 */
#include "desktop/updater/feed.h"

#include <gtest/gtest.h>

namespace kestrova::desktop::updater {
namespace {

using nlohmann::json;

// The second address mixes upper and lower case escapes with plain braces, and the third repeats
// one placeholder in both forms. The last shows that an unknown name and single braces pass
// through untouched.
TEST(UpdaterFeed, EndpointPlaceholders) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://u.example/releases/{{target}}-{{arch}}/latest.json",
         "https://u.example/releases/linux-x86_64/latest.json"},
        {"https://u.example/%7B%7Btarget%7D%7D/%7b%7barch%7d%7d/"
         "{{bundle_type}}?v={{current_version}}",
         "https://u.example/linux/x86_64/appimage?v=0.43.0"},
        {"https://u.example/{{current_version}}/%7B%7Bcurrent_version%7D%7D",
         "https://u.example/0.43.0/0.43.0"},
        {"https://u.example/{{unknown}}/{target}", "https://u.example/{{unknown}}/{target}"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(fill_endpoint(in, "0.43.0"), out) << in;
}

// The good rows cover the missing leading zero of the hour, trimmed fractions, lower-case
// separators, a negative offset and a leap day. The tenth fraction digit in the last row is cut
// off, which leaves zero.
TEST(UpdaterFeed, DateTextTable) {
    const std::pair<const char*, const char*> cases[] = {
        {"2025-03-01T12:00:00Z", "2025-03-01 12:00:00.0 +00:00:00"},
        {"2025-03-01T09:05:07Z", "2025-03-01 9:05:07.0 +00:00:00"},
        {"2025-03-01T00:00:00.5+02:00", "2025-03-01 0:00:00.5 +02:00:00"},
        {"2024-02-29t23:59:59.123456789-05:30", "2024-02-29 23:59:59.123456789 -05:30:00"},
        {"2025-12-31T10:11:12.120z", "2025-12-31 10:11:12.12 +00:00:00"},
        {"2025-01-01T00:00:00.0000000001Z", "2025-01-01 0:00:00.0 +00:00:00"},
    };
    for (const auto& [in, out] : cases) {
        auto dt = parse_rfc3339(in);
        // Stops before dt is dereferenced; the error text is evaluated only when the assertion
        // fails.
        ASSERT_TRUE(dt.has_value()) << in << ": " << dt.error();
        EXPECT_EQ(date_text(*dt), out) << in;
    }
    // Each string breaks a rule of its own, among them a missing zone, 29 February in a common
    // year, hour 24, a space for the T, a point without digits and an offset without its colon.
    for (const char* bad :
         {"", "2025-03-01", "2025-03-01T12:00:00", "2025-02-29T12:00:00Z", "2025-13-01T12:00:00Z",
          "2025-03-01T24:00:00Z", "2025-03-01 12:00:00Z", "2025-03-01T12:00:00.Z",
          "2025-03-01T12:00:00+0200", "2025-03-01T12:00:00Z trailing", "March 1, 2025"}) {
        EXPECT_FALSE(parse_rfc3339(bad).has_value()) << bad;
    }
}

TEST(UpdaterFeed, ReadsBothShapes) {
    auto flat = read_release(json::parse(R"({"version":"v0.44.0","notes":"Fixes","pub_date":
        "2025-03-01T12:00:00Z","url":"https://d/x.AppImage","signature":"c2ln"})"));
    ASSERT_TRUE(flat.has_value()) << flat.error();
    EXPECT_EQ(flat->version.to_string(), "0.44.0");
    EXPECT_EQ(flat->notes, "Fixes");
    ASSERT_TRUE(flat->pub_date);
    EXPECT_EQ(date_text(*flat->pub_date), "2025-03-01 12:00:00.0 +00:00:00");
    ASSERT_TRUE(flat->flat);
    EXPECT_EQ(flat->flat->url, "https://d/x.AppImage");

    // This document uses "name" for the version and leaves out notes and date, which must then
    // stay unset. Both Linux keys are present, so the result shows that the key with the bundle
    // kind wins.
    auto nested = read_release(json::parse(R"({"name":"0.45.0","platforms":{
        "linux-x86_64":{"url":"https://d/b.tar.gz","signature":"b"},
        "linux-x86_64-appimage":{"url":"https://d/a.AppImage","signature":"a"},
        "darwin-aarch64":{"url":"https://d/m","signature":"m"}}})"));
    ASSERT_TRUE(nested.has_value()) << nested.error();
    EXPECT_EQ(nested->version.to_string(), "0.45.0");
    EXPECT_FALSE(nested->notes);
    EXPECT_FALSE(nested->pub_date);
    auto chosen = choose_platform(*nested);
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(chosen->key, "linux-x86_64-appimage");
    EXPECT_EQ(chosen->entry.url, "https://d/a.AppImage");
}

TEST(UpdaterFeed, PlatformFallbackAndItsFailure) {
    // An entry without a signature does not count; the key without the bundle kind is next.
    auto r = read_release(json::parse(R"({"version":"1.0.0","platforms":{
        "linux-x86_64-appimage":{"url":"https://d/a"},
        "linux-x86_64":{"url":"https://d/b","signature":"s"}}})"));
    ASSERT_TRUE(r.has_value());
    auto chosen = choose_platform(*r);
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(chosen->key, "linux-x86_64");
    EXPECT_EQ(chosen->entry.url, "https://d/b");

    // The document itself reads as a release, since an entry for another platform is valid; only
    // the choice fails, and its message lists both keys in the order tried.
    auto none = read_release(json::parse(
        R"({"version":"1.0.0","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})"));
    ASSERT_TRUE(none.has_value());
    auto missing = choose_platform(*none);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(),
              "None of the fallback platforms `[\"linux-x86_64-appimage\", \"linux-x86_64\"]` were "
              "found in the response `platforms` object");
}

// Each document has one thing missing or of the wrong kind. An empty array for "platforms" is an
// error, whereas null would count as absent. The text for version "one" arrives through
// read_release from parse_feed_version.
TEST(UpdaterFeed, DocumentsThatAreNotReleases) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"version":"1.0.0","signature":"s"})",
         "the `url` field was not set on the updater response"},
        {R"({"version":"1.0.0","url":"https://d/a"})",
         "the `signature` field was not set on the updater response"},
        {R"({"version":"1.0.0","url":"u","signature":"s","pub_date":"yesterday"})",
         "invalid RFC 3339 date-time: yesterday"},
        {R"({"version":"one","url":"u","signature":"s"})", "not a semantic version: one"},
        {R"({"url":"u","signature":"s"})",
         "the `version` field was not set on the updater response"},
        {R"([1,2])", "the updater response is not a JSON object"},
        {R"({"version":"1.0.0","platforms":[]})",
         "the `platforms` field of the updater response is not an object"},
        {R"({"version":1,"url":"u","signature":"s"})",
         "the `version` field of the updater response is not a string"},
    };
    for (const auto& [doc, error] : cases) {
        auto r = read_release(json::parse(doc));
        // error() may be read only when there is no value, so a document accepted by mistake has
        // to stop the test here.
        ASSERT_FALSE(r.has_value()) << doc;
        EXPECT_EQ(r.error(), error) << doc;
    }
}

}  // namespace
}  // namespace kestrova::desktop::updater
