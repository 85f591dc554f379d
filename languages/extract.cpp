#include "languages/extract.h"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "languages/display_extract.h"
#include "languages/signatures.h"
#include "platform/text.h"

namespace kestrova::languages {

namespace {

bool ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool void_element(std::string_view name) {
    static constexpr std::array<std::string_view, 16> kVoid = {
        "area", "base", "br",    "col",    "embed", "hr",  "img",    "input",
        "link", "meta", "param", "source", "track", "wbr", "keygen", "command"};
    return std::find(kVoid.begin(), kVoid.end(), name) != kVoid.end();
}

std::size_t html_depth(std::string_view s) {
    std::size_t depth = 0;
    std::size_t deepest = 0;
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t lt = s.find('<', i);
        if (lt == std::string_view::npos || lt + 1 >= s.size()) break;
        char next = s[lt + 1];
        if (next == '/') {
            if (depth > 0) --depth;
            i = lt + 2;
        } else if (ascii_letter(next)) {
            std::size_t j = lt + 1;
            std::string name;
            while (j < s.size() &&
                   (ascii_letter(s[j]) || (s[j] >= '0' && s[j] <= '9') || s[j] == '-')) {
                name.push_back(lower(s[j]));
                ++j;
            }
            std::size_t gt = s.find('>', j);
            bool self_closing = gt != std::string_view::npos && gt > j && s[gt - 1] == '/';
            if (!self_closing && !void_element(name)) {
                ++depth;
                deepest = std::max(deepest, depth);
            }
            i = gt == std::string_view::npos ? s.size() : gt + 1;
        } else {
            i = lt + 1;
        }
    }
    return deepest;
}

std::size_t bracket_depth(std::string_view s) {
    std::size_t depth = 0;
    std::size_t deepest = 0;
    for (char c : s) {
        if (c == '{' || c == '(' || c == '[') {
            deepest = std::max(deepest, ++depth);
        } else if ((c == '}' || c == ')' || c == ']') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

struct Position {
    std::uint64_t line;
    std::uint64_t col;
};

Position start_of(TSNode n) {
    TSPoint p = ts_node_start_point(n);
    return {std::uint64_t{p.row} + 1, p.column};
}

Position end_of(TSNode n) {
    TSPoint p = ts_node_end_point(n);
    return {std::uint64_t{p.row} + 1, p.column};
}

// White space as the grammars' lexers skip it between tokens.
bool blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Where a symbol's text ends: just after its last character that is not white space. Some
// nodes take white space with them: an #include its line break, an HTML void element
// (<link>, <input>, ...) or an element the next tag closes the line break and the indentation
// up to that tag, a node ending in a line comment the blanks at the end of that line. Such a
// node ends on the line of its last other character, at the column after it. The byte range
// stays the node's.
Position last_character_end(TSNode n, std::string_view source) {
    const std::uint32_t start = ts_node_start_byte(n);
    const std::uint32_t end = ts_node_end_byte(n);
    std::uint32_t e = std::min<std::size_t>(end, source.size());
    std::uint64_t breaks = 0;
    while (e > start && blank(source[e - 1])) {
        if (source[e - 1] == '\n') ++breaks;
        --e;
    }
    if (e == end) return end_of(n);
    if (e == start) return start_of(n);
    Position p = end_of(n);
    p.line -= breaks;
    std::size_t line_start = source.rfind('\n', e - 1);
    p.col = e - (line_start == std::string_view::npos ? 0 : line_start + 1);
    return p;
}

bool html_raw_text_tag(TSNode node, std::string_view source) {
    for (TSNode child : ts::children(node)) {
        if (ts::kind(child) != "start_tag") continue;
        for (TSNode grand : ts::children(child)) {
            if (ts::kind(grand) != "tag_name") continue;
            std::string name = ts::node_text(grand, source);
            for (char& c : name) c = lower(c);
            if (name == "script" || name == "style" || name == "textarea" || name == "title") {
                return true;
            }
        }
    }
    return false;
}

bool suppressed(TSNode node, std::string_view source, std::string_view language,
                bool inside_raw_text) {
    std::string text = ts::node_text(node, source);
    std::string_view t = platform::text::trim_unicode(text);
    if (language == "typescript" || language == "tsx") {
        return t.starts_with("import(") || t.starts_with("&#");
    }
    if (language == "rust") return t == "_" || t == "&raw";
    if (language == "html") {
        if (t == "&" || t.starts_with("& ") || t.starts_with("&\t") || t.starts_with("&\n")) {
            return true;
        }
        return inside_raw_text;
    }
    if (language == "css") {
        if (t.empty() || t.find('%') == std::string_view::npos) return false;
        return std::all_of(t.begin(), t.end(), [](char c) {
            return (c >= '0' && c <= '9') || c == '%' || c == '.' || c == ',' || c == ' ' ||
                   c == '\t';
        });
    }
    return false;
}

}  // namespace

std::size_t max_nesting_depth(std::string_view source, std::string_view language) {
    return language == "html" ? html_depth(source) : bracket_depth(source);
}

std::expected<ts::Tree, ParseError> parse_tree(std::string_view source,
                                               const LanguageConfig& config) {
    // One parser per thread, kept from file to file: making one allocates its stacks and
    // lexer afresh. Setting the language resets whatever the last parse left in it.
    thread_local ts::Parser parser;
    if (!parser.set_language(config.language)) {
        std::uint32_t abi = config.language ? ts_language_abi_version(config.language) : 0;
        return std::unexpected(
            ParseError{"Failed to set language: incompatible language version " +
                       std::to_string(abi) + "; this runtime reads versions " +
                       std::to_string(TREE_SITTER_MIN_COMPATIBLE_LANGUAGE_VERSION) + " to " +
                       std::to_string(TREE_SITTER_LANGUAGE_VERSION)});
    }
    if (source.size() > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(ParseError{"Failed to parse file"});
    }
    if (max_nesting_depth(source, config.name) >= kMaxNestingDepth) {
        return std::unexpected(ParseError{"Failed to parse file", true});
    }
    auto tree = parser.parse(source);
    if (!tree) return std::unexpected(ParseError{"Failed to parse file"});
    return std::move(*tree);
}

void collect_errors(TSNode node, std::string_view source, std::string_view language,
                    std::vector<ExtractedDiagnostic>& out) {
    const bool html = language == "html";
    // raw_text[k] tells whether the k-th node on the path from `node` down is an element
    // whose start tag names script, style, textarea or title; inside counts them.
    std::vector<bool> raw_text;
    std::size_t inside = 0;
    ts::TreeCursor cursor(node);
    while (true) {
        TSNode current = cursor.node();
        bool descend = false;
        bool missing = ts_node_is_missing(current);
        if (missing || ts::is_error(current)) {
            if (missing || !suppressed(current, source, language, inside > 0)) {
                Position s = start_of(current);
                Position e = end_of(current);
                out.push_back({"error",
                               missing ? "Missing " + std::string(ts::kind(current))
                                       : std::string("Syntax error"),
                               s.line, e.line, s.col + 1, e.col + 1});
            }
        } else {
            descend = ts_node_has_error(current);
        }
        if (descend && cursor.first_child()) {
            bool raw = html && html_raw_text_tag(current, source);
            raw_text.push_back(raw);
            if (raw) ++inside;
            continue;
        }
        while (!cursor.next_sibling()) {
            if (raw_text.empty() || !cursor.parent()) return;
            if (raw_text.back()) --inside;
            raw_text.pop_back();
        }
    }
}

namespace {

// A definition match, before the hooks name it.
struct Found {
    std::size_t entry;
    TSNode name_node;
    TSNode definition;
    std::string name;
    std::optional<std::string> visibility;
    Position start;
};

using FoundRelation = std::pair<ExtractedRelation, std::size_t>;  // (relation, entry)

// The capture indexes the extraction reads, looked up once per query.
struct Captures {
    std::optional<std::uint32_t> name;
    std::optional<std::uint32_t> definition;
    std::optional<std::uint32_t> visibility;

    explicit Captures(const ts::Query& query)
        : name(query.capture_index("name")),
          definition(query.capture_index("definition")),
          visibility(query.capture_index("visibility")) {}
};

// One match of a definition pattern of `entry`, its predicates already checked.
void take_definition(const TSQueryMatch& match, std::size_t entry, const Captures& captures,
                     std::string_view source, std::vector<Found>& found) {
    if (!captures.name) return;
    std::optional<TSNode> name_node, definition_node, visibility_node;
    for (std::uint16_t c = 0; c < match.capture_count; ++c) {
        const TSQueryCapture& cap = match.captures[c];
        if (!name_node && cap.index == *captures.name) name_node = cap.node;
        if (!definition_node && captures.definition && cap.index == *captures.definition) {
            definition_node = cap.node;
        }
        if (!visibility_node && captures.visibility && cap.index == *captures.visibility) {
            visibility_node = cap.node;
        }
    }
    if (!name_node) return;
    TSNode definition = definition_node.value_or(*name_node);
    Found f{entry, *name_node, definition, {}, std::nullopt, start_of(definition)};
    if (visibility_node) f.visibility = ts::node_text(*visibility_node, source);
    found.push_back(std::move(f));
}

// One match of a reference pattern of `entry`, its predicates already checked.
void take_reference(const TSQueryMatch& match, std::size_t entry, const Captures& captures,
                    std::string_view source, const LanguageConfig& config,
                    std::vector<FoundRelation>& found) {
    if (!captures.name) return;
    const TSQueryCapture* name = nullptr;
    for (std::uint16_t c = 0; c < match.capture_count; ++c) {
        if (match.captures[c].index == *captures.name) {
            name = &match.captures[c];
            break;
        }
    }
    if (name == nullptr) return;
    std::string target = ts::node_text(name->node, source);
    if (target.empty()) return;
    Position p = start_of(name->node);
    found.push_back({ExtractedRelation{std::nullopt, std::move(target), p.line, p.col,
                                       config.references[entry].second},
                     entry});
}

std::size_t entry_of(const MergedQuery& query, const TSQueryMatch& match) {
    return match.pattern_index < query.entry_of_pattern.size()
               ? query.entry_of_pattern[match.pattern_index]
               : 0;
}

// The symbols of the definition matches, in the order the cursor gave them.
std::vector<ExtractedSymbol> finish_symbols(std::vector<Found> found, const ts::Tree& tree,
                                            std::string_view source, const LanguageConfig& config) {
    // The hooks and everything after them may look at ancestors and siblings: index them
    // once for all the definitions rather than walking down from the root each time.
    std::vector<TSNode> targets;
    targets.reserve(found.size());
    for (const Found& f : found) targets.push_back(f.definition);
    ts::NodeIndex index(tree.root(), targets);
    if (config.symbol_name != nullptr) {
        std::erase_if(found, [&](Found& f) {
            auto name = config.symbol_name(f.name_node, f.definition, source);
            if (!name) return true;
            f.name = std::move(*name);
            return false;
        });
    } else {
        for (Found& f : found) f.name = ts::node_text(f.name_node, source);
    }
    std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
        return std::tie(a.start.line, a.start.col, a.entry) <
               std::tie(b.start.line, b.start.col, b.entry);
    });
    // Duplicates go before the costly parts: those are pure functions of what decides
    // equality here, so the result is the same as making every symbol first.
    std::vector<Found> kept;
    kept.reserve(found.size());
    for (Found& f : found) {
        SymbolKind kind = config.definitions[f.entry].second;
        if (!kept.empty()) {
            const Found& last = kept.back();
            if (last.start.line == f.start.line && last.name == f.name &&
                config.definitions[last.entry].second == kind) {
                continue;
            }
        }
        kept.push_back(std::move(f));
    }

    std::vector<ExtractedSymbol> symbols;
    symbols.reserve(kept.size());
    for (Found& f : kept) {
        ExtractedSymbol s;
        s.kind = config.definitions[f.entry].second;
        bool with_body =
            std::find(config.body_signature_kinds.begin(), config.body_signature_kinds.end(),
                      s.kind) != config.body_signature_kinds.end();
        s.signature = with_body ? extract_signature_with_body(f.definition, source)
                                : extract_signature(f.definition, source);
        s.doc_comment = extract_doc_comment(f.definition, source);
        s.display =
            extract_display(config.name, s.kind, f.definition, f.name, source, f.visibility);
        s.visibility = std::move(f.visibility);
        s.name = std::move(f.name);
        Position end = last_character_end(f.definition, source);
        s.line_start = f.start.line;
        s.col_start = f.start.col;
        s.line_end = end.line;
        s.col_end = end.col;
        s.byte_start = ts_node_start_byte(f.definition);
        s.byte_end = ts_node_end_byte(f.definition);
        symbols.push_back(std::move(s));
    }
    return symbols;
}

// The relations of the reference matches, in the order the cursor gave them.
std::vector<ExtractedRelation> finish_relations(std::vector<FoundRelation> found) {
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        return std::tie(a.first.line, a.first.col, a.second) <
               std::tie(b.first.line, b.first.col, b.second);
    });
    std::vector<ExtractedRelation> out;
    out.reserve(found.size());
    for (auto& [r, entry] : found) {
        if (!out.empty() && out.back().line == r.line && out.back().col == r.col &&
            out.back().target_name == r.target_name) {
            continue;
        }
        out.push_back(std::move(r));
    }
    return out;
}

ParseError broken_definitions(const LanguageConfig& config, const CompiledQueries& compiled) {
    return ParseError{config.name +
                      " symbol query does not compile: " + compiled.definitions.error().message};
}

}  // namespace

std::expected<std::vector<ExtractedSymbol>, ParseError> symbols_from_tree(
    const ts::Tree& tree, std::string_view source, const LanguageConfig& config) {
    const CompiledQueries& compiled = config.compiled_queries();
    if (!compiled.definitions) return std::unexpected(broken_definitions(config, compiled));
    const MergedQuery& defs = *compiled.definitions;
    const Captures captures(defs.query);
    std::vector<Found> found;
    // Kept per thread like the parser; exec starts it afresh on each tree.
    thread_local ts::QueryCursor cursor;
    cursor.exec(defs.query, tree.root());
    TSQueryMatch match;
    while (cursor.next_match(match)) {
        if (!captures.name || !defs.query.predicates_hold(match, source)) continue;
        take_definition(match, entry_of(defs, match), captures, source, found);
    }
    return finish_symbols(std::move(found), tree, source, config);
}

std::vector<ExtractedRelation> relations_from_tree(const ts::Tree& tree, std::string_view source,
                                                   const LanguageConfig& config) {
    const CompiledQueries& compiled = config.compiled_queries();
    if (!compiled.references) return {};
    const MergedQuery& refs = *compiled.references;
    const Captures captures(refs.query);
    if (!captures.name) return {};
    std::vector<FoundRelation> found;
    thread_local ts::QueryCursor cursor;
    cursor.exec(refs.query, tree.root());
    TSQueryMatch match;
    while (cursor.next_match(match)) {
        if (!refs.query.predicates_hold(match, source)) continue;
        take_reference(match, entry_of(refs, match), captures, source, config, found);
    }
    return finish_relations(std::move(found));
}

std::expected<TreeFacts, ParseError> facts_from_tree(const ts::Tree& tree, std::string_view source,
                                                     const LanguageConfig& config) {
    const CompiledQueries& compiled = config.compiled_queries();
    if (!compiled.combined) {
        auto symbols = symbols_from_tree(tree, source, config);
        if (!symbols) return std::unexpected(std::move(symbols.error()));
        return TreeFacts{std::move(*symbols), relations_from_tree(tree, source, config)};
    }
    // The query cursor's walk over every node of the tree costs more than most matches do:
    // one walk serves both sets of patterns. Each pattern's matches come in the same order
    // as from its own query, so the sorting and the removal of duplicates keep what they
    // kept.
    const MergedQuery& both = *compiled.combined;
    const Captures captures(both.query);
    const std::size_t definitions = config.definitions.size();
    std::vector<Found> found;
    std::vector<FoundRelation> found_relations;
    thread_local ts::QueryCursor cursor;
    cursor.exec(both.query, tree.root());
    TSQueryMatch match;
    while (cursor.next_match(match)) {
        if (!captures.name || !both.query.predicates_hold(match, source)) continue;
        std::size_t entry = entry_of(both, match);
        if (entry < definitions) {
            take_definition(match, entry, captures, source, found);
        } else {
            take_reference(match, entry - definitions, captures, source, config, found_relations);
        }
    }
    return TreeFacts{finish_symbols(std::move(found), tree, source, config),
                     finish_relations(std::move(found_relations))};
}

}  // namespace kestrova::languages
