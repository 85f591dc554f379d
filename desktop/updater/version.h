#pragma once

// Semantic versions as the update feed writes them, and their order. Pre-release and build
// metadata both take part in the order, so two builds of one version still compare (an offer is
// made only for a strictly greater version).

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::desktop::updater {

struct Version {
    uint64_t major = 0;
    uint64_t minor = 0;
    uint64_t patch = 0;
    std::vector<std::string> pre;    // dot-separated identifiers after "-"
    std::vector<std::string> build;  // dot-separated identifiers after "+"

    std::string to_string() const;
};

// Strict semantic-version text: three numbers without leading zeros, then an optional
// pre-release and optional build metadata made of non-empty [0-9A-Za-z-] identifiers (numeric
// pre-release identifiers without leading zeros).
[[nodiscard]] std::expected<Version, std::string> parse_version(std::string_view text);

// As the feed's version is read: leading "v" characters are dropped first.
[[nodiscard]] std::expected<Version, std::string> parse_feed_version(std::string_view text);

// major, minor, patch; then the pre-release (none ranks above any); then the build metadata by
// the same identifier rule, none ranking below any. Identifiers: numeric ones compare as numbers
// and rank below alphanumeric ones, others compare in ASCII; a shorter list that is a prefix of a
// longer one ranks lower.
std::strong_ordering compare(const Version& a, const Version& b);

inline bool operator==(const Version& a, const Version& b) {
    return compare(a, b) == std::strong_ordering::equal;
}
inline std::strong_ordering operator<=>(const Version& a, const Version& b) {
    return compare(a, b);
}

}  // namespace kestrova::desktop::updater
