// Signatures, CSS rule summaries and doc comments, on real source text.

#include <gtest/gtest.h>

#include "languages/signatures.h"
#include "testing/languages_support.h"

namespace kestrova::languages {
namespace {

// Runs source snippets through the real extraction and checks the signature and doc comment of one
// symbol. Most behavior is covered by table rows: each row becomes one named test that extracts
// its source, finds the symbol by name and compares both texts exactly. The two CSS tests at the
// end stand apart because they need generated input too long to write out, and one of them checks
// size bounds rather than a fixed string. New behavior normally needs just a new row.
struct SignatureCase {
    std::string name;
    std::string language;
    std::string source;
    std::string symbol;  // the first symbol with this name is checked
    std::string signature;
    std::optional<std::string> doc;
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the same
// namespace as the struct. With it, a parameter prints as its case name instead of a dump of the
// object's bytes.
void PrintTo(const SignatureCase& c, std::ostream* os) {
    *os << c.name;
}

class Signatures : public ::testing::TestWithParam<SignatureCase> {};

TEST_P(Signatures, SignatureAndDocComment) {
    const SignatureCase& c = GetParam();
    auto got = testing::extract(c.language, c.source);
    // A source can give several symbols, as the nested Python case does with Outer and inner, so
    // the row says which one is meant. When a name occurs more than once, the first in extraction
    // order is the one compared.
    auto it = std::find_if(got.symbols.begin(), got.symbols.end(),
                           [&](const auto& s) { return s.name == c.symbol; });
    // This has to be an ASSERT: it leaves the test when the symbol is absent, before the lines
    // below dereference the end iterator.
    ASSERT_NE(it, got.symbols.end()) << c.symbol;
    EXPECT_EQ(it->signature, c.signature);
    // Both sides are optionals, so nullopt means that no doc comment was found at all. An empty
    // string would not compare equal to it.
    EXPECT_EQ(it->doc_comment, c.doc);
}

// One rule with forty declarations of 21 bytes each, 840 bytes in all, so the 500-byte budget must
// cut it. The values run from 1000 to 1039 and so keep four digits, which gives every declaration
// the same length; the budget test depends on that when it works out the size of the next piece.
const std::string kLongRule = [] {
    std::string s = ".big {";
    for (int i = 0; i < 40; ++i) s += " margin-left: " + std::to_string(1000 + i) + "px;";
    return s + " }\n";
}();

// The case name becomes the end of the test's name, so it must be unique in this list and hold
// only letters, digits and underscores. Texts are compared byte for byte: in ThreeDocLinesInOrder
// the bare third "///" adds an empty last line, which is why "one\ntwo\n" ends in a line break.
INSTANTIATE_TEST_SUITE_P(
    Cases, Signatures,
    ::testing::Values(
        SignatureCase{"MultiLineBeforeTheBrace", "rust",
                      "pub fn long(\n    a: u32,\n    b: u32,\n) -> u32 {\n    a + b\n}\n", "long",
                      "pub fn long(\n    a: u32,\n    b: u32,\n) -> u32", std::nullopt},
        SignatureCase{"NoBraceTakesTheFirstLine", "python", "def f(x):\n    return x\n", "f",
                      "def f(x):", std::nullopt},
        SignatureCase{"PythonDefEndsAtItsColonNotAtABraceInTheBody", "python",
                      "def f(x):\n    return {'a': x}\n", "f", "def f(x):", std::nullopt},
        SignatureCase{"PythonClassLeavesItsDocstringAndFieldsOut", "python",
                      "class Item:\n    \"\"\"An item {with braces}.\"\"\"\n    tags: dict = {}\n",
                      "Item", "class Item:", std::nullopt},
        SignatureCase{"PythonClassWithBasesAndKeywords", "python",
                      "class A(B, metaclass=M):\n    x = {1: 2}\n", "A",
                      "class A(B, metaclass=M):", std::nullopt},
        SignatureCase{"PythonBraceBeforeTheColonStaysInTheHeader", "python",
                      "async def g(x={'a': 1}) -> dict[str, int]:\n    return {}\n", "g",
                      "async def g(x={'a': 1}) -> dict[str, int]:", std::nullopt},
        SignatureCase{"PythonHeaderOverSeveralLines", "python",
                      "def h(\n    a,\n    b: int,\n):\n    return {a: b}\n", "h",
                      "def h(\n    a,\n    b: int,\n):", std::nullopt},
        SignatureCase{"PythonDecoratedAndNestedDefinitions", "python",
                      "@cache\nclass Outer:\n    def inner(self): return {}\n", "inner",
                      "def inner(self):", std::nullopt},
        SignatureCase{"PythonOneLineBody", "python", "def k(): return {}\n", "k",
                      "def k():", std::nullopt},
        SignatureCase{"CrlfIsCutBeforeTheCarriageReturn", "python", "def f(x):\r\n    pass\r\n",
                      "f", "def f(x):", std::nullopt},
        SignatureCase{"CssSummary", "css", ".btn { color: red; padding: 0; }\n", "btn",
                      ".btn { color: red; padding: 0 }", std::nullopt},
        SignatureCase{"CssEmptyDeclarationsGiveThePlainSignature", "css", ".e { ; }\n", "e", ".e",
                      std::nullopt},
        SignatureCase{"CssNoDeclarations", "css", ".n {}\n", "n", ".n", std::nullopt},
        SignatureCase{"CssIdAndRoot", "css", ":root { --gap: 4px; }\n", "root",
                      ":root { --gap: 4px }", std::nullopt},
        SignatureCase{"CssKeyframesKeepThePlainSignature", "css",
                      "@keyframes spin { to { opacity: 1; } }\n", "spin", "@keyframes spin",
                      std::nullopt},
        SignatureCase{"ThreeDocLinesInOrder", "rust", "/// one\n///   two\n///\nfn f() {}\n", "f",
                      "fn f()", "one\ntwo\n"},
        SignatureCase{"PlainCommentBetweenEndsTheDoc", "rust", "/// doc\n// plain\nfn f() {}\n",
                      "f", "fn f()", std::nullopt},
        SignatureCase{"AttributeBetweenHidesTheDoc", "rust", "/// doc\n#[inline]\nfn f() {}\n", "f",
                      "fn f()", std::nullopt},
        SignatureCase{"BlockDocComment", "c", "/** Text */\nint f(void) { return 0; }\n", "f",
                      "int f(void)", "Text"},
        SignatureCase{"BlockDocKeepsInnerPrefixes", "typescript",
                      "/**\n * Adds.\n */\nfunction add() {}\n", "add", "function add()",
                      "* Adds."},
        SignatureCase{"BlankLinesDoNotMatter", "go", "package p\n/// doc\n\n\nfunc f() {}\n", "f",
                      "func f()", "doc"},
        SignatureCase{"DocAboveExportedTypeScriptFunction", "typescript",
                      "/** Formats a price with two decimals. */\n"
                      "export function formatPrice(p: number): string { return p.toFixed(2); }\n",
                      "formatPrice", "function formatPrice(p: number): string",
                      "Formats a price with two decimals."},
        SignatureCase{"DocAboveExportedTypeScriptClass", "typescript",
                      "/// A cache.\n/// Keyed by name.\nexport class Cache {}\n", "Cache",
                      "class Cache", "A cache.\nKeyed by name."},
        SignatureCase{"DocAboveExportDefault", "typescript",
                      "/** Entry. */\nexport default function main() {}\n", "main",
                      "function main()", "Entry."},
        SignatureCase{"DocAboveExportedInterfaceEnumAndType", "tsx",
                      "/** Props. */\nexport interface Props { a: number }\n", "Props",
                      "interface Props", "Props."},
        SignatureCase{"DocAboveExportedEnum", "typescript",
                      "/** Modes. */\nexport enum Mode { A }\n", "Mode", "enum Mode", "Modes."},
        SignatureCase{"DocAboveExportedTypeAlias", "typescript",
                      "/** Loads. */\nexport type Loader = () => void;\n", "Loader",
                      "type Loader = () => void;", "Loads."},
        SignatureCase{"DocAboveExportedJavaScriptFunction", "javascript",
                      "/** Starts. */\nexport function start() {}\n", "start", "function start()",
                      "Starts."},
        SignatureCase{"DocAboveExportedJavaScriptClass", "javascript",
                      "/** A server. */\nexport class Server {}\n", "Server", "class Server",
                      "A server."},
        SignatureCase{"PlainCommentAboveExportIsNoDoc", "typescript",
                      "/** Not this one. */\n// plain\nexport function f() {}\n", "f",
                      "function f()", std::nullopt},
        SignatureCase{"PythonCommentsAreNeverDocs", "python",
                      "## not a doc\ndef f():\n    \"\"\"Nor this.\"\"\"\n", "f",
                      "def f():", std::nullopt}),
    [](const auto& info) { return info.param.name; });

// Checks the limits of the cut instead of the full text. One declaration with its space takes 21
// bytes and ".big { " takes 7, so 23 declarations give 7 + 23 * 21 = 490 bytes, and a 24th would
// make 511.
TEST(Signatures, CssSummaryBudget) {
    auto got = testing::extract("css", kLongRule);
    // The size is asserted before symbols[0] is read, and it also shows that a rule with many
    // declarations still gives a single symbol.
    ASSERT_EQ(got.symbols.size(), 1u);
    const std::string& sig = got.symbols[0].signature;
    EXPECT_TRUE(sig.starts_with(".big { margin-left: 1000px; margin-left: 1001px; "));
    EXPECT_TRUE(sig.ends_with("px; ... }")) << sig;
    // The budget covers the pieces alone: 500 bytes for them plus the 5 bytes of "... }" that
    // close a cut summary.
    EXPECT_LE(sig.size(), 505u);
    // The pieces that fit stay within 500 bytes; the next one would not have.
    std::string body = sig.substr(0, sig.size() - std::string("... }").size());
    // With the closing "... }" taken off, what is left is the selector, the opening brace and the
    // declarations that were kept, each with its space.
    EXPECT_LE(body.size(), 500u);
    // Guards against cutting too early. A summary that stopped one declaration sooner would have
    // 469 bytes, and 469 + 21 = 490 still fits, so this check would fail.
    EXPECT_GT(body.size() + std::string("margin-left: 1000px; ").size(), 500u);
}

// The selector alone is 601 bytes, already past the budget. It must still come out whole, with
// "..." standing for the declarations, because the budget drops declarations and never shortens
// the selector.
TEST(Signatures, CssBaseOverTheBudget) {
    std::string selector = "." + std::string(600, 'x');
    auto got = testing::extract("css", selector + " { color: red; }\n");
    ASSERT_EQ(got.symbols.size(), 1u);
    EXPECT_EQ(got.symbols[0].signature, selector + " { ... }");
}

}  // namespace
}  // namespace kestrova::languages
