// Display records of CSS and HTML symbols.

#include <algorithm>
#include <array>
#include <string>

#include "languages/display_helpers.h"

namespace kestrova::languages {

// Turns CSS selectors and HTML elements into display records by reading the syntax tree near the
// symbol's node. The CSS side labels a selector with a prefix chosen by symbol kind, climbs to the
// enclosing rule and splits its declarations at the colon into property rows. The HTML side
// filters the start tag's attributes through a fixed list, then adds the element's own text as a
// last row. Both cap the number of rows, and neither keeps state between calls.
SymbolDisplay css::extract_selector(TSNode node, std::string_view name, std::string_view source,
                                    std::string_view prefix) {
    SymbolDisplay d;
    d.label = std::string(prefix) + std::string(name);
    TSNode rule = ts::self_or_ancestor(node, "rule_set", 5);
    // With no rule_set within reach of the search, the record is just the label.
    if (is_null(rule)) return d;
    TSNode block = first(rule, "block");
    for (TSNode decl : children_of_kind(block, "declaration")) {
        std::string t = str(decl, source);
        std::string_view v = trim(t);
        while (v.ends_with(';')) v.remove_suffix(1);
        // Only the first colon separates, so `background: url(data:abc)` gives the value
        // "url(data:abc)". Text without a colon, or with nothing before it, is skipped.
        std::size_t colon = v.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view property = trim(v.substr(0, colon));
        if (property.empty()) continue;
        d.details.push_back(
            row(std::string(property), std::string(trim(v.substr(colon + 1))), "property"));
        // The limit counts rows added, so skipped declarations do not use up any of the six
        // places.
        if (d.details.size() == 6) break;
    }
    return d;
}

// The kind decides the sigil: "box" becomes ".box", "#box" or ":box".
SymbolDisplay css::extract(SymbolKind kind, TSNode node, std::string_view name,
                           std::string_view source) {
    switch (kind) {
        case SymbolKind::Class:
            return extract_selector(node, name, source, ".");
        case SymbolKind::Const:
            return extract_selector(node, name, source, "#");
        case SymbolKind::Module:
            return extract_selector(node, name, source, ":");
        case SymbolKind::Import:
            return {"@import " + std::string(trim(name)), {}, {}};
        case SymbolKind::Animation:
            return {"@keyframes " + std::string(name), {"animation"}, {}};
        default:
            return {std::string(name), {}, {}};
    }
}

namespace {

// Names are compared exactly, so case matters. The size must match the list: a larger one would
// leave empty entries that match an empty attribute name.
constexpr std::array<std::string_view, 18> kShownAttributes = {
    "id",     "src",     "alt",     "for",      "rel",        "href",
    "lang",   "name",    "class",   "value",    "title",      "action",
    "method", "charset", "content", "property", "http-equiv", "placeholder"};

}  // namespace

SymbolDisplay html::extract(SymbolKind kind, TSNode node, std::string_view name,
                            std::string_view source) {
    if (kind == SymbolKind::Import) return {std::string(unquote(name)), {}, {}};
    if (kind != SymbolKind::Element) return {std::string(name), {}, {}};
    SymbolDisplay d;
    d.label = "<" + std::string(name) + ">";
    TSNode start = first(node, "start_tag");
    for (TSNode attr : children_of_kind(start, "attribute")) {
        TSNode name_node = field(attr, "name");
        // Without a "name" field, the attribute's first child is taken as its name.
        if (is_null(name_node)) name_node = ts_node_child(attr, 0);
        if (is_null(name_node)) continue;
        std::string attr_name = str(name_node, source);
        if (std::find(kShownAttributes.begin(), kShownAttributes.end(), attr_name) ==
            kShownAttributes.end()) {
            continue;
        }
        TSNode value_node = field(attr, "value");
        // By position the children are name, equals sign and value, hence index 2. An attribute
        // written without a value has no such child and gets a row with nullopt.
        if (is_null(value_node)) value_node = ts_node_child(attr, 2);
        std::optional<std::string> value;
        // unquote returns a view into the temporary string, so the copy has to be made in this
        // same expression.
        if (!is_null(value_node)) value = std::string(unquote(str(value_node, source)));
        d.details.push_back(row(attr_name, value, "attribute"));
    }
    std::string buffer;
    // Only text directly under the element is read: `<p>Hello <b>big</b> world</p>` gives "Hello
    // world".
    for (TSNode child : children_of_kind(node, "text")) {
        std::string t = str(child, source);
        std::string_view piece = trim(t);
        if (piece.empty()) continue;
        if (!buffer.empty()) buffer.push_back(' ');
        buffer.append(piece);
    }
    std::string clipped = clip(buffer, 50);
    if (!clipped.empty()) d.details.push_back(row("text", clipped, "text"));
    // The text row comes last, so it is the first to go: three attributes leave room for it, four
    // do not.
    if (d.details.size() > 4) d.details.resize(4);
    return d;
}

}  // namespace kestrova::languages
