#pragma once

// Which symbol each symbol belongs to, which symbol each relation comes from, and the CSS
// animation relations.

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "languages/config.h"
#include "languages/extract.h"

namespace kestrova::languages {

// Entry k is (k, parent of symbol k).
using ParentList = std::vector<std::pair<std::size_t, std::optional<std::size_t>>>;

// Each symbol's parent is the smallest other symbol (not an import) whose byte range holds
// its range, ends included; the lowest index among equal spans.
ParentList resolve_parents(const std::vector<ExtractedSymbol>& symbols);

// The parents by the configuration's strategy and structural tags. Imports have no parent,
// and no chain of parents ever returns to where it started: a link that would close a loop
// is left out, judged in symbol order.
ParentList resolve_parents_for_config(const std::vector<ExtractedSymbol>& symbols,
                                      const LanguageConfig& config);

// Containment, then BEM-style name prefixes ("card__title" under "card"), then :root.
ParentList resolve_css_parents(const std::vector<ExtractedSymbol>& symbols);

// A calls relation to the animation each CSS rule names in "animation: " or
// "animation-name: ".
std::vector<ExtractedRelation> extract_animation_relations(
    const std::vector<ExtractedSymbol>& symbols);

// Sets each relation's source symbol: the symbol with the smallest byte span whose lines hold
// the relation's line (the earliest on equal spans), or none. In CSS a relation belongs to the
// rule whose declarations hold it: the first symbol named in that rule's selectors.
void assign_relation_sources(std::vector<ExtractedRelation>& relations,
                             const std::vector<ExtractedSymbol>& symbols, const ts::Tree& tree,
                             std::string_view source, const LanguageConfig& config);

}  // namespace kestrova::languages
