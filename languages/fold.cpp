/*
 * Turns matching child symbols into detail rows of their parents and removes them from the symbol
 * list. It first collects the rows without changing any symbol, trying the rules in order until
 * one yields a row. It then appends the rows, compacts the list, and renumbers parents and
 * relation sources through one table of old to new indexes. The rows must be appended before the
 * list is compacted, because the collected records hold old indexes.
 */
#include "languages/fold.h"

#include <optional>
#include <string>

namespace kestrova::languages {

namespace {

// The value of the child's first non-empty detail row keyed `key`.
const std::string* row(const ExtractedSymbol& child, std::string_view key) {
    if (!child.display) return nullptr;
    for (const auto& r : child.display->details) {
        // An empty value counts as absent, and the search goes on to later rows with the same key.
        // The pointer leads into the child's own record, so it must be copied before the symbols
        // are moved.
        if (r.key == key && r.value && !r.value->empty()) return &*r.value;
    }
    return nullptr;
}

struct Folded {
    std::string key;
    std::optional<std::string> value;
};

// No result means that this rule does not fit the child, and the caller goes on to the next rule.
std::optional<Folded> try_rule(const FoldValue& value, const ExtractedSymbol& child) {
    if (std::holds_alternative<FoldText>(value)) {
        const std::string* text = row(child, "text");
        if (text == nullptr) return std::nullopt;
        return Folded{child.name, *text};
    }
    if (const auto* labelled = std::get_if<FoldLabelledAttribute>(&value)) {
        // The first label with a value becomes the row's key. A meta with property `og:title` and
        // content `Deals` gives the row og:title, Deals; without content the row is still made,
        // with no value.
        for (const std::string& label : labelled->labels) {
            if (const std::string* key = row(child, label)) {
                const std::string* v = row(child, labelled->attribute);
                return Folded{*key, v ? std::optional<std::string>(*v) : std::nullopt};
            }
        }
        return std::nullopt;
    }
    if (const auto* attribute = std::get_if<FoldAttribute>(&value)) {
        const std::string* v = row(child, attribute->attribute);
        if (v == nullptr) return std::nullopt;
        return Folded{attribute->attribute, *v};
    }
    const auto& fixed = std::get<FoldFixedLabel>(value);
    const std::string* v = row(child, fixed.attribute);
    if (v == nullptr) return std::nullopt;
    return Folded{fixed.label, *v};
}

}  // namespace

void apply_fold_rules(std::vector<ExtractedSymbol>& symbols, ParentList& parents,
                      std::vector<ExtractedRelation>& relations,
                      const std::vector<FoldRule>& rules) {
    if (rules.empty()) return;
    std::vector<std::optional<std::size_t>> parent_of(symbols.size());
    for (const auto& [k, p] : parents) {
        // Entries with an index out of range are ignored, so the lookups below need no further
        // checks.
        if (k < symbols.size() && p && *p < symbols.size()) parent_of[k] = p;
    }
    struct Record {
        std::size_t parent;
        DetailRow row;
    };
    std::vector<Record> records;
    std::vector<bool> folded(symbols.size(), false);
    for (std::size_t i = 0; i < symbols.size(); ++i) {
        if (!parent_of[i]) continue;
        std::size_t p = *parent_of[i];
        for (const FoldRule& rule : rules) {
            if (rule.parent != symbols[p].name || rule.child != symbols[i].name) continue;
            auto made = try_rule(rule.value, symbols[i]);
            if (!made) continue;
            DetailRow r;
            r.key = std::move(made->key);
            r.value = std::move(made->value);
            r.style = "folded";
            r.source = SourceRange{static_cast<std::uint32_t>(symbols[i].line_start),
                                   static_cast<std::uint32_t>(symbols[i].col_start)};
            records.push_back({p, std::move(r)});
            folded[i] = true;
            // One row per child at most, which keeps the number of records equal to the number of
            // folded symbols; the reserve below subtracts one from the other.
            break;
        }
    }
    if (records.empty()) return;
    for (Record& rec : records) {
        ExtractedSymbol& parent = symbols[rec.parent];
        if (!parent.display) parent.display = SymbolDisplay{"<" + parent.name + ">", {}, {}};
        parent.display->details.push_back(std::move(rec.row));
    }
    // A folded symbol's slot stays empty, which is how the remapping recognises it.
    std::vector<std::optional<std::size_t>> new_index(symbols.size());
    std::vector<ExtractedSymbol> kept;
    kept.reserve(symbols.size() - records.size());
    for (std::size_t i = 0; i < symbols.size(); ++i) {
        if (folded[i]) continue;
        new_index[i] = kept.size();
        kept.push_back(std::move(symbols[i]));
    }
    symbols = std::move(kept);
    auto remap = [&](std::optional<std::size_t> old) -> std::optional<std::size_t> {
        if (!old || *old >= new_index.size()) return std::nullopt;
        return new_index[*old];
    };
    ParentList remapped;
    remapped.reserve(symbols.size());
    // A folded child's own entry is dropped, while a kept symbol whose parent was folded stays and
    // loses its parent.
    for (const auto& [k, p] : parents) {
        auto nk = remap(k);
        if (!nk) continue;
        remapped.emplace_back(*nk, remap(p));
    }
    parents = std::move(remapped);
    for (ExtractedRelation& r : relations) r.source_symbol = remap(r.source_symbol);
}

}  // namespace kestrova::languages
