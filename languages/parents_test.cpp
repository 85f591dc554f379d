// Parents by containment and by language, the loop mend, CSS animation relations and the
// source symbols of relations.

#include <gtest/gtest.h>

#include <random>

#include "testing/languages_support.h"

namespace kestrova::languages {
namespace {

// Checks how symbols get parents and how relations get source symbols, on hand-built symbol lists
// and on parsed sources. A hand-built symbol needs little more than a byte range, so nesting, ties
// and loops can be set up directly; parsed sources go through testing::extract, whose symbols,
// parents and relations are tied together by index. Results are reduced to a vector where position
// k holds the parent of symbol k, the form the expectations take. Random cases are compared with a
// slow, direct form of the containment rule or searched for loops.
ExtractedSymbol sym(std::string name, SymbolKind kind, std::uint64_t start, std::uint64_t end,
                    std::string signature = "") {
    ExtractedSymbol s;
    s.name = std::move(name);
    s.kind = kind;
    s.byte_start = start;
    s.byte_end = end;
    s.signature = std::move(signature);
    return s;
}

// Drops the index half of each pair after checking that entry k is for symbol k. Without that
// check a reordered list could still compare equal to the expected parents.
std::vector<std::optional<std::size_t>> parents_of(const ParentList& list) {
    std::vector<std::optional<std::size_t>> out;
    for (std::size_t k = 0; k < list.size(); ++k) {
        EXPECT_EQ(list[k].first, k);
        out.push_back(list[k].second);
    }
    return out;
}

constexpr std::optional<std::size_t> kNone = std::nullopt;

// The rule as written: every other non-import symbol holding the range, smallest span, then
// lowest index.
std::vector<std::optional<std::size_t>> naive_parents(const std::vector<ExtractedSymbol>& s) {
    std::vector<std::optional<std::size_t>> out(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        for (std::size_t j = 0; j < s.size(); ++j) {
            // A symbol holds its own range, so it is skipped as its own holder. Only j is tested
            // for Import: an import can still receive a parent here, as it does from
            // resolve_parents.
            if (j == i || s[j].kind == SymbolKind::Import) continue;
            if (!(s[j].byte_start <= s[i].byte_start && s[j].byte_end >= s[i].byte_end)) continue;
            // The strict comparison keeps the first holder found, so the lowest index wins among
            // equal spans: with ranges 0-10, 0-10 and 2-4, the third symbol gets 0. Testing
            // !out[i] first keeps an empty optional from being read.
            if (!out[i] ||
                s[j].byte_end - s[j].byte_start < s[*out[i]].byte_end - s[*out[i]].byte_start) {
                out[i] = j;
            }
        }
    }
    return out;
}

// Follows the parents from each symbol and reports a loop when the walk comes back to its start. A
// walk can also run into a loop that its start is not part of, as with 0 to 1, 1 to 2, 2 to 1; the
// step count ends it, since a chain without a loop has fewer steps than there are symbols.
bool has_loop(const ParentList& list) {
    for (std::size_t start = 0; start < list.size(); ++start) {
        std::size_t steps = 0;
        for (auto p = list[start].second; p; p = list[*p].second) {
            if (*p == start || ++steps > list.size()) return true;
        }
    }
    return false;
}

TEST(Containment, MatchesTheRuleAsWrittenOnRandomSymbols) {
    // The fixed seed gives the same numbers on each run, so the printed round is enough to find a
    // failing input again.
    std::mt19937 rng(7);
    for (int round = 0; round < 400; ++round) {
        std::size_t n = rng() % 40;
        std::vector<ExtractedSymbol> symbols;
        for (std::size_t i = 0; i < n; ++i) {
            // Thirty offsets for up to 39 symbols make equal spans, shared ends and empty ranges
            // common, which is where the tie rules matter. The swap keeps start at or below end;
            // otherwise the unsigned span in naive_parents would wrap around.
            std::uint64_t a = rng() % 30, b = rng() % 30;
            if (a > b) std::swap(a, b);
            SymbolKind kind = rng() % 5 == 0 ? SymbolKind::Import : SymbolKind::Function;
            symbols.push_back(sym("s", kind, a, b));
        }
        ASSERT_EQ(parents_of(resolve_parents(symbols)), naive_parents(symbols))
            << "round " << round;
    }
}

TEST(Containment, SmallestHolderWinsAndImportsNeverHold) {
    auto got = testing::extract("rust",
                                "mod m {\n    struct S;\n    impl S {\n        fn f() {}\n    }\n"
                                "    use x::y;\n}\n");
    EXPECT_EQ(testing::symbol_lines(got.symbols),
              (std::vector<std::string>{"module m 1", "struct S 2", "impl S 3", "function f 4",
                                        "import x::y 6"}));
    EXPECT_EQ(parents_of(got.parents),
              (std::vector<std::optional<std::size_t>>{kNone, 0, 0, 2, kNone}))
        << "the method gets the impl, not the module; the import gets nothing";

    // An import never holds another symbol, even one inside its range.
    std::vector<ExtractedSymbol> s{sym("i", SymbolKind::Import, 0, 10),
                                   sym("f", SymbolKind::Function, 2, 4)};
    EXPECT_EQ(parents_of(resolve_parents(s)),
              (std::vector<std::optional<std::size_t>>{kNone, kNone}));
    // Equal ranges hold each other; the loop that makes is cut in symbol order.
    std::vector<ExtractedSymbol> twins{sym("a", SymbolKind::Function, 0, 5),
                                       sym("b", SymbolKind::Const, 0, 5)};
    // Containment alone leaves the loop 0 to 1 to 0. The configured resolver judges a first and
    // keeps its link to b, then leaves out b's link to a, because a already leads back to b.
    EXPECT_EQ(parents_of(resolve_parents(twins)), (std::vector<std::optional<std::size_t>>{1, 0}));
    EXPECT_EQ(parents_of(resolve_parents_for_config(twins, testing::config("rust"))),
              (std::vector<std::optional<std::size_t>>{1, kNone}));
}

TEST(ParentLoops, ArrowConstantAndCompoundClassesNeverLoop) {
    // One statement gives two symbols, the arrow function at index 0 and the constant at index 1.
    // The function takes the constant as parent, so the constant must end with none or the two
    // would point at each other.
    auto js = testing::extract("javascript", "const f = () => 1;\nclass A { m() {} }\n");
    EXPECT_EQ(testing::symbol_lines(js.symbols),
              (std::vector<std::string>{"function f 1", "const f 1", "class A 2", "function m 2"}));
    EXPECT_EQ(parents_of(js.parents),
              (std::vector<std::optional<std::size_t>>{1, kNone, kNone, 2}));

    auto css = testing::extract("css", ".a.a-b { }\n");
    EXPECT_EQ(testing::symbol_lines(css.symbols),
              (std::vector<std::string>{"class a 1", "class a-b 1"}));
    EXPECT_FALSE(has_loop(css.parents));
    EXPECT_EQ(parents_of(css.parents), (std::vector<std::optional<std::size_t>>{1, kNone}))
        << "a lies inside a-b's selector; a-b's name prefix would close the loop";
}

TEST(ParentLoops, NoneOnRandomCssSymbols) {
    std::mt19937 rng(11);
    // Several names are prefixes of others at a separator, so a link by name can run against a
    // link by containment: a-b may hold the range of a while its name puts it under a. Such pairs
    // are what produces loops.
    const std::vector<std::string> names{"a", "a-b", "a__c", "a-b-c", "root", "a__c--d", "b"};
    for (int round = 0; round < 300; ++round) {
        std::vector<ExtractedSymbol> symbols;
        std::size_t n = rng() % 12;
        for (std::size_t i = 0; i < n; ++i) {
            std::uint64_t a = rng() % 20, b = rng() % 20;
            if (a > b) std::swap(a, b);
            SymbolKind kind = rng() % 6 == 0 ? SymbolKind::Module : SymbolKind::Class;
            symbols.push_back(sym(names[rng() % names.size()], kind, a, b));
        }
        ParentList rule = resolve_css_parents(symbols);
        ParentList got = resolve_parents_for_config(symbols, testing::config("css"));
        ASSERT_FALSE(has_loop(got)) << "round " << round;
        for (std::size_t k = 0; k < got.size(); ++k) {
            // A link in the result must be the very one the CSS rule gave. A link that is gone
            // passes here, because cutting is allowed.
            if (got[k].second) {
                EXPECT_EQ(got[k].second, rule[k].second) << "only cuts, no new links";
            }
        }
    }
}

TEST(CssParents, NamePrefixesThenRoot) {
    // No two ranges overlap, so containment finds nothing and each link comes from a name or from
    // root. nav-item-link finds no nav-item and falls back to nav, index 4, so a parent may stand
    // later in the list. card__title--big likewise passes over the absent card__title and lands on
    // card, index 6. Symbols without a matching prefix, such as spin and lonely, go to root at 0.
    std::vector<ExtractedSymbol> s{sym("root", SymbolKind::Module, 0, 10),
                                   sym("btn", SymbolKind::Class, 20, 24),
                                   sym("btn--primary", SymbolKind::Class, 30, 43),
                                   sym("nav-item-link", SymbolKind::Class, 50, 64),
                                   sym("nav", SymbolKind::Class, 70, 74),
                                   sym("card__title--big", SymbolKind::Class, 80, 97),
                                   sym("card", SymbolKind::Class, 100, 105),
                                   sym("spin", SymbolKind::Animation, 110, 130),
                                   sym("lonely", SymbolKind::Class, 140, 147)};
    EXPECT_EQ(parents_of(resolve_css_parents(s)),
              (std::vector<std::optional<std::size_t>>{kNone, 0, 1, 4, 0, 6, 0, 0, 0}));

    // Without a root symbol there is no last resort: btn is not in the list, so btn--primary stays
    // without parent, as does the animation.
    std::vector<ExtractedSymbol> no_root{sym("btn--primary", SymbolKind::Class, 0, 13),
                                         sym("spin", SymbolKind::Animation, 20, 30)};
    EXPECT_EQ(parents_of(resolve_css_parents(no_root)),
              (std::vector<std::optional<std::size_t>>{kNone, kNone}));
}

TEST(CssParents, KeyframesWithoutARuleGoToRoot) {
    auto got = testing::extract("css",
                                ":root { --x: 1; }\n.btn { }\n.btn--primary { }\n"
                                "@keyframes spin { to { opacity: 1; } }\n");
    EXPECT_EQ(testing::symbol_lines(got.symbols),
              (std::vector<std::string>{"module root 1", "class btn 2", "class btn--primary 3",
                                        "animation spin 4"}));
    EXPECT_EQ(parents_of(got.parents), (std::vector<std::optional<std::size_t>>{kNone, 0, 1, 0}));
}

TEST(FileScopedNamespace, AdoptsTheTopLevelSymbolsAfterIt) {
    auto got = testing::extract("csharp", testing::testdata("file_scoped.cs"));
    EXPECT_EQ(
        testing::symbol_lines(got.symbols),
        (std::vector<std::string>{"import System.IO 1", "class Early 3", "module Shop.Files 5",
                                  "class Reader 8", "function Read 10", "class Writer 13"}));
    // Early stands before the namespace declaration and stays without parent. Reader and Writer
    // come after it and get the namespace, index 2, while Read keeps its class, index 3, because
    // it already has a parent by containment.
    EXPECT_EQ(parents_of(got.parents),
              (std::vector<std::optional<std::size_t>>{kNone, kNone, kNone, 2, 3, 2}));

    // A braced namespace adds nothing beyond containment.
    auto braced = testing::extract("csharp", "namespace N { class A { } }\nclass B { }\n");
    EXPECT_EQ(parents_of(braced.parents),
              (std::vector<std::optional<std::size_t>>{kNone, 0, kNone}));
}

TEST(StructuralTags, BodyUnderHtmlAndMovesToTheDeepestStructuralHolder) {
    // html holds head and body: both stay html's children.
    auto page = testing::extract("html", testing::testdata("sample.html"));
    auto lines = testing::symbol_lines(page.symbols);
    // The checks below read parents by fixed index, so the order of the symbols is pinned first,
    // and a mismatch stops the test before a wrong element is judged.
    ASSERT_EQ(lines[1], "element head 3");
    ASSERT_EQ(lines[6], "element body 8");
    EXPECT_EQ(page.parents[1].second, 0u);
    EXPECT_EQ(page.parents[6].second, 0u);
    EXPECT_EQ(page.parents[7].second, 6u) << "the div stays in body";

    // A symbol whose parent is html moves to the highest-level structural symbol holding it.
    std::vector<ExtractedSymbol> s{
        sym("html", SymbolKind::Element, 0, 100), sym("head", SymbolKind::Element, 10, 20),
        sym("body", SymbolKind::Element, 30, 90), sym("x", SymbolKind::Element, 25, 95),
        sym("y", SymbolKind::Element, 40, 50)};
    // Containment: head→html, body→x, x→html, y→body. Pass: (html, head) differ; (head, body)
    // differ. x's parent html is collected (level 0): holders of x with level ≥ 0 are only
    // html itself, so nothing changes; y's parent body stays body.
    EXPECT_EQ(parents_of(resolve_parents_for_config(s, testing::config("html"))),
              (std::vector<std::optional<std::size_t>>{kNone, 0, 3, 0, 2}));

    std::vector<ExtractedSymbol> t{
        sym("html", SymbolKind::Element, 0, 100), sym("head", SymbolKind::Element, 10, 20),
        sym("body", SymbolKind::Element, 30, 90), sym("p", SymbolKind::Element, 31, 40),
        sym("i", SymbolKind::Import, 32, 33)};
    // head and body are both html's and stay so. p's parent body is collected (level 2) and
    // stays; the import ends without parent.
    EXPECT_EQ(parents_of(resolve_parents_for_config(t, testing::config("html"))),
              (std::vector<std::optional<std::size_t>>{kNone, 0, 0, 2, kNone}));

    std::vector<ExtractedSymbol> u{sym("html", SymbolKind::Element, 0, 100),
                                   sym("body", SymbolKind::Element, 0, 100),
                                   sym("p", SymbolKind::Element, 10, 20)};
    // html and body hold each other (the loop is cut: body keeps none); p's smallest holder
    // is html (equal spans, lowest index), and the pass moves it to body, the deeper level.
    EXPECT_EQ(parents_of(resolve_parents_for_config(u, testing::config("html"))),
              (std::vector<std::optional<std::size_t>>{1, kNone, 1}));
}

struct PageCase {
    std::string name;
    std::string source;
    std::vector<std::string> symbols;  // "kind name line"
    // Entry k is the parent of the symbol in entry k of the list above, given as an index into
    // that list.
    std::vector<std::optional<std::size_t>> parents;
};

TEST(StructuralTags, BodyIsNeverAChildOfHead) {
    // In the first row the body, index 3, lies in the range of head, index 1, yet is expected
    // under html at 0, while title stays in head. In the last row body lies outside html's range
    // and still gets 0. The paragraph stays under body in each row, so moving a body must not
    // disturb its children.
    const std::vector<PageCase> table = {
        // The parser leaves a head without its end tag open, so the body lies inside it.
        {"HeadLeftOpen",
         "<html>\n<head>\n<title>x</title>\n<body>\n<p>y</p>\n</body>\n</html>\n",
         {"element html 1", "element head 2", "element title 3", "element body 4", "element p 5"},
         {kNone, 0, 1, 0, 3}},
        // Without html, head and body are two top-level elements.
        {"NoHtml",
         "<head>\n<title>x</title>\n</head>\n<body>\n<p>y</p>\n</body>\n",
         {"element head 1", "element title 2", "element body 4", "element p 5"},
         {kNone, 0, kNone, 2}},
        // A body written after html's end tag still goes to html, as a head there would.
        {"BodyAfterHtml",
         "<html>\n<head></head>\n</html>\n<body>\n<p>y</p>\n</body>\n",
         {"element html 1", "element head 2", "element body 4", "element p 5"},
         {kNone, 0, 0, 2}},
    };
    for (const auto& c : table) {
        auto got = testing::extract("html", c.source);
        EXPECT_EQ(testing::symbol_lines(got.symbols), c.symbols) << c.name;
        EXPECT_EQ(parents_of(got.parents), c.parents) << c.name;
    }
}

TEST(AnimationRelations, FromTheRuleSignatures) {
    std::vector<ExtractedSymbol> s{
        sym("a", SymbolKind::Class, 0, 1, ".a { animation: spin 2s linear }"),
        sym("b", SymbolKind::Class, 0, 1, ".b { animation-name: fade }"),
        sym("c", SymbolKind::Class, 0, 1, ".c { animation-name: fade; animation: spin 1s }"),
        sym("d", SymbolKind::Class, 0, 1, ".d { animation: x;}"),
        sym("e", SymbolKind::Animation, 0, 1, "animation: no"),
        sym("f", SymbolKind::Import, 0, 1, "animation: no"),
        // Semicolons go before braces, so ";;}}" leaves ";;", which is a word.
        sym("g", SymbolKind::Class, 0, 1, ".g { animation:  ;;}}"),
        sym("h", SymbolKind::Class, 0, 1, ".h { animation: }")};
    // Only the first symbol gets a position, so the 3:2 expected for it shows that a relation
    // takes its line and column from the symbol.
    s[0].line_start = 3;
    s[0].col_start = 2;
    auto rels = extract_animation_relations(s);
    std::vector<std::string> got;
    for (const auto& r : rels) {
        EXPECT_EQ(r.kind, RelationKind::Calls);
        got.push_back(std::to_string(*r.source_symbol) + " " + r.target_name + " " +
                      std::to_string(r.line) + ":" + std::to_string(r.col));
    }
    // For c the name from the shorthand comes first, although animation-name is written before it.
    // In d the word is "x;}" and loses only its brace, because it does not end in a semicolon when
    // semicolons are stripped. In h no name is left, so index 7 is absent.
    EXPECT_EQ(got, (std::vector<std::string>{"0 spin 3:2", "1 fade 0:0", "2 spin 0:0", "2 fade 0:0",
                                             "3 x; 0:0", "6 ;; 0:0"}));
}

TEST(AnimationRelations, FromARealStylesheet) {
    auto got = testing::extract("css", testing::testdata("sample.css"));
    auto rels = extract_animation_relations(got.symbols);
    ASSERT_EQ(rels.size(), 1u);
    EXPECT_EQ(rels[0].target_name, "fade");
    EXPECT_EQ(got.symbols[*rels[0].source_symbol].name, "card");
}

TEST(RelationSources, SmallestSymbolWhoseLinesHoldTheRelation) {
    auto got = testing::extract("python",
                                "class A:\n    def f(self):\n        g()\n\nh()\n"
                                "def k(): pass; m()\n");
    EXPECT_EQ(testing::relation_lines(got.relations),
              (std::vector<std::string>{"calls g 3:8", "calls h 5:0", "calls m 6:15"}));
    std::vector<std::optional<std::size_t>> sources;
    for (const auto& r : got.relations) sources.push_back(r.source_symbol);
    EXPECT_EQ(sources, (std::vector<std::optional<std::size_t>>{1, kNone, 2}));
}

TEST(RelationSources, CssRelationsBelongToTheRuleHoldingTheDeclaration) {
    // Each rule spans several lines, so only the rule holding the declaration can be the
    // source; a rule without symbols (a tag selector) gives none.
    auto got =
        testing::extract("css",
                         ":root {\n  --a: var(--b);\n}\n.x,\n.y:hover {\n  color: var(--c);\n}\n"
                         "div {\n  margin: var(--d);\n}\n.z { gap: var(--e); }\n");
    EXPECT_EQ(testing::symbol_lines(got.symbols),
              (std::vector<std::string>{"module root 1", "class x 4", "class y 5", "class z 11"}));
    std::vector<std::string> got_sources;
    for (const auto& r : got.relations) {
        got_sources.push_back(r.target_name + "=" +
                              (r.source_symbol ? got.symbols[*r.source_symbol].name : "-"));
    }
    EXPECT_EQ(got_sources, (std::vector<std::string>{"--b=root", "--c=x", "--d=-", "--e=z"}));
}

}  // namespace
}  // namespace kestrova::languages
