/*
 * Translates symbol and relation kinds to their stored words and back through two shared tables
 * indexed by enum value, so a word changed there changes both directions at once.
 */
#include "languages/kinds.h"

#include <array>

namespace kestrova::languages {
namespace {

// The order must follow the SymbolKind values. One word too many fails to compile, but a missing
// one leaves an empty last entry without an error.
constexpr std::array<std::string_view, kSymbolKindCount> kSymbolWords = {
    "function", "struct", "enum",       "trait",  "impl",   "interface", "class",
    "const",    "static", "type_alias", "module", "import", "element",   "animation",
};

constexpr std::array<std::string_view, kRelationKindCount> kRelationWords = {
    "calls",
    "imports",
    "type_ref",
    "path_ref",
};

}  // namespace

std::string_view word(SymbolKind kind) {
    // The remainder keeps an out-of-range value inside the table: 14 would read entry 0,
    // "function".
    return kSymbolWords[static_cast<std::size_t>(kind) % kSymbolKindCount];
}

std::string_view word(RelationKind kind) {
    return kRelationWords[static_cast<std::size_t>(kind) % kRelationKindCount];
}

std::optional<SymbolKind> symbol_kind_from_u8(std::uint8_t value) {
    if (value >= kSymbolKindCount) return std::nullopt;
    return static_cast<SymbolKind>(value);
}

std::optional<RelationKind> relation_kind_from_u8(std::uint8_t value) {
    if (value >= kRelationKindCount) return std::nullopt;
    return static_cast<RelationKind>(value);
}

std::optional<SymbolKind> symbol_kind_from_word(std::string_view w) {
    for (std::size_t i = 0; i < kSymbolWords.size(); ++i) {
        if (kSymbolWords[i] == w) return static_cast<SymbolKind>(i);
    }
    return std::nullopt;
}

std::optional<RelationKind> relation_kind_from_word(std::string_view w) {
    for (std::size_t i = 0; i < kRelationWords.size(); ++i) {
        if (kRelationWords[i] == w) return static_cast<RelationKind>(i);
    }
    return std::nullopt;
}

}  // namespace kestrova::languages
