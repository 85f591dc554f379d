/*
 * Runs the index against real files: a test opens it in a scratch folder, writes documents in
 * batches and checks what a search then returns. Documents are given as path, content, language
 * and symbol names, and hits are mostly compared by path alone. Failures are provoked from
 * outside, by removing the folder, blocking its creation or planting a trigger in the database.
 */
#include "core/search.h"

#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/scratch_dir.h"

namespace kestrova::core {
namespace {

namespace fs = std::filesystem;

class SearchIndexTest : public ::testing::Test {
  protected:
    // Two levels below the scratch folder and not created here, so opening has to make the parent
    // folders as well.
    void SetUp() override { dir_ = base_ / "index" / "fulltext"; }

    SearchIndex open() {
        auto idx = SearchIndex::open(dir_);
        EXPECT_TRUE(idx.has_value()) << (idx ? "" : idx.error().to_string());
        return std::move(*idx);
    }

    // Keeps the order of the hits, so comparing with a list of paths also checks the ranking.
    static std::vector<std::string> paths(const std::vector<SearchResult>& hits) {
        std::vector<std::string> out;
        for (const auto& h : hits) out.push_back(h.path);
        return out;
    }

    // Runs a statement on the index's database from outside, as another program would.
    void raw_exec(const std::string& sql) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((dir_ / "fts.db").c_str(), &db), SQLITE_OK);
        char* msg = nullptr;
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK)
            << (msg ? msg : "");
        // SQLite allocates the message, so it has to be given back with sqlite3_free, which
        // accepts null when there was no error. Closing the connection before returning leaves no
        // outside lock on the file for the index to wait on.
        sqlite3_free(msg);
        sqlite3_close(db);
    }

    testing::ScratchDir scratch_{"kestrova-fts"};
    // Must stay below scratch_: members are initialized in order of declaration, and base_ reads
    // scratch_.path().
    fs::path base_ = scratch_.path(), dir_;
};

TEST_F(SearchIndexTest, OpenCreatesThenReopens) {
    ASSERT_FALSE(fs::exists(dir_));
    auto first = open();
    EXPECT_TRUE(fs::is_regular_file(dir_ / "meta.json"));
    ASSERT_TRUE(
        first.index_files_batch({{"/w/a.rs", "fn alpha() {}", "rust", "alpha"}}).has_value());
    // Opened while the first handle is still alive, so this also shows that two handles can share
    // a folder and that the second one sees what the first committed.
    auto second = open();
    EXPECT_EQ(paths(second.search("alpha", 10).value()), std::vector<std::string>{"/w/a.rs"});
    EXPECT_EQ(SearchIndex::build_schema().field_names,
              (std::vector<std::string>{"path", "content", "language", "symbol_names"}));
}

TEST_F(SearchIndexTest, FolderWithoutMarkerGetsANewIndex) {
    fs::create_directories(dir_);
    // Without meta.json the folder does not count as an index, so the bogus database is expected
    // to be replaced rather than reported as damaged.
    std::ofstream(dir_ / "fts.db") << "not a database";
    auto idx = open();
    EXPECT_TRUE(idx.search("anything", 5).value().empty());
    EXPECT_TRUE(fs::is_regular_file(dir_ / "meta.json"));
}

TEST_F(SearchIndexTest, OpenFailures) {
    // A regular file where a parent folder is needed makes creating the folder fail.
    std::ofstream(base_ / "file") << "x";
    auto blocked = SearchIndex::open(base_ / "file" / "sub");
    ASSERT_FALSE(blocked.has_value());
    EXPECT_EQ(blocked.error().kind(), KestrovaError::Kind::Io);
    // The explicit length keeps the zero byte inside the path; without it the string would end
    // after the x.
    auto nul = SearchIndex::open(fs::path(std::string("x\0y", 3)));
    ASSERT_FALSE(nul.has_value());
    EXPECT_EQ(nul.error().kind(), KestrovaError::Kind::Io);
}

TEST_F(SearchIndexTest, IndexRemovedUnderneathIsAnEngineError) {
    auto idx = open();
    fs::remove_all(dir_);
    auto r = idx.search("x", 5);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), KestrovaError::Kind::SearchIndex);
    auto w = idx.writer();
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().kind(), KestrovaError::Kind::SearchIndex);
    // A failed writer must not leave a new, empty database behind in place of the removed one.
    EXPECT_FALSE(fs::exists(dir_ / "fts.db"));
}

TEST_F(SearchIndexTest, BatchReplacesByPathAndRemoveDeletes) {
    auto idx = open();
    // The same path appears twice in one batch: the later document wins, so "old" finds nothing
    // and "content" finds exactly one.
    ASSERT_TRUE(idx.index_files_batch({{"/w/a.rs", "old words here", "rust", ""},
                                       {"/w/a.rs", "new content", "rust", ""},
                                       {"/w/b.py", "new python", "python", ""}})
                    .has_value());
    EXPECT_TRUE(idx.search("old", 10).value().empty());
    EXPECT_EQ(idx.search("content", 10).value().size(), 1u);
    ASSERT_TRUE(idx.index_files_batch({{"/w/a.rs", "rewritten", "rust", ""}}).has_value());
    EXPECT_TRUE(idx.search("content", 10).value().empty());
    EXPECT_EQ(paths(idx.search("rewritten", 10).value()), std::vector<std::string>{"/w/a.rs"});
    ASSERT_TRUE(idx.remove_file("/w/a.rs").has_value());
    EXPECT_TRUE(idx.search("rewritten", 10).value().empty());
    EXPECT_EQ(paths(idx.search("python", 10).value()), std::vector<std::string>{"/w/b.py"});
    // An empty batch and the removal of a path that was never indexed both count as success.
    ASSERT_TRUE(idx.index_files_batch({}).has_value());
    ASSERT_TRUE(idx.remove_file("/w/never.rs").has_value());
}

TEST_F(SearchIndexTest, RankingAndFields) {
    auto idx = open();
    ASSERT_TRUE(
        idx
            .index_files_batch({
                {"/w/many.rs", "parser parser parser parser tokens", "rust", "Parser"},
                {"/w/once.rs", "a parser among many other words in a much longer file body here",
                 "rust", ""},
                {"/w/none.py", "nothing relevant", "python", "helper"},
                {"/w/snake.py", "def get_user_name(): pass", "python", "get_user_name"},
            })
            .has_value());
    auto hits = idx.search("parser", 10).value();
    // The document that repeats the word in a short text, and has it among its symbol names, must
    // come before the longer one with a single mention.
    ASSERT_EQ(paths(hits), (std::vector<std::string>{"/w/many.rs", "/w/once.rs"}));
    // A larger score is a better match, the reverse of FTS5's own rank, where better matches have
    // smaller values.
    EXPECT_GT(hits[0].score, hits[1].score);
    EXPECT_GT(hits[1].score, 0.0f);
    EXPECT_EQ(hits[0].language, "rust");
    EXPECT_EQ(idx.search("parser", 1).value().size(), 1u);
    // A limit of zero is a valid request with an empty result, not an error.
    EXPECT_TRUE(idx.search("parser", 0).value().empty());

    // The underscores split the name into get, user and name, so one part is enough to find it.
    // The full name in the next query becomes a phrase of the three words.
    EXPECT_EQ(paths(idx.search("user", 10).value()), std::vector<std::string>{"/w/snake.py"});
    EXPECT_EQ(paths(idx.search("get_user_name", 10).value()),
              std::vector<std::string>{"/w/snake.py"});
    // With a required clause present, the unmarked language clause adds no hits: /w/snake.py is
    // python too, but lacks "relevant".
    EXPECT_EQ(paths(idx.search("language:python +relevant", 10).value()),
              std::vector<std::string>{"/w/none.py"});
    EXPECT_EQ(paths(idx.search("path:/w/once.rs", 10).value()),
              std::vector<std::string>{"/w/once.rs"});
    EXPECT_TRUE(idx.search("path:/w", 10).value().empty());  // the whole value, not a prefix
    EXPECT_EQ(paths(idx.search("parser -tokens", 10).value()),
              std::vector<std::string>{"/w/once.rs"});
    EXPECT_EQ(idx.search("\"parser tokens\"", 10).value().size(), 1u);
    // Both words are in the index but in no document together; with OR this would find three.
    EXPECT_EQ(idx.search("parser AND relevant", 10).value().size(), 0u);
}

TEST_F(SearchIndexTest, SymbolNamesMatchButAreNeverReturned) {
    auto idx = open();
    ASSERT_TRUE(idx.index_files_batch({{"/w/x.ts", "const a = 1;", "typescript", "HiddenSymbol"}})
                    .has_value());
    // Symbol names are split by the same word rules as content. There is no case or underscore
    // boundary to find here, so HiddenSymbol is the single word hiddensymbol.
    auto hits = idx.search("hiddensymbol", 10).value();
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].content, "const a = 1;");
    EXPECT_EQ(hits[0].content.find("Hidden"), std::string::npos);
    // The column filter shows that the hit above came from the symbol names alone.
    EXPECT_TRUE(idx.search("content:hiddensymbol", 10).value().empty());
    EXPECT_EQ(idx.search("symbol_names:hiddensymbol", 10).value().size(), 1u);
}

TEST_F(SearchIndexTest, UnreadableQueriesAreCleanedAndRetried) {
    auto idx = open();
    ASSERT_TRUE(idx.index_files_batch({{"/w/foo.c", "int foo(void);", "c", ""},
                                       {"/w/field.md", "nosuchfield and x marks", "markdown", ""}})
                    .has_value());
    // The query is refused as written, then cleaned to "foo " and searched again. In the same way
    // "((" becomes blanks and finds nothing, and "nosuchfield:x" becomes two plain words.
    EXPECT_EQ(paths(idx.search("foo(", 10).value()), std::vector<std::string>{"/w/foo.c"});
    EXPECT_TRUE(idx.search("((", 10).value().empty());
    EXPECT_EQ(paths(idx.search("nosuchfield:x", 10).value()),
              std::vector<std::string>{"/w/field.md"});
    // Empty and overlong input translates without error to nothing, so it gives no hits and needs
    // no retry.
    EXPECT_TRUE(idx.search("", 10).value().empty());
    EXPECT_TRUE(idx.search(std::string(41, 'z'), 10).value().empty());
}

TEST_F(SearchIndexTest, SecondParseFailureIsAParseError) {
    auto idx = open();
    // Cleaning leaves AND dangling at the end: the retry fails too.
    auto r = idx.search("foo AND (", 10);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), KestrovaError::Kind::Parse);
    // The text comes from the first attempt: the cleaned query no longer holds the parenthesis
    // that is named here.
    EXPECT_EQ(r.error().to_string(), "Parse error: Query parse error: unbalanced '('");
}

TEST_F(SearchIndexTest, DeeplyNestedQueriesAreRefusedNotRecursedInto) {
    auto idx = open();
    ASSERT_TRUE(idx.index_files_batch({{"/w/x.c", "int x;", "c", ""}}).has_value());
    // Refused, then retried with the parentheses blanked, as any unreadable query.
    EXPECT_TRUE(idx.search(std::string(20000, '('), 10).value().empty());
    // 40 levels are over the limit of 32, so the hit can only come from the retry, which searches
    // for a bare x.
    const std::string deep = std::string(40, '(') + "x" + std::string(40, ')');
    EXPECT_EQ(paths(idx.search(deep, 10).value()), std::vector<std::string>{"/w/x.c"});
    // When the retry fails too, the refusal is what the caller reads.
    auto r = idx.search(deep + " AND", 10);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(),
              "Parse error: Query parse error: query nested more than 32 parentheses deep at byte "
              "32");
}

TEST_F(SearchIndexTest, SnippetsStopAtTwoHundredCharacters) {
    auto idx = open();
    std::string exact, longer;
    for (int i = 0; i < 199; ++i) exact += "é";
    exact = "w" + exact;  // 200 characters, 399 bytes
    // One character more, 201 in all. The limit counts characters, so the 399 bytes of the exact
    // text come back whole while this one is cut to 200 characters and gets three dots.
    longer = exact + "ß";
    ASSERT_TRUE(
        idx.index_files_batch({{"/w/200", exact, "text", ""}, {"/w/201", longer, "text", ""}})
            .has_value());
    // The path value ends at the white space, which leaves w as a second, optional word. It
    // matches nothing, so the path clause alone gives the one hit.
    EXPECT_EQ(idx.search("path:/w/200 w" + std::string(), 10).value().size(), 1u);
    // Each content is a single run of letters far over 40 bytes and is dropped from the index, so
    // only the path can find these documents.
    auto h200 = idx.search("path:/w/200", 1).value();
    auto h201 = idx.search("path:/w/201", 1).value();
    ASSERT_EQ(h200.size(), 1u);
    ASSERT_EQ(h201.size(), 1u);
    EXPECT_EQ(h200[0].content, exact);
    EXPECT_EQ(h201[0].content, exact + "...");
    EXPECT_EQ(snippet_of(""), "");
}

TEST_F(SearchIndexTest, FailedBatchLeavesTheLastCommit) {
    auto idx = open();
    ASSERT_TRUE(idx.index_files_batch({{"/w/keep.rs", "kept words", "rust", ""}}).has_value());
    // Make the second add of the next batch fail inside the engine.
    raw_exec(
        "CREATE TRIGGER fail_boom BEFORE INSERT ON doc_meta WHEN NEW.path = '/w/boom.rs'"
        " BEGIN SELECT RAISE(ABORT, 'injected failure'); END;");
    // The replacement of keep.rs goes in before boom.rs fails, so the searches below prove that
    // the whole batch is rolled back and not just the failing document.
    auto r = idx.index_files_batch({{"/w/keep.rs", "replaced", "rust", ""},
                                    {"/w/boom.rs", "never", "rust", ""},
                                    {"/w/late.rs", "late", "rust", ""}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), KestrovaError::Kind::SearchIndex);
    EXPECT_NE(r.error().to_string().find("injected failure"), std::string::npos);
    EXPECT_EQ(paths(idx.search("kept", 10).value()), std::vector<std::string>{"/w/keep.rs"});
    EXPECT_TRUE(idx.search("replaced", 10).value().empty());
    EXPECT_TRUE(idx.search("late", 10).value().empty());
    // The writer lock was released with the failed batch.
    ASSERT_TRUE(idx.index_files_batch({{"/w/late.rs", "late", "rust", ""}}).has_value());
}

TEST_F(SearchIndexTest, ContentLookingLikeARawValueStaysText) {
    auto idx = open();
    // The first byte equals the raw marker. Stored without an escape, the whole content would
    // become one term and "binary" would not be found.
    ASSERT_TRUE(idx.index_files_batch({{"/w/bin", std::string("\x01Hello binary"), "text", ""}})
                    .has_value());
    auto hits = idx.search("binary", 5).value();
    ASSERT_EQ(hits.size(), 1u);
    // The original first byte is still there and the escape added for storage is gone.
    EXPECT_EQ(hits[0].content, std::string("\x01Hello binary"));
}

}  // namespace
}  // namespace kestrova::core
