#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

// The folder is named for what it holds; the namespace keeps its settled name.
namespace kestrova::tools {

// A time zone as the stamp needs it: the offset from UTC in force at an instant.
class TimeZone {
  public:
    using OffsetAt = std::function<std::chrono::seconds(std::chrono::sys_seconds)>;

    // The machine's local zone (the C library's view of it).
    static TimeZone local();
    // A zone with one fixed offset, for callers that know it.
    static TimeZone fixed(std::chrono::seconds offset);

    std::chrono::seconds offset_at(std::chrono::sys_seconds t) const { return offset_at_(t); }

  private:
    explicit TimeZone(OffsetAt f) : offset_at_(std::move(f)) {}
    OffsetAt offset_at_;
};

// A cloud time stamp as short local text "YYYY-MM-DD HH:MM". Text that is no
// time stamp comes back as its first 16 characters with each "T" made a blank.
std::string local_stamp_in(std::string_view stamp, const TimeZone& zone);

}  // namespace kestrova::tools
