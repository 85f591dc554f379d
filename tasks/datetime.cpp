/*
 * Turns RFC 3339 text into seconds since the epoch plus nanoseconds, and such a pair back into
 * text. The reader walks the text once with a cursor and settles its shape before it checks the
 * date and the time of day, so "2025-13-01T10:00:00Zx" fails as trailing input and not as out of
 * range. The zone offset is subtracted at the end and not kept. The writers share one formatter
 * and add only their own suffix for UTC.
 */
#include "tasks/datetime.h"

#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "platform/text.h"

namespace kestrova::tasks {

using namespace std::chrono;

namespace {

// Also the mark from which a nanosecond count means a leap second. Twice this value still fits 32
// unsigned bits, so leap second counts up to 1'999'999'999 do not wrap.
constexpr std::uint32_t kBillion = 1'000'000'000;

constexpr std::string_view kInvalid = "input contains invalid characters";
constexpr std::string_view kShort = "premature end of input";
constexpr std::string_view kTrailing = "trailing input";
constexpr std::string_view kRange = "input is out of range";

// Reads the text front to back; the first problem met is the one reported.
class Scanner {
  public:
    explicit Scanner(std::string_view s) : s_(s) {}

    // Takes exactly `n` digits and writes `out` only when all were there. In "2025-3-01" the
    // second month digit meets '-', which is invalid, while text that stops after the "3" is
    // short.
    std::optional<std::string_view> digits(std::size_t n, int& out) {
        int v = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (pos_ >= s_.size()) return kShort;
            char c = s_[pos_];
            if (c < '0' || c > '9') return kInvalid;
            v = v * 10 + (c - '0');
            ++pos_;
        }
        out = v;
        return std::nullopt;
    }
    std::optional<std::string_view> expect(char c) {
        if (pos_ >= s_.size()) return kShort;
        if (s_[pos_] != c) return kInvalid;
        ++pos_;
        return std::nullopt;
    }
    bool at_end() const { return pos_ >= s_.size(); }
    // No bounds check here: callers test at_end() first.
    char peek() const { return s_[pos_]; }
    void skip() { ++pos_; }
    std::string_view rest() const { return s_.substr(pos_); }
    void advance(std::size_t n) { pos_ += n; }

  private:
    std::string_view s_;
    std::size_t pos_ = 0;
};

// Integer division cuts toward zero, which is wrong for times before 1970. For -1'500'000'000 ns
// the quotient -1 is lowered to -2, leaving 500'000'000 ns, so the nanosecond part is never
// negative.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

}  // namespace

DateTime DateTime::from_system(system_clock::time_point tp) {
    const auto ns = duration_cast<nanoseconds>(tp.time_since_epoch()).count();
    const std::int64_t secs = floor_div(ns, kBillion);
    const auto nanos = static_cast<std::uint32_t>(ns - secs * kBillion);
    return DateTime(secs, nanos);
}

std::expected<DateTime, std::string> DateTime::parse(std::string_view text) {
    Scanner in(text);
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
    auto fail = [](std::string_view why) { return std::unexpected(std::string(why)); };
    if (auto e = in.digits(4, y)) return fail(*e);
    if (auto e = in.expect('-')) return fail(*e);
    if (auto e = in.digits(2, mo)) return fail(*e);
    if (auto e = in.expect('-')) return fail(*e);
    if (auto e = in.digits(2, d)) return fail(*e);
    if (in.at_end()) return fail(kShort);
    if (in.peek() != 'T' && in.peek() != 't' && in.peek() != ' ') return fail(kInvalid);
    in.skip();
    if (auto e = in.digits(2, h)) return fail(*e);
    if (auto e = in.expect(':')) return fail(*e);
    if (auto e = in.digits(2, mi)) return fail(*e);
    if (auto e = in.expect(':')) return fail(*e);
    if (auto e = in.digits(2, se)) return fail(*e);

    std::uint32_t nanos = 0;
    if (!in.at_end() && in.peek() == '.') {
        in.skip();
        int count = 0;
        while (!in.at_end() && in.peek() >= '0' && in.peek() <= '9') {
            // Digits past the ninth are counted but not added, which keeps `nanos` below 10^9. The
            // loop further down scales short fractions: ".5" gives 5, then eight multiplications
            // make it 500'000'000.
            if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(in.peek() - '0');
            ++count;
            in.skip();
        }
        if (count == 0) return fail(in.at_end() ? kShort : kInvalid);
        for (int i = count; i < 9; ++i) nanos *= 10;
    }

    int offset_secs = 0;
    if (in.at_end()) return fail(kShort);
    const char sign = in.peek();
    if (sign == 'Z' || sign == 'z') {
        in.skip();
    } else if (sign == '+' || sign == '-') {
        in.skip();
        int oh = 0, om = 0;
        if (auto e = in.digits(2, oh)) return fail(*e);
        if (auto e = in.expect(':')) return fail(*e);
        if (auto e = in.digits(2, om)) return fail(*e);
        // The offset is checked before the end of the text, so "+02:60x" is out of range and not
        // trailing input.
        if (oh > 23 || om > 59) return fail(kRange);
        offset_secs = (oh * 3600 + om * 60) * (sign == '-' ? -1 : 1);
    } else if (in.rest().size() >= 3 &&
               platform::text::ascii_iequals(in.rest().substr(0, 3), "utc")) {
        in.advance(3);
    } else if (in.rest().size() < 3 &&
               platform::text::ascii_iequals(in.rest(),
                                             std::string_view("utc").substr(0, in.rest().size()))) {
        // One or two letters that begin "utc", such as "U", count as text cut short; other short
        // remainders are invalid.
        return fail(kShort);
    } else {
        return fail(kInvalid);
    }
    if (!in.at_end()) return fail(kTrailing);

    const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)},
                             day{static_cast<unsigned>(d)}};
    // ok() knows month lengths and leap years, so 2023-02-29 fails here. Second 60 passes at every
    // hour because the offset may still move it: 01:59:60+02:00 is 23:59:60 in UTC.
    if (!ymd.ok() || h > 23 || mi > 59 || se > 60) return fail(kRange);
    if (se == 60) {
        // The leap second is held as second 59 with a second's worth of nanoseconds on top.
        se = 59;
        nanos += kBillion;
    }
    const std::int64_t local =
        sys_days{ymd}.time_since_epoch().count() * 86400LL + h * 3600LL + mi * 60LL + se;
    // Clocks east of Greenwich run ahead, hence the subtraction: 10:00+02:00 becomes 08:00. It can
    // push the year just outside 0000 to 9999, which stamp() writes with a sign.
    return DateTime(local - offset_secs, nanos);
}

std::int64_t DateTime::unix_millis() const {
    // A leap second is held at the last nanosecond of second 59, so 23:59:60.5 counts as 999 ms of
    // that second.
    const std::uint32_t within = nanos_ >= kBillion ? kBillion - 1 : nanos_;
    // Years are bounded by the reader, but a value built by hand may not be.
    constexpr std::int64_t kMax = INT64_MAX / 1000 - 1;
    if (secs_ > kMax) return INT64_MAX;
    if (secs_ < -kMax) return INT64_MIN;
    return secs_ * 1000 + within / 1'000'000;
}

std::string DateTime::stamp(int fraction_digits) const {
    const std::int64_t day_count = floor_div(secs_, 86400);
    // Rounding the day down keeps this in 0 to 86399: second -1 is day -1 at 86399, which is
    // 23:59:59.
    const std::int64_t in_day = secs_ - day_count * 86400;
    const year_month_day ymd{sys_days{days{day_count}}};
    const int yv = static_cast<int>(ymd.year());
    const bool leap = nanos_ >= kBillion;
    const std::uint32_t frac = leap ? nanos_ - kBillion : nanos_;
    std::string out;
    if (yv >= 0 && yv <= 9999) {
        out = fmt::format("{:04}", yv);
    } else {
        out = fmt::format("{}{:04}", yv < 0 ? '-' : '+', std::abs(yv));
    }
    out += fmt::format("-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<unsigned>(ymd.month()),
                       static_cast<unsigned>(ymd.day()), in_day / 3600, (in_day % 3600) / 60,
                       in_day % 60 + (leap ? 1 : 0));
    int digits = fraction_digits;
    if (digits < 0) {
        // Tries the shortest form first: 250'000 ns is not whole milliseconds but is whole
        // microseconds, so it takes six digits, ".000250".
        digits = frac == 0 ? 0 : frac % 1'000'000 == 0 ? 3 : frac % 1'000 == 0 ? 6 : 9;
    }
    if (digits == 3) out += fmt::format(".{:03}", frac / 1'000'000);
    if (digits == 6) out += fmt::format(".{:06}", frac / 1'000);
    if (digits == 9) out += fmt::format(".{:09}", frac);
    return out;
}

std::string DateTime::to_rfc3339() const {
    return stamp(-1) + "Z";
}

std::string DateTime::to_rfc3339_offset() const {
    return stamp(-1) + "+00:00";
}

std::string DateTime::to_rfc3339_millis() const {
    return stamp(3) + "Z";
}

}  // namespace kestrova::tasks
