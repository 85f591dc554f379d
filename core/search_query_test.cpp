/*
 * Compares the translation of a query with the exact FTS5 expression, character by character, so a
 * change in grouping or column filters shows up even where it would match the same rows. Separate
 * tables hold queries that translate, queries that translate to nothing and queries that are
 * refused. No database is opened here.
 */
#include "core/search_query.h"

#include <string>

#include <gtest/gtest.h>

namespace kestrova::core {
namespace {

constexpr const char* kBoth = "{content symbol_names} : ";

// Takes the words as the index stores them, lower-cased and parted by single spaces: term("foo
// bar") is the phrase wanted for the query foo_bar, not two clauses.
std::string term(const std::string& words) {
    return std::string(kBoth) + "\"" + words + "\"";
}

TEST(QueryParser, AcceptedTable) {
    struct Case {
        std::string query;
        std::string want;
    };
    // A required clause makes the unmarked ones drop out, since they cannot change which documents
    // match: "+foo bar" leaves foo alone. The \x01 in the path and language cases is the raw
    // marker, with which the tokenizer takes the whole value as one term, spaces and slashes
    // included.
    const Case cases[] = {
        {"foo", "(" + term("foo") + ")"},
        {"foo bar", "(" + term("foo") + " OR " + term("bar") + ")"},
        {"foo_bar", "(" + term("foo bar") + ")"},
        {"FooBar", "(" + term("foobar") + ")"},
        {"\"Hello World\"", "(" + term("hello world") + ")"},
        {"+foo bar", "(" + term("foo") + ")"},
        {"foo -bar", "((" + term("foo") + ") NOT " + term("bar") + ")"},
        {"foo AND bar", "(" + term("foo") + " AND " + term("bar") + ")"},
        {"foo OR bar", "(" + term("foo") + " OR " + term("bar") + ")"},
        {"(foo bar) +baz", "(" + term("baz") + ")"},
        {"+(foo bar) +baz",
         "((" + term("foo") + " OR " + term("bar") + ") AND " + term("baz") + ")"},
        {"content:foo", "({content} : \"foo\")"},
        {"symbol_names:\"Get Value\"", "({symbol_names} : \"get value\")"},
        {"language:rust", "({language} : \"\x01rust\")"},
        {"path:\"/w/a b.rs\"", "({path} : \"\x01/w/a b.rs\")"},
        {"path:/w/src/main.rs foo", "({path} : \"\x01/w/src/main.rs\" OR " + term("foo") + ")"},
        {"café 42", "(" + term("café") + " OR " + term("42") + ")"},
        {"x\xE2\x80\x83y", "(" + term("x") + " OR " + term("y") + ")"},  // em space separates
    };
    for (const auto& c : cases) {
        auto got = to_fts_match(c.query);
        ASSERT_TRUE(got.has_value()) << c.query << ": " << got.error();
        ASSERT_TRUE(got->has_value()) << c.query;
        EXPECT_EQ(**got, c.want) << c.query;
    }
}

TEST(QueryParser, NothingToMatch) {
    // One byte over kMaxWordBytes, so the word is dropped. In the list below, -foo gives nothing
    // either: FTS5's NOT needs a left-hand side to exclude from.
    const std::string long_word(41, 'x');
    for (const std::string& q :
         {std::string(""), std::string("   "), long_word, std::string("-foo"), std::string("\"\""),
          std::string("path:\"\""), std::string("()")}) {
        auto got = to_fts_match(q);
        ASSERT_TRUE(got.has_value()) << q << ": " << got.error();
        EXPECT_FALSE(got->has_value()) << q;
    }
}

TEST(QueryParser, RejectedTable) {
    for (const char* q :
         {"foo(",           "((",         "nosuchfield:x", "\"open", "foo)", "(foo",    "foo-bar",
          "a:b:c",          "*",          "foo*",          "+",      "- x",  "foo AND", "x^2",
          "content:",       "content: x", "[a TO b]",      "a~2",    "foo!", "#x",      "a/b",
          "path:\"x\"\"y\""}) {
        auto got = to_fts_match(q);
        EXPECT_FALSE(got.has_value()) << q;
    }
    EXPECT_EQ(to_fts_match("nosuchfield:x").error(), "unknown field `nosuchfield`");
}

TEST(QueryParser, GroupsNestAtMostThirtyTwoDeep) {
    auto nested = [](int depth, const std::string& inner) {
        return std::string(static_cast<std::size_t>(depth), '(') + inner +
               std::string(static_cast<std::size_t>(depth), ')');
    };
    auto at_limit = to_fts_match(nested(kMaxQueryNesting, "x"));
    ASSERT_TRUE(at_limit.has_value()) << at_limit.error();
    // 32 pairs in the query give 33 in the expression, because the top level gets a pair of its
    // own, just as a plain foo does.
    EXPECT_EQ(**at_limit, nested(kMaxQueryNesting + 1, term("x")));

    struct Case {
        std::string query;
        std::string error;
    };
    // The byte is the zero-based offset of the 33rd open parenthesis: 32 in a query that starts
    // with them, 6 + 32 = 38 after the six bytes of "a OR -".
    const Case cases[] = {
        {nested(kMaxQueryNesting + 1, "x"),
         "query nested more than 32 parentheses deep at byte 32"},
        {"a OR -" + nested(40, "x"), "query nested more than 32 parentheses deep at byte 38"},
        // 20 KB of "(" used to recurse once per byte until the stack ran out.
        {std::string(20000, '('), "query nested more than 32 parentheses deep at byte 32"},
        {std::string(1000000, '(') + "x", "query nested more than 32 parentheses deep at byte 32"},
    };
    for (const Case& c : cases) {
        auto got = to_fts_match(c.query);
        ASSERT_FALSE(got.has_value()) << c.query.substr(0, 60);
        EXPECT_EQ(got.error(), c.error);
    }
}

TEST(QueryParser, AndOrAsPlainWordsWhenNotBetweenClauses) {
    // A leading OR is a word; "and" in lower case is a word.
    auto got = to_fts_match("rock and roll");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(**got, "(" + term("rock") + " OR " + term("and") + " OR " + term("roll") + ")");
}

TEST(CleanQuery, BlanksTheTwentyTwoSpecialCharacters) {
    EXPECT_EQ(clean_query("\"!#&()*+-/:<>?[\\]^{|}~"), std::string(22, ' '));
    EXPECT_EQ(clean_query("nosuchfield:x"), "nosuchfield x");
    // Only the parenthesis is in the set; the other punctuation here stays.
    EXPECT_EQ(clean_query("foo(_bar.baz@%$"), "foo _bar.baz@%$");
}

}  // namespace
}  // namespace kestrova::core
