// Display records of Go and Rust symbols.

#include <unicode/uchar.h>

#include <string>

#include "languages/display_helpers.h"
#include "platform/text.h"

namespace kestrova::languages {

namespace {

// An upper-case first character: ASCII A to Z or any character with the Unicode Uppercase
// property.
bool exported(std::string_view name) {
    // A length of zero gives false before c is looked at, so an empty name is never exported.
    auto [c, len] = platform::text::decode_first(name);
    if (len == 0) return false;
    // ASCII is settled here by range: "_x" starts with 0x5F and gives false. Anything from 0x80 up
    // goes to ICU, so "Ñandu" (0xD1) is upper case, while a title-case letter such as U+01C5 lacks
    // the Uppercase property and is not.
    if (c < 0x80) return c >= 'A' && c <= 'Z';
    return u_isUUppercase(static_cast<UChar32>(c));
}

// Keeps an absent node apart from an empty text: a null node gives nullopt, a node whose text
// cannot be read gives "".
std::optional<std::string> optional_text(TSNode n, std::string_view source) {
    if (is_null(n)) return std::nullopt;
    return str(n, source);
}

// Rows come in source order, receiver first, and the result goes into the label. For `func (s
// *Store) Get(id string) error` the rows are "(s *Store)" as receiver and "id" with "string" as
// param, under the label "func Get → error".
SymbolDisplay go_function(TSNode node, std::string_view name, std::string_view source) {
    SymbolDisplay d;
    if (exported(name)) d.badges.push_back("exported");
    // In the Go grammar a receiver and a parenthesised result are parameter_list nodes too, so
    // position matters: a method has its receiver at index 0 and its parameters at index 1, a
    // function has its parameters at index 0.
    std::vector<TSNode> lists = children_of_kind(node, "parameter_list");
    bool method = ts::kind(node) == "method_declaration";
    if (method && !lists.empty()) {
        d.details.push_back(row(str(lists.front(), source), std::nullopt, "receiver"));
    }
    TSNode params = field(node, "parameters");
    // Falls back to position when the node has no "parameters" field. A method with a single list
    // leaves params null, so its receiver is not read a second time as parameters.
    if (is_null(params)) {
        if (method && lists.size() >= 2) {
            params = lists[1];
        } else if (!method && !lists.empty()) {
            params = lists[0];
        }
    }
    for (TSNode p : children_of_kind(params, "parameter_declaration")) {
        std::string key = str(field(p, "name"), source);
        // An unnamed parameter, as in `func(int)`, has no name node, so its key is "" and it gets
        // no row.
        if (key.empty()) continue;
        d.details.push_back(row(key, optional_text(field(p, "type"), source), "param"));
    }
    std::string result = str(field(node, "result"), source);
    // The result text is used as written, so a parenthesised one keeps its brackets: "func F →
    // (int, error)".
    d.label = result.empty() ? "func " + std::string(name)
                             : "func " + std::string(name) + " \u2192 " + result;
    return d;
}

// Walks from the type node to its struct_type, then to the field list, and turns the leading
// declarations into rows.
SymbolDisplay go_struct(TSNode node, std::string_view name, std::string_view source) {
    SymbolDisplay d;
    d.label = "type " + std::string(name) + " struct";
    if (exported(name)) d.badges.push_back("exported");
    TSNode body = first(node, "struct_type");
    // When struct_type is not a direct child, the node under the "type" field stands in for it.
    if (is_null(body)) body = field(node, "type");
    TSNode list = first(body, "field_declaration_list");
    std::vector<TSNode> fields = children_of_kind(list, "field_declaration");
    for (std::size_t i = 0; i < fields.size() && i < 6; ++i) {
        // A declaration without a name, such as an embedded type, still gets a row: its key is
        // empty and its type is the value.
        d.details.push_back(row(str(field(fields[i], "name"), source),
                                optional_text(field(fields[i], "type"), source), "field"));
    }
    // The badge carries the full count and appears only when rows were left out: 9 declarations
    // give six rows and "9 fields", 6 give six rows and no badge.
    if (fields.size() > 6) d.badges.push_back(std::to_string(fields.size()) + " fields");
    return d;
}

// Needs no source text, because it counts nodes and lists none of them.
SymbolDisplay go_interface(TSNode node, std::string_view name) {
    SymbolDisplay d;
    d.label = "type " + std::string(name) + " interface";
    if (exported(name)) d.badges.push_back("exported");
    TSNode body = first(node, "interface_type");
    if (is_null(body)) body = field(node, "type");
    if (!is_null(body)) {
        // Counts the named nodes directly inside the body. An empty interface gets no badge.
        std::uint32_t members = ts_node_named_child_count(body);
        if (members > 0) d.badges.push_back(std::to_string(members) + " methods");
    }
    return d;
}

}  // namespace

// Picks the builder by symbol kind. Kinds without a case keep the bare name, with no badges or
// rows.
SymbolDisplay go::extract(SymbolKind kind, TSNode node, std::string_view name,
                          std::string_view source) {
    switch (kind) {
        case SymbolKind::Function:
            return go_function(node, name, source);
        case SymbolKind::Struct:
            return go_struct(node, name, source);
        case SymbolKind::Interface:
            return go_interface(node, name);
        case SymbolKind::Const: {
            SymbolDisplay d{"const " + std::string(name), {}, {}};
            if (exported(name)) d.badges.push_back("exported");
            // A constant in a group may have no value of its own, as B in `const ( A = iota; B )`,
            // and then gets no row.
            TSNode v = field(node, "value");
            if (!is_null(v)) d.details.push_back(row("value", clip(str(v, source), 30), "field"));
            return d;
        }
        case SymbolKind::Import:
            // Go import paths are written in quotes, so "fmt" is shown as fmt.
            return {std::string(unquote(name)), {}, {}};
        default:
            return {std::string(name), {}, {}};
    }
}

// ---------------------------------------------------------------------------------------
// Rust

bool rust_lang::has_visibility(TSNode node, std::string_view source) {
    for (TSNode child : children_of_kind(node, "visibility_modifier")) {
        std::string t = str(child, source);
        // A prefix test, so that `pub` and restricted forms such as `pub(crate)` both count.
        if (t.size() >= 3 && t.starts_with("pub")) return true;
    }
    return false;
}

namespace {

// Collects the badges, then one row for each parameter, then the return type for the label. `fn
// area(&self, scale: f64) -> f64` gives a receiver row "&self", a param row "scale" with "f64" and
// the label "fn area → f64".
SymbolDisplay rust_function(TSNode node, std::string_view name, std::string_view source) {
    SymbolDisplay d;
    if (rust_lang::has_visibility(node, source)) d.badges.push_back("pub");
    if (str(node, source).find("async fn") != std::string::npos) d.badges.push_back("async");
    TSNode params = first(node, "parameters");
    for (TSNode child : ts::children(params)) {
        std::string_view k = ts::kind(child);
        if (k == "self_parameter") {
            // The whole text is the key, so `self`, `&self` and `&mut self` stay distinct.
            d.details.push_back(row(str(child, source), std::nullopt, "receiver"));
        } else if (k == "parameter") {
            std::string p = str(field(child, "pattern"), source);
            // A typed receiver such as `self: Box<Self>` is parsed as an ordinary parameter. Its
            // pattern text gives it away, and the row leaves the type out.
            if (p == "self" || p == "&self" || p == "&mut self") {
                d.details.push_back(row(p, std::nullopt, "receiver"));
            } else {
                d.details.push_back(row(p, optional_text(field(child, "type"), source), "param"));
            }
        }
    }
    TSNode ret = field(node, "return_type");
    std::string r;
    if (!is_null(ret)) {
        std::string t = str(ret, source);
        // "-> u32" and "u32" both end as "u32". The trimmed view points into t, so it is copied
        // into r before t goes out of scope.
        r = std::string(trim(drop_leading(t, "->")));
    }
    d.label = r.empty() ? "fn " + std::string(name) : "fn " + std::string(name) + " \u2192 " + r;
    return d;
}

// The first `limit` children of kind `item` of the first `list` child as rows, and a count
// badge above `limit`.
void listed(SymbolDisplay& d, TSNode node, std::string_view source, std::string_view list,
            std::string_view item, std::size_t limit, std::string_view style, bool with_type,
            std::string_view noun) {
    TSNode l = first(node, list);
    // A node without such a list, for example a unit struct, keeps d as it was.
    if (is_null(l)) return;
    std::vector<TSNode> items = children_of_kind(l, item);
    for (std::size_t i = 0; i < items.size() && i < limit; ++i) {
        // Stays nullopt unless with_type is set, so enum variants show a name only.
        std::optional<std::string> value;
        if (with_type) value = optional_text(field(items[i], "type"), source);
        d.details.push_back(row(str(field(items[i], "name"), source), value, std::string(style)));
    }
    // The badge states the total, not the number hidden: 11 variants with a limit of 8 give eight
    // rows and "11 variants", while exactly 8 give no badge.
    if (items.size() > limit)
        d.badges.push_back(std::to_string(items.size()) + " " + std::string(noun));
}

// Looks only at direct children of the declaration list, so functions nested in a body are not
// counted. A function_item has a body and a function_signature_item has none: a trait with two
// signatures and one default method counts 3 when both are asked for.
std::size_t count_in_declarations(TSNode node, bool with_signatures) {
    TSNode list = first(node, "declaration_list");
    if (is_null(list)) return 0;
    std::size_t n = children_of_kind(list, "function_item").size();
    if (with_signatures) n += children_of_kind(list, "function_signature_item").size();
    return n;
}

// Common start for most Rust items. Callers append their own badges afterwards, so "pub" stays in
// front of counts such as "4 methods".
SymbolDisplay with_pub(std::string label, TSNode node, std::string_view source) {
    SymbolDisplay d{std::move(label), {}, {}};
    if (rust_lang::has_visibility(node, source)) d.badges.push_back("pub");
    return d;
}

}  // namespace

// Each case sets its own label prefix, and those that list members or count methods add them after
// the visibility badge.
SymbolDisplay rust_lang::extract(SymbolKind kind, TSNode node, std::string_view name,
                                 std::string_view source) {
    std::string n(name);
    switch (kind) {
        case SymbolKind::Function:
            return rust_function(node, name, source);
        case SymbolKind::Struct: {
            SymbolDisplay d = with_pub("struct " + n, node, source);
            listed(d, node, source, "field_declaration_list", "field_declaration", 6, "field", true,
                   "fields");
            return d;
        }
        case SymbolKind::Enum: {
            SymbolDisplay d = with_pub("enum " + n, node, source);
            listed(d, node, source, "enum_variant_list", "enum_variant", 8, "variant", false,
                   "variants");
            return d;
        }
        case SymbolKind::Trait: {
            SymbolDisplay d = with_pub("trait " + n, node, source);
            std::size_t methods = count_in_declarations(node, true);
            if (methods > 0) d.badges.push_back(std::to_string(methods) + " methods");
            return d;
        }
        case SymbolKind::Impl: {
            // Tells a trait impl from an inherent one: with the name Point, the label is "impl
            // Display for Point" or "impl Point". Rust allows no visibility on an impl block, so
            // with_pub is not used.
            TSNode trait = field(node, "trait");
            SymbolDisplay d{
                is_null(trait) ? "impl " + n : "impl " + str(trait, source) + " for " + n, {}, {}};
            // Signatures are left out here because methods in an impl block have bodies.
            std::size_t methods = count_in_declarations(node, false);
            if (methods > 0) d.badges.push_back(std::to_string(methods) + " methods");
            return d;
        }
        case SymbolKind::Const: {
            SymbolDisplay d = with_pub("const " + n, node, source);
            TSNode t = field(node, "type");
            if (!is_null(t)) d.details.push_back(row("type", str(t, source), "field"));
            return d;
        }
        case SymbolKind::Static:
            return with_pub("static " + n, node, source);
        case SymbolKind::TypeAlias:
            return with_pub("type " + n, node, source);
        case SymbolKind::Module:
            return with_pub("mod " + n, node, source);
        case SymbolKind::Import:
            // Rust paths carry no quotes, so the name is used as it is.
            return {"use " + n, {}, {}};
        default:
            return {n, {}, {}};
    }
}

}  // namespace kestrova::languages
