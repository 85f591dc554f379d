/*
 * Turns an update feed into one chosen download. fill_endpoint puts the version and the fixed
 * platform names into the feed's address; read_release turns the JSON found there into a Release,
 * with parse_rfc3339 reading its date; choose_platform then takes one url and signature from that
 * Release. Failures travel as error text in std::expected, and the first one ends the reading. No
 * state outlives a call. date_text goes the other way and prints a parsed date for display.
 */
#include "desktop/updater/feed.h"
#include "platform/result.h"

#include <fmt/format.h>

#include <cctype>

namespace kestrova::desktop::updater {
namespace {

// Replaces every occurrence of `from`, comparing the hexadecimal digits of percent escapes
// without regard to case.
void replace_all(std::string& s, std::string_view from, std::string_view to, bool fold_case) {
    // The caller has already checked that the pattern fits at pos, so s[pos + i] stays in range.
    // Folding covers the whole pattern, names included, not just the escape digits.
    auto equal_at = [&](size_t pos) {
        for (size_t i = 0; i < from.size(); ++i) {
            char a = s[pos + i];
            char b = from[i];
            if (fold_case) {
                a = static_cast<char>(std::toupper(static_cast<unsigned char>(a)));
                b = static_cast<char>(std::toupper(static_cast<unsigned char>(b)));
            }
            if (a != b) return false;
        }
        return true;
    };
    std::string out;
    size_t i = 0;
    // Builds a new string in one pass, so text just inserted is not searched again in the same
    // call. The pattern must not be empty: it would match everywhere and i would never advance.
    while (i < s.size()) {
        if (i + from.size() <= s.size() && equal_at(i)) {
            out += to;
            i += from.size();
        } else {
            out += s[i++];
        }
    }
    s = std::move(out);
}

// Reads exactly n decimal digits at pos and refuses a range that runs past the end, so callers may
// probe short text. out is written only on success.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
}

bool leap(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// The month must be 1 to 12, because it indexes the table; parse_rfc3339 checks that before it
// calls here.
int days_in(int y, int m) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : days[m - 1];
}

// An empty result has two meanings: with error still empty the field is absent or null, with error
// set it has the wrong type. Callers must look at error before treating the field as missing.
std::optional<std::string> string_field(const nlohmann::json& doc, const char* key,
                                        std::string& error) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) {
        error = fmt::format("the `{}` field of the updater response is not a string", key);
        return std::nullopt;
    }
    return it->get<std::string>();
}

}  // namespace

std::string fill_endpoint(std::string_view url, std::string_view current_version) {
    std::string s(url);
    const std::pair<std::string_view, std::string_view> names[] = {
        {"current_version", current_version},
        {"target", kTarget},
        {"arch", kArch},
        {"bundle_type", kBundleType},
    };
    // Each name is tried with plain braces and then percent-encoded. Values go in as they are,
    // without being escaped for a URL, and a placeholder with any other name stays in the text.
    for (const auto& [name, value] : names) {
        replace_all(s, "{{" + std::string(name) + "}}", value, false);
        replace_all(s, "%7B%7B" + std::string(name) + "%7D%7D", value, true);
    }
    return s;
}

std::expected<DateTime, std::string> parse_rfc3339(std::string_view t) {
    auto bad = [&] { return std::unexpected("invalid RFC 3339 date-time: " + std::string(t)); };
    DateTime dt;
    // The length test must come before the first t[...] access. Twenty characters are the shortest
    // valid form, 19 for date and time plus a one-letter zone, so the fixed positions up to 18
    // exist from there on.
    if (!digits(t, 0, 4, dt.year) || t.size() < 20 || t[4] != '-' || !digits(t, 5, 2, dt.month) ||
        t[7] != '-' || !digits(t, 8, 2, dt.day) || (t[10] != 'T' && t[10] != 't') ||
        !digits(t, 11, 2, dt.hour) || t[13] != ':' || !digits(t, 14, 2, dt.minute) ||
        t[16] != ':' || !digits(t, 17, 2, dt.second)) {
        return bad();
    }
    size_t pos = 19;
    if (pos < t.size() && t[pos] == '.') {
        ++pos;
        const size_t start = pos;
        uint64_t frac = 0;
        while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') {
            // Digits after the ninth are checked but dropped, which truncates to nanoseconds and
            // keeps frac from overflowing.
            if (pos - start < 9) frac = frac * 10 + static_cast<uint64_t>(t[pos] - '0');
            ++pos;
        }
        if (pos == start) return bad();
        // Scales a short fraction up to nanoseconds: ".5" gives 5 with one digit, and eight
        // multiplications by ten make 500000000.
        for (size_t n = pos - start; n < 9; ++n) frac *= 10;
        dt.nanos = static_cast<uint32_t>(frac);
    }
    if (pos >= t.size()) return bad();
    if (t[pos] == 'Z' || t[pos] == 'z') {
        ++pos;
    } else if (t[pos] == '+' || t[pos] == '-') {
        int oh = 0, om = 0;
        if (!digits(t, pos + 1, 2, oh) || pos + 3 >= t.size() || t[pos + 3] != ':' ||
            !digits(t, pos + 4, 2, om) || oh > 23 || om > 59) {
            return bad();
        }
        // "-05:30" becomes -(5 * 3600 + 30 * 60) = -19800 seconds.
        dt.offset_seconds = (oh * 3600 + om * 60) * (t[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return bad();
    }
    // Text left over after the zone makes the whole value invalid.
    if (pos != t.size()) return bad();
    // Ranges are checked last, month before day so that days_in gets a usable month. Second 60 is
    // let through for leap seconds.
    if (dt.month < 1 || dt.month > 12 || dt.day < 1 || dt.day > days_in(dt.year, dt.month) ||
        dt.hour > 23 || dt.minute > 59 || dt.second > 60) {
        return bad();
    }
    return dt;
}

std::string date_text(const DateTime& dt) {
    // Nine padded digits keep the place value before trailing zeros go: 120000000 becomes "12" and
    // 0 becomes "0", since the last digit is kept.
    std::string frac = fmt::format("{:09}", dt.nanos);
    while (frac.size() > 1 && frac.back() == '0') frac.pop_back();
    // The sign is printed separately, so the divisions work on the absolute value: 19800 gives
    // 05:30:00.
    const int off = dt.offset_seconds < 0 ? -dt.offset_seconds : dt.offset_seconds;
    return fmt::format("{}-{:02}-{:02} {}:{:02}:{:02}.{} {}{:02}:{:02}:{:02}", dt.year, dt.month,
                       dt.day, dt.hour, dt.minute, dt.second, frac,
                       dt.offset_seconds < 0 ? '-' : '+', off / 3600, off / 60 % 60, off % 60);
}

std::expected<Release, std::string> read_release(const nlohmann::json& doc) {
    if (!doc.is_object()) return std::unexpected("the updater response is not a JSON object");
    Release r;
    std::string error;
    auto version = string_field(doc, "version", error);
    // "name" stands in only for a missing or null "version"; a "version" of the wrong type is an
    // error.
    if (!version && error.empty()) version = string_field(doc, "name", error);
    if (!error.empty()) return std::unexpected(error);
    if (!version) return std::unexpected("the `version` field was not set on the updater response");
    auto parsed = parse_feed_version(*version);
    KESTROVA_FORWARD_ERROR(parsed);
    r.version = std::move(*parsed);
    r.notes = string_field(doc, "notes", error);
    if (!error.empty()) return std::unexpected(error);
    auto date = string_field(doc, "pub_date", error);
    if (!error.empty()) return std::unexpected(error);
    if (date) {
        auto dt = parse_rfc3339(*date);
        KESTROVA_FORWARD_ERROR(dt);
        r.pub_date = *dt;
    }
    auto platforms = doc.find("platforms");
    if (platforms != doc.end() && !platforms->is_null()) {
        if (!platforms->is_object()) {
            return std::unexpected(
                "the `platforms` field of the updater response is not an object");
        }
        for (const auto& [key, entry] : platforms->items()) {
            // An entry that is malformed or lacks url or signature is skipped rather than failing
            // the document, so a fault in another platform's entry does not block this one.
            if (!entry.is_object()) continue;
            auto url = entry.find("url");
            auto sig = entry.find("signature");
            if (url == entry.end() || sig == entry.end() || !url->is_string() || !sig->is_string())
                continue;
            r.platforms[key] = PlatformEntry{url->get<std::string>(), sig->get<std::string>()};
        }
        // Once "platforms" is an object, the top-level url and signature are not read. The map may
        // be empty here; choose_platform is what reports that nothing fits.
        return r;
    }
    auto url = string_field(doc, "url", error);
    if (!error.empty()) return std::unexpected(error);
    if (!url) return std::unexpected("the `url` field was not set on the updater response");
    auto sig = string_field(doc, "signature", error);
    if (!error.empty()) return std::unexpected(error);
    if (!sig) return std::unexpected("the `signature` field was not set on the updater response");
    r.flat = PlatformEntry{std::move(*url), std::move(*sig)};
    return r;
}

// The order is the preference: choose_platform takes the first key that matches, and reports the
// front one for a flat release.
std::vector<std::string> platform_keys() {
    const std::string base = fmt::format("{}-{}", kTarget, kArch);
    return {fmt::format("{}-{}", base, kBundleType), base};
}

std::expected<ChosenPlatform, std::string> choose_platform(const Release& release) {
    const auto keys = platform_keys();
    if (release.flat) return ChosenPlatform{keys.front(), *release.flat};
    std::string tried;
    for (const auto& key : keys) {
        if (auto it = release.platforms.find(key); it != release.platforms.end()) {
            return ChosenPlatform{key, it->second};
        }
        if (!tried.empty()) tried += ", ";
        tried += "\"" + key + "\"";
    }
    return std::unexpected(fmt::format(
        "None of the fallback platforms `[{}]` were found in the response `platforms` object",
        tried));
}

}  // namespace kestrova::desktop::updater
