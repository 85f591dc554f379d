// The eleven language configurations: their extensions, grammars, query patterns and
// switches. Captures: @name, @definition and @visibility are read by the extraction;
// captures starting with "_" only serve the patterns' own predicates.
// A language's `version` is raised whenever what its extraction gives changes, so that an
// existing index re-extracts the language's files on its next run; each step is noted.

#include "languages/config.h"

namespace kestrova::languages {

namespace {

using K = SymbolKind;
using R = RelationKind;

}  // namespace

// Builds one configuration object per language, pairing tree-sitter query patterns with the kind
// of symbol or relation that a match stands for. Each public function starts from a default
// object, fills in what its language needs and returns it by value, so a field left alone keeps
// its default. The two TypeScript variants start from a shared base, JSX patterns are appended
// where the grammar knows them, and C and C++ share several pattern strings. Patterns name the
// nodes and fields of one grammar, so a grammar and its patterns must change together. Hooks and
// switches cover what a query alone cannot express.
LanguageConfig rust_lang::config() {
    LanguageConfig c;
    c.name = "rust";
    c.extensions = {"rs"};
    c.language = ts::rust_grammar();
    c.definitions = {
        {"(function_item (visibility_modifier)? @visibility name: (identifier) @name) @definition",
         K::Function},
        {"(struct_item (visibility_modifier)? @visibility name: (type_identifier) @name) "
         "@definition",
         K::Struct},
        {"(enum_item (visibility_modifier)? @visibility name: (type_identifier) @name) @definition",
         K::Enum},
        {"(trait_item (visibility_modifier)? @visibility name: (type_identifier) @name) "
         "@definition",
         K::Trait},
        {"(impl_item type: (_) @name) @definition", K::Impl},
        {"(const_item (visibility_modifier)? @visibility name: (identifier) @name) @definition",
         K::Const},
        {"(static_item (visibility_modifier)? @visibility name: (identifier) @name) @definition",
         K::Static},
        {"(type_item (visibility_modifier)? @visibility name: (type_identifier) @name) @definition",
         K::TypeAlias},
        {"(mod_item (visibility_modifier)? @visibility name: (identifier) @name) @definition",
         K::Module},
        {"(use_declaration argument: (_) @name) @definition", K::Import},
    };
    // A path is taken apart by several patterns. For a::b::f() the call pattern gives f, the inner
    // scoped_identifier gives a, and the outer one gives b through the name of its path. The bare
    // type_identifier pattern matches wherever such a node stands, including the name in a type's
    // own declaration.
    c.references = {
        {"(call_expression function: (identifier) @name)", R::Calls},
        {"(call_expression function: (field_expression field: (field_identifier) @name))",
         R::Calls},
        {"(call_expression function: (scoped_identifier name: (identifier) @name))", R::Calls},
        {"(type_identifier) @name", R::TypeRef},
        {"(scoped_identifier path: (identifier) @name)", R::PathRef},
        {"(scoped_identifier path: (scoped_identifier name: (identifier) @name))", R::PathRef},
        {"(scoped_type_identifier path: (identifier) @name)", R::PathRef},
        {"(scoped_type_identifier path: (scoped_identifier name: (identifier) @name))", R::PathRef},
    };
    // Each entry holds a key, a heading and the kinds listed under it. Enums share the group of
    // structs, while constants, statics, type aliases and modules are extracted but belong to no
    // group here.
    c.groups = {{"imports", "Uses", {K::Import}},
                {"structs", "Structs", {K::Struct, K::Enum}},
                {"traits", "Traits", {K::Trait}},
                {"functions", "Functions", {K::Function}},
                {"impls", "Impls", {K::Impl}}};
    return c;
}

namespace {

// Holds what both TypeScript grammars accept. The caller must still set the name, extensions,
// grammar and version. A pattern added here has to be valid in both grammars, since a query that
// names an unknown node does not compile; JSX patterns are therefore kept out.
LanguageConfig typescript_common() {
    LanguageConfig c;
    // Patterns may overlap. For const f = () => 1 the first lexical pattern gives a Function whose
    // definition is the arrow function itself, and the second gives a Const whose definition is
    // the whole declarator f = () => 1. An exported function matches twice as well, the second
    // time with its export statement as @visibility. Both let and const are lexical declarations,
    // so let x = 1 is a Const too, but a declarator without a value does not match.
    c.definitions = {
        {"(function_declaration name: (identifier) @name) @definition", K::Function},
        {"(export_statement (function_declaration name: (identifier) @name) @definition) "
         "@visibility",
         K::Function},
        {"(lexical_declaration (variable_declarator name: (identifier) @name value: "
         "(arrow_function) @definition))",
         K::Function},
        {"(lexical_declaration (variable_declarator name: (identifier) @name value: (_) @_val) "
         "@definition)",
         K::Const},
        {"(class_declaration name: (type_identifier) @name) @definition", K::Class},
        {"(method_definition name: (property_identifier) @name) @definition", K::Function},
        {"(interface_declaration name: (type_identifier) @name) @definition", K::Interface},
        {"(enum_declaration name: (identifier) @name) @definition", K::Enum},
        {"(type_alias_declaration name: (type_identifier) @name) @definition", K::TypeAlias},
        {"(import_statement source: (string) @name) @definition", K::Import},
    };
    // A method call gives two references: cache.get(k) is a call of get and a type reference to
    // cache, which lets Cache.create() lead to the class. An import's @name is the whole string
    // node, quotes included, here and in the definitions alike.
    c.references = {
        {"(call_expression function: (identifier) @name)", R::Calls},
        {"(type_identifier) @name", R::TypeRef},
        {"(call_expression function: (member_expression property: (property_identifier) @name))",
         R::Calls},
        {"(call_expression function: (member_expression object: (identifier) @name))", R::TypeRef},
        {"(new_expression constructor: (identifier) @name)", R::Calls},
        {"(import_statement source: (string) @name)", R::Imports},
    };
    c.groups = {{"imports", "Imports", {K::Import}},
                {"functions", "Functions", {K::Function}},
                {"classes", "Classes", {K::Class}},
                {"types", "Types", {K::Interface, K::TypeAlias, K::Enum}}};
    return c;
}

// Shared by the tsx and JavaScript configurations, which append copies of it. Closing tags have no
// pattern, so <Card></Card> counts once, just as <Card /> does. The first pattern takes only an
// identifier that stands directly in the braces: {title} matches, {item.title} does not.
const std::vector<std::pair<std::string, RelationKind>> kJsxReferences = {
    {"(jsx_expression (identifier) @name)", R::TypeRef},
    {"(jsx_opening_element name: (identifier) @name)", R::TypeRef},
    {"(jsx_self_closing_element name: (identifier) @name)", R::TypeRef},
};

}  // namespace

LanguageConfig typescript::typescript_config() {
    LanguageConfig c = typescript_common();
    c.name = "typescript";
    c.extensions = {"ts", "mts", "cts"};
    c.language = ts::typescript_grammar();
    // The extension list alone does not settle the language for these files, so a check function
    // goes with it. The tsx configuration sets none.
    c.claim = &typescript::is_typescript;
    // 1: doc comments above `export` statements
    // 2: a symbol ends before the blanks that follow a trailing comment
    c.version = 2;
    return c;
}

// Uses the same base patterns as plain TypeScript but a separate grammar, because only that one
// knows JSX nodes. A change to the shared base alters both outputs, so both versions must then be
// raised.
LanguageConfig typescript::tsx_config() {
    LanguageConfig c = typescript_common();
    c.name = "tsx";
    c.extensions = {"tsx"};
    // 1: doc comments above `export` statements
    // 2: a symbol ends before the blanks that follow a trailing comment
    c.version = 2;
    c.language = ts::tsx_grammar();
    // Appended after the base has filled its references; the order of the shared patterns stays as
    // it was.
    c.references.insert(c.references.end(), kJsxReferences.begin(), kJsxReferences.end());
    return c;
}

LanguageConfig javascript::config() {
    LanguageConfig c;
    c.name = "javascript";
    c.extensions = {"js", "jsx", "mjs", "cjs"};
    c.language = ts::javascript_grammar();
    // 1: doc comments above `export` statements
    // 2: a symbol ends before the blanks that follow a trailing comment
    c.version = 2;
    // Unlike in TypeScript, both lexical patterns put @definition on the declarator, so const f =
    // () => 1 matches as Function and as Const on the same node. In const a = 1, b = 2 each
    // declarator is a definition of its own. Class names are plain identifiers in this grammar,
    // not type identifiers, which is one reason why the TypeScript patterns cannot be reused here.
    c.definitions = {
        {"(function_declaration name: (identifier) @name) @definition", K::Function},
        {"(lexical_declaration (variable_declarator name: (identifier) @name value: "
         "(arrow_function)) @definition)",
         K::Function},
        {"(class_declaration name: (identifier) @name) @definition", K::Class},
        {"(method_definition name: (property_identifier) @name) @definition", K::Function},
        {"(import_statement source: (string) @name) @definition", K::Import},
        {"(lexical_declaration (variable_declarator name: (identifier) @name value: (_) @_val) "
         "@definition)",
         K::Const},
        {"(generator_function_declaration name: (identifier) @name) @definition", K::Function},
        {"(export_statement (function_declaration name: (identifier) @name) @definition)",
         K::Function},
        {"(export_statement (class_declaration name: (identifier) @name) @definition)", K::Class},
    };
    c.references = {
        {"(call_expression function: (identifier) @name)", R::Calls},
        {"(call_expression function: (member_expression property: (property_identifier) @name))",
         R::Calls},
        {"(call_expression function: (member_expression object: (identifier) @name))", R::TypeRef},
        {"(new_expression constructor: (identifier) @name)", R::Calls},
        {"(import_statement source: (string) @name)", R::Imports},
        {"(call_expression function: (identifier) @name (#eq? @name \"require\"))", R::Imports},
    };
    // The JavaScript grammar parses JSX itself, so these patterns apply to all four extensions and
    // not just to jsx.
    c.references.insert(c.references.end(), kJsxReferences.begin(), kJsxReferences.end());
    c.groups = {{"imports", "Imports", {K::Import}},
                {"functions", "Functions", {K::Function}},
                {"classes", "Classes", {K::Class}}};
    return c;
}

LanguageConfig python::config() {
    LanguageConfig c;
    c.name = "python";
    c.extensions = {"py", "pyi"};
    c.language = ts::python_grammar();
    // 1: def and class signatures end at the header's colon
    // 2: a block that ends in a comment ends before the comment's trailing blanks
    c.version = 2;
    // In the decorated patterns @definition sits on the inner def or class, so the decorator lines
    // stay outside the symbol. The plain patterns match that same inner node as well. For import
    // a, b the first import pattern matches once per name, both times with the whole statement as
    // the definition; from a import b is named after the module a.
    c.definitions = {
        {"(function_definition name: (identifier) @name) @definition", K::Function},
        {"(class_definition name: (identifier) @name) @definition", K::Class},
        {"(import_statement name: (dotted_name) @name) @definition", K::Import},
        {"(import_from_statement module_name: (dotted_name) @name) @definition", K::Import},
        {"(decorated_definition (function_definition name: (identifier) @name) @definition)",
         K::Function},
        {"(decorated_definition (class_definition name: (identifier) @name) @definition)",
         K::Class},
    };
    // For obj.run() the captured name is run, without the object. The type pattern needs an
    // identifier directly under a type node, as in the annotation x: Item.
    c.references = {
        {"(call function: (identifier) @name)", R::Calls},
        {"(call function: (attribute attribute: (identifier) @name))", R::Calls},
        {"(type (identifier) @name)", R::TypeRef},
        {"(call function: (attribute object: (_) attribute: (identifier) @name))", R::Calls},
    };
    c.groups = {{"imports", "Imports", {K::Import}},
                {"classes", "Classes", {K::Class}},
                {"functions", "Functions", {K::Function}}};
    return c;
}

LanguageConfig go::config() {
    LanguageConfig c;
    c.name = "go";
    c.extensions = {"go"};
    c.language = ts::go_grammar();
    // The definition of a type or constant is its spec, not the declaration around it. A grouped
    // const ( A = 1; B = 2 ) therefore gives two symbols, and the text of type T struct {} starts
    // at T, without the keyword. Methods need their own pattern because their name is a
    // field_identifier.
    c.definitions = {
        {"(function_declaration name: (identifier) @name) @definition", K::Function},
        {"(method_declaration name: (field_identifier) @name) @definition", K::Function},
        {"(type_declaration (type_spec name: (type_identifier) @name type: (struct_type)) "
         "@definition)",
         K::Struct},
        {"(type_declaration (type_spec name: (type_identifier) @name type: (interface_type)) "
         "@definition)",
         K::Interface},
        // A grouped import puts a list node between the declaration and its specs; each spec
        // is an import either way.
        {"(import_declaration [(import_spec path: (interpreted_string_literal) @name) @definition "
         "(import_spec_list (import_spec path: (interpreted_string_literal) @name) @definition)])",
         K::Import},
        {"(const_declaration (const_spec name: (identifier) @name) @definition)", K::Const},
    };
    // In fmt.Println() the name is Println; the package in front of the dot is not captured. The
    // type pattern matches each type_identifier, so the name in a type's own declaration counts as
    // well.
    c.references = {
        {"(call_expression function: (identifier) @name)", R::Calls},
        {"(call_expression function: (selector_expression field: (field_identifier) @name))",
         R::Calls},
        {"(type_identifier) @name", R::TypeRef},
    };
    c.groups = {{"imports", "Imports", {K::Import}},
                {"structs", "Structs", {K::Struct}},
                {"interfaces", "Interfaces", {K::Interface}},
                {"functions", "Functions", {K::Function}}};
    return c;
}

LanguageConfig html::config() {
    LanguageConfig c;
    c.name = "html";
    c.extensions = {"html", "htm"};
    c.language = ts::html_grammar();
    // 1: an element ends on the line of its last character, not on the next line after
    // its line break; body is a child of html, never of head
    // 2: a void element (<link>, <input>, ...) and an element the next tag closes end
    // before the line break and the indentation up to that tag
    c.version = 2;
    // The predicates compare exact text: only a src attribute makes a script an import, and only
    // href on a link tag does the same for an element, so an ordinary a element with href is no
    // import. A link that matches also matches the general element pattern. Scripts are
    // script_element nodes, which the element patterns do not reach. Attribute values are captured
    // with their quotes.
    c.definitions = {
        {"(script_element (start_tag (attribute (attribute_name) @_attr (quoted_attribute_value) "
         "@name (#eq? @_attr \"src\")))) @definition",
         K::Import},
        {"(element (start_tag (tag_name) @_tag (attribute (attribute_name) @_attr "
         "(quoted_attribute_value) @name (#eq? @_attr \"href\")) (#eq? @_tag \"link\"))) "
         "@definition",
         K::Import},
        {"(element (start_tag (tag_name) @name)) @definition", K::Element},
        {"(element (self_closing_tag (tag_name) @name)) @definition", K::Element},
    };
    // Wider than the import definitions: any tag's href or src counts, so links and images give
    // references although they are no Import symbols.
    c.references = {
        {"(attribute (attribute_name) @_attr (quoted_attribute_value) @name (#eq? @_attr "
         "\"href\"))",
         R::Imports},
        {"(attribute (attribute_name) @_attr (quoted_attribute_value) @name (#eq? @_attr "
         "\"src\"))",
         R::Imports},
    };
    c.groups = {{"imports", "Imports", {K::Import}}, {"structure", "Structure", {K::Element}}};
    // The element patterns accept every tag name, so the tags that make up the page skeleton have
    // to be named apart from the query.
    c.structural_tags = std::vector<std::string>{"html", "head", "body"};
    // Each rule names a parent tag, a child tag and where the child's text comes from. A meta tag
    // has two rules because it comes in two shapes: <meta charset="utf-8"> carries its value in
    // one attribute, while <meta name="viewport" content="..."> needs a label from one attribute
    // and a value from another.
    c.fold_rules = {
        {"head", "title", FoldText{}},
        {"head", "base", FoldFixedLabel{"base", "href"}},
        {"head", "meta", FoldAttribute{"charset"}},
        {"head", "meta", FoldLabelledAttribute{{"name", "property", "http-equiv"}, "content"}},
        {"head", "link", FoldLabelledAttribute{{"rel"}, "href"}},
    };
    return c;
}

LanguageConfig css::config() {
    LanguageConfig c;
    c.name = "css";
    c.extensions = {"css"};
    c.language = ts::css_grammar();
    // For classes and ids the definition is the selector node, not the rule, so .a .b {} gives two
    // symbols. For :root it is the whole rule_set, and the #eq? test keeps other pseudo-classes
    // such as :hover out. Captured names leave out the "." or "#".
    c.definitions = {
        {"(class_selector (class_name) @name) @definition", K::Class},
        {"(id_selector (id_name) @name) @definition", K::Const},
        {"(keyframes_statement (keyframes_name) @name) @definition", K::Animation},
        {"(rule_set (selectors (pseudo_class_selector (class_name) @name (#eq? @name "
         "\"root\")))) @definition",
         K::Module},
        {"(import_statement (call_expression (arguments (string_value) @name))) @definition",
         K::Import},
    };
    // Only the variable's own name is a reference: the anchor keeps the fallback value of
    // var(--x, fallback) out.
    c.references = {
        {"(call_expression (function_name) @_fn (arguments . (plain_value) @name) (#eq? @_fn "
         "\"var\"))",
         R::TypeRef},
    };
    // Kinds are borrowed from programming languages here: Class stands for a class selector, Const
    // for an id and Module for :root, which is why all three are listed as selectors.
    c.groups = {{"imports", "Imports", {K::Import}},
                {"selectors", "Selectors", {K::Class, K::Const, K::Module}},
                {"animations", "Animations", {K::Animation}}};
    // A class or id symbol covers just its selector, so the content of the rule does not lie
    // inside it in the tree. CSS therefore has a parent strategy of its own.
    c.parent_strategy = ParentStrategy::Css;
    // Symbols of these kinds get the summary with declarations in braces. Animation is left out on
    // purpose of the result: @keyframes spin keeps its plain signature, as the tests expect.
    c.body_signature_kinds = {K::Class, K::Const, K::Module};
    return c;
}

namespace {

// Functions with at most two levels of pointer in the return type.
constexpr const char* kCFunctionDeclarator =
    "[(function_declarator declarator: (identifier) @name) "
    "(pointer_declarator declarator: (function_declarator declarator: (identifier) @name)) "
    "(pointer_declarator declarator: (pointer_declarator declarator: (function_declarator "
    "declarator: (identifier) @name)))]";

// Captures the whole declarator instead of an identifier, because a C++ name may be qualified, a
// destructor or an operator. For int* A::f(int x) the capture is "* A::f(int x)", so a
// configuration that uses this needs a symbol_name hook to get the name out. The reference
// alternative has no field label since the grammar gives that child none.
constexpr const char* kCppFunctionDeclarator =
    "[(function_declarator) "
    "(pointer_declarator declarator: (function_declarator)) "
    "(pointer_declarator declarator: (pointer_declarator declarator: (function_declarator))) "
    "(reference_declarator (function_declarator))] @name";

// The body is required, so a forward declaration or a mere use such as union U u; is not taken for
// a definition.
constexpr const char* kUnion =
    "(union_specifier name: (type_identifier) @name body: (field_declaration_list)) @definition";
constexpr const char* kEnum =
    "(enum_specifier name: (type_identifier) @name body: (enumerator_list)) @definition";
// Matches when the new name is the direct declarator, as in typedef int T;. For typedef struct S {
// int x; } S; the struct pattern matches too, which gives a Struct and a TypeAlias.
constexpr const char* kTypedef =
    "(type_definition declarator: (type_identifier) @name) @definition";
// In typedef void (*Cb)(int); the name lies under a function, a parenthesized and a pointer
// declarator, too deep for the plain typedef pattern.
constexpr const char* kFunctionPointerTypedef =
    "(type_definition declarator: (function_declarator declarator: (parenthesized_declarator "
    "(pointer_declarator declarator: (type_identifier) @name)))) @definition";
// Takes both "a.h" and <a.h>; the quotes or angle brackets are part of the captured text.
constexpr const char* kInclude =
    "(preproc_include path: [(string_literal) (system_lib_string)] @name) @definition";
// The same match without @definition, for use in the reference lists. Keep the path alternatives
// of the two in step.
constexpr const char* kIncludeReference =
    "(preproc_include path: [(string_literal) (system_lib_string)] @name)";

// Builds a pattern whose node has the alternation in its declarator field: under("declaration", X)
// gives "(declaration declarator: X) @definition". The field keeps int x = f(); out, since its
// declarator is an initializer and not a function. The result owns its text, so the arguments need
// not outlive the call.
std::string under(std::string_view node, std::string_view alternation) {
    return "(" + std::string(node) + " declarator: " + std::string(alternation) + ") @definition";
}

}  // namespace

LanguageConfig c::config() {
    LanguageConfig c;
    c.name = "c";
    c.extensions = {"c", "h"};
    c.language = ts::c_grammar();
    // A function body and a prototype are different nodes, so both are listed and both give a
    // Function; a prototype in a header and its definition are separate symbols. Unions are stored
    // as Struct.
    c.definitions = {
        {under("function_definition", kCFunctionDeclarator), K::Function},
        {under("declaration", kCFunctionDeclarator), K::Function},
        {"(struct_specifier name: (type_identifier) @name body: (field_declaration_list)) "
         "@definition",
         K::Struct},
        {kUnion, K::Struct},
        {kEnum, K::Enum},
        {kTypedef, K::TypeAlias},
        {kFunctionPointerTypedef, K::TypeAlias},
        {kInclude, K::Import},
    };
    c.references = {
        {"(call_expression function: (identifier) @name)", R::Calls},
        {"(type_identifier) @name", R::TypeRef},
        {kIncludeReference, R::Imports},
    };
    c.groups = {{"includes", "Includes", {K::Import}},
                {"functions", "Functions", {K::Function}},
                {"structs", "Structs", {K::Struct}},
                {"enums", "Enums", {K::Enum}},
                {"types", "Types", {K::TypeAlias}}};
    // 2: an #include ends on its own line, not after its line break
    // 3: an #include ends before the blanks that follow its trailing comment
    c.version = 3;
    // Tree-sitter does not expand macros, so valid C can still produce error nodes in the tree.
    c.report_diagnostics = false;
    return c;
}

LanguageConfig cpp::config() {
    LanguageConfig c;
    c.name = "cpp";
    c.extensions = {"cpp", "cc", "cxx", "c++", "hpp", "hh", "hxx", "h++", "ipp", "tpp", "inl", "h"};
    c.language = ts::cpp_grammar();
    // 1: an #include ends on its own line, not after its line break
    // 2: an #include ends before the blanks that follow its trailing comment
    c.version = 2;
    // Functions appear under three nodes: a definition with a body, a member declared in a class,
    // and a free prototype. For a specialization such as class A<int> {} the name is A, without
    // its arguments. A namespace must have a name to match, and namespace a::b {} is one Module
    // called a::b.
    c.definitions = {
        {under("function_definition", kCppFunctionDeclarator), K::Function},
        {under("field_declaration", kCppFunctionDeclarator), K::Function},
        {under("declaration", kCppFunctionDeclarator), K::Function},
        {"(class_specifier name: [(type_identifier) @name (template_type name: (type_identifier) "
         "@name)] body: (field_declaration_list)) @definition",
         K::Class},
        {"(struct_specifier name: [(type_identifier) @name (template_type name: (type_identifier) "
         "@name)] body: (field_declaration_list)) @definition",
         K::Struct},
        {kUnion, K::Struct},
        {kEnum, K::Enum},
        {"(namespace_definition name: [(namespace_identifier) (nested_namespace_specifier)] @name "
         "body: (declaration_list)) @definition",
         K::Module},
        {"(alias_declaration name: (type_identifier) @name) @definition", K::TypeAlias},
        {kTypedef, K::TypeAlias},
        {kFunctionPointerTypedef, K::TypeAlias},
        {kInclude, K::Import},
    };
    // The second pattern reduces a call to its last name: f for ns::f(), a::b::f(), f<int>() and
    // ns::f<int>(). Qualifiers and template arguments are left out of the captured name.
    c.references = {
        {"(call_expression function: (identifier) @name)", R::Calls},
        {"(call_expression function: [(qualified_identifier name: (identifier) @name) "
         "(qualified_identifier name: (qualified_identifier name: (identifier) @name)) "
         "(template_function name: (identifier) @name) "
         "(qualified_identifier name: (template_function name: (identifier) @name))])",
         R::Calls},
        {"(call_expression function: (field_expression field: (field_identifier) @name))",
         R::Calls},
        {"(type_identifier) @name", R::TypeRef},
        {kIncludeReference, R::Imports},
    };
    c.groups = {{"includes", "Includes", {K::Import}},
                {"namespaces", "Namespaces", {K::Module}},
                {"classes", "Classes", {K::Class, K::Struct}},
                {"functions", "Functions", {K::Function}},
                {"types", "Types", {K::Enum, K::TypeAlias}}};
    // The "h" extension is listed by C as well, so the extension cannot decide between the two;
    // this hook goes with the C++ side.
    c.claim = &cpp::claims;
    // Required by the function patterns above: their @name is a declarator with its parameters,
    // not a bare name.
    c.symbol_name = &cpp::symbol_name;
    c.report_diagnostics = false;
    return c;
}

LanguageConfig csharp::config() {
    LanguageConfig c;
    c.name = "csharp";
    c.extensions = {"cs"};
    c.language = ts::csharp_grammar();
    // The anchor after @name takes the last child of a using directive, so using X = A.B; is named
    // A.B. The bare underscore in the operator pattern also matches unnamed tokens such as +,
    // which a parenthesized one would not. An indexer has no identifier, so its keyword this is
    // captured, and a conversion operator gives its target type. Properties, indexers and events
    // count as Function, which puts them in the members group.
    c.definitions = {
        {"(using_directive (_) @name .) @definition", K::Import},
        {"(namespace_declaration name: (_) @name) @definition", K::Module},
        {"(file_scoped_namespace_declaration name: (_) @name) @definition", K::Module},
        {"(class_declaration name: (identifier) @name) @definition", K::Class},
        {"(record_declaration name: (identifier) @name) @definition", K::Class},
        {"(struct_declaration name: (identifier) @name) @definition", K::Struct},
        {"(interface_declaration name: (identifier) @name) @definition", K::Interface},
        {"(enum_declaration name: (identifier) @name) @definition", K::Enum},
        {"(delegate_declaration name: (identifier) @name) @definition", K::TypeAlias},
        {"[(method_declaration name: (identifier) @name) "
         "(constructor_declaration name: (identifier) @name) "
         "(destructor_declaration name: (identifier) @name) "
         "(local_function_statement name: (identifier) @name) "
         "(operator_declaration operator: _ @name) "
         "(conversion_operator_declaration type: (_) @name)] @definition",
         K::Function},
        {"[(property_declaration name: (identifier) @name) "
         "(indexer_declaration \"this\" @name) "
         "(event_declaration name: (identifier) @name)] @definition",
         K::Function},
    };
    // The name nameof is excluded because it parses like a call but is an operator. The second
    // pattern covers both x.Run() and x?.Run(), and generic names lose their arguments, so new
    // List<int>() gives List. The type/ prefix limits a match to nodes in a type position, since
    // plain identifiers stand everywhere. The last pattern goes by capitalization: Math.Max()
    // gives a type reference to Math, while list.Add() gives none.
    c.references = {
        {"(using_directive (_) @name .)", R::Imports},
        {"(invocation_expression function: [(identifier) @name (generic_name (identifier) @name)] "
         "(#not-eq? @name \"nameof\"))",
         R::Calls},
        {"(invocation_expression function: [(member_access_expression name: [(identifier) @name "
         "(generic_name (identifier) @name)]) (conditional_access_expression "
         "(member_binding_expression name: [(identifier) @name (generic_name (identifier) "
         "@name)]))])",
         R::Calls},
        {"(object_creation_expression type: [(identifier) @name (generic_name (identifier) @name) "
         "(qualified_name name: [(identifier) @name (generic_name (identifier) @name)])])",
         R::Calls},
        {"[(type/identifier) @name (type/generic_name (identifier) @name) (type/qualified_name "
         "name: [(identifier) @name (generic_name (identifier) @name)])]",
         R::TypeRef},
        {"(attribute name: [(identifier) @name (qualified_name name: (identifier) @name)])",
         R::TypeRef},
        {"(invocation_expression function: (member_access_expression expression: (identifier) "
         "@name) (#match? @name \"^[A-Z]\"))",
         R::TypeRef},
    };
    c.groups = {{"usings", "Usings", {K::Import}},
                {"namespaces", "Namespaces", {K::Module}},
                {"types", "Types", {K::Class, K::Struct, K::Interface, K::Enum, K::TypeAlias}},
                {"members", "Members", {K::Function}}};
    // Operators and conversions are captured as a token or a type, not as a name, so the final
    // symbol name is left to this hook.
    c.symbol_name = &csharp::symbol_name;
    c.report_diagnostics = false;
    // A namespace written as namespace A; has no braces around the types that follow, yet by the
    // language's rules it holds them. Nesting by braces alone would not show that.
    c.parent_strategy = ParentStrategy::FileScopedNamespace;
    return c;
}

}  // namespace kestrova::languages
