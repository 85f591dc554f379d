#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::languages {

// A place in a source file: line counted from 1, column in bytes counted from 0.
struct SourceRange {
    std::uint32_t line = 0;
    std::uint32_t column = 0;

    bool operator==(const SourceRange&) const = default;
};

// One line of extra information about a symbol (a parameter, a field, a folded child, ...).
struct DetailRow {
    std::string key;
    std::optional<std::string> value;
    std::string style;
    std::optional<SourceRange> source;

    bool operator==(const DetailRow&) const = default;
};

// How a symbol is shown to the user: a label, short badges and detail rows.
struct SymbolDisplay {
    std::string label;
    std::vector<std::string> badges;
    std::vector<DetailRow> details;

    bool operator==(const SymbolDisplay&) const = default;
};

// The compact JSON text of a record, as the code index stores it: members in declaration
// order, empty lists and absent values left out. Never fails; bytes that are not UTF-8
// are written as U+FFFD.
std::string to_json(const SymbolDisplay& display);

// Reads one record from `text`. Strict: exactly one JSON value surrounded only by JSON
// white space, at most 128 levels of nesting, a recognised member given twice is refused,
// unknown members are skipped. Each record is also accepted in its array form. The error
// names the first problem found; no partial record is ever returned.
[[nodiscard]] std::expected<SymbolDisplay, std::string> from_json(std::string_view text);

// The deepest nesting the reader accepts.
inline constexpr std::size_t kMaxDepth = 128;

}  // namespace kestrova::languages
