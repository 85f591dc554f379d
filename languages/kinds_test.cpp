/*
 * Checks with GoogleTest that kind values, their words and the lookups between them agree in both
 * directions, and that values or words outside the tables give no kind.
 */
#include "languages/kinds.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace kestrova::languages {
namespace {

TEST(SymbolKindTest, ValuesAndWordsCorrespondOneToOne) {
    // Written out here rather than taken from the tables, so a reordered or renamed entry fails
    // the test.
    const char* expected[] = {"function",  "struct", "enum",    "trait",    "impl",
                              "interface", "class",  "const",   "static",   "type_alias",
                              "module",    "import", "element", "animation"};
    std::set<std::string> seen;
    for (std::uint8_t v = 0; v < kSymbolKindCount; ++v) {
        auto kind = symbol_kind_from_u8(v);
        ASSERT_TRUE(kind.has_value());
        EXPECT_EQ(word(*kind), expected[v]);
        EXPECT_EQ(symbol_kind_from_word(word(*kind)), kind);
        seen.insert(std::string(word(*kind)));
    }
    // A set drops duplicates, so a size equal to the count proves that no two kinds share a word.
    EXPECT_EQ(seen.size(), kSymbolKindCount);
    EXPECT_EQ(word(SymbolKind::TypeAlias), "type_alias");
    EXPECT_EQ(word(SymbolKind::Animation), "animation");
    EXPECT_EQ(static_cast<int>(SymbolKind::TypeAlias), 9);
    // 14 is the first value past Animation, so this pins the upper bound.
    EXPECT_FALSE(symbol_kind_from_u8(14).has_value());
}

TEST(RelationKindTest, ValuesAndWordsCorrespondOneToOne) {
    const char* expected[] = {"calls", "imports", "type_ref", "path_ref"};
    for (std::uint8_t v = 0; v < kRelationKindCount; ++v) {
        auto kind = relation_kind_from_u8(v);
        ASSERT_TRUE(kind.has_value());
        EXPECT_EQ(word(*kind), expected[v]);
        EXPECT_EQ(relation_kind_from_word(expected[v]), kind);
    }
    EXPECT_EQ(word(RelationKind::PathRef), "path_ref");
    EXPECT_FALSE(relation_kind_from_u8(4).has_value());
}

TEST(KindWordsTest, ComparedExactly) {
    EXPECT_FALSE(symbol_kind_from_word("Function").has_value());
    // The underscore is part of the word; a blank in its place is not accepted.
    EXPECT_FALSE(symbol_kind_from_word("type alias").has_value());
    EXPECT_FALSE(relation_kind_from_word("CALLS").has_value());
    EXPECT_FALSE(relation_kind_from_word("").has_value());
}

}  // namespace
}  // namespace kestrova::languages
