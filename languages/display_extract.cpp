/*
 * Turns a symbol's syntax node into a display record by handing it to the extractor of its
 * language, or builds a plain record from kind, name and visibility when the language has none.
 * The rest is a set of stateless helpers that walk direct children and cut or tidy text. Node text
 * is read from the source passed beside the node, so both must belong to the same parse. The
 * helpers that return views point into the text they were given, which must outlive them.
 */
#include "languages/display_extract.h"

#include <algorithm>

#include "languages/display_helpers.h"
#include "platform/text.h"

namespace kestrova::languages {

SymbolDisplay fallback(SymbolKind kind, std::string_view name,
                       const std::optional<std::string>& visibility) {
    SymbolDisplay d;
    std::string n(name);
    switch (kind) {
        case SymbolKind::Function:
            d.label = "fn " + n;
            break;
        case SymbolKind::Struct:
            d.label = "struct " + n;
            break;
        case SymbolKind::Enum:
            d.label = "enum " + n;
            break;
        case SymbolKind::Trait:
            d.label = "trait " + n;
            break;
        case SymbolKind::Impl:
            d.label = "impl " + n;
            break;
        case SymbolKind::Interface:
            d.label = "interface " + n;
            break;
        case SymbolKind::Class:
            d.label = "class " + n;
            break;
        case SymbolKind::Module:
            d.label = "mod " + n;
            break;
        case SymbolKind::Element:
            d.label = "<" + n + ">";
            break;
        // Kinds without a prefix of their own, such as constants, show the bare name.
        default:
            d.label = n;
            break;
    }
    if (visibility) {
        std::string_view v = platform::text::trim_unicode(*visibility);
        // Only the start of the trimmed text counts: "  pub(crate) " gives "pub" and "exported"
        // gives "export", while "private" gives no badge.
        if (v.size() >= 3 && v.starts_with("pub")) {
            d.badges.push_back("pub");
        } else if (v.size() >= 6 && v.starts_with("export")) {
            d.badges.push_back("export");
        }
    }
    return d;
}

SymbolDisplay extract_display(std::string_view language, SymbolKind kind, TSNode node,
                              std::string_view name, std::string_view source,
                              const std::optional<std::string>& visibility) {
    // Names are compared exactly, case included, so "Rust" ends up in the fallback.
    if (language == "c") return c::extract(kind, node, name, source);
    if (language == "cpp") return cpp::extract(kind, node, name, source);
    if (language == "css") return css::extract(kind, node, name, source);
    if (language == "csharp") return csharp::extract(kind, node, name, source);
    if (language == "go") return go::extract(kind, node, name, source);
    if (language == "rust") return rust_lang::extract(kind, node, name, source);
    if (language == "typescript" || language == "tsx") {
        return typescript::extract(kind, node, name, source);
    }
    if (language == "javascript" || language == "jsx") {
        return javascript::extract(kind, node, name, source);
    }
    if (language == "python") return python::extract(kind, node, name, source);
    if (language == "html") return html::extract(kind, node, name, source);
    return fallback(kind, name, visibility);
}

std::string clip(std::string_view text, std::size_t max) {
    if (platform::text::count_scalars(text) <= max) return std::string(text);
    // Room is kept for the three dots. The test for small limits stops the unsigned subtraction
    // from wrapping; the result is then "..." even though that is longer than max.
    std::size_t keep = max < 3 ? 0 : max - 3;
    std::size_t i = 0;
    for (std::size_t n = 0; n < keep && i < text.size(); ++n) {
        // Steps over one lead byte and then its continuation bytes (10xxxxxx), so a cut never
        // splits a character. Six two-byte characters with max 5 keep two of them, four bytes,
        // plus the dots.
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    }
    return std::string(text.substr(0, i)) + "...";
}

std::string text(TSNode node, std::string_view source) {
    return ts::node_text(node, source);
}

std::optional<TSNode> child_by_kind(TSNode node, std::string_view kind) {
    ts::TreeCursor cursor(node);
    if (!cursor.first_child()) return std::nullopt;
    do {
        if (ts::kind(cursor.node()) == kind) return cursor.node();
    } while (cursor.next_sibling());
    return std::nullopt;
}

// These run for every symbol of every file: they walk the children with one cursor and
// keep only what they return, rather than listing every child first.
std::vector<TSNode> field_children(TSNode n, std::string_view name) {
    std::vector<TSNode> out;
    if (is_null(n)) return out;
    // Field names are unique in a grammar, so the field's id stands for its name; a name the
    // grammar does not have (id 0, which also means "in no field") matches no child.
    const TSFieldId id = ts_language_field_id_for_name(ts_node_language(n), name.data(),
                                                       static_cast<std::uint32_t>(name.size()));
    if (id == 0) return out;
    // A raw cursor owns memory and must reach the delete below, so no early return may be added in
    // between.
    TSTreeCursor cursor = ts_tree_cursor_new(n);
    if (ts_tree_cursor_goto_first_child(&cursor)) {
        do {
            // The field is a property of the cursor's position under its parent, not of the node,
            // which is why the cursor is asked. A field that repeats yields all its nodes.
            if (ts_tree_cursor_current_field_id(&cursor) == id) {
                out.push_back(ts_tree_cursor_current_node(&cursor));
            }
        } while (ts_tree_cursor_goto_next_sibling(&cursor));
    }
    ts_tree_cursor_delete(&cursor);
    return out;
}

// A null node gives an empty list, so the result of an absent field can be passed straight in.
std::vector<TSNode> named_children(TSNode n) {
    std::vector<TSNode> out;
    if (is_null(n)) return out;
    ts::TreeCursor cursor(n);
    if (!cursor.first_child()) return out;
    do {
        TSNode c = cursor.node();
        if (ts_node_is_named(c)) out.push_back(c);
    } while (cursor.next_sibling());
    return out;
}

std::vector<TSNode> children_of_kind(TSNode n, std::string_view kind) {
    std::vector<TSNode> out;
    if (is_null(n)) return out;
    ts::TreeCursor cursor(n);
    if (!cursor.first_child()) return out;
    do {
        TSNode c = cursor.node();
        if (ts::kind(c) == kind) out.push_back(c);
    } while (cursor.next_sibling());
    return out;
}

std::string spaced(std::string_view text) {
    return platform::text::join_words(text);
}

std::string_view trim(std::string_view text) {
    return platform::text::trim_unicode(text);
}

// Removes the prefix as often as it repeats: "::x" without ":" is "x". An empty prefix matches any
// text and would loop forever without its guard.
std::string_view drop_leading(std::string_view text, std::string_view prefix) {
    while (!prefix.empty() && text.starts_with(prefix)) text.remove_prefix(prefix.size());
    return text;
}

// Strips runs of either quote from both ends without pairing them, so a text of quotes alone
// becomes empty.
std::string_view unquote(std::string_view text) {
    while (!text.empty() && (text.front() == '"' || text.front() == '\'')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == '"' || text.back() == '\'')) text.remove_suffix(1);
    return text;
}

bool has_anonymous(TSNode n, std::string_view word) {
    if (is_null(n)) return false;
    for (TSNode c : ts::children(n)) {
        // Keywords and punctuation are anonymous nodes whose kind is their own text; the named
        // check keeps a rule of the same name from matching.
        if (!ts_node_is_named(c) && ts::kind(c) == word) return true;
    }
    return false;
}

std::string lossy(std::string_view source, std::uint32_t start, std::uint32_t end) {
    if (end <= start || start >= source.size()) return {};
    // The range is in bytes with the end excluded, and an end past the source is pulled back: 8 to
    // 20 in ten bytes reads 8 to 10.
    end = std::min<std::uint32_t>(end, static_cast<std::uint32_t>(source.size()));
    return platform::text::lossy(source.substr(start, end - start));
}

}  // namespace kestrova::languages
