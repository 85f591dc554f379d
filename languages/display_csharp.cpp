// Display records of C# symbols.

#include <string>

#include "languages/config.h"
#include "languages/display_helpers.h"

namespace kestrova::languages {

std::string csharp::spaced(std::string_view text) {
    // The qualification matters: a bare spaced would find csharp::spaced first and call itself
    // without end.
    return languages::spaced(text);
}

std::string csharp::type_parameters(TSNode node, std::string_view source) {
    TSNode list = first(node, "type_parameter_list");
    // The text of the whole node is taken, angle brackets included, so callers can append the
    // result straight after a name: Find with one parameter becomes Find<T>. Without a list the
    // result is empty and the name stands alone.
    return is_null(list) ? std::string() : spaced(str(list, source));
}

// Walks the children in source order, so the badges read in the order the declaration was written.
// One attribute list can hold several attributes, and each becomes its own badge made from its
// name alone, without arguments.
std::vector<std::string> csharp::attributes_and_modifiers(TSNode node, std::string_view source) {
    std::vector<std::string> out;
    for (TSNode child : ts::children(node)) {
        std::string_view k = ts::kind(child);
        if (k == "modifier") {
            out.push_back(str(child, source));
        } else if (k == "attribute_list") {
            for (TSNode attr : named_children(child)) {
                if (ts::kind(attr) != "attribute") continue;
                TSNode n = field(attr, "name");
                // The opening bracket also serves as a marker: type_rule tells attributes from
                // modifiers by that first character.
                if (!is_null(n)) out.push_back("[" + spaced(str(n, source)) + "]");
            }
        }
    }
    return out;
}

std::vector<std::string> csharp::accessors(TSNode node, std::string_view source) {
    std::vector<std::string> out;
    TSNode list = field(node, "accessors");
    // An accessor list settles the answer even when it yields no badge; the value field is looked
    // at only when there is no list.
    if (!is_null(list)) {
        for (TSNode acc : named_children(list)) {
            if (ts::kind(acc) != "accessor_declaration") continue;
            std::string badge;
            for (TSNode child : ts::children(acc)) {
                std::string_view k = ts::kind(child);
                // Accessor keywords are anonymous nodes whose kind is the keyword itself. The
                // named check keeps a named node of the same kind out, and bodies and semicolons
                // match neither half.
                bool piece =
                    k == "modifier" ||
                    (!ts_node_is_named(child) &&
                     (k == "get" || k == "set" || k == "init" || k == "add" || k == "remove"));
                if (!piece) continue;
                if (!badge.empty()) badge.push_back(' ');
                // A modifier node's kind is just "modifier", so its word has to come from the
                // source, while a keyword's kind already is the word. An accessor written `private
                // set;` gives "private set".
                badge += k == "modifier" ? str(child, source) : std::string(k);
            }
            if (!badge.empty()) out.push_back(badge);
        }
        return out;
    }
    // An expression-bodied property such as `Name => x` has no accessor list and can only be read,
    // so the arrow clause counts as "get".
    TSNode value = field(node, "value");
    if (!is_null(value) && ts::kind(value) == "arrow_expression_clause") out.push_back("get");
    return out;
}

// Handles two shapes of parameter in one list: ordinary parameter nodes, and a type and name that
// sit directly in the list as fields, which is read as a params array.
std::vector<DetailRow> csharp::param_rows(TSNode list, std::string_view source) {
    std::vector<DetailRow> rows;
    // Holds the type of such a loose pair until its name turns up. The type must come first, or
    // the row says only "params".
    std::optional<std::string> pending;
    for (const auto& [child, fld] : ts::children_with_fields(list)) {
        std::string_view f = fld ? fld : "";
        std::string_view k = ts::kind(child);
        if (k == "parameter") {
            std::vector<std::string> parts;
            std::optional<std::string> default_value;
            for (const auto& [pc, pf] : ts::children_with_fields(child)) {
                std::string_view pfield = pf ? pf : "";
                std::string_view pk = ts::kind(pc);
                // The name becomes the key of the row, and attributes are not shown, so neither
                // may leak into the type text.
                if (pfield == "name" || pk == "attribute_list") continue;
                if (pfield == "type" || pk == "modifier") {
                    parts.push_back(str(pc, source));
                } else if (ts_node_is_named(pc)) {
                    // What is left over and named is taken as the default value; the "=" is
                    // anonymous and drops out. The limit of 30 characters covers the default
                    // alone, before the type is put in front.
                    default_value = clip(spaced(str(pc, source)), 30);
                }
            }
            std::string joined;
            for (const std::string& part : parts) {
                if (!joined.empty()) joined.push_back(' ');
                joined += part;
            }
            std::string type = spaced(joined);
            // For `ref int count = 0` the parts "ref" and "int" join to "ref int", and the value
            // ends up as "ref int = 0".
            if (default_value) type = type + " = " + *default_value;
            rows.push_back(row(str(field(child, "name"), source),
                               type.empty() ? std::nullopt : std::optional<std::string>(type),
                               "param"));
        } else if (f == "type") {
            pending = spaced(str(child, source));
        } else if (f == "name") {
            rows.push_back(
                row(str(child, source), pending ? "params " + *pending : "params", "param"));
            // Cleared so that the type cannot stick to a later name in the same list.
            pending.reset();
        }
    }
    return rows;
}

namespace {

// A return type that is absent or exactly "void" adds nothing, so constructors and void methods
// show just the label.
std::string arrow(std::string label, const std::optional<std::string>& ret) {
    if (!ret || *ret == "void") return label;
    return label + " \u2192 " + *ret;
}

// An absent field gives nullopt rather than an empty string, which lets extract_member try a
// second field name.
std::optional<std::string> spaced_field(TSNode node, std::string_view name,
                                        std::string_view source) {
    TSNode f = field(node, name);
    if (is_null(f)) return std::nullopt;
    return spaced(str(f, source));
}

// Details come out as parameters and bases in child order, then member fields. Badges come out as
// attributes and modifiers, then the counts of fields, methods and properties.
SymbolDisplay type_rule(TSNode node, std::string_view name, std::string_view source) {
    std::string_view k = ts::kind(node);
    std::string keyword = "class";
    if (k == "interface_declaration") {
        keyword = "interface";
    } else if (k == "struct_declaration") {
        keyword = "struct";
    } else if (k == "record_declaration") {
        // Both record forms share one node kind, so only the struct keyword inside the node
        // separates them.
        keyword = csharp::has_keyword(node, "struct") ? "record struct" : "record";
    }
    SymbolDisplay d;
    d.label = keyword + " " + std::string(name) + csharp::type_parameters(node, source);
    d.badges = csharp::attributes_and_modifiers(node, source);
    for (TSNode child : ts::children(node)) {
        std::string_view ck = ts::kind(child);
        if (ck == "parameter_list") {
            auto rows = csharp::param_rows(child, source);
            d.details.insert(d.details.end(), rows.begin(), rows.end());
        } else if (ck == "base_list") {
            std::string b = spaced(str(child, source));
            // The node's text starts with the colon: ": Base, IOrder" loses it, then the blank,
            // and is cut at 60 characters.
            d.details.push_back(row("bases", clip(trim(drop_leading(b, ":")), 60), "field"));
        }
    }
    TSNode body = field(node, "body");
    // A type declared without a body, such as a positional record, has no members to count.
    if (is_null(body)) return d;
    std::size_t methods = 0, properties = 0;
    std::vector<DetailRow> fields;
    for (TSNode m : named_children(body)) {
        std::string_view mk = ts::kind(m);
        if (mk == "method_declaration" || mk == "constructor_declaration" ||
            mk == "destructor_declaration" || mk == "operator_declaration" ||
            mk == "conversion_operator_declaration") {
            ++methods;
        } else if (mk == "property_declaration" || mk == "indexer_declaration" ||
                   mk == "event_declaration") {
            // An event with its own accessors counts as a property, while a plain event field is
            // listed among the fields below.
            ++properties;
        } else if (mk == "field_declaration" || mk == "event_field_declaration") {
            std::vector<std::string> parts;
            for (std::string& p : csharp::attributes_and_modifiers(m, source)) {
                // Access modifiers and the like are left out of field rows to save width; only
                // attributes, const and static stay.
                if (p.starts_with("[") || p == "const" || p == "static") parts.push_back(p);
            }
            if (mk == "event_field_declaration") parts.push_back("event");
            TSNode decl = first(m, "variable_declaration");
            if (is_null(decl)) continue;
            parts.push_back(spaced(str(field(decl, "type"), source)));
            std::string joined;
            for (std::size_t i = 0; i < parts.size(); ++i) {
                if (i > 0) joined.push_back(' ');
                joined += parts[i];
            }
            std::string value = clip(joined, 40);
            // One declaration can name several variables: `static List<int> a, b;` gives two rows
            // with the same value, and both count towards the field total.
            for (TSNode v : named_children(decl)) {
                if (ts::kind(v) != "variable_declarator") continue;
                TSNode n = field(v, "name");
                if (!is_null(n)) fields.push_back(row(str(n, source), value, "field"));
            }
        }
    }
    // The badge must be made before the resize, which loses the real count. Eight fields give "8
    // fields" and six rows; six fields give six rows and no badge.
    if (fields.size() > 6) {
        d.badges.push_back(std::to_string(fields.size()) + " fields");
        fields.resize(6);
    }
    if (methods > 0) {
        d.badges.push_back(std::to_string(methods) + (methods == 1 ? " method" : " methods"));
    }
    if (properties > 0) {
        d.badges.push_back(std::to_string(properties) +
                           (properties == 1 ? " property" : " properties"));
    }
    d.details.insert(d.details.end(), fields.begin(), fields.end());
    return d;
}

SymbolDisplay enum_rule(TSNode node, std::string_view name, std::string_view source) {
    SymbolDisplay d;
    d.label = "enum " + std::string(name);
    // The underlying type goes first and keeps its colon, as in ": byte", before attributes and
    // modifiers.
    for (TSNode b : children_of_kind(node, "base_list")) d.badges.push_back(spaced(str(b, source)));
    for (std::string& b : csharp::attributes_and_modifiers(node, source)) d.badges.push_back(b);
    TSNode body = field(node, "body");
    if (is_null(body)) return d;
    std::vector<TSNode> members;
    for (TSNode m : named_children(body)) {
        // Filtering first keeps comments and other named nodes out of both the limit of six and
        // the count.
        if (ts::kind(m) == "enum_member_declaration") members.push_back(m);
    }
    for (std::size_t i = 0; i < members.size() && i < 6; ++i) {
        TSNode n = field(members[i], "name");
        if (is_null(n)) continue;
        TSNode v = field(members[i], "value");
        std::optional<std::string> value;
        if (!is_null(v)) value = clip(spaced(str(v, source)), 30);
        d.details.push_back(row(str(n, source), value, "field"));
    }
    if (members.size() > 6) d.badges.push_back(std::to_string(members.size()) + " values");
    return d;
}

}  // namespace

SymbolDisplay csharp::extract_member(TSNode node, std::string_view name, std::string_view source) {
    std::string_view k = ts::kind(node);
    SymbolDisplay d;
    if (k == "event_declaration") {
        d.badges.push_back("event");
    } else if (k == "property_declaration") {
        d.badges.push_back("property");
    } else if (k == "indexer_declaration") {
        d.badges.push_back("indexer");
    } else if (k == "destructor_declaration") {
        d.badges.push_back("finalizer");
    } else if (k == "constructor_declaration") {
        d.badges.push_back("constructor");
    }
    for (std::string& b : attributes_and_modifiers(node, source)) d.badges.push_back(b);
    TSNode spec = first(node, "explicit_interface_specifier");
    std::string e = is_null(spec) ? std::string() : spaced(str(spec, source));
    std::string l = e + std::string(name) + type_parameters(node, source);
    // The "returns" field wins, and "type" is read only when the node has no such field.
    std::optional<std::string> r = spaced_field(node, "returns", source);
    if (!r) r = spaced_field(node, "type", source);
    auto params = [&] {
        TSNode p = field(node, "parameters");
        if (!is_null(p)) d.details = param_rows(p, source);
    };
    if (k == "property_declaration" || k == "event_declaration") {
        for (std::string& b : accessors(node, source)) d.badges.push_back(b);
        d.label = arrow(l, r);
    } else if (k == "indexer_declaration") {
        for (std::string& b : accessors(node, source)) d.badges.push_back(b);
        // The name is replaced by a fixed "this[]", but an explicit interface prefix is kept.
        d.label = arrow(e + "this[]", r);
        params();
    } else if (k == "conversion_operator_declaration") {
        // The name already carries the target type, as in "implicit operator int", so an arrow
        // would repeat it.
        d.label = std::string(name) + "()";
        params();
    } else {
        d.label = arrow(l + "()", r);
        params();
    }
    return d;
}

SymbolDisplay csharp::extract(SymbolKind kind, TSNode node, std::string_view name,
                              std::string_view source) {
    switch (kind) {
        case SymbolKind::Struct:
        case SymbolKind::Interface:
        case SymbolKind::Class:
            // Three kinds share one rule because type_rule picks the keyword from the node itself,
            // not from the symbol kind.
            return type_rule(node, name, source);
        case SymbolKind::Function:
            return extract_member(node, name, source);
        case SymbolKind::Enum:
            return enum_rule(node, name, source);
        case SymbolKind::TypeAlias: {
            SymbolDisplay d;
            d.label = arrow("delegate " + std::string(name) + type_parameters(node, source) + "()",
                            spaced_field(node, "type", source));
            d.badges = attributes_and_modifiers(node, source);
            TSNode p = field(node, "parameters");
            if (!is_null(p)) d.details = param_rows(p, source);
            return d;
        }
        case SymbolKind::Module:
            return {"namespace " + std::string(name), {}, {}};
        case SymbolKind::Import: {
            std::string t = spaced(str(node, source));
            // The view points into t, so t has to live until the copy in the return. Semicolons go
            // before blanks, which turns "using X ;" into "using X".
            std::string_view v = t;
            while (v.ends_with(';')) v.remove_suffix(1);
            while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
            return {std::string(trim(v)), {}, {}};
        }
        default:
            return {std::string(name), {}, {}};
    }
}

}  // namespace kestrova::languages
