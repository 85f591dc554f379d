#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kestrova::platform::time {

using SystemTime = std::chrono::system_clock::time_point;
using Instant = std::chrono::steady_clock::time_point;

// Wall-clock time (UTC); use it for what is shown or stored.
SystemTime now_utc();
// A clock that never goes back; use it for durations and time-outs.
Instant monotonic_now();
// Milliseconds since the Unix epoch.
std::int64_t unix_millis();
std::int64_t unix_millis(SystemTime tp);

// Whole milliseconds from `from` to `to`, the remainder dropped; 0 when `to` comes before
// `from` (the wall clock may have been set back in between).
std::uint64_t millis_between(Instant from, Instant to);
std::uint64_t millis_between(SystemTime from, SystemTime to);
// Whole milliseconds from `start` to now on the monotonic clock, the remainder dropped.
std::uint64_t millis_since(Instant start);

// "2024-05-01T12:34:56Z", or with millis "2024-05-01T12:34:56.789Z". Always UTC.
std::string to_rfc3339(SystemTime tp, bool millis = false);

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)" ("t", "z" and a space in place of
// "T" are accepted); the fraction keeps up to microsecond precision.
[[nodiscard]] std::expected<SystemTime, std::string> parse_rfc3339(std::string_view text);

}  // namespace kestrova::platform::time
