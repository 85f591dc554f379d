/*
 * Turns a time stamp into minute-precision text in a given zone. The stamp is tried first as RFC
 * 3339, then as a similar form without an offset, and text that fits neither is merely cut short.
 * A parsed instant is kept as UTC seconds; the zone gives its offset at that instant, which is
 * added before the calendar fields are split off.
 */
#include "agent_tools/framework/stamp.h"

#include <ctime>
#include <optional>

#include <fmt/format.h>

#include "platform/time.h"

namespace kestrova::tools {

using namespace std::chrono;

TimeZone TimeZone::local() {
    return TimeZone([](sys_seconds t) {
        std::time_t tt = t.time_since_epoch().count();
        std::tm tm{};
        // When the conversion fails the offset is zero, so the stamp shows as UTC.
        if (!localtime_r(&tt, &tm)) return seconds{0};
        return seconds{tm.tm_gmtoff};
    });
}

TimeZone TimeZone::fixed(seconds offset) {
    return TimeZone([offset](sys_seconds) { return offset; });
}

namespace {

// Reads exactly count digits; pos and out change only on success.
bool take_digits(std::string_view s, size_t& pos, size_t count, int& out) {
    if (pos + count > s.size()) return false;
    int v = 0;
    for (size_t i = 0; i < count; ++i) {
        char c = s[pos + i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    pos += count;
    out = v;
    return true;
}

bool take_char(std::string_view s, size_t& pos, char c) {
    if (pos >= s.size() || s[pos] != c) return false;
    ++pos;
    return true;
}

// "%Y-%m-%dT%H:%M:%S%.f" without an offset, taken as UTC.
std::optional<sys_seconds> parse_naive(std::string_view s) {
    size_t pos = 0;
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
    if (!take_digits(s, pos, 4, y) || !take_char(s, pos, '-') || !take_digits(s, pos, 2, mo) ||
        !take_char(s, pos, '-') || !take_digits(s, pos, 2, d) || !take_char(s, pos, 'T') ||
        !take_digits(s, pos, 2, h) || !take_char(s, pos, ':') || !take_digits(s, pos, 2, mi) ||
        !take_char(s, pos, ':') || !take_digits(s, pos, 2, se)) {
        return std::nullopt;
    }
    // A fraction needs at least one digit and must end the text. Its value is dropped:
    // "10:15:30.5" counts as 10:15:30, while "10:15:30." is refused.
    if (pos < s.size()) {
        if (s[pos] != '.') return std::nullopt;
        ++pos;
        size_t start = pos;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
        if (pos == start || pos != s.size()) return std::nullopt;
    }
    year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    // Digits alone let 2026-02-30 through, so the calendar check comes before the date conversion.
    // Second 60 is accepted, as in a leap second, and lands on the start of the next minute.
    if (!ymd.ok() || h > 23 || mi > 59 || se > 60) return std::nullopt;
    return sys_days{ymd} + hours{h} + minutes{mi} + seconds{se};
}

std::string shortened(std::string_view text) {
    // First 16 characters (scalar values), every "T" among them a blank.
    std::string out;
    size_t count = 0;
    size_t i = 0;
    while (i < text.size() && count < 16) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // The lead byte gives the UTF-8 length: 0xC3 shifted right by five is 6, so two bytes. A
        // byte that fits no pattern counts as one character.
        size_t len = c < 0x80           ? 1
                     : (c >> 5) == 0x6  ? 2
                     : (c >> 4) == 0xe  ? 3
                     : (c >> 3) == 0x1e ? 4
                                        : 1;
        if (i + len > text.size()) len = text.size() - i;
        if (len == 1 && text[i] == 'T') {
            out += ' ';
        } else {
            out.append(text.substr(i, len));
        }
        i += len;
        ++count;
    }
    return out;
}

}  // namespace

std::string local_stamp_in(std::string_view stamp, const TimeZone& zone) {
    std::optional<sys_seconds> instant;
    if (auto tp = platform::time::parse_rfc3339(stamp)) {
        instant = floor<seconds>(*tp);
    } else {
        instant = parse_naive(stamp);
    }
    if (!instant) return shortened(stamp);
    // 23:59 UTC with a two-hour offset becomes 01:59 of the following day, so date and time are
    // both taken from the shifted value.
    sys_seconds local = *instant + zone.offset_at(*instant);
    auto day_point = floor<days>(local);
    year_month_day ymd{day_point};
    hh_mm_ss hms{local - day_point};
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                       hms.hours().count(), hms.minutes().count());
}

}  // namespace kestrova::tools
