#pragma once

// The one entry point that builds a symbol's display record, and the helpers every
// language's display extractor shares.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "languages/display.h"
#include "languages/kinds.h"
#include "languages/tree_sitter.h"

namespace kestrova::languages {

// The record for a symbol of `language`, by that language's extractor or, for a language
// without one, by the fallback (which alone reads the visibility). Never fails.
SymbolDisplay extract_display(std::string_view language, SymbolKind kind, TSNode node,
                              std::string_view name, std::string_view source,
                              const std::optional<std::string>& visibility);

// The record of a language without its own extractor.
SymbolDisplay fallback(SymbolKind kind, std::string_view name,
                       const std::optional<std::string>& visibility);

// `text` cut to `max` characters (not bytes), "..." marking the cut.
std::string clip(std::string_view text, std::size_t max);
// The node's source text; "" when its bytes are not valid UTF-8.
std::string text(TSNode node, std::string_view source);
// The first direct child (named or anonymous) whose kind is `kind`.
std::optional<TSNode> child_by_kind(TSNode node, std::string_view kind);

}  // namespace kestrova::languages
