#pragma once

// The update feed: its address with the placeholders filled in, the release document
// (latest.json) and the publication date as the UI is shown it.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/updater/version.h"

namespace kestrova::desktop::updater {

inline constexpr std::string_view kTarget = "linux";
inline constexpr std::string_view kArch = "x86_64";
inline constexpr std::string_view kBundleType = "appimage";

// {{current_version}}, {{target}}, {{arch}} and {{bundle_type}}, also in their percent-encoded
// forms ("%7B%7Btarget%7D%7D", either case of the hexadecimal digits).
std::string fill_endpoint(std::string_view url, std::string_view current_version);

// A date-time with its UTC offset, as RFC 3339 writes it.
struct DateTime {
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    uint32_t nanos = 0;
    int offset_seconds = 0;
};
[[nodiscard]] std::expected<DateTime, std::string> parse_rfc3339(std::string_view text);
// "2025-03-01 12:00:00.0 +00:00:00": date, time (hour without a leading zero, the fraction with
// as many digits as it needs and at least one), offset with seconds.
std::string date_text(const DateTime& dt);

struct PlatformEntry {
    std::string url;
    std::string signature;
};

struct Release {
    Version version;
    std::optional<std::string> notes;
    std::optional<DateTime> pub_date;
    // The flat form's url and signature, or the "platforms" entries that carry both.
    std::optional<PlatformEntry> flat;
    std::map<std::string, PlatformEntry> platforms;
};

// A JSON document read as a release; the error when it does not read as one.
[[nodiscard]] std::expected<Release, std::string> read_release(const nlohmann::json& doc);

// The platform keys tried, in order: "linux-x86_64-appimage", then "linux-x86_64".
std::vector<std::string> platform_keys();

struct ChosenPlatform {
    std::string key;
    PlatformEntry entry;
};
// The flat form whatever the key, else the first key whose entry yields url and signature; else
// "None of the fallback platforms `[...]` were found in the response `platforms` object".
[[nodiscard]] std::expected<ChosenPlatform, std::string> choose_platform(const Release& release);

}  // namespace kestrova::desktop::updater
