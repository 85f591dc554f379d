// Symbols, relations and diagnostics from real source text, with the duplicate rules and
// the suppression rules, and sources that are broken, not UTF-8, huge or deeply nested.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/text.h"
#include "testing/languages_support.h"

namespace kestrova::languages {
namespace {

// One row of the table below. Both lists are compared whole and in order, so an empty list demands
// that nothing of that kind comes out, and an extra symbol fails the row just as a missing one
// does.
struct ExtractCase {
    std::string name;
    std::string language;
    std::string source;
    std::vector<std::string> symbols;    // "kind name line", exactly
    std::vector<std::string> relations;  // "kind target line:col", exactly
};

// An empty fixture that carries the parameter type. Google Test registers the instantiated suite
// under the prefix Cases, so it becomes Cases/Extraction and the plain TESTs further down can use
// the name Extraction without deriving from this class.
class Extraction : public ::testing::TestWithParam<ExtractCase> {};

TEST_P(Extraction, GivesTheTablesSymbolsAndRelations) {
    const ExtractCase& c = GetParam();
    // Inside this namespace plain testing:: finds the project's helpers, which is why Google
    // Test's own names are written with a leading ::.
    auto got = testing::extract(c.language, c.source);
    // Neither check stops the test, so a failing row reports its symbols and its relations in the
    // same run.
    EXPECT_EQ(testing::symbol_lines(got.symbols), c.symbols);
    EXPECT_EQ(testing::relation_lines(got.relations), c.relations);
}

// Relation columns are zero-based offsets of the target's own text, not of the whole expression.
// In RustScopedCall the body `a::b::c()` starts at column 9, each `::` takes two columns, and so
// a, b and c stand at 9, 12 and 15; the last segment is the call and those before it are path
// references. Several rows pin what must stay out, such as the triple pointer in C or the unquoted
// href in HTML. The lambda at the end turns the row's name into the test name, so names must be
// unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, Extraction,
    ::testing::Values(
        ExtractCase{"RustPubFunction", "rust", "pub fn main() {}\n", {"function main 1"}, {}},
        ExtractCase{"RustScopedCall",
                    "rust",
                    "fn f() { a::b::c(); }\n",
                    {"function f 1"},
                    {"path_ref a 1:9", "path_ref b 1:12", "calls c 1:15"}},
        ExtractCase{"RustImplNamesTheType",
                    "rust",
                    "impl Trait for Point {}\n",
                    {"impl Point 1"},
                    {"type_ref Trait 1:5", "type_ref Point 1:15"}},
        ExtractCase{"RustGenericImplAndGlobUse",
                    "rust",
                    "use a::*;\nimpl<T> Wrap<T> {}\n",
                    {"import a::* 1", "impl Wrap<T> 2"},
                    {"type_ref T 2:5", "type_ref Wrap 2:8", "type_ref T 2:13"}},
        ExtractCase{"TsArrowGivesFunctionAndConst",
                    "typescript",
                    "const f = () => 1;\n",
                    {"const f 1", "function f 1"},
                    {}},
        ExtractCase{"TsExportFunctionKeptOnce",
                    "typescript",
                    "export function f() {}\n",
                    {"function f 1"},
                    {}},
        ExtractCase{"TsMemberCall",
                    "typescript",
                    "Foo.bar();\n",
                    {},
                    {"type_ref Foo 1:0", "calls bar 1:4"}},
        ExtractCase{"TsHasNoJsxRelations",
                    "tsx",
                    "const a = <Comp x={y} />;\n",
                    {"const a 1"},
                    {"type_ref Comp 1:11", "type_ref y 1:19"}},
        ExtractCase{
            "JsRequireKeepsTheCall", "javascript", "require(\"x\");\n", {}, {"calls require 1:0"}},
        ExtractCase{
            "JsExportClassKeptOnce", "javascript", "export class A {}\n", {"class A 1"}, {}},
        ExtractCase{"PythonDecoratedKeptOnce",
                    "python",
                    "@dec\ndef f():\n    pass\n",
                    {"function f 2"},
                    {}},
        ExtractCase{"PythonImports",
                    "python",
                    "import a.b, c\nimport d as e\nfrom . import x\nfrom .m import y\n",
                    {"import a.b 1", "import c 1"},
                    {}},
        ExtractCase{"GoStructAndNamedType",
                    "go",
                    "package p\ntype T struct{}\ntype S string\n",
                    {"struct T 2"},
                    {"type_ref T 2:5", "type_ref S 3:5", "type_ref string 3:7"}},
        ExtractCase{"GoGroupedImportsOnePerSpec",
                    "go",
                    "package p\nimport (\n\t\"os\"\n\tf \"fmt\"\n)\nimport \"io\"\n",
                    {"import \"os\" 3", "import \"fmt\" 4", "import \"io\" 6"},
                    {}},
        ExtractCase{"GoGroupedConstsEachASymbol",
                    "go",
                    "package p\nconst (\n\tA = 1\n\tB = 2\n)\n",
                    {"const A 3", "const B 4"},
                    {}},
        ExtractCase{"HtmlScriptIsImportOnly",
                    "html",
                    "<script src=\"app.js\"></script>\n",
                    {"import \"app.js\" 1"},
                    {"imports \"app.js\" 1:12"}},
        ExtractCase{"HtmlLinkIsImportAndElement",
                    "html",
                    "<link rel=\"stylesheet\" href=\"a.css\">\n",
                    {"import \"a.css\" 1", "element link 1"},
                    {"imports \"a.css\" 1:28"}},
        ExtractCase{
            "HtmlUnquotedHrefIsNothing", "html", "<a href=x.html>x</a>\n", {"element a 1"}, {}},
        ExtractCase{"CssCompoundAndRoot",
                    "css",
                    ".a.b {}\n:root { }\na:hover { }\n",
                    {"class a 1", "class b 1", "module root 2"},
                    {}},
        ExtractCase{"CssVarFallbackIsNoReference",
                    "css",
                    ".a { margin: var(--x, 4px); }\n",
                    {"class a 1"},
                    {"type_ref --x 1:17"}},
        ExtractCase{"CssVarNamedFallbackIsNoReference",
                    "css",
                    ".a { color: var(--x, red); }\n",
                    {"class a 1"},
                    {"type_ref --x 1:16"}},
        ExtractCase{"CDoublePointerButNotTriple",
                    "c",
                    "int **f(void) { return 0; }\nint ***g(void);\n",
                    {"function f 1"},
                    {}},
        ExtractCase{"CStructOnlyWithBody",
                    "c",
                    "struct point;\nstruct point p;\nstruct point { int x; };\n",
                    {"struct point 3"},
                    {"type_ref point 1:7", "type_ref point 2:7", "type_ref point 3:7"}},
        ExtractCase{"CIncludeKeepsItsBrackets",
                    "c",
                    "#include <stdio.h>\n",
                    {"import <stdio.h> 1"},
                    {"imports <stdio.h> 1:9"}},
        ExtractCase{"CppQualifiedAndMemberCalls",
                    "cpp",
                    "void f() { ns::inner::run(); obj.run(); }\n",
                    {"function f 1"},
                    {"calls run 1:22", "calls run 1:33"}},
        ExtractCase{"CSharpNameofAndCapitalisedReceiver",
                    "csharp",
                    "class C { void M() { nameof(x); Foo.Bar(); foo.Bar(); } }\n",
                    {"class C 1", "function M 1"},
                    {"type_ref Foo 1:32", "calls Bar 1:36", "calls Bar 1:47"}},
        ExtractCase{"CSharpUsingGivesImportAndRelation",
                    "csharp",
                    "using A = B.C;\n",
                    {"import B.C 1"},
                    {"imports B.C 1:10", "type_ref C 1:12"}}),
    [](const auto& info) { return info.param.name; });

TEST(Extraction, DuplicatesKeepTheLowerEntryAndFirstPosition) {
    // Rows 0 and 1 of TypeScript match the same declaration: the kept one is row 0's,
    // without the export statement's visibility.
    auto got = testing::extract("typescript", "export function f() {}\n");
    // This has to stop the test on a mismatch, because the next lines index into the list.
    ASSERT_EQ(got.symbols.size(), 1u);
    EXPECT_FALSE(got.symbols[0].visibility.has_value());
    // The word `export` and its space fill columns 0 to 6, so 7 is where the function declaration
    // itself starts. A 0 here would mean that the entry for the whole export statement had been
    // kept.
    EXPECT_EQ(got.symbols[0].col_start, 7u);

    // Rust visibility is the modifier's text.
    auto rust = testing::extract("rust", "pub(crate) fn f() {}\nfn g() {}\n");
    // The two functions differ in the modifier alone, so the second shows that a missing modifier
    // gives no value at all rather than an empty string.
    ASSERT_EQ(rust.symbols.size(), 2u);
    // The parentheses belong to the expected text: a restricted modifier is not shortened to
    // `pub`.
    EXPECT_EQ(rust.symbols[0].visibility, "pub(crate)");
    EXPECT_FALSE(rust.symbols[1].visibility.has_value());
}

// The indexer takes symbols and relations from one walk of a query made of both sets of
// patterns; it must give exactly what the two queries give on their own, for every language
// (C# and CSS bring text predicates, TypeScript and C++ duplicates and name hooks).
TEST(Extraction, OneWalkGivesWhatTheTwoQueriesGive) {
    // Each pair holds a language and either the name of a test data file or, for the two entries
    // added next, the source text itself. The loop below tells them apart by looking for a line
    // break, so inline sources must contain one.
    std::vector<std::pair<std::string, std::string>> files = testing::sample_files();
    files.insert(
        files.end(),
        {{"csharp", "using A = B.C;\nclass C { void M() { nameof(x); Bar(); X.Y(); } }\n"},
         {"css", ":root { --a: 1px; }\n.b { width: var(--a, 2px); color: calc(var(--a)); }\n"}});
    for (const auto& [language, file] : files) {
        // Names the failing input in each message, since the checks below are the same for all
        // inputs.
        SCOPED_TRACE(file);
        const LanguageConfig& c = testing::config(language);
        // The comparison has a meaning just for a language that has a combined query, so its
        // absence is a failure here and not a reason to skip.
        ASSERT_TRUE(c.compiled_queries().combined.has_value());
        const std::string source =
            file.find('\n') == std::string::npos ? testing::testdata(file) : file;
        // All three extractions below read this one tree and the same source, so a difference
        // between them comes from the queries and the code that handles their matches, not from
        // parsing.
        auto tree = parse_tree(source, c);
        ASSERT_TRUE(tree.has_value());
        auto symbols = symbols_from_tree(*tree, source, c);
        ASSERT_TRUE(symbols.has_value());
        auto relations = relations_from_tree(*tree, source, c);
        auto facts = facts_from_tree(*tree, source, c);
        ASSERT_TRUE(facts.has_value());
        // Two empty lists would compare equal and prove nothing. An input added to the list must
        // therefore yield at least one symbol and at least one relation.
        EXPECT_FALSE(facts->symbols.empty());
        EXPECT_FALSE(facts->relations.empty());
        // The readable lines first, then every field (signatures, displays, byte ranges).
        EXPECT_EQ(testing::symbol_lines(facts->symbols), testing::symbol_lines(*symbols));
        // The short lines come first because they make a mismatch easy to read; the comparison of
        // whole records further down prints little but catches differences that these lines leave
        // out.
        EXPECT_EQ(testing::relation_lines(facts->relations), testing::relation_lines(relations));
        EXPECT_TRUE(facts->symbols == *symbols);
        EXPECT_TRUE(facts->relations == relations);
    }
}

TEST(Extraction, PositionsCountLinesFromOneAndColumnsFromZero) {
    auto got = testing::extract("rust", "fn a() {}\n  fn b() {\n  }\n");
    ASSERT_EQ(got.symbols.size(), 2u);
    const auto& a = got.symbols[0];
    // Ends are exclusive: the first function's last character is at column 8 and its end is 9.
    // Lines count from 1 while columns and bytes count from 0, so the three must not be mixed in
    // one calculation.
    EXPECT_EQ(std::tie(a.line_start, a.col_start, a.line_end, a.col_end, a.byte_start, a.byte_end),
              std::make_tuple(1u, 0u, 1u, 9u, 0u, 9u));
    const auto& b = got.symbols[1];
    EXPECT_EQ(std::tie(b.line_start, b.col_start, b.line_end, b.col_end, b.byte_start, b.byte_end),
              std::make_tuple(2u, 2u, 3u, 3u, 12u, 24u));
}

struct EndCase {
    std::string name;
    std::string language;
    std::string source;
    std::string symbol;  // the first symbol with this name is checked
    std::uint64_t line_end;
    std::uint64_t col_end;
    std::uint64_t byte_end;  // the node's own end, white space included
};

// The parser gives an HTML void element, and an element closed by the next tag, the line
// break and the indentation up to that tag.
constexpr std::string_view kIndentedHtml =
    "<html>\n"
    "  <head>\n"
    "    <link rel=\"stylesheet\" href=\"a.css\">\n"
    "    <meta charset=\"utf-8\">\n"
    "    <title>T</title>\n"
    "  </head>\n"
    "  <body>\n"
    "    <form>\n"
    "      <input id=\"q\">\n"
    "      <img src=\"i.png\">\n"
    "      <br>\n"
    "    </form>\n"
    "  </body>\n"
    "</html>\n";

// A symbol's last line and column are those of its last character that is not white space,
// even where the grammar gives the node what follows it: a line break, the indentation of
// the next line, the blanks after a trailing comment.
TEST(Extraction, ASymbolEndsAfterItsLastCharacterThatIsNotWhiteSpace) {
    // In this page the link tag's line starts at byte 16 and the tag ends at column 40, which is
    // byte 56. Its node also takes the line break and the four spaces before the meta tag, so its
    // byte end is 61 while line and column stay at 3 and 40. Changing the indentation or a tag
    // above shifts the byte ends in the table.
    const std::string html(kIndentedHtml);
    // The CRLF row counts both break characters: the include ends at byte 23 and its node at 25.
    // In the rows with a trailing comment the comment still counts as part of the symbol and just
    // the blanks after it are cut, so `#include <a.h> // x` followed by two spaces ends at column
    // 19, not at 14 or 21.
    const std::vector<EndCase> table = {
        {"CInclude", "c", "#include <stdio.h>\nint x;\n", "<stdio.h>", 1, 18, 19},
        {"CIncludeWithoutFinalBreak", "c", "#include <a.h>", "<a.h>", 1, 14, 14},
        {"CppIncludeWithCrlf", "cpp", "int a;\n  #include \"a.h\"\r\nint x;\r\n", "\"a.h\"", 2, 16,
         25},
        {"HtmlLink", "html", "<p>\n<link rel=\"a\" href=\"b.css\">\n<i>x</i>\n</p>\n", "link", 2,
         27, 32},
        {"HtmlImplicitlyClosedItem", "html", "<ul>\n<li>one\n<li>two\n</ul>\n", "li", 2, 7, 13},
        {"RustBlockEndsAtItsBrace", "rust", "fn a() {\n}\n", "a", 2, 1, 10},
        {"HtmlIndentedLinkImport", "html", html, "\"a.css\"", 3, 40, 61},
        {"HtmlIndentedLink", "html", html, "link", 3, 40, 61},
        {"HtmlIndentedMeta", "html", html, "meta", 4, 26, 88},
        {"HtmlIndentedInput", "html", html, "input", 9, 20, 162},
        {"HtmlIndentedImg", "html", html, "img", 10, 23, 186},
        {"HtmlIndentedBrBeforeClosingTag", "html", html, "br", 11, 10, 195},
        {"HtmlIndentedImplicitlyClosedItem", "html", "<ul>\n  <li>one\n  <li>two\n</ul>\n", "li", 2,
         9, 17},
        {"CIncludeCommentWithTrailingBlanks", "c", "#include <a.h> // x  \nint v;\n", "<a.h>", 1,
         19, 22},
        {"CppIncludeCommentWithTrailingTab", "cpp", "#include \"a.h\" // x\t\r\n", "\"a.h\"", 1, 19,
         22},
        {"PythonBlockEndingInComment", "python", "def f():\n    x = 1\n    # note  \n\ny = 2\n",
         "f", 3, 10, 31},
        {"JavaScriptDeclarationEndingInComment", "javascript", "let g = function() {} // d  \n",
         "g", 1, 26, 28},
        {"TypeScriptAliasEndingInComment", "typescript", "type T = string // i  \n", "T", 1, 20,
         22},
        {"TsxClassEndingInComment", "tsx", "class C { m() {} } // f  \n", "C", 1, 23, 25},
    };
    for (const auto& c : table) {
        auto got = testing::extract(c.language, c.source);
        // Takes the first match, which matters for the rows with two `li` elements: the expected
        // end is that of the first one. Import names keep their quotes or brackets, so `"a.css"`
        // and `link` are found as two symbols of the same tag.
        auto it = std::find_if(got.symbols.begin(), got.symbols.end(),
                               [&](const auto& s) { return s.name == c.symbol; });
        // Stops before the iterator is dereferenced. It also ends the whole test, so later rows
        // are not run after a name that is not found.
        ASSERT_NE(it, got.symbols.end()) << c.name;
        EXPECT_EQ(std::tie(it->line_end, it->col_end, it->byte_end),
                  std::make_tuple(c.line_end, c.col_end, c.byte_end))
            << c.name;
    }

    // The line after an #include belongs to no symbol: a call there has no source symbol.
    auto c = testing::extract("c", "#include <a.h>\nint v = f();\n");
    EXPECT_EQ(testing::relation_lines(c.relations),
              (std::vector<std::string>{"imports <a.h> 1:9", "calls f 2:8"}));
    ASSERT_EQ(c.relations.size(), 2u);
    // A source is an index into the symbol list of the same result. The include is the one symbol
    // here and therefore 0, and a reference outside any symbol has no value.
    EXPECT_EQ(c.relations[0].source_symbol, 0u);
    EXPECT_EQ(c.relations[1].source_symbol, std::nullopt);

    // A reference on the line after a void element lies in that line's element, not in the
    // void element, though the void element's byte span is the smaller one.
    auto h = testing::extract("html",
                              "<head>\n"
                              "  <meta charset=\"utf-8\">\n"
                              "  <script src=\"a.js\"></script>\n"
                              "</head>\n"
                              "<p>\n"
                              "  <br>\n"
                              "  <img src=\"i.png\">\n"
                              "</p>\n");
    // The meta and br nodes run on through the next line's indentation, right up to the tag whose
    // reference is checked. Both references are therefore close to the end of a void element
    // without being in it.
    ASSERT_EQ(testing::relation_lines(h.relations),
              (std::vector<std::string>{"imports \"a.js\" 3:14", "imports \"i.png\" 7:11"}));
    std::vector<std::string> sources;
    for (const auto& r : h.relations) {
        // Turns the index into a name, so a failure shows which element was picked. The word none
        // stands for a reference without a source and keeps the empty optional from being
        // dereferenced.
        sources.push_back(r.source_symbol ? h.symbols[*r.source_symbol].name : "none");
    }
    // The script's reference is owned by its import symbol, which is why a quoted path appears
    // here: a script tag with a src gives an import and no element symbol. The image's reference
    // is owned by the element.
    EXPECT_EQ(sources, (std::vector<std::string>{"\"a.js\"", "img"}));
}

// Diagnostic columns count from 1, unlike those of symbols and relations. A stray `)` as the first
// byte is reported as 1:1-1:2, with the end again exclusive.
struct DiagnosticCase {
    std::string name;
    std::string language;
    std::string source;
    std::vector<std::string> diagnostics;  // "message line:col-line:col"
};

// Holds nothing but the parameter type. As with the suite above, the instantiated tests run under
// the prefix Cases, and the plain TEST below shares just the word Diagnostics.
class Diagnostics : public ::testing::TestWithParam<DiagnosticCase> {};

TEST_P(Diagnostics, ReportsOutermostProblemsAndSuppressesKnownNoise) {
    const DiagnosticCase& c = GetParam();
    auto got = testing::extract(c.language, c.source);
    std::vector<std::string> lines;
    for (const auto& d : got.diagnostics) {
        // Severity is checked here for each diagnostic and so is not part of the text in the
        // table.
        EXPECT_EQ(d.severity, "error");
        lines.push_back(d.message + " " + std::to_string(d.line_start) + ":" +
                        std::to_string(d.col_start) + "-" + std::to_string(d.line_end) + ":" +
                        std::to_string(d.col_end));
    }
    // An empty expected list makes a row a suppression test: one unwanted report is enough to fail
    // it.
    EXPECT_EQ(lines, c.diagnostics);
}

// Most suppressions are narrow, and near twins show where they stop: `import("x")` in the braces
// is silent while `other("x")` is reported, and `&#` is silent in a title or textarea but not in a
// paragraph. A missing token has no width, so its start and end are equal: the 2 in `let b = 2` is
// at zero-based column 8, and the missing semicolon right after it is reported at 10. In the Rust
// row the three stray equals signs give one range, from 10 to 19, and not one report each.
INSTANTIATE_TEST_SUITE_P(
    Cases, Diagnostics,
    ::testing::Values(
        DiagnosticCase{"MissingSemicolon",
                       "javascript",
                       "let a = 1\nlet b = 2 let c = 3;\n",
                       {"Missing ; 2:10-2:10"}},
        DiagnosticCase{"ErrorAtTheFirstByte", "python", ")\n", {"Syntax error 1:1-1:2"}},
        DiagnosticCase{"OneReportPerOutermostError",
                       "rust",
                       "fn f() { let = = = ; }\n",
                       {"Syntax error 1:10-1:19"}},
        DiagnosticCase{
            "TsDynamicImportIsNotReported", "typescript", "x = { import(\"x\") };\n", {}},
        DiagnosticCase{"TsOtherCallIsReported",
                       "typescript",
                       "x = { other(\"x\") };\n",
                       {"Syntax error 1:7-1:17"}},
        DiagnosticCase{"TsxDynamicImportIsNotReported", "tsx", "x = { import(\"x\") };\n", {}},
        DiagnosticCase{"RustStrayUnderscore", "rust", "fn f() { _ }\nfn g() { &raw }\n", {}},
        DiagnosticCase{"HtmlBareAmpersand", "html", "<p>Fish & chips</p>\n", {}},
        DiagnosticCase{"HtmlErrorInsideTitle", "html", "<title>&#</title>\n", {}},
        DiagnosticCase{"HtmlErrorInsideTitleAnyCase", "html", "<TiTle>&#</TiTle>\n", {}},
        DiagnosticCase{
            "HtmlErrorInsideTextarea", "html", "<div><textarea>&#</textarea></div>\n", {}},
        DiagnosticCase{"HtmlSameErrorElsewhere", "html", "<p>&#</p>\n", {"Syntax error 1:4-1:6"}},
        DiagnosticCase{"HtmlStrayEndTag", "html", "<p>a</p></div>\n", {"Syntax error 1:9-1:15"}},
        DiagnosticCase{
            "CssKeyframeSelectorList", "css", "@keyframes k { 0%, 100% { opacity: 1; } }\n", {}},
        DiagnosticCase{
            "CssRealError", "css", ".a { color: red; } }\n", {"Syntax error 1:20-1:21"}}),
    [](const auto& info) { return info.param.name; });

TEST(Diagnostics, LanguagesWithoutReportsStillParseBrokenFiles) {
    // C, C++ and C# report no diagnostics in the pipeline; their broken files still give
    // whatever symbols the tree holds.
    for (const char* language : {"c", "cpp", "csharp"}) {
        // Reads the setting itself, so turning reports on for one of these languages fails here
        // with the language's name.
        EXPECT_FALSE(testing::config(language).report_diagnostics) << language;
    }
    auto got = testing::extract("c", "int f(void) { return ; ) }\nint g(void) { return 1; }\n");
    // Nothing is demanded of the broken first function, since what the parser recovers of it is
    // not the point. The intact one after it must still be found, on its own line.
    EXPECT_THAT(testing::symbol_lines(got.symbols), ::testing::Contains("function g 2"));
}

TEST(HostileSources, InvalidUtf8ReadsAsEmptyText) {
    // A name whose bytes are not UTF-8 reads as empty; a relation target that does is dropped.
    std::string src = "fn \xff\xfe() {}\nfn ok() { \xff(); }\n";
    // The bytes 0xFF and 0xFE occur nowhere in valid UTF-8. They stand once as a function's name
    // and once as the target of a call inside a function whose own name is good.
    auto got = testing::extract("rust", src);
    for (const auto& s : got.symbols) {
        // Holds for whatever symbols come back, without fixing how many. An empty string is valid
        // UTF-8 too, so a name that reads as empty passes.
        EXPECT_TRUE(platform::text::is_valid_utf8(s.name));
        EXPECT_TRUE(platform::text::is_valid_utf8(s.signature));
    }
    for (const auto& r : got.relations) EXPECT_FALSE(r.target_name.empty());
    EXPECT_THAT(testing::symbol_lines(got.symbols), ::testing::Contains("function ok 2"));
}

TEST(HostileSources, UnparseableTextGivesDiagnosticsNotFailures) {
    std::string junk;
    // The text is made of closers, quotes and stray signs with no opening bracket or tag. Its
    // nesting depth therefore stays at zero, and the 5500 bytes reach the parser instead of being
    // refused as too deep.
    for (int i = 0; i < 500; ++i) junk += ")]}>;\"'`\\@#";
    for (const auto& config : LanguageRegistry().configs()) {
        auto tree = parse_tree(junk, config);
        ASSERT_TRUE(tree.has_value()) << config.name;
        EXPECT_TRUE(symbols_from_tree(*tree, junk, config).has_value());
        // The result is not looked at: what counts is that the call returns on such a tree.
        relations_from_tree(*tree, junk, config);
        std::vector<ExtractedDiagnostic> diags;
        // Called directly, so languages whose setting turns reports off are covered as well.
        collect_errors(tree->root(), junk, config.name, diags);
        // No diagnostic is demanded of HTML, where text outside tags is content rather than code.
        if (config.name != "html") {
            EXPECT_FALSE(diags.empty()) << config.name;
        }
    }
}

TEST(HostileSources, TenMegabytesOnOneLine) {
    // Minified code ending in a huge literal, all on one line: the constant's signature is the
    // whole line after its name, and every position is on line 1.
    std::string src = "function f(a){return g(a)+1};const blob=\"";
    // Adds 10485760 characters without a line break, so a column on this line can exceed ten
    // million and equals the byte offset.
    src.append(10u * 1024 * 1024, 'x');
    src += "\";function h(){return f(blob)};";
    auto got = testing::extract("javascript", src);
    EXPECT_EQ(testing::symbol_lines(got.symbols),
              (std::vector<std::string>{"function f 1", "const blob 1", "function h 1"}));
    // The exact size shows that the signature holds the long literal in full and has not been cut
    // to some maximum.
    EXPECT_EQ(got.symbols[1].signature.size(), 10u * 1024 * 1024 + 7);
    // Searching from the end finds the text after the literal without scanning it and keeps the
    // expected column right if the literal's length changes.
    EXPECT_EQ(got.symbols[2].col_start, src.rfind("function h"));
    EXPECT_EQ(testing::relation_lines(got.relations),
              (std::vector<std::string>{"calls g 1:21",
                                        "calls f 1:" + std::to_string(src.rfind("f(blob)"))}));
    EXPECT_TRUE(got.diagnostics.empty());
}

TEST(HostileSources, DeepNestingIsRefusedBeforeParsing) {
    for (const auto& config : LanguageRegistry().configs()) {
        // The opener must be something the depth count recognises in that language: HTML counts
        // tags, so braces would leave its depth at zero.
        std::string opener = config.name == "html" ? "<div>" : "{";
        std::string src = config.name == "html" ? "" : "int f(){";
        for (int i = 0; i < 100000; ++i) src += opener;
        // Guards the test itself. If the limit were raised above what 100000 openers reach, this
        // line would show that the input is no longer deep enough.
        EXPECT_GE(max_nesting_depth(src, config.name), kMaxNestingDepth);
        auto tree = parse_tree(src, config);
        ASSERT_FALSE(tree.has_value()) << config.name;
        // The flag is what tells this refusal from other failures, since the message does not
        // mention depth. The assertion before it ensures that there is an error to read.
        EXPECT_TRUE(tree.error().too_deep);
        EXPECT_EQ(tree.error().message, "Failed to parse file");
    }
}

TEST(HostileSources, NestingJustBelowTheLimitIsParsedAndWalkedWithoutRecursion) {
    // Balanced nesting one below the limit parses; every walk over the deep tree (errors,
    // parents, signatures, the node index) must cope without exhausting the stack.
    std::string src = "x = ";
    // One less than the limit, so the test follows the constant when it changes.
    std::size_t depth = kMaxNestingDepth - 1;
    src += std::string(depth, '[');
    src += std::string(depth, ']');
    // The broken definition comes after the brackets are closed, so it adds no depth to them. It
    // is there to give the search for errors something to find in a tree this deep.
    src += "\ndef f(:\n    pass\n";
    // Confirms that the input sits exactly one below the limit; otherwise the test could pass on a
    // shallower tree.
    EXPECT_EQ(max_nesting_depth(src, "python"), depth);
    auto got = testing::extract("python", src);
    EXPECT_FALSE(got.diagnostics.empty());
}

TEST(Nesting, CountsBracketsOrTags) {
    // The three openers follow one another before the first closer, so the depth goes 1, 2, 3 and
    // then falls. The result is the peak, not the depth at the end.
    EXPECT_EQ(max_nesting_depth("a(b[c{d}e]f)g", "rust"), 3u);
    EXPECT_EQ(max_nesting_depth("}}}((", "c"), 2u) << "closers never go below zero";
    // The div, the upper-case P and x-y are open together, which makes 3. The br has no end tag
    // and img closes itself; if br stayed open, the peak would be 4.
    EXPECT_EQ(max_nesting_depth("<div><p>x</p><br><img/><P><x-y></x-y></div>", "html"), 3u);
    EXPECT_EQ(max_nesting_depth("{{{<div>", "html"), 1u) << "HTML counts tags only";
}

}  // namespace
}  // namespace kestrova::languages
