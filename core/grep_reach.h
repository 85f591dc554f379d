#pragma once

// How long one match of a search pattern can be, so that a long line can be searched in
// windows that overlap by that much and no match falls between two of them.

#include <cstddef>
#include <optional>
#include <string_view>

namespace kestrova::core {

// The most bytes of text one match of `pattern` (the engine's syntax, as compile_pattern
// compiles it: UTF-8, case ignored when `ignore_case`) can span; none when a match can be
// arbitrarily long, or when the pattern holds something this reading does not know. Never less
// than the true longest match: every character a pattern names counts as the most bytes any
// character it may match can take (four for a class beyond ASCII, for '.' or where case is
// ignored), so the figure may be larger than any match.
std::optional<std::size_t> longest_match_bytes(std::string_view pattern, bool ignore_case);

}  // namespace kestrova::core
