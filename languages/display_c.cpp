// Display records of C and C++ symbols. The C++ rules reuse the C helpers as they stand.

#include <string>

#include "languages/display_helpers.h"

namespace kestrova::languages {

namespace {

// Guards the badges made from ERROR nodes, where the parser could not place some text. A single
// ASCII word, such as an export macro before a return type, passes; anything with spaces or
// punctuation, and the empty text, does not.
bool word_only(std::string_view t) {
    if (t.empty()) return false;
    for (char ch : t) {
        bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                  (ch >= '0' && ch <= '9') || ch == '_';
        if (!ok) return false;
    }
    return true;
}

// Turns a grammar kind into its keyword, "struct_specifier" into "struct". A kind without the
// suffix comes back unchanged.
std::string without_specifier(std::string_view kind) {
    while (kind.ends_with("_specifier")) kind.remove_suffix(std::string_view("_specifier").size());
    return std::string(kind);
}

// Gives "size() → int", but plain "run()" when the type is empty or exactly "void". A pointer to
// void keeps its arrow, because the joined text is then longer than the bare word.
std::string function_label(const std::string& name, const std::string& ret) {
    if (ret.empty() || ret == "void") return name + "()";
    return name + "() \u2192 " + ret;
}

// Looks one level up only. A function template has the template_declaration as its direct parent,
// while a method inside a class template does not and so is not marked. The null test covers the
// root node.
bool has_parent_kind(TSNode node, std::string_view kind) {
    TSNode p = ts::parent(node);
    return !is_null(p) && ts::kind(p) == kind;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// C

std::string c::collapse(const std::vector<std::string>& texts) {
    // Joins the pieces with single spaces. Emptiness is tested after spaced has run, so a piece
    // with nothing left adds no separator.
    std::string joined;
    for (const std::string& t : texts) {
        std::string piece = spaced(t);
        if (piece.empty()) continue;
        if (!joined.empty()) joined.push_back(' ');
        joined += piece;
    }
    return joined;
}

// Walks down from a declarator to the name it declares. For "(*cb)(int)" the path is function,
// parentheses, pointer, then the identifier cb. Every step goes to a child, so the loop ends; it
// gives nothing for a declarator without a name, such as the "*" of an unnamed parameter "char *".
std::optional<TSNode> c::declared_name(TSNode declarator) {
    TSNode x = declarator;
    while (!is_null(x)) {
        std::string_view k = ts::kind(x);
        if (k == "identifier" || k == "type_identifier" || k == "field_identifier") return x;
        // The field is tried first because a qualifier can precede the inner declarator, as in "*
        // const p". The first named child serves wrappers that have no such field, such as
        // parentheses.
        TSNode next = field(x, "declarator");
        if (is_null(next)) next = ts_node_named_child(x, 0);
        x = next;
    }
    return std::nullopt;
}

std::string c::type_around(TSNode declaration, TSNode declarator, TSNode name,
                           std::string_view source) {
    // Builds the type by cutting the name out of the declaration. The shared part ends at the
    // first declarator, so that earlier names do not leak in: for b in "int a, b[4];" the pieces
    // are "int " and "[4]". The name must lie inside the declarator, as declared_name ensures.
    std::vector<TSNode> decls = field_children(declaration, "declarator");
    TSNode f = decls.empty() ? declarator : decls.front();
    std::string p0 = lossy(source, ts_node_start_byte(declaration), ts_node_start_byte(f));
    std::string p1 = lossy(source, ts_node_start_byte(declarator), ts_node_start_byte(name));
    std::string p2 = lossy(source, ts_node_end_byte(name), ts_node_end_byte(declarator));
    // The text on both sides of the name is joined directly, so "(*cb)(int)" becomes "(*)(int)"
    // with no gap where the name stood. A default value of a parameter lies past the end of its
    // declarator and is left out.
    return collapse({p0, p1 + p2});
}

// One row per parameter, in source order; children of other kinds, such as comments, are passed
// over.
std::vector<DetailRow> c::param_rows(TSNode list, std::string_view source) {
    std::vector<DetailRow> rows;
    for (TSNode p : named_children(list)) {
        std::string_view k = ts::kind(p);
        if (k == "variadic_parameter") {
            rows.push_back(row("...", std::nullopt, "param"));
        } else if (k == "parameter_declaration" || k == "optional_parameter_declaration" ||
                   k == "variadic_parameter_declaration") {
            TSNode d = field(p, "declarator");
            std::optional<TSNode> m = is_null(d) ? std::nullopt : declared_name(d);
            if (m) {
                rows.push_back(row(str(*m, source), type_around(p, d, *m, source), "param"));
            } else {
                // Without a name the whole parameter text becomes the key and there is no value.
                // The "void" test drops the empty list of "f(void)", which declares no parameter.
                std::string key = collapse({str(p, source)});
                if (key != "void") rows.push_back(row(key, std::nullopt, "param"));
            }
        }
    }
    return rows;
}

SymbolDisplay c::extract_enum(TSNode node, std::string_view name, std::string_view source) {
    SymbolDisplay d;
    d.label = "enum " + std::string(name);
    TSNode body = field(node, "body");
    // An enum that is only declared has no body and shows just its label.
    if (is_null(body)) return d;
    std::vector<TSNode> entries = children_of_kind(body, "enumerator");
    // At most the first six enumerators are looked at, while the badge below uses the full count:
    // eight enumerators give up to six rows and "8 values".
    for (std::size_t i = 0; i < entries.size() && i < 6; ++i) {
        TSNode n = field(entries[i], "name");
        if (is_null(n)) continue;
        // The value is the expression as written, not a computed number, so an enumerator without
        // one gets a row with no value.
        TSNode v = field(entries[i], "value");
        std::optional<std::string> value;
        if (!is_null(v)) value = clip(collapse({str(v, source)}), 30);
        d.details.push_back(row(str(n, source), value, "field"));
    }
    if (entries.size() > 6) d.badges.push_back(std::to_string(entries.size()) + " values");
    return d;
}

SymbolDisplay c::extract_typedef(TSNode node, std::string_view name, std::string_view source) {
    SymbolDisplay d;
    d.label = "typedef " + std::string(name);
    std::string y;
    TSNode t = field(node, "type");
    // A type defined inside the typedef is named briefly instead of quoting its body: an unnamed
    // struct gives "struct {…}" and a named one gives "struct" and its name.
    if (!is_null(t) && !is_null(field(t, "body"))) {
        std::string w = without_specifier(ts::kind(t));
        TSNode n = field(t, "name");
        y = is_null(n) ? w + " {\u2026}" : w + " " + str(n, source);
    } else {
        // One typedef can declare several names. For B in "typedef int A, *B;" the loop skips A,
        // type_around gives "typedef int *", and dropping the keyword leaves "int *". If no
        // declarator matches, y stays empty and no row is added.
        for (TSNode decl : field_children(node, "declarator")) {
            std::optional<TSNode> m = declared_name(decl);
            if (!m || str(*m, source) != name) continue;
            std::string around = type_around(node, decl, *m, source);
            y = std::string(trim(drop_leading(around, "typedef")));
            break;
        }
    }
    if (!y.empty()) d.details.push_back(row("type", clip(y, 60), "field"));
    return d;
}

namespace {

// Reads the children in two passes. The first, up to the first declarator, sorts them into badges
// and parts of the return type; the second finds the function's own declarator. For "static const
// char *f(int n)" this gives the badge "static", the label "f() → const char *" and one row for n.
SymbolDisplay c_function(TSNode node, std::string_view name, std::string_view source) {
    SymbolDisplay d;
    if (ts::kind(node) == "declaration") d.badges.push_back("declaration");
    std::vector<std::string> parts;
    for (const auto& [child, fld] : ts::children_with_fields(node)) {
        // The field name is a null pointer for a child without one, and a string_view must not be
        // made from null.
        std::string_view f = fld ? fld : "";
        if (f == "declarator") break;
        std::string_view k = ts::kind(child);
        if (k == "storage_class_specifier") {
            d.badges.push_back(str(child, source));
        } else if (k == "type_qualifier") {
            parts.push_back(str(child, source));
        } else if (k == "ERROR") {
            std::string t = str(child, source);
            if (word_only(t)) d.badges.push_back(t);
        } else if (f == "type") {
            parts.push_back(str(child, source));
        }
    }
    TSNode fd{};
    int pointers = 0;
    // A declaration may hold several declarators, so the one whose inner text equals the name is
    // chosen. Pointer layers are counted afresh for each: in "int *f(void), g(int);" f has one and
    // g has none. A pointer to a function fails the test, since its inner text includes the
    // parentheses and the star.
    for (TSNode decl : field_children(node, "declarator")) {
        TSNode x = decl;
        int p = 0;
        while (!is_null(x) && ts::kind(x) == "pointer_declarator") {
            x = field(x, "declarator");
            ++p;
        }
        if (is_null(x) || ts::kind(x) != "function_declarator") continue;
        TSNode inner = field(x, "declarator");
        if (!is_null(inner) && str(inner, source) == name) {
            fd = x;
            pointers = p;
            break;
        }
    }
    // The stars belong to the declarator in the grammar but to the return type for a reader, so
    // they are added after the other parts, "char" and "**" for two layers.
    if (!is_null(fd) && pointers > 0) parts.push_back(std::string(pointers, '*'));
    if (!is_null(fd)) {
        TSNode params = field(fd, "parameters");
        if (!is_null(params)) d.details = c::param_rows(params, source);
    }
    d.label = function_label(std::string(name), c::collapse(parts));
    return d;
}

// The "field" rows of a struct or class body's member: one per named declarator.
void member_rows(TSNode member, std::string_view source, std::vector<DetailRow>& rows) {
    for (TSNode decl : field_children(member, "declarator")) {
        std::optional<TSNode> m = c::declared_name(decl);
        // A declarator without a name gives no row.
        if (!m) continue;
        rows.push_back(
            row(str(*m, source), clip(c::type_around(member, decl, *m, source), 40), "field"));
    }
}

SymbolDisplay c_struct(TSNode node, std::string_view name, std::string_view source) {
    SymbolDisplay d;
    d.label = std::string(ts::kind(node) == "union_specifier" ? "union" : "struct") + " " +
              std::string(name);
    TSNode body = field(node, "body");
    if (is_null(body)) return d;
    std::vector<DetailRow> rows;
    for (TSNode e : children_of_kind(body, "field_declaration")) {
        // A member with no declarator, such as an unnamed union, has no name to list, so its text
        // stands as the key.
        if (field_children(e, "declarator").empty()) {
            rows.push_back(row(clip(c::collapse({str(e, source)}), 40), std::nullopt, "field"));
        } else {
            member_rows(e, source, rows);
        }
    }
    // The badge must be made before the resize, or it would read 6. Rows are counted, not
    // declarations, so "int a, b;" counts as two.
    if (rows.size() > 6) {
        d.badges.push_back(std::to_string(rows.size()) + " fields");
        rows.resize(6);
    }
    d.details = std::move(rows);
    return d;
}

}  // namespace

// The kind chooses the rule, and each rule expects a node of the matching grammar kind. A kind not
// listed shows its bare name, without badges or rows.
SymbolDisplay c::extract(SymbolKind kind, TSNode node, std::string_view name,
                         std::string_view source) {
    switch (kind) {
        case SymbolKind::Function:
            return c_function(node, name, source);
        case SymbolKind::Struct:
            return c_struct(node, name, source);
        case SymbolKind::Enum:
            return extract_enum(node, name, source);
        case SymbolKind::TypeAlias:
            return extract_typedef(node, name, source);
        case SymbolKind::Import:
            return {"#include " + std::string(name), {}, {}};
        default:
            return {std::string(name), {}, {}};
    }
}

// ---------------------------------------------------------------------------------------
// C++

bool cpp::has_keyword(TSNode node, std::string_view keyword) {
    // Keywords are anonymous nodes in tree-sitter grammars, so a search among named children would
    // miss them.
    return has_anonymous(node, keyword);
}

namespace {

// Badges are collected in a fixed order: declaration, template and virtual, then the specifiers
// before the declarator, then the marks inside the function declarator, and last the suffixes. The
// return type is gathered alongside and may be completed or replaced once the declarator is
// unwrapped.
SymbolDisplay cpp_function(TSNode node, std::string_view name, std::string_view source) {
    SymbolDisplay d;
    if (ts::kind(node) != "function_definition") d.badges.push_back("declaration");
    if (has_parent_kind(node, "template_declaration")) d.badges.push_back("template");
    if (cpp::has_keyword(node, "virtual")) d.badges.push_back("virtual");
    std::vector<std::string> parts;
    std::vector<std::string> suffixes;
    TSNode declarator{};
    // Splits the children at the declarator: before it stand specifiers and the type, after it the
    // clauses such as "= delete".
    bool seen = false;
    for (const auto& [child, fld] : ts::children_with_fields(node)) {
        std::string_view f = fld ? fld : "";
        std::string_view k = ts::kind(child);
        if (f == "declarator") {
            declarator = child;
            seen = true;
            continue;
        }
        if (!seen) {
            if (k == "storage_class_specifier" || k == "attribute_declaration" ||
                k == "explicit_function_specifier") {
                d.badges.push_back(str(child, source));
            } else if (k == "type_qualifier") {
                std::string t = str(child, source);
                // The grammar lists constexpr among the type qualifiers, but it is no part of the
                // return type, so it becomes a badge while const stays with the type.
                if (t == "constexpr") {
                    d.badges.push_back("constexpr");
                } else {
                    parts.push_back(t);
                }
            } else if (k == "ERROR") {
                std::string t = str(child, source);
                if (word_only(t)) d.badges.push_back(t);
            } else if (f == "type") {
                parts.push_back(str(child, source));
            }
        } else {
            if (k == "delete_method_clause") {
                suffixes.push_back("= delete");
            } else if (k == "default_method_clause") {
                suffixes.push_back("= default");
            } else if (f == "default_value" && str(child, source) == "0") {
                suffixes.push_back("pure virtual");
            }
        }
    }
    // The given name is a fallback. The declarator's own text replaces it when there is one, which
    // keeps the qualifier of a definition written outside its class, as in "Foo::bar".
    std::string shown(name);
    if (!is_null(declarator)) {
        std::string marks;
        TSNode x = declarator;
        // Peels pointers and references off the outside until the function declarator is reached,
        // noting their marks from left to right: "int *&f()" gives "*&". Any other kind of node
        // stops the walk, and then the parameters are not read.
        while (!is_null(x)) {
            std::string_view k = ts::kind(x);
            if (k == "function_declarator") break;
            if (k == "reference_declarator") {
                // The first child of a reference is its token, and the kind of a token node is its
                // own text, so this tells "&" from "&&".
                TSNode first_child = ts_node_child(x, 0);
                marks +=
                    is_null(first_child) ? std::string("&") : std::string(ts::kind(first_child));
            } else if (k == "pointer_declarator") {
                marks += "*";
            } else {
                break;
            }
            TSNode next = field(x, "declarator");
            if (is_null(next)) next = ts_node_named_child(x, 0);
            if (is_null(next)) break;
            x = next;
        }
        if (!marks.empty()) parts.push_back(marks);
        if (!is_null(x) && ts::kind(x) == "function_declarator") {
            TSNode inner = field(x, "declarator");
            if (!is_null(inner)) shown = c::collapse({str(inner, source)});
            for (TSNode child : named_children(x)) {
                std::string_view k = ts::kind(child);
                if (k == "noexcept" || k == "ref_qualifier" || k == "type_qualifier" ||
                    k == "virtual_specifier") {
                    d.badges.push_back(str(child, source));
                } else if (k == "trailing_return_type") {
                    std::string t = c::collapse({str(child, source)});
                    // A trailing type replaces what was gathered so far, so "auto f() -> int"
                    // shows int and not auto.
                    parts = {std::string(trim(drop_leading(t, "->")))};
                }
            }
            TSNode params = field(x, "parameters");
            if (!is_null(params)) d.details = c::param_rows(params, source);
        }
    }
    // Held back until now so that "= default" and the like follow marks such as const and
    // noexcept, as they do in the source.
    d.badges.insert(d.badges.end(), suffixes.begin(), suffixes.end());
    d.label = function_label(shown, c::collapse(parts));
    return d;
}

// Follows the same path as declared_name but stops at a function declarator. The fallback to the
// first named child carries it through references, so "T &at(int)" is recognised.
bool leads_to_function(TSNode decl) {
    TSNode x = decl;
    while (!is_null(x)) {
        if (ts::kind(x) == "function_declarator") return true;
        TSNode next = field(x, "declarator");
        if (is_null(next)) next = ts_node_named_child(x, 0);
        x = next;
    }
    return false;
}

// The base list comes first in the rows and stands outside the limit of six fields, so a class can
// show seven rows. The counts of fields and methods become badges.
SymbolDisplay cpp_class(TSNode node, std::string_view name, std::string_view source) {
    SymbolDisplay d;
    TSNode n = field(node, "name");
    // The name as written in the node is preferred, since it can hold more than the given one,
    // such as the arguments of a specialization.
    std::string shown = is_null(n) ? std::string(name) : str(n, source);
    d.label = without_specifier(ts::kind(node)) + " " + shown;
    if (has_parent_kind(node, "template_declaration")) d.badges.push_back("template");
    TSNode vs = first(node, "virtual_specifier");
    if (!is_null(vs)) d.badges.push_back(str(vs, source));
    TSNode bases = first(node, "base_class_clause");
    if (!is_null(bases)) {
        std::string b = c::collapse({str(bases, source)});
        d.details.push_back(row("bases", clip(trim(drop_leading(b, ":")), 60), "field"));
    }
    TSNode body = field(node, "body");
    if (is_null(body)) return d;
    std::vector<DetailRow> rows;
    std::size_t methods = 0;
    for (TSNode m : named_children(body)) {
        std::string_view k = ts::kind(m);
        // Constructors and destructors have no return type and parse as plain declarations, so
        // that kind counts as a method here.
        if (k == "declaration" || k == "function_definition" || k == "template_declaration") {
            ++methods;
        } else if (k == "field_declaration") {
            // The grammar uses field_declaration for data members and for method prototypes alike,
            // so the declarators decide. One that leads to a function makes the whole member a
            // method. Unlike in c_struct, a member without declarators adds no row.
            std::vector<TSNode> decls = field_children(m, "declarator");
            bool method = false;
            for (TSNode decl : decls) method = method || leads_to_function(decl);
            if (method) {
                ++methods;
            } else {
                member_rows(m, source, rows);
            }
        }
    }
    if (rows.size() > 6) {
        // With nine fields the badge says "9 fields" and the first six rows remain; the count has
        // to be taken before the cut.
        d.badges.push_back(std::to_string(rows.size()) + " fields");
        rows.resize(6);
    }
    if (methods > 0) {
        d.badges.push_back(std::to_string(methods) + (methods == 1 ? " method" : " methods"));
    }
    d.details.insert(d.details.end(), rows.begin(), rows.end());
    return d;
}

SymbolDisplay cpp_enum(TSNode node, std::string_view name, std::string_view source) {
    // The C rule supplies the rows and the count; only the label and the underlying type differ.
    SymbolDisplay d = c::extract_enum(node, name, source);
    if (cpp::has_keyword(node, "class")) d.label = "enum class " + std::string(name);
    if (cpp::has_keyword(node, "struct")) d.label = "enum struct " + std::string(name);
    TSNode base = field(node, "base");
    // Inserted at the front so that it precedes the count: an enum of eight values over int has
    // the badges ": int" and "8 values".
    if (!is_null(base)) d.badges.insert(d.badges.begin(), ": " + str(base, source));
    return d;
}

SymbolDisplay cpp_alias(TSNode node, std::string_view name, std::string_view source) {
    SymbolDisplay d;
    d.label = "using " + std::string(name);
    TSNode t = field(node, "type");
    if (!is_null(t))
        d.details.push_back(row("type", clip(c::collapse({str(t, source)}), 60), "field"));
    if (has_parent_kind(node, "template_declaration")) d.badges.push_back("template");
    return d;
}

}  // namespace

SymbolDisplay cpp::extract(SymbolKind kind, TSNode node, std::string_view name,
                           std::string_view source) {
    switch (kind) {
        case SymbolKind::Function:
            return cpp_function(node, name, source);
        case SymbolKind::Class:
        case SymbolKind::Struct:
            // Classes and structs share one rule, because the label takes its keyword from the
            // node and not from the symbol kind.
            return cpp_class(node, name, source);
        case SymbolKind::Enum:
            return cpp_enum(node, name, source);
        case SymbolKind::TypeAlias:
            // Two grammar forms arrive as a type alias. The "using" form has its own rule, and a
            // typedef goes to the C one.
            if (ts::kind(node) == "alias_declaration") return cpp_alias(node, name, source);
            return c::extract_typedef(node, name, source);
        case SymbolKind::Module:
            return {"namespace " + std::string(name), {}, {}};
        case SymbolKind::Import:
            return {"#include " + std::string(name), {}, {}};
        default:
            return {std::string(name), {}, {}};
    }
}

}  // namespace kestrova::languages
