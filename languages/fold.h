#pragma once

// Folding small child symbols (an HTML head's title, meta, link and base elements) into a
// detail row of their parent's display record.

#include <vector>

#include "languages/config.h"
#include "languages/extract.h"
#include "languages/parents.h"

namespace kestrova::languages {

// Applies the rules: each folded child becomes one row of its parent and leaves the symbol
// list; parent indexes and relation sources are renumbered (a relation whose source was
// folded loses its source).
void apply_fold_rules(std::vector<ExtractedSymbol>& symbols, ParentList& parents,
                      std::vector<ExtractedRelation>& relations,
                      const std::vector<FoldRule>& rules);

}  // namespace kestrova::languages
