// Display records of TypeScript (and TSX), JavaScript and Python symbols. JavaScript shares
// TypeScript's export, async, constructor, label, method-count and keyword rules.

#include <string>

#include "languages/display_helpers.h"

namespace kestrova::languages {

namespace {

// Builds display records for script and Python symbols from their syntax nodes. TypeScript and
// JavaScript go through one function builder, where a flag switches on the JavaScript-only badges
// and parameter forms, and share the helpers that look upwards for an export or a declaration
// keyword. Python first unwraps a decorated definition, taking badges from the wrapper and the
// rest from the definition inside. Each entry point picks its path by symbol kind and falls back
// to the bare name. All results come from the arguments, with no state kept between calls.
std::optional<std::string> optional_text(TSNode n, std::string_view source) {
    if (is_null(n)) return std::nullopt;
    return str(n, source);
}

// "export" when an ancestor up to `levels` up is an export statement.
bool exported(TSNode node, int levels) {
    TSNode up = node;
    for (int i = 0; i < levels; ++i) {
        // Moves up before testing, so the node itself is never checked. With two levels `export
        // const f = () => 1` is found (declarator, declaration, export statement), while a method
        // reaches only its class and is not marked as exported.
        up = ts::parent(up);
        if (is_null(up)) return false;
        if (ts::kind(up) == "export_statement") return true;
    }
    return false;
}

// For `const f = () => 1` the symbol is the declarator and the function is its value. The result
// is null when the declarator has no value, so callers check before using it.
TSNode function_node(TSNode node) {
    if (ts::kind(node) == "variable_declarator") return field(node, "value");
    return node;
}

// The blank belongs to the word: "async " matches `async function` but not `asyncLoad`.
bool starts_with_word(std::string_view text, std::string_view word_and_blank) {
    return text.size() >= word_and_blank.size() && text.starts_with(word_and_blank);
}

// Methods and functions held in variables show the bare name. Other nodes get the word "function"
// in front.
std::string function_label(TSNode node, std::string_view name) {
    std::string_view k = ts::kind(node);
    if (k == "method_definition" || k == "variable_declarator") return std::string(name);
    return "function " + std::string(name);
}

// Counts direct method_definition children, which takes in constructors, getters and setters but
// not class fields.
std::size_t method_count(TSNode class_node) {
    TSNode body = first(class_node, "class_body");
    return children_of_kind(body, "method_definition").size();
}

std::string declaration_keyword(TSNode node, std::string_view source) {
    TSNode p = ts::parent(node);
    if (!is_null(p) && ts::kind(p) == "lexical_declaration") {
        // The first child of a lexical_declaration is its keyword token, `let` or `const`.
        TSNode k = ts_node_child(p, 0);
        if (!is_null(k)) return str(k, source);
    }
    return "const";
}

// The parameter rows shared by both languages; `js` adds the destructuring placeholders.
std::vector<DetailRow> parameter_rows(TSNode fn, std::string_view source, bool js) {
    std::vector<DetailRow> rows;
    TSNode params = first(fn, "formal_parameters");
    // A function without a bracketed parameter list, such as `x => x`, yields no rows.
    if (is_null(params)) return rows;
    // The type node's text includes its colon, so ": string" is cut down to "string". A parameter
    // without a type gives nullopt rather than an empty value.
    auto type_of = [&](TSNode p) -> std::optional<std::string> {
        TSNode t = field(p, "type");
        if (is_null(t)) return std::nullopt;
        std::string text = str(t, source);
        return std::string(trim(drop_leading(text, ":")));
    };
    for (TSNode child : ts::children(params)) {
        // TypeScript wraps its parameters in required_parameter or optional_parameter nodes, while
        // JavaScript has bare identifiers and patterns. Brackets, commas and other unmatched kinds
        // fall through without a row.
        std::string_view k = ts::kind(child);
        if (k == "identifier") {
            rows.push_back(row(str(child, source), std::nullopt, "param"));
        } else if (k == "rest_pattern") {
            TSNode inner = ts_node_named_child(child, 0);
            rows.push_back(
                row(is_null(inner) ? "..." : "..." + str(inner, source), std::nullopt, "param"));
        } else if (!js && k == "required_parameter") {
            rows.push_back(row(str(field(child, "pattern"), source), type_of(child), "param"));
        } else if (!js && k == "optional_parameter") {
            // The mark moves to the key: `id?: number` becomes "id?" with the value "number".
            rows.push_back(
                row(str(field(child, "pattern"), source) + "?", type_of(child), "param"));
        } else if (k == "assignment_pattern") {
            // The value column holds the default here, not a type: `size = 10` gives "size" and
            // "10".
            rows.push_back(row(str(field(child, "left"), source),
                               optional_text(field(child, "right"), source), "param"));
        } else if (js && k == "array_pattern") {
            // A destructuring pattern has no single name and can be long, so a fixed placeholder
            // is its key.
            rows.push_back(row("[ ... ]", std::nullopt, "param"));
        } else if (js && k == "object_pattern") {
            rows.push_back(row("{ ... }", std::nullopt, "param"));
        }
    }
    return rows;
}

// Export, async and constructor badges, label and rows of a function of either language.
SymbolDisplay script_function(TSNode node, std::string_view name, std::string_view source,
                              bool js) {
    SymbolDisplay d;
    d.label = function_label(node, name);
    if (exported(node, 2)) d.badges.push_back("export");
    TSNode fn = function_node(node);
    // Tested on the function, not the symbol node: in `const load = async () => {}` the
    // declarator's text starts with "load" and only its value starts with "async ".
    if (!is_null(fn) && starts_with_word(str(fn, source), "async ")) d.badges.push_back("async");
    if (js && ts::kind(node) == "generator_function_declaration") d.badges.push_back("generator");
    if (ts::kind(node) == "method_definition") {
        if (name == "constructor") d.badges.push_back("constructor");
        if (js) {
            std::string t = str(node, source);
            // The blank keeps an ordinary method such as `getUser()` from being taken for a
            // getter.
            if (starts_with_word(t, "get ")) {
                d.badges.push_back("getter");
            } else if (starts_with_word(t, "set ")) {
                d.badges.push_back("setter");
            }
        }
    }
    // A declarator without a value has no function node, and its record keeps empty details.
    if (!is_null(fn)) d.details = parameter_rows(fn, source, js);
    return d;
}

// Adds at most one row holding the heritage clause without its leading keyword. "extends Base"
// gives "Base", and a class without a clause, or with nothing left after trimming, gets no row.
void heritage_row(SymbolDisplay& d, TSNode node, std::string_view source, bool implements) {
    TSNode h = first(node, "class_heritage");
    if (is_null(h)) return;
    std::string t = str(h, source);
    std::string_view v = drop_leading(t, "extends ");
    // v is a view into t, which has to stay alive until the row has made its copy below.
    if (implements) v = drop_leading(v, "implements ");
    v = trim(v);
    if (!v.empty()) d.details.push_back(row("extends", std::string(v), "base"));
}

}  // namespace

// Each case writes the label first, then the export badge, then counts and rows, so "export" leads
// the badges.
SymbolDisplay typescript::extract(SymbolKind kind, TSNode node, std::string_view name,
                                  std::string_view source) {
    std::string n(name);
    switch (kind) {
        case SymbolKind::Function:
            return script_function(node, name, source, false);
        case SymbolKind::Enum: {
            SymbolDisplay d{"enum " + n, {}, {}};
            if (exported(node, 2)) d.badges.push_back("export");
            for (TSNode child : ts::children(first(node, "enum_body"))) {
                std::string_view k = ts::kind(child);
                std::string key;
                // A member with an initialiser is an enum_assignment whose first child is the
                // name; one without is a bare property_identifier. For `enum E { A = 1, B }` the
                // rows are "A" and "B", without the number.
                if (k == "enum_assignment") {
                    key = str(ts_node_child(child, 0), source);
                } else if (k == "property_identifier") {
                    key = str(child, source);
                }
                // Braces, commas and comments leave the key empty and are passed over.
                if (key.empty()) continue;
                d.details.push_back(row(key, std::nullopt, "variant"));
                // Stops at eight rows. Unlike the Rust enum listing, no badge gives the total.
                if (d.details.size() == 8) break;
            }
            return d;
        }
        case SymbolKind::Interface: {
            SymbolDisplay d{"interface " + n, {}, {}};
            if (exported(node, 2)) d.badges.push_back("export");
            TSNode ext = first(node, "extends_type_clause");
            if (!is_null(ext)) {
                std::string t = str(ext, source);
                std::string_view v = trim(drop_leading(t, "extends "));
                if (!v.empty()) d.details.push_back(row("extends", std::string(v), "base"));
            }
            TSNode body = first(node, "interface_body");
            // The body is accepted under either node kind.
            if (is_null(body)) body = first(node, "object_type");
            if (!is_null(body)) {
                std::uint32_t members = ts_node_named_child_count(body);
                if (members > 0) d.badges.push_back(std::to_string(members) + " fields");
            }
            return d;
        }
        case SymbolKind::Class: {
            SymbolDisplay d{"class " + n, {}, {}};
            if (exported(node, 2)) d.badges.push_back("export");
            std::size_t methods = method_count(node);
            if (methods > 0) d.badges.push_back(std::to_string(methods) + " methods");
            heritage_row(d, node, source, true);
            return d;
        }
        case SymbolKind::Const: {
            SymbolDisplay d{declaration_keyword(node, source) + " " + n, {}, {}};
            // Constants are searched one level higher than functions and classes.
            if (exported(node, 3)) d.badges.push_back("export");
            TSNode t = field(node, "type");
            if (!is_null(t)) {
                std::string text = str(t, source);
                // The annotation's text starts with a colon, so ": number" is shown as "number".
                std::string_view v = trim(drop_leading(text, ":"));
                if (!v.empty()) d.details.push_back(row("type", std::string(v), "field"));
            }
            return d;
        }
        case SymbolKind::TypeAlias: {
            SymbolDisplay d{"type " + n, {}, {}};
            if (exported(node, 2)) d.badges.push_back("export");
            TSNode v = field(node, "value");
            // An aliased type can be long, so its text is cut with a limit of 50.
            if (!is_null(v)) d.details.push_back(row("=", clip(str(v, source), 50), "field"));
            return d;
        }
        case SymbolKind::Import:
            return {std::string(unquote(name)), {}, {}};
        default:
            return {n, {}, {}};
    }
}

// Shows a short form of the initial value chosen by its node kind: simple literals as text,
// collections by size, calls by name only.
SymbolDisplay javascript::extract_const(TSNode node, std::string_view name,
                                        std::string_view source) {
    SymbolDisplay d{declaration_keyword(node, source) + " " + std::string(name), {}, {}};
    if (exported(node, 3)) d.badges.push_back("export");
    TSNode v = field(node, "value");
    if (is_null(v)) return d;
    std::string_view k = ts::kind(v);
    // Stays unset for kinds not handled below, such as arrow functions, and then no row is added.
    std::optional<std::string> value;
    if (k == "true" || k == "false" || k == "null" || k == "number" || k == "string") {
        value = clip(str(v, source), 30);
    } else if (k == "array") {
        // Counts named children, so brackets and commas do not add to it: `[1, 2, 3]` becomes
        // "[...] (3 items)".
        value = "[...] (" + std::to_string(ts_node_named_child_count(v)) + " items)";
    } else if (k == "object") {
        value = "{...} (" + std::to_string(ts_node_named_child_count(v)) + " keys)";
    } else if (k == "new_expression") {
        TSNode c = field(v, "constructor");
        // Arguments are dropped: `new Map(entries)` becomes "new Map()", and a call `load(1)`
        // below becomes "load()".
        if (!is_null(c)) value = "new " + str(c, source) + "()";
    } else if (k == "call_expression") {
        TSNode f = field(v, "function");
        if (!is_null(f)) value = str(f, source) + "()";
    }
    if (value && !value->empty()) d.details.push_back(row("value", *value, "field"));
    return d;
}

// Passes true to the shared function builder, which turns on the generator, getter and setter
// badges and the destructuring placeholders.
SymbolDisplay javascript::extract(SymbolKind kind, TSNode node, std::string_view name,
                                  std::string_view source) {
    switch (kind) {
        case SymbolKind::Function:
            return script_function(node, name, source, true);
        case SymbolKind::Class: {
            SymbolDisplay d{"class " + std::string(name), {}, {}};
            if (exported(node, 2)) d.badges.push_back("export");
            std::size_t methods = method_count(node);
            if (methods > 0) d.badges.push_back(std::to_string(methods) + " methods");
            // JavaScript has no implements clause, so only "extends " is removed.
            heritage_row(d, node, source, false);
            return d;
        }
        case SymbolKind::Const:
            return extract_const(node, name, source);
        case SymbolKind::Import:
            return {std::string(unquote(name)), {}, {}};
        default:
            return {std::string(name), {}, {}};
    }
}

// ---------------------------------------------------------------------------------------
// Python

namespace {

// Judged by name alone, whatever the parameter's position.
bool receiver(std::string_view t) {
    return t == "self" || t == "cls";
}

// Maps each parameter form to one row. The value column holds a type or a default depending on the
// form, and is empty for receivers and starred parameters.
std::vector<DetailRow> python_parameters(TSNode definition, std::string_view source) {
    std::vector<DetailRow> rows;
    TSNode params = first(definition, "parameters");
    for (TSNode child : ts::children(params)) {
        std::string_view k = ts::kind(child);
        if (k == "identifier") {
            std::string t = str(child, source);
            rows.push_back(row(t, std::nullopt, receiver(t) ? "receiver" : "param"));
        } else if (k == "typed_parameter") {
            // The name is the first child of a typed parameter. For `*args: int` that child
            // includes the star, so the key is "*args".
            std::string key = str(ts_node_child(child, 0), source);
            if (receiver(key)) {
                rows.push_back(row(key, std::nullopt, "receiver"));
            } else {
                rows.push_back(row(key, optional_text(field(child, "type"), source), "param"));
            }
        } else if (k == "default_parameter" || k == "typed_default_parameter") {
            // The default wins over the type: `limit: int = 10` gives "limit" and "10", and the
            // annotation is not shown.
            rows.push_back(row(str(field(child, "name"), source),
                               optional_text(field(child, "value"), source), "param"));
        } else if (k == "list_splat_pattern" || k == "dictionary_splat_pattern") {
            TSNode inner = ts_node_named_child(child, 0);
            // The stars are added back because only the inner name is read.
            std::string stars = k == "list_splat_pattern" ? "*" : "**";
            rows.push_back(row(stars + str(inner, source), std::nullopt, "param"));
        }
    }
    return rows;
}

// Gives one badge for each decorator in source order, and none for a node that is not wrapped in a
// decorated_definition.
std::vector<std::string> decorator_badges(TSNode node, std::string_view source) {
    std::vector<std::string> out;
    if (ts::kind(node) != "decorated_definition") return out;
    for (TSNode dec : children_of_kind(node, "decorator")) {
        std::string t = str(dec, source);
        std::string_view v = trim(drop_leading(t, "@"));
        std::size_t paren = v.find('(');
        // Cuts the arguments off, so `@app.route("/x")` becomes "@app.route".
        if (paren != std::string_view::npos) v = v.substr(0, paren);
        out.push_back("@" + std::string(v));
    }
    return out;
}

}  // namespace

SymbolDisplay python::extract(SymbolKind kind, TSNode node, std::string_view name,
                              std::string_view source) {
    std::string n(name);
    if (kind == SymbolKind::Import) return {"import " + n, {}, {}};
    if (kind != SymbolKind::Function && kind != SymbolKind::Class) return {n, {}, {}};
    bool decorated = ts::kind(node) == "decorated_definition";
    TSNode definition = node;
    if (decorated) {
        // The wrapper holds the decorators and the real definition. If it has no definition of the
        // expected kind, this is null, which is why the uses below are guarded.
        definition =
            first(node, kind == SymbolKind::Function ? "function_definition" : "class_definition");
    }
    SymbolDisplay d;
    d.badges = decorator_badges(node, source);
    if (kind == SymbolKind::Function) {
        d.label = "def " + n;
        // The inner definition is tested because a wrapper's text starts with "@".
        if (!is_null(definition) && starts_with_word(str(definition, source), "async ")) {
            d.badges.push_back("async");
        }
        if (n.size() >= 2 && n.starts_with("__") && n.ends_with("__")) d.badges.push_back("dunder");
        if (!is_null(definition)) d.details = python_parameters(definition, source);
        return d;
    }
    d.label = "class " + n;
    if (is_null(definition)) return d;
    TSNode block = first(definition, "block");
    if (!is_null(block)) {
        // A decorated method sits inside its own wrapper node, so plain and decorated definitions
        // are counted separately and added.
        std::size_t methods = children_of_kind(block, "function_definition").size() +
                              children_of_kind(block, "decorated_definition").size();
        if (methods > 0) d.badges.push_back(std::to_string(methods) + " methods");
    }
    for (TSNode arg : ts::children(first(definition, "argument_list"))) {
        std::string_view k = ts::kind(arg);
        // Plain and dotted names count as bases. For `class A(Base, abc.ABC, metaclass=Meta)` the
        // rows are "Base" and "abc.ABC", since a keyword argument is another node kind.
        if (k == "identifier" || k == "attribute") {
            d.details.push_back(row("base", str(arg, source), "base"));
        }
    }
    return d;
}

}  // namespace kestrova::languages
