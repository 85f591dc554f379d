// Folding HTML head children into rows of the head.

#include <gtest/gtest.h>

#include "languages/fold.h"
#include "testing/languages_support.h"

namespace kestrova::languages {
namespace {

// An element symbol whose display record holds the given rows (as the HTML display extractor
// lists attributes and text).
ExtractedSymbol element(std::string name, std::uint64_t line,
                        std::vector<std::pair<std::string, std::string>> rows,
                        bool display = true) {
    ExtractedSymbol s;
    s.name = std::move(name);
    s.kind = SymbolKind::Element;
    s.line_start = line;
    // The fixed column must agree with the one in the expected rows built by the next helper,
    // because a folded row records where its child started.
    s.col_start = 2;
    if (display) {
        SymbolDisplay d{"<" + s.name + ">", {}, {}};
        for (auto& [k, v] : rows) d.details.push_back({k, v, "attr", std::nullopt});
        s.display = d;
    }
    return s;
}

// Builds the row expected for a child on the given line. An absent value and an empty one are
// different here, so it is passed as an optional.
DetailRow folded(std::string key, std::optional<std::string> value, std::uint32_t line) {
    return {std::move(key), std::move(value), "folded", SourceRange{line, 2}};
}

TEST(FoldRules, HeadChildrenBecomeRowsAndLeave) {
    // Each symbol's line is its index plus one, which makes the survivors easy to trace. Three of
    // the head's children must stay: the meta with an empty name, the title with empty text and
    // the upper-case TITLE, as names are compared exactly. The last title has text but lies in the
    // body, so the rule's parent does not match.
    std::vector<ExtractedSymbol> s{
        element("html", 1, {}),
        element("head", 2, {}, false),
        element("title", 3, {{"text", "Shop"}}),
        element("base", 4, {{"href", "/root/"}}),
        element("meta", 5, {{"charset", "utf-8"}, {"name", "x"}, {"content", "y"}}),
        element("meta", 6, {{"property", "og:title"}, {"content", "Deals"}}),
        element("meta", 7, {{"name", "viewport"}}),
        element("meta", 8, {{"name", ""}}),
        element("link", 9, {{"rel", "stylesheet"}, {"href", "a.css"}}),
        element("title", 10, {{"text", ""}}),
        element("TITLE", 11, {{"text", "Upper"}}),
        element("body", 12, {}),
        element("title", 13, {{"text", "Outside"}}),
    };
    // Gives html no parent, puts head and body under html, indexes 2 to 10 under head, and the
    // last title under body.
    ParentList parents;
    for (std::size_t k = 0; k < s.size(); ++k) {
        std::optional<std::size_t> p;
        if (k == 1 || k == 11) p = 0;
        if (k >= 2 && k <= 10) p = 1;
        if (k == 12) p = 11;
        parents.emplace_back(k, p);
    }
    // The first number is the source's index before folding: 8 is the link and 5 a meta, both
    // folded, and 12 is the title in the body, which stays.
    std::vector<ExtractedRelation> rels{{8, "a.css", 9, 2, RelationKind::Imports},
                                        {12, "x", 13, 0, RelationKind::Calls},
                                        {std::nullopt, "y", 1, 0, RelationKind::Calls},
                                        {5, "z", 6, 0, RelationKind::Calls}};

    apply_fold_rules(s, parents, rels, testing::config("html").fold_rules);

    ASSERT_TRUE(s[1].display.has_value());
    EXPECT_EQ(s[1].display->label, "<head>") << "made for a parent without a record";
    EXPECT_EQ(s[1].display->details,
              (std::vector<DetailRow>{folded("title", "Shop", 3), folded("base", "/root/", 4),
                                      folded("charset", "utf-8", 5), folded("og:title", "Deals", 6),
                                      folded("viewport", std::nullopt, 7),
                                      folded("stylesheet", "a.css", 9)}));
    std::vector<std::string> names;
    for (const auto& x : s) names.push_back(x.name + "@" + std::to_string(x.line_start));
    // Six of the thirteen symbols were folded, and the seven left keep their order.
    EXPECT_EQ(names, (std::vector<std::string>{"html@1", "head@2", "meta@8", "title@10", "TITLE@11",
                                               "body@12", "title@13"}));
    // The body moves from index 11 to 5 and its title from 12 to 6, so that title's parent must
    // change from 11 to 5 as well.
    EXPECT_EQ(parents,
              (ParentList{{0, std::nullopt}, {1, 0}, {2, 1}, {3, 1}, {4, 1}, {5, 0}, {6, 5}}));
    EXPECT_EQ(rels[0].source_symbol, std::nullopt) << "its source was folded";
    EXPECT_EQ(rels[1].source_symbol, 6u);
    EXPECT_EQ(rels[2].source_symbol, std::nullopt);
    EXPECT_EQ(rels[3].source_symbol, std::nullopt);
    // A relation that loses its source is still kept.
    EXPECT_EQ(rels.size(), 4u);
}

TEST(FoldRules, RowsAppendAfterTheExtractorsRowsAndNothingWithoutRules) {
    std::vector<ExtractedSymbol> s{element("head", 1, {{"lang", "en"}}),
                                   element("title", 2, {{"text", "T"}})};
    ParentList parents{{0, std::nullopt}, {1, 0}};
    std::vector<ExtractedRelation> rels;
    // A copy to compare with, as the function changes its arguments in place.
    auto unchanged = s;
    apply_fold_rules(s, parents, rels, {});
    EXPECT_EQ(s, unchanged);

    apply_fold_rules(s, parents, rels, testing::config("html").fold_rules);
    ASSERT_EQ(s.size(), 1u);
    ASSERT_EQ(s[0].display->details.size(), 2u);
    EXPECT_EQ(s[0].display->details[0].key, "lang");
    // The head already had a record here, so the new row goes after `lang` and no second record is
    // made.
    EXPECT_EQ(s[0].display->details[1], folded("title", "T", 2));
    EXPECT_EQ(parents, (ParentList{{0, std::nullopt}}));
}

}  // namespace
}  // namespace kestrova::languages
