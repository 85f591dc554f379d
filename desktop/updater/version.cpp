/*
 * Turns version text into a Version, prints it back and orders two of them. Parsing cuts the text
 * from the right: build metadata at the first "+", then the pre-release at the first "-", and what
 * remains must be three numbers. Identifiers stay as text, so printing gives back their leading
 * zeros and their length has no numeric limit. Ordering works on the parsed fields and uses one
 * identifier rule for both lists.
 */
#include "desktop/updater/version.h"

#include <algorithm>
#include <charconv>

namespace kestrova::desktop::updater {
namespace {

bool all_digits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_chars(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               c == '-';
    });
}

bool read_number(std::string_view s, uint64_t& out) {
    // The digit check also rejects empty text, so front() is reached only with a character
    // present. "0" passes, "01" does not.
    if (!all_digits(s) || (s.size() > 1 && s.front() == '0')) return false;
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // A value past 64 bits, such as 99999999999999999999, sets ec and is refused rather than
    // wrapped.
    return ec == std::errc{} && ptr == s.data() + s.size();
}

std::vector<std::string> split_dots(std::string_view s) {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        const size_t dot = s.find('.', start);
        // Empty pieces are kept: "a..b" gives "a", "", "b", and empty text gives one empty piece.
        // The callers' checks on each piece rely on this to refuse them.
        out.emplace_back(s.substr(start, dot == std::string_view::npos ? s.npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return out;
}

// Numeric identifiers of any length compare by value: drop leading zeros (build metadata may
// carry them), then the longer digit string is the greater.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
    auto strip = [](std::string_view s) {
        while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
        return s;
    };
    a = strip(a);
    b = strip(b);
    if (a.size() != b.size()) return a.size() <=> b.size();
    // With equal lengths, text order is numeric order, and no conversion can overflow.
    return a.compare(b) <=> 0;
}

std::strong_ordering compare_identifiers(const std::vector<std::string>& a,
                                         const std::vector<std::string>& b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const bool an = all_digits(a[i]);
        const bool bn = all_digits(b[i]);
        std::strong_ordering c = std::strong_ordering::equal;
        if (an && bn) {
            c = compare_numeric(a[i], b[i]);
        } else if (an != bn) {
            c = an ? std::strong_ordering::less : std::strong_ordering::greater;
        } else {
            c = a[i].compare(b[i]) <=> 0;
        }
        if (c != 0) return c;
    }
    return a.size() <=> b.size();
}

std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) {
        // Testing the output instead of an index needs a non-empty first identifier, which
        // parse_version ensures.
        if (!out.empty()) out += '.';
        out += p;
    }
    return out;
}

}  // namespace

std::string Version::to_string() const {
    std::string out =
        std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!pre.empty()) out += "-" + join(pre);
    if (!build.empty()) out += "+" + join(build);
    return out;
}

std::expected<Version, std::string> parse_version(std::string_view text) {
    auto bad = [&] { return std::unexpected("not a semantic version: " + std::string(text)); };
    Version v;
    std::string_view core = text;
    // "+" must be looked for before "-", because build metadata may hold hyphens: "1.2.3+a-b" has
    // no pre-release.
    if (const size_t plus = core.find('+'); plus != std::string_view::npos) {
        v.build = split_dots(core.substr(plus + 1));
        core = core.substr(0, plus);
        for (const auto& id : v.build)
            if (!identifier_chars(id)) return bad();
    }
    // Later hyphens stay inside the identifiers, so "1.2.3-x-y" has the single identifier "x-y".
    if (const size_t dash = core.find('-'); dash != std::string_view::npos) {
        v.pre = split_dots(core.substr(dash + 1));
        core = core.substr(0, dash);
        for (const auto& id : v.pre) {
            if (!identifier_chars(id)) return bad();
            if (all_digits(id) && id.size() > 1 && id.front() == '0') return bad();
        }
    }
    const auto numbers = split_dots(core);
    if (numbers.size() != 3 || !read_number(numbers[0], v.major) ||
        !read_number(numbers[1], v.minor) || !read_number(numbers[2], v.patch)) {
        return bad();
    }
    return v;
}

std::expected<Version, std::string> parse_feed_version(std::string_view text) {
    while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
    return parse_version(text);
}

std::strong_ordering compare(const Version& a, const Version& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    // Decided here because compare_identifiers would rank the empty list lower, putting 1.0.0
    // below 1.0.0-rc.1.
    if (a.pre.empty() != b.pre.empty()) {
        return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    if (auto c = compare_identifiers(a.pre, b.pre); c != 0) return c;
    if (a.build.empty() != b.build.empty()) {
        return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    // Equal here does not mean the same text: "+001" and "+1" compare equal but print differently.
    return compare_identifiers(a.build, b.build);
}

}  // namespace kestrova::desktop::updater
