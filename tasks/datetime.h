#pragma once

// The one date-time of the task records: an instant in UTC to the nanosecond, read from RFC 3339
// text with any offset and written back in UTC. A leap second is kept: it is held as second 59
// with 10^9 nanoseconds or more, and written as second 60.

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kestrova::tasks {

class DateTime {
  public:
    DateTime() = default;
    // `secs` counts seconds since 1970-01-01T00:00:00Z; `nanos` below 2 * 10^9 (10^9 and above:
    // a leap second after `secs`).
    DateTime(std::int64_t secs, std::uint32_t nanos) : secs_(secs), nanos_(nanos) {}

    static DateTime from_system(std::chrono::system_clock::time_point tp);

    // RFC 3339 with any offset ("Z", "+HH:MM", "-HH:MM"). Also taken: a lower-case "t" or a
    // blank for the "T", a lower-case "z", the word "UTC" in any case for the offset, and a
    // fraction of any length (digits past the ninth are dropped). Failures: "input contains
    // invalid characters", "premature end of input", "trailing input", and "input is out of
    // range" for a field beyond its calendar or clock range.
    [[nodiscard]] static std::expected<DateTime, std::string> parse(std::string_view text);

    std::int64_t secs() const { return secs_; }
    std::uint32_t nanos() const { return nanos_; }
    // Milliseconds since the epoch, rounded toward minus infinity; a leap second counts as the
    // second before it, saturating at the ends of the range.
    std::int64_t unix_millis() const;

    // "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]Z": the fraction only when the nanoseconds are
    // not zero, with as few of 3, 6 or 9 digits as hold them exactly.
    std::string to_rfc3339() const;
    // The same with the offset written "+00:00".
    std::string to_rfc3339_offset() const;
    // Always three fraction digits and "Z" (the run listing's "before" bound).
    std::string to_rfc3339_millis() const;

    auto operator<=>(const DateTime&) const = default;

  private:
    std::string stamp(int fraction_digits) const;

    std::int64_t secs_ = 0;
    std::uint32_t nanos_ = 0;
};

}  // namespace kestrova::tasks
