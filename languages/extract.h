#pragma once

// Raw facts of one source file from its syntax tree: diagnostics, symbols and relations.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "languages/config.h"
#include "languages/display.h"
#include "languages/kinds.h"
#include "languages/tree_sitter.h"

namespace kestrova::languages {

struct ExtractedSymbol {
    std::string name;
    std::string signature;
    std::optional<std::string> visibility;
    std::optional<std::string> doc_comment;
    std::optional<SymbolDisplay> display;
    std::uint64_t line_start = 0;  // from 1
    std::uint64_t line_end = 0;    // from 1; the line of the last character not white space
    std::uint64_t col_start = 0;   // bytes, from 0
    std::uint64_t col_end = 0;     // bytes, from 0; just after that character
    std::uint64_t byte_start = 0;
    std::uint64_t byte_end = 0;  // exclusive; the node's, trailing white space included
    SymbolKind kind = SymbolKind::Function;

    bool operator==(const ExtractedSymbol&) const = default;
};

struct ExtractedRelation {
    std::optional<std::size_t> source_symbol;
    std::string target_name;
    std::uint64_t line = 0;  // from 1
    std::uint64_t col = 0;   // bytes, from 0
    RelationKind kind = RelationKind::Calls;

    bool operator==(const ExtractedRelation&) const = default;
};

struct ExtractedDiagnostic {
    std::string severity;  // "error"
    std::string message;   // "Syntax error" or "Missing {}"
    std::uint64_t line_start = 0;
    std::uint64_t line_end = 0;
    std::uint64_t col_start = 0;  // from 1
    std::uint64_t col_end = 0;    // from 1

    bool operator==(const ExtractedDiagnostic&) const = default;
};

// A failure of the extraction. `message` is the text of the parse error ("Failed to parse
// file", ...). `too_deep` marks a source refused before parsing because its nesting reaches
// kMaxNestingDepth: such a file counts as not parsed, like one over the size limit.
struct ParseError {
    std::string message;
    bool too_deep = false;
};

// Sources nested this deep or deeper are not parsed: the parser's error recovery on them
// takes quadratic time and has corrupted memory.
inline constexpr std::size_t kMaxNestingDepth = 50000;

// The deepest nesting of the source by a byte scan: brackets ({[( against )]}) for every
// language, and for "html" open tags against closing and self-closing ones (void elements
// such as <br> open nothing).
std::size_t max_nesting_depth(std::string_view source, std::string_view language);

// Parses the whole source with the configuration's grammar.
[[nodiscard]] std::expected<ts::Tree, ParseError> parse_tree(std::string_view source,
                                                             const LanguageConfig& config);

// Appends the syntax problems at and below `node`, in document order: an outermost ERROR or
// MISSING node is reported once and hides what lies beneath it; some ERROR nodes that every
// language's real files produce are suppressed by language. Iterative: any depth is fine.
void collect_errors(TSNode node, std::string_view source, std::string_view language,
                    std::vector<ExtractedDiagnostic>& out);

// The symbols of the definition query, sorted by position and entry, duplicates removed.
[[nodiscard]] std::expected<std::vector<ExtractedSymbol>, ParseError> symbols_from_tree(
    const ts::Tree& tree, std::string_view source, const LanguageConfig& config);

// The relations of the reference query, sorted by position and entry, duplicates removed;
// their source symbols are not set yet.
std::vector<ExtractedRelation> relations_from_tree(const ts::Tree& tree, std::string_view source,
                                                   const LanguageConfig& config);

// Both of the above from one walk of the tree: the same symbols and the same relations.
struct TreeFacts {
    std::vector<ExtractedSymbol> symbols;
    std::vector<ExtractedRelation> relations;
};
[[nodiscard]] std::expected<TreeFacts, ParseError> facts_from_tree(const ts::Tree& tree,
                                                                   std::string_view source,
                                                                   const LanguageConfig& config);

}  // namespace kestrova::languages
