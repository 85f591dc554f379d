// The registry's choice of language by extension and content, the merged query compile with
// its fallbacks, and the naming hooks.

#include <gtest/gtest.h>

#include "testing/languages_support.h"

namespace kestrova::languages {
namespace {

// Checks how a file's extension and content select a language, how the query texts of a
// configuration are compiled, and which names the matches end up with. The registry tests read the
// shared configurations or fill a RegistryInner of their own. The compile tests build small
// configurations and pass a parsed tree on to symbols_from_tree or relations_from_tree, so that
// both the compiled queries and their effect on the results are seen. The name tests run the real
// configurations through testing::extract.
std::vector<std::string> names(const std::vector<const LanguageConfig*>& configs) {
    std::vector<std::string> out;
    for (const auto* c : configs) out.push_back(c->name);
    return out;
}

TEST(Registry, RegistersTheElevenLanguagesInOrder) {
    LanguageRegistry registry;
    std::vector<std::string> order;
    for (const auto& c : registry.configs()) order.push_back(c.name);
    EXPECT_EQ(order, (std::vector<std::string>{"rust", "typescript", "tsx", "python", "go",
                                               "javascript", "html", "css", "c", "cpp", "csharp"}));
    // Addresses are compared because two separate registries could hold equal lists and still not
    // share them.
    EXPECT_EQ(&LanguageRegistry().configs(), &registry.configs()) << "one shared registry";
}

TEST(Registry, CandidatesAreExactAndClaimersComeFirst) {
    LanguageRegistry r;
    // cpp comes before c although c is registered first, because a configuration with a claim hook
    // is asked before one without.
    EXPECT_EQ(names(r.candidates("h")), (std::vector<std::string>{"cpp", "c"}));
    EXPECT_EQ(names(r.candidates("cpp")), (std::vector<std::string>{"cpp"}));
    EXPECT_EQ(names(r.candidates("ts")), (std::vector<std::string>{"typescript"}));
    EXPECT_EQ(names(r.candidates("jsx")), (std::vector<std::string>{"javascript"}));
    // Lookup expects the extension in lower case and without its dot; other forms find nothing
    // rather than being normalised.
    EXPECT_TRUE(r.candidates("H").empty());
    EXPECT_TRUE(r.candidates("CPP").empty());
    EXPECT_TRUE(r.candidates(".rs").empty());
    EXPECT_TRUE(r.candidates("").empty());
    EXPECT_EQ(r.for_source("CPP", "int x;"), nullptr);
    EXPECT_EQ(r.for_source("md", "# x"), nullptr);
}

TEST(Registry, RegisterPutsClaimersAfterEarlierClaimersAndBeforeTheRest) {
    RegistryInner inner;
    EXPECT_EQ(inner.for_source("x", ""), nullptr);
    auto make = [](std::string name, ClaimHook claim) {
        LanguageConfig c;
        c.name = std::move(name);
        c.extensions = {"x"};
        c.claim = claim;
        return c;
    };
    ClaimHook never = [](std::string_view, std::string_view) { return false; };
    ClaimHook on_a = [](std::string_view, std::string_view s) { return s == "a"; };
    inner.register_config(make("plain1", nullptr));
    inner.register_config(make("claim1", on_a));
    inner.register_config(make("plain2", nullptr));
    inner.register_config(make("claim2", never));
    // The list grows as plain1; then claim1, plain1; then claim1, plain1, plain2; and claim2
    // finally goes in at position 1, behind the earlier claimer and ahead of both plain ones.
    // Within each group the order of registration is kept.
    EXPECT_EQ(names(inner.candidates("x")),
              (std::vector<std::string>{"claim1", "claim2", "plain1", "plain2"}));
    EXPECT_EQ(inner.for_source("x", "a")->name, "claim1");
    EXPECT_EQ(inner.for_source("x", "b")->name, "plain1") << "refusing claimers are passed by";
}

struct SourceCase {
    // Also becomes the suffix of the test's name, so it has to be unique within the table and made
    // of letters and digits.
    std::string name;
    std::string extension;
    std::string source;
    std::string language;  // "" for none
};

class ForSource : public ::testing::TestWithParam<SourceCase> {};

TEST_P(ForSource, ChoosesByExtensionAndContent) {
    const SourceCase& c = GetParam();
    // The pointer is used after the temporary registry object is gone. That relies on the
    // configurations living in the shared registry and not in the object itself.
    const LanguageConfig* config = LanguageRegistry().for_source(c.extension, c.source);
    EXPECT_EQ(config ? config->name : "", c.language);
}

// For h the result turns on marks of C++ such as std:: or constexpr. A mark in a comment, or in a
// branch that only a C++ compiler reads (under #ifdef __cplusplus or in the #else of its
// negation), leaves the file with c, while a mark in a string literal counts. A condition joined
// by || can hold for C too, so marks under it count as well. For ts, text that opens as XML after
// byte order marks and blanks gets no language at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, ForSource,
    ::testing::Values(
        SourceCase{"PlainCHeader", "h", "#ifndef A_H\n#define A_H\nint f(void);\n#endif\n", "c"},
        SourceCase{"StdNameInCommentOnly", "h", "// uses std::vector\nint f(void);\n", "c"},
        SourceCase{"StdNameInBlockComment", "h", "/* std::string\n */ int f(void);\n", "c"},
        SourceCase{"StdNameInString", "h", "const char *s = \"std::string\";\n", "cpp"},
        SourceCase{"EscapedQuoteKeepsTheLiteralOpen", "h", "char *s = \"a\\\" std::x\";\n", "cpp"},
        SourceCase{"MarksOnlyInsideIfdefCplusplus", "h",
                   "#ifdef __cplusplus\nextern \"C\" {\nnamespace x {\n#endif\nint f(void);\n"
                   "#ifdef __cplusplus\n}\n}\n#endif\n",
                   "c"},
        SourceCase{"MarksInElseOfIfndefCplusplus", "h",
                   "#ifndef __cplusplus\nint f(void);\n#else\ntemplate <class T> T g();\n#endif\n",
                   "c"},
        SourceCase{"MarksInIfNotDefinedCplusplusElse", "h",
                   "#if !defined(__cplusplus)\nint f(void);\n#else\nconstexpr int k = 1;\n"
                   "#endif\n",
                   "c"},
        SourceCase{"MarksUnderIfDefinedCplusplus", "h",
                   "#if defined(__cplusplus)\nconstexpr int k = 1;\n#endif\n", "c"},
        SourceCase{"OrMakesTheBlockNeutral", "h",
                   "#if defined(__cplusplus) || defined(FORCE)\nconstexpr int k = 1;\n#endif\n",
                   "cpp"},
        SourceCase{"MarkAfterTheGuardsClose", "h",
                   "#ifdef __cplusplus\nextern \"C\" {\n#endif\n#ifdef __cplusplus\n}\n#endif\n"
                   "class Widget {\n  public:\n};\n",
                   "cpp"},
        SourceCase{"ElifCplusplusBranch", "h",
                   "#if defined(OTHER)\nint a;\n#elif defined(__cplusplus)\nauto p = nullptr;\n"
                   "#endif\n",
                   "c"},
        SourceCase{"IncludeOfCppHeader", "h", "#include <vector>\n", "cpp"},
        SourceCase{"AccessLabel", "h", "struct S {\n  private:\n  int x;\n};\n", "cpp"},
        SourceCase{"ClassWithBase", "h", "class A final : public B {};\n", "cpp"},
        SourceCase{"UsingNamespace", "h", "using namespace foo;\n", "cpp"},
        SourceCase{"WordInsideIdentifierIsNoMark", "h", "int myconstexprs;\nint nullptrx;\n", "c"},
        SourceCase{"CppIsAlwaysCpp", "cpp", "int f(void);\n", "cpp"},
        SourceCase{"TsBomBlankLinesTs", "ts", "\xEF\xBB\xBF\xEF\xBB\xBF\n\n  <TS version=\"2.1\">",
                   ""},
        SourceCase{"TsXmlDeclaration", "ts", " \t<?xml version=\"1.0\"?>", ""},
        SourceCase{"TsDoctype", "ts", "\xE2\x80\x83<!DOCTYPE TS>", ""},
        SourceCase{"TsLowerCaseTsx", "ts", "<tsx></tsx>", "typescript"},
        SourceCase{"TsWithoutBlank", "ts", "<TSfoo", "typescript"},
        SourceCase{"TsPlainCode", "ts", "const a = 1;", "typescript"},
        SourceCase{"TsxIsNeverClaimed", "tsx", "<TS ", "tsx"}),
    [](const auto& info) { return info.param.name; });

TEST(CompiledQueries, ABrokenDefinitionTextIsNamedByItsOwnError) {
    LanguageConfig c;
    c.name = "demo";
    c.language = ts::rust_grammar();
    c.definitions = {{"(function_item name: (identifier) @name)", SymbolKind::Function},
                     {"(no_such_node) @name", SymbolKind::Struct}};
    const CompiledQueries& q = c.compiled_queries();
    // One text that does not compile leaves the whole set of definitions without a value, even
    // though the function_item entry before it is valid.
    ASSERT_FALSE(q.definitions.has_value());
    // The error refers to the broken text alone (row 1), not to its place in the merged text.
    EXPECT_EQ(q.definitions.error().message, "Query error at 1:2. Invalid node type no_such_node");
    EXPECT_EQ(&c.compiled_queries(), &q) << "kept, not retried";
    LanguageConfig copy = c;
    EXPECT_EQ(&copy.compiled_queries(), &q) << "copies share the one compilation";

    // Parsing needs only the grammar, so it succeeds. The failure surfaces when symbols are asked
    // for, as an error that begins with the configuration's name.
    auto tree = parse_tree("fn main() {}", c);
    ASSERT_TRUE(tree.has_value());
    auto symbols = symbols_from_tree(*tree, "fn main() {}", c);
    ASSERT_FALSE(symbols.has_value());
    EXPECT_EQ(symbols.error().message,
              "demo symbol query does not compile: Query error at 1:2. Invalid node type "
              "no_such_node");
}

TEST(CompiledQueries, ABrokenReferenceTextCostsOnlyItsOwnRelations) {
    LanguageConfig c;
    c.name = "demo";
    c.language = ts::rust_grammar();
    c.definitions = {
        {"(function_item name: (identifier) @name) @definition", SymbolKind::Function}};
    c.references = {{"(call_expression function: (identifier) @name)", RelationKind::Calls},
                    {"(call_expression function: (bogus) @name)", RelationKind::Calls},
                    {"(type_identifier) @name", RelationKind::TypeRef}};
    const CompiledQueries& q = c.compiled_queries();
    ASSERT_TRUE(q.references.has_value());
    // Maps each pattern of the merged query back to its entry in references. Entry 1 is dropped,
    // so pattern 1 comes from entry 2; without the map a match of type_identifier would be read as
    // entry 1 and reported as a call instead of a type_ref.
    EXPECT_EQ(q.references->entry_of_pattern, (std::vector<std::size_t>{0, 2}));
    std::string src = "fn main() { let x: Foo = run(); }";
    auto tree = parse_tree(src, c);
    auto rels = relations_from_tree(*tree, src, c);
    // The relations are expected by position in the source, column 19 before column 25, and not by
    // the order of the entries that found them. Lines count from 1 and columns from 0.
    EXPECT_EQ(testing::relation_lines(rels),
              (std::vector<std::string>{"type_ref Foo 1:19", "calls run 1:25"}));
}

TEST(CompiledQueries, NoReferenceEntriesMeansNoReferencesAndNoError) {
    LanguageConfig c;
    c.name = "demo";
    c.language = ts::go_grammar();
    c.definitions = {{"(function_declaration name: (identifier) @name)", SymbolKind::Function}};
    EXPECT_TRUE(c.compiled_queries().definitions.has_value());
    EXPECT_FALSE(c.compiled_queries().references.has_value());
    std::string src = "package p\nfunc f() { g() }\n";
    auto tree = parse_tree(src, c);
    // Missing references are no failure here: the result is an empty list, and symbols still come
    // from the definitions, which compile on their own.
    EXPECT_TRUE(relations_from_tree(*tree, src, c).empty());
    auto symbols = symbols_from_tree(*tree, src, c);
    ASSERT_TRUE(symbols.has_value());
    ASSERT_EQ(symbols->size(), 1u);
    EXPECT_EQ((*symbols)[0].signature, "f") << "no definition capture: the name serves";
    EXPECT_EQ((*symbols)[0].line_start, 2u);
    EXPECT_EQ((*symbols)[0].col_start, 5u);
}

TEST(CompiledQueries, AMatchWithoutANameCaptureYieldsNothing) {
    LanguageConfig c;
    c.name = "demo";
    c.language = ts::go_grammar();
    c.definitions = {{"(function_declaration) @definition", SymbolKind::Function}};
    std::string src = "package p\nfunc f() {}\n";
    auto tree = parse_tree(src, c);
    // The query compiles and matches the function, but there is no name to give the symbol. The
    // match is passed over without an error, so the call succeeds with an empty list.
    auto symbols = symbols_from_tree(*tree, src, c);
    ASSERT_TRUE(symbols.has_value());
    EXPECT_TRUE(symbols->empty());
}

struct NameCase {
    std::string name;
    std::string language;
    std::string source;
    std::vector<std::string> symbols;  // "kind name line"
};

class SymbolNameHook : public ::testing::TestWithParam<NameCase> {};

TEST_P(SymbolNameHook, GivesTheNameOrDropsTheMatch) {
    // The whole list is compared, so a match that should be dropped makes the test fail if it
    // appears.
    const NameCase& c = GetParam();
    EXPECT_EQ(testing::symbol_lines(testing::extract(c.language, c.source).symbols), c.symbols);
}

// A function loses its qualifier and template arguments, so Foo::bar gives bar and the swap
// specialisation gives swap, while a namespace keeps its full a::b. Both Box classes carry the
// same name and differ only by line. The prototype inner, inside a body, yields nothing, while top
// at file level does. A name written over two lines has its line break and indent reduced to one
// blank, giving "A. B".
INSTANTIATE_TEST_SUITE_P(
    Cases, SymbolNameHook,
    ::testing::Values(
        NameCase{"CppQualifiedPointerDeclarator",
                 "cpp",
                 "int *Foo::bar(int x) { return 0; }\n",
                 {"function bar 1"}},
        NameCase{"CppDestructor", "cpp", "Widget::~Widget() {}\n", {"function ~Widget 1"}},
        NameCase{"CppOperatorAsWritten",
                 "cpp",
                 "bool operator==(A a, A b);\n",
                 {"function operator== 1"}},
        NameCase{"CppTemplateFunctionName",
                 "cpp",
                 "template <> void swap<int>(int& a, int& b) {}\n",
                 {"function swap 1"}},
        NameCase{
            "CppReferenceReturn", "cpp", "int& at(int i) { return v[i]; }\n", {"function at 1"}},
        NameCase{"CppDeclarationInsideABodyIsDropped",
                 "cpp",
                 "void outer() {\n  int inner(int);\n}\nint top(int);\n",
                 {"function outer 1", "function top 4"}},
        NameCase{"CppMemberDeclaration",
                 "cpp",
                 "struct S {\n  virtual int run() = 0;\n};\n",
                 {"struct S 1", "function run 2"}},
        NameCase{"CppNestedNamespace", "cpp", "namespace a::b { }\n", {"module a::b 1"}},
        NameCase{"CppExplicitSpecialisation",
                 "cpp",
                 "template <class T> class Box { };\ntemplate <> class Box<int> { };\n",
                 {"class Box 1", "class Box 2"}},
        NameCase{"CSharpIndexer",
                 "csharp",
                 "class C { int this[int i] => i; }\n",
                 {"class C 1", "function this[] 1"}},
        NameCase{"CSharpImplicitConversion",
                 "csharp",
                 "class C { public static implicit operator string(C c) => \"\"; }\n",
                 {"class C 1", "function implicit operator string 1"}},
        NameCase{"CSharpExplicitConversion",
                 "csharp",
                 "class C { public static explicit operator int(C c) => 0; }\n",
                 {"class C 1", "function explicit operator int 1"}},
        NameCase{"CSharpOperatorPlus",
                 "csharp",
                 "class C { public static C operator +(C a, C b) => a; }\n",
                 {"class C 1", "function operator + 1"}},
        NameCase{"CSharpNameOverTwoLines", "csharp", "namespace A.\n   B { }\n", {"module A. B 1"}},
        NameCase{"CSharpDestructor",
                 "csharp",
                 "class C { ~C() { } }\n",
                 {"class C 1", "function ~C 1"}}),
    [](const auto& info) { return info.param.name; });

TEST(CSharpHasKeyword, LooksAtAnonymousChildrenOnly) {
    std::string src = "class C { public static explicit operator int(C c) => 0; }";
    const LanguageConfig& c = testing::config("csharp");
    auto tree = parse_tree(src, c);
    // The nodes point into the tree, so tree has to stay alive for as long as they are used. The
    // class is the only declaration in the source, hence named child 0 of the root.
    TSNode cls = ts_node_named_child(tree->root(), 0);
    // tree-sitter's C interface takes the length of the field name as a separate argument, so the
    // 4 must match "body".
    TSNode body = ts_node_child_by_field_name(cls, "body", 4);
    // The braces of the body are anonymous nodes, so the first named child is the operator
    // declaration. The assertion after it confirms this before the keywords are checked.
    TSNode op = ts_node_named_child(body, 0);
    ASSERT_EQ(ts::kind(op), "conversion_operator_declaration");
    EXPECT_TRUE(csharp::has_keyword(op, "explicit"));
    EXPECT_TRUE(csharp::has_keyword(op, "operator"));
    EXPECT_FALSE(csharp::has_keyword(op, "implicit"));
    EXPECT_FALSE(csharp::has_keyword(op, "parameter_list")) << "a named child is no keyword";
}

}  // namespace
}  // namespace kestrova::languages
