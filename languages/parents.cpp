/*
 * Links extracted symbols to their parents and relations to the symbols they come from. Parents
 * start from byte containment, or for CSS also from names, and resolve_parents_for_config then
 * adjusts them for file-scoped namespaces and structural tags, clears those of imports and cuts
 * loops last. Sources are found by line, or in CSS by byte position within the rules of the syntax
 * tree. Symbols are referred to by their index in the input vector throughout, so that vector must
 * keep its order between the calls.
 */
#include "languages/parents.h"

#include <algorithm>
#include <numeric>
#include <queue>
#include <string>
#include <tuple>
#include <unordered_map>

#include "platform/text.h"

namespace kestrova::languages {

namespace {

// Relies on byte_end not being below byte_start, as the unsigned difference would wrap to a huge
// span.
std::uint64_t span(const ExtractedSymbol& s) {
    return s.byte_end - s.byte_start;
}

bool contains(const ExtractedSymbol& p, const ExtractedSymbol& c) {
    return p.byte_start <= c.byte_start && p.byte_end >= c.byte_end;
}

// The two best (span, index) candidates seen, distinct indexes.
struct Best2 {
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::pair<std::uint64_t, std::size_t> first{0, kNone};
    std::pair<std::uint64_t, std::size_t> second{0, kNone};

    // Pairs compare by span, then index, so equal spans favour the earlier symbol. Distinct
    // indexes depend on the caller: adding the same pair twice would fill both places with it.
    void add(std::pair<std::uint64_t, std::size_t> c) {
        if (c.second == kNone) return;
        if (first.second == kNone || c < first) {
            second = first;
            first = c;
        } else if (second.second == kNone || c < second) {
            second = c;
        }
    }
    void merge(const Best2& o) {
        add(o.first);
        add(o.second);
    }
};

// Breaks every loop of parent links: links are taken in symbol order and one whose parent
// chain already leads back to the symbol is dropped.
void cut_loops(ParentList& parents) {
    std::vector<std::size_t> root(parents.size());
    std::iota(root.begin(), root.end(), std::size_t{0});
    // Union-find whose representative of a set is always the top of that tree.
    auto find = [&](std::size_t x) {
        std::size_t r = x;
        while (root[r] != r) r = root[r];
        while (root[x] != r) {
            std::size_t next = root[x];
            root[x] = r;
            x = next;
        }
        return r;
    };
    for (auto& [child, parent] : parents) {
        if (!parent) continue;
        // A child is still the top of its tree when its link is examined, so comparing it with the
        // top of the parent's tree finds every loop. Two symbols of equal range show it: 0 gets
        // parent 1 and 1 gets parent 0. The link 0 to 1 is kept, then the top above 0 is 1 itself,
        // and the second link is dropped. An index past the end is dropped too.
        if (*parent >= parents.size() || find(*parent) == child) {
            parent.reset();
            continue;
        }
        root[child] = find(*parent);
    }
}

}  // namespace

ParentList resolve_parents(const std::vector<ExtractedSymbol>& symbols) {
    const std::size_t n = symbols.size();
    ParentList out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = {i, std::nullopt};
    if (n < 2) return out;

    // Sweep by start: every candidate starting at or before a symbol is in a Fenwick tree
    // keyed by its end (reversed, so "ends at or after" is a prefix), keeping the two
    // smallest (span, index) pairs; the symbol itself may be one of them.
    std::vector<std::uint64_t> ends;
    ends.reserve(n);
    for (const auto& s : symbols) ends.push_back(s.byte_end);
    std::sort(ends.begin(), ends.end());
    ends.erase(std::unique(ends.begin(), ends.end()), ends.end());
    const std::size_t m = ends.size();
    auto slot = [&](std::uint64_t end) {  // 1-based, larger ends first
        // With ends 10, 20 and 30, end 30 gets slot 1 and end 10 slot 3, so slots 1 to 2 hold
        // exactly the ends of 20 or more.
        std::size_t pos = std::lower_bound(ends.begin(), ends.end(), end) - ends.begin();
        return m - pos;
    };
    std::vector<Best2> tree(m + 1);

    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return std::tie(symbols[a].byte_start, a) < std::tie(symbols[b].byte_start, b);
    });
    std::size_t inserted = 0;
    for (std::size_t qi = 0; qi < n; ++qi) {
        std::size_t i = order[qi];
        // Symbols with the same start all go in before the query, even those later in the order,
        // since one of them may still contain this symbol.
        while (inserted < n && symbols[order[inserted]].byte_start <= symbols[i].byte_start) {
            std::size_t j = order[inserted++];
            if (symbols[j].kind == SymbolKind::Import) continue;
            // k & (~k + 1) is the lowest set bit: from slot 6 an update goes on to 8, while a
            // query goes back to 4.
            for (std::size_t k = slot(symbols[j].byte_end); k <= m; k += k & (~k + 1)) {
                tree[k].add({span(symbols[j]), j});
            }
        }
        Best2 best;
        for (std::size_t k = slot(symbols[i].byte_end); k > 0; k -= k & (~k + 1)) {
            best.merge(tree[k]);
        }
        // Any symbol but an import is itself in the tree, which is why two candidates are kept.
        // For ranges 0-100, 10-50 and 20-30, the innermost finds spans 10 and 40; the first is
        // itself, so its parent is the one of 40.
        std::size_t p = best.first.second == i ? best.second.second : best.first.second;
        if (p != Best2::kNone) out[i].second = p;
    }
    return out;
}

ParentList resolve_css_parents(const std::vector<ExtractedSymbol>& symbols) {
    ParentList out = resolve_parents(symbols);
    std::unordered_map<std::string_view, std::size_t> by_name;
    std::optional<std::size_t> root;
    for (std::size_t i = 0; i < symbols.size(); ++i) {
        // The first symbol of a duplicated name wins. The keys are views into the symbols' own
        // names and stay valid only while the vector is unchanged.
        by_name.try_emplace(symbols[i].name, i);
        if (!root && symbols[i].kind == SymbolKind::Module && symbols[i].name == "root") root = i;
    }
    for (std::size_t i = 0; i < symbols.size(); ++i) {
        if (out[i].second) continue;
        std::optional<std::size_t> parent;
        if (symbols[i].kind != SymbolKind::Animation) {
            std::string_view current = symbols[i].name;
            while (true) {
                // Shortens the name until a known one is found, cutting at the last "__" before
                // trying a hyphen. "btn-primary-lg" tries "btn-primary", then "btn";
                // "card__title-icon" goes straight to "card". A separator at position 0 stops the
                // search, as nothing would be left before it.
                std::size_t cut = current.rfind("__");
                if (cut == std::string_view::npos) cut = current.rfind('-');
                if (cut == std::string_view::npos || cut == 0) break;
                current = current.substr(0, cut);
                auto it = by_name.find(current);
                if (it != by_name.end() && it->second != i) {
                    parent = it->second;
                    break;
                }
            }
        }
        if (!parent && root && *root != i) parent = root;
        out[i].second = parent;
    }
    return out;
}

ParentList resolve_parents_for_config(const std::vector<ExtractedSymbol>& symbols,
                                      const LanguageConfig& config) {
    ParentList out;
    switch (config.parent_strategy) {
        case ParentStrategy::Css:
            out = resolve_css_parents(symbols);
            break;
        case ParentStrategy::Containment:
            out = resolve_parents(symbols);
            break;
        case ParentStrategy::FileScopedNamespace: {
            out = resolve_parents(symbols);
            for (std::size_t ns = 0; ns < symbols.size(); ++ns) {
                if (symbols[ns].kind != SymbolKind::Module) continue;
                std::string_view sig = platform::text::trim_unicode(symbols[ns].signature);
                if (!sig.ends_with(';')) continue;
                for (std::size_t k = 0; k < symbols.size(); ++k) {
                    // A namespace written as "namespace A;" ends at its semicolon and contains
                    // nothing, so symbols starting after it that have no parent yet are attached
                    // to it. Only the first such namespace is used.
                    if (k != ns && !out[k].second &&
                        symbols[k].byte_start >= symbols[ns].byte_end) {
                        out[k].second = ns;
                    }
                }
                break;
            }
            break;
        }
    }

    if (config.structural_tags) {
        const auto& tags = *config.structural_tags;
        std::vector<std::pair<std::size_t, std::size_t>> collected;  // (symbol, level)
        std::vector<std::optional<std::size_t>> position(symbols.size());
        for (std::size_t i = 0; i < symbols.size(); ++i) {
            auto it = std::find(tags.begin(), tags.end(), symbols[i].name);
            if (it == tags.end()) continue;
            position[i] = collected.size();
            collected.emplace_back(i, static_cast<std::size_t>(it - tags.begin()));
        }
        if (collected.size() >= 2) {
            // head and body are both children of html: in the pair (head, body) the body's
            // structural parent is the html collected last before it, not the head.
            std::optional<std::size_t> last_html;
            for (std::size_t k = 0; k + 1 < collected.size(); ++k) {
                std::size_t e = collected[k].first;
                std::size_t l = collected[k + 1].first;
                if (symbols[e].name == "html") last_html = e;
                std::optional<std::size_t> target = e;
                if (symbols[e].name == "head" && symbols[l].name == "body") target = last_html;
                // Only siblings are linked, so nesting that is already known stays. With html,
                // head and body all lacking a parent, head goes under html; for the next pair the
                // target is html, and body goes there too. Without an earlier html the body is
                // left alone.
                if (target && out[*target].second == out[l].second) out[l].second = *target;
            }
            // A body that containment put inside a head (a head left open) goes up to the
            // head's own parent.
            for (const auto& [b, level] : collected) {
                const auto& parent = out[b].second;
                if (symbols[b].name == "body" && parent && symbols[*parent].name == "head") {
                    out[b].second = out[*parent].second;
                }
            }
            for (std::size_t s = 0; s < symbols.size(); ++s) {
                if (position[s] || !out[s].second || !position[*out[s].second]) continue;
                std::size_t p = *out[s].second;
                std::size_t g = collected[*position[p]].second;
                std::optional<std::size_t> best;
                std::size_t best_level = 0;
                for (const auto& [c, level] : collected) {
                    // Looks again at ordinary symbols whose parent is a structural tag. Among the
                    // tags that contain the symbol and stand no earlier in the list than its
                    // parent, the latest in the list wins, and on a tie the one collected last.
                    // With the list html, head, body, a symbol under head that body also contains
                    // moves to body.
                    if (level < g || !contains(symbols[c], symbols[s])) continue;
                    if (!best || level >= best_level) {
                        best = c;
                        best_level = level;
                    }
                }
                if (best && *best != p) out[s].second = best;
            }
        }
    }

    for (std::size_t i = 0; i < symbols.size(); ++i) {
        if (symbols[i].kind == SymbolKind::Import) out[i].second.reset();
    }
    // This has to come last: equal ranges and the adjustments above can both make links that lead
    // back to their start.
    cut_loops(out);
    return out;
}

// Reads the first word after each marker in a signature as an animation name and records it as a
// call: "animation: fade 2s" gives "fade". A symbol with both markers can give two relations, each
// placed at the symbol's own start.
std::vector<ExtractedRelation> extract_animation_relations(
    const std::vector<ExtractedSymbol>& symbols) {
    std::vector<ExtractedRelation> out;
    for (std::size_t i = 0; i < symbols.size(); ++i) {
        const ExtractedSymbol& s = symbols[i];
        if (s.kind == SymbolKind::Import || s.kind == SymbolKind::Animation) continue;
        for (std::string_view marker :
             {std::string_view("animation: "), std::string_view("animation-name: ")}) {
            std::size_t at = s.signature.find(marker);
            if (at == std::string::npos) continue;
            std::string_view rest = std::string_view(s.signature).substr(at + marker.size());
            auto blank = [](std::string_view t) {
                auto [c, len] = platform::text::decode_first(t);
                // Bytes that cannot be decoded count as one non-blank byte, so the scan over the
                // word always moves forward.
                return std::pair{len != 0 && platform::text::is_unicode_whitespace(c),
                                 len == 0 ? std::size_t{1} : len};
            };
            while (!rest.empty()) {
                auto [is_blank, len] = blank(rest);
                if (!is_blank) break;
                rest.remove_prefix(len);
            }
            std::size_t word_end = 0;
            while (word_end < rest.size()) {
                auto [is_blank, len] = blank(rest.substr(word_end));
                if (is_blank) break;
                word_end += len;
            }
            std::string_view word = rest.substr(0, word_end);
            while (word.ends_with(';')) word.remove_suffix(1);
            while (word.ends_with('}')) word.remove_suffix(1);
            if (word.empty()) continue;
            out.push_back({i, std::string(word), s.line_start, s.col_start, RelationKind::Calls});
        }
    }
    return out;
}

namespace {

// The ranges of CSS rules: the whole rule, and its prelude (the selectors, up to its block).
struct CssRule {
    std::uint32_t start;
    std::uint32_t end;
    std::uint32_t prelude_end;
};

std::vector<CssRule> css_rules(TSNode root) {
    std::vector<CssRule> rules;
    ts::TreeCursor cursor(root);
    while (true) {
        TSNode node = cursor.node();
        std::string_view kind = ts::kind(node);
        if (kind == "rule_set" || kind == "keyframes_statement") {
            // A rule without a block keeps its own end here, so its whole range counts as prelude
            // and no relation inside it gets a source.
            std::uint32_t prelude_end = ts_node_end_byte(node);
            for (TSNode child : ts::children(node)) {
                std::string_view k = ts::kind(child);
                if (k == "block" || k == "keyframe_block_list") {
                    prelude_end = ts_node_start_byte(child);
                    break;
                }
            }
            rules.push_back({ts_node_start_byte(node), ts_node_end_byte(node), prelude_end});
        }
        // Visits parents before children, which gives the rules in order of their start; the
        // binary search over them depends on that.
        if (cursor.first_child()) continue;
        while (!cursor.next_sibling()) {
            if (!cursor.parent()) return rules;
        }
    }
}

void assign_css_sources(std::vector<ExtractedRelation>& relations,
                        const std::vector<ExtractedSymbol>& symbols, const ts::Tree& tree,
                        std::string_view source) {
    std::vector<std::size_t> line_starts{0};
    for (std::size_t i = 0; i < source.size(); ++i) {
        if (source[i] == '\n') line_starts.push_back(i + 1);
    }
    std::vector<CssRule> rules = css_rules(tree.root());  // in document order
    std::vector<std::size_t> by_start(symbols.size());
    std::iota(by_start.begin(), by_start.end(), std::size_t{0});
    std::sort(by_start.begin(), by_start.end(), [&](std::size_t a, std::size_t b) {
        return std::tie(symbols[a].byte_start, a) < std::tie(symbols[b].byte_start, b);
    });
    for (ExtractedRelation& r : relations) {
        r.source_symbol.reset();
        if (r.line == 0 || r.line > line_starts.size()) continue;
        std::uint64_t at = line_starts[r.line - 1] + r.col;
        // The innermost rule holding the position: the last one starting at or before it
        // whose range holds it (rules nest or are apart).
        const CssRule* rule = nullptr;
        auto it = std::upper_bound(rules.begin(), rules.end(), at,
                                   [](std::uint64_t v, const CssRule& c) { return v < c.start; });
        while (it != rules.begin()) {
            --it;
            if (it->start <= at && at < it->end) {
                rule = &*it;
                break;
            }
        }
        // A position in the selectors themselves gets no source; only the body of a rule refers to
        // something on its behalf.
        if (rule == nullptr || at < rule->prelude_end) continue;
        auto first = std::lower_bound(
            by_start.begin(), by_start.end(), rule->start,
            [&](std::size_t s, std::uint32_t v) { return symbols[s].byte_start < v; });
        std::optional<std::size_t> best;
        for (auto s = first; s != by_start.end() && symbols[*s].byte_start < rule->prelude_end;
             ++s) {
            // Several selectors can share one rule; the symbol with the lowest index stands for
            // all of them. If none starts in the prelude, the source stays empty.
            if (!best || *s < *best) best = *s;
        }
        r.source_symbol = best;
    }
}

}  // namespace

void assign_relation_sources(std::vector<ExtractedRelation>& relations,
                             const std::vector<ExtractedSymbol>& symbols, const ts::Tree& tree,
                             std::string_view source, const LanguageConfig& config) {
    if (config.name == "css") {
        assign_css_sources(relations, symbols, tree, source);
        return;
    }
    // Sweep by line: symbols open at their first line; the best open symbol (smallest span,
    // then lowest index) is dropped for good once its last line is behind.
    std::vector<std::size_t> by_line(symbols.size());
    std::iota(by_line.begin(), by_line.end(), std::size_t{0});
    std::sort(by_line.begin(), by_line.end(), [&](std::size_t a, std::size_t b) {
        return symbols[a].line_start < symbols[b].line_start;
    });
    std::vector<std::size_t> queries(relations.size());
    std::iota(queries.begin(), queries.end(), std::size_t{0});
    // Lines must not decrease from one query to the next, because a symbol popped for an earlier
    // line is never put back.
    std::stable_sort(queries.begin(), queries.end(), [&](std::size_t a, std::size_t b) {
        return relations[a].line < relations[b].line;
    });
    using Entry = std::pair<std::uint64_t, std::size_t>;  // (span, index)
    std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> open;
    std::size_t next = 0;
    for (std::size_t q : queries) {
        std::uint64_t line = relations[q].line;
        while (next < by_line.size() && symbols[by_line[next]].line_start <= line) {
            std::size_t s = by_line[next++];
            open.push({span(symbols[s]), s});
        }
        while (!open.empty() && symbols[open.top().second].line_end < line) open.pop();
        relations[q].source_symbol =
            open.empty() ? std::nullopt : std::optional<std::size_t>(open.top().second);
    }
}

}  // namespace kestrova::languages
