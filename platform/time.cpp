/*
 * Reads the clocks, measures spans in whole milliseconds and converts UTC time points to and from
 * RFC 3339 text. Wall-clock and monotonic points have different types, and both kinds of span go
 * through one template that accepts two points of the same type. Parsing moves a Reader once over
 * the text, collects the fields, checks the date and time ranges and only then does calendar
 * arithmetic. Malformed text comes back as an error string in the result.
 */
#include "platform/time.h"

#include <fmt/format.h>

namespace kestrova::platform::time {

using namespace std::chrono;

SystemTime now_utc() {
    return system_clock::now();
}

Instant monotonic_now() {
    return steady_clock::now();
}

std::int64_t unix_millis(SystemTime tp) {
    return duration_cast<milliseconds>(tp.time_since_epoch()).count();
}

std::int64_t unix_millis() {
    return unix_millis(now_utc());
}

namespace {

template <class TimePoint>
std::uint64_t whole_millis(TimePoint from, TimePoint to) {
    const auto ms = duration_cast<milliseconds>(to - from).count();
    // Clamped before the cast, because a negative count would turn into a huge unsigned number.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

std::uint64_t millis_between(Instant from, Instant to) {
    return whole_millis(from, to);
}

std::uint64_t millis_between(SystemTime from, SystemTime to) {
    return whole_millis(from, to);
}

std::uint64_t millis_since(Instant start) {
    return whole_millis(start, monotonic_now());
}

std::string to_rfc3339(SystemTime tp, bool millis) {
    // floor() rounds towards the past even before 1970: one millisecond before the epoch becomes
    // 23:59:59.999 of the previous day, not a negative time of day.
    auto ms = floor<milliseconds>(tp);
    auto day = floor<days>(ms);
    year_month_day ymd(day);
    hh_mm_ss hms(ms - day);
    std::string out =
        fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                    static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                    hms.hours().count(), hms.minutes().count(), hms.seconds().count());
    if (millis) out += fmt::format(".{:03}", hms.subseconds().count());
    out += 'Z';
    return out;
}

namespace {

// A cursor over text it does not own. A check that fails leaves the position unchanged, so the
// caller can try another form.
class Reader {
  public:
    explicit Reader(std::string_view s) : s_(s) {}

    bool digits(std::size_t n, int& out) {
        // The length is checked before any read, and `out` is written only when all n characters
        // are digits.
        if (pos_ + n > s_.size()) return false;
        int v = 0;
        for (std::size_t i = 0; i < n; ++i) {
            char c = s_[pos_ + i];
            if (c < '0' || c > '9') return false;
            v = v * 10 + (c - '0');
        }
        pos_ += n;
        out = v;
        return true;
    }
    bool expect(char c) {
        if (pos_ < s_.size() && s_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    bool expect_any(std::string_view set) {
        if (pos_ < s_.size() && set.find(s_[pos_]) != std::string_view::npos) {
            ++pos_;
            return true;
        }
        return false;
    }
    // The '\0' at the end matches no digit or sign, so callers need no separate end check.
    char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
    bool at_end() const { return pos_ == s_.size(); }
    void advance() { ++pos_; }

  private:
    std::string_view s_;
    std::size_t pos_ = 0;
};

}  // namespace

std::expected<SystemTime, std::string> parse_rfc3339(std::string_view text) {
    auto bad = [&](std::string_view what) {
        return std::unexpected(fmt::format("invalid RFC 3339 timestamp ({})", what));
    };
    Reader r(text);
    int y, mo, d, h, mi, sec;
    if (!r.digits(4, y) || !r.expect('-') || !r.digits(2, mo) || !r.expect('-') ||
        !r.digits(2, d)) {
        return bad("date");
    }
    if (!r.expect_any("Tt ")) return bad("missing time");
    if (!r.digits(2, h) || !r.expect(':') || !r.digits(2, mi) || !r.expect(':') ||
        !r.digits(2, sec)) {
        return bad("time");
    }
    microseconds frac{0};
    if (r.expect('.')) {
        int ndigits = 0;
        long long us = 0;
        while (r.peek() >= '0' && r.peek() <= '9') {
            // Digits after the sixth are consumed but dropped, which also keeps `us` from
            // overflowing on a long fraction.
            if (ndigits < 6) us = us * 10 + (r.peek() - '0');
            ++ndigits;
            r.advance();
        }
        if (ndigits == 0) return bad("fraction");
        // Scales short fractions to microseconds: ".5" gives 5, then five multiplications make
        // 500000.
        for (int i = ndigits; i < 6; ++i) us *= 10;
        frac = microseconds(us);
    }
    minutes offset{0};
    if (r.expect_any("Zz")) {
    } else if (r.peek() == '+' || r.peek() == '-') {
        bool neg = r.peek() == '-';
        r.advance();
        int oh, om;
        if (!r.digits(2, oh) || !r.expect(':') || !r.digits(2, om) || oh > 23 || om > 59) {
            return bad("offset");
        }
        offset = minutes(oh * 60 + om);
        if (neg) offset = -offset;
    } else {
        return bad("missing offset");
    }
    if (!r.at_end()) return bad("trailing text");

    year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
    // A leap second (":60") is accepted and folded into the next second, as most readers do.
    if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return bad("out of range");
    // Subtracting the offset turns local time into UTC: 12:34:56+02:00 becomes 10:34:56.
    auto tp = sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec) + frac - offset;
    return time_point_cast<system_clock::duration>(tp);
}

}  // namespace kestrova::platform::time
