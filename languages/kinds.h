#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrova::languages {

// The kind of an extracted symbol. The numeric values are the positions the language
// tables use; the words are what the code index stores in symbols.kind.
enum class SymbolKind : std::uint8_t {
    Function = 0,
    Struct = 1,
    Enum = 2,
    Trait = 3,
    Impl = 4,
    Interface = 5,
    Class = 6,
    Const = 7,
    Static = 8,
    TypeAlias = 9,
    Module = 10,
    Import = 11,
    Element = 12,
    Animation = 13,
};

// The kind of a reference from one symbol to a name; stored in relations.kind as its word.
enum class RelationKind : std::uint8_t {
    Calls = 0,
    Imports = 1,
    TypeRef = 2,
    PathRef = 3,
};

inline constexpr std::size_t kSymbolKindCount = 14;
inline constexpr std::size_t kRelationKindCount = 4;

// The word written wherever a kind is stored or named ("type_alias", "path_ref", ...).
std::string_view word(SymbolKind kind);
std::string_view word(RelationKind kind);

// The value whose position is `value`; none beyond the last kind.
std::optional<SymbolKind> symbol_kind_from_u8(std::uint8_t value);
std::optional<RelationKind> relation_kind_from_u8(std::uint8_t value);

// The kind a word names, compared exactly (words are lower case).
std::optional<SymbolKind> symbol_kind_from_word(std::string_view word);
std::optional<RelationKind> relation_kind_from_word(std::string_view word);

}  // namespace kestrova::languages
