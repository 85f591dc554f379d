/*
 * Exercises the writing calls of Store against a real database: directories, files, symbols,
 * relations, diagnostics and the write scopes around them. A test typically writes through the
 * fixture's store and then reads the tables through a RawDb, a second connection on the same path,
 * so the rows it sees there have been committed. File rows come first because symbols and
 * diagnostics need a file id, and the ids returned by insert_symbols are what insert_relations
 * uses to turn list positions into sources. RawDb gives a row as one string, with columns joined
 * by '|' and a null shown as NULL.
 */
#include <gtest/gtest.h>

#include "core/store/store.h"
#include "testing/store_support.h"

namespace kestrova::core {
namespace {

// Builds the smallest symbol the tests need. Display, visibility and doc comment stay unset and
// are expected back as NULL, while the fixed signature shows up as "fn" in the expected rows.
ExtractedSymbol sym(std::string name,
                    languages::SymbolKind kind = languages::SymbolKind::Function) {
    ExtractedSymbol s;
    s.name = std::move(name);
    s.kind = kind;
    s.line_start = 1;
    s.line_end = 2;
    s.signature = "fn";
    return s;
}

class WritersTest : public testing::StoreTest {
  protected:
    // The base set-up runs before the store is opened, and TearDown goes the other way round, so
    // the store is destroyed before the base class tears down.
    void SetUp() override {
        testing::StoreTest::SetUp();
        store_.emplace(open_store());
    }
    void TearDown() override {
        store_.reset();
        testing::StoreTest::TearDown();
    }
    // Registers a file with fixed values and no directory. It uses EXPECT because ASSERT returns
    // without a value and so cannot stand in a function that returns an id; after a failure the
    // caller goes on with -1.
    std::int64_t file(const std::string& key) {
        auto id = store_->upsert_file(key, "rust", 1, "h", 1, std::nullopt);
        EXPECT_TRUE(id.has_value());
        return id.value_or(-1);
    }
    // Optional because the store is created in SetUp, not with the fixture object, and must be
    // destroyed early in TearDown.
    std::optional<Store> store_;
};

TEST_F(WritersTest, DirectoryChain) {
    auto id = store_->upsert_directory_chain("/src//app/");
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // result that holds a value.
    ASSERT_TRUE(id.has_value()) << id.error().to_string();
    testing::RawDb db(db_path());
    // The left join keeps "src", which has no parent. The leading, doubled and trailing slashes of
    // "/src//app/" add no rows: two names give two directories.
    EXPECT_EQ(db.rows("SELECT d.path, p.path FROM directories d LEFT JOIN directories p ON p.id = "
                      "d.parent_id ORDER BY d.path"),
              (std::vector<std::string>{"src|NULL", "src/app|src"}));
    // The id returned for a chain is that of its last directory, not of its root.
    EXPECT_EQ(std::to_string(*id), db.scalar("SELECT id FROM directories WHERE path = 'src/app'"));

    // Registering again keeps the ids.
    EXPECT_EQ(store_->upsert_directory_chain("src/app").value(), *id);
    // An existing row takes the parent given now.
    auto moved = store_->upsert_directory("src/app", std::nullopt);
    ASSERT_TRUE(moved.has_value());
    EXPECT_EQ(*moved, *id);
    // Passing no parent clears the stored one; it does not mean "leave as it is".
    EXPECT_EQ(db.scalar("SELECT parent_id FROM directories WHERE path = 'src/app'"), "NULL");

    // Slashes alone name no directory, so there is no id to return and the call has to fail.
    for (const char* empty : {"/", "", "///"}) {
        auto r = store_->upsert_directory_chain(empty);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), KestrovaError::Kind::Other);
        EXPECT_EQ(r.error().to_string(), "Empty directory path");
    }
}

// The second upsert meets the same path and must keep the id, since other tables refer to the file
// by it. The remaining values are overwritten even by nothing: language goes from "rust" to NULL
// and the directory from dir to NULL.
TEST_F(WritersTest, UpsertFileKeepsItsIdAndReplacesTheRest) {
    auto dir = store_->upsert_directory_chain("src").value();
    auto first = store_->upsert_file("/p/src/a.rs", "rust", 1, "h1", 10, dir);
    ASSERT_TRUE(first.has_value());
    testing::RawDb db(db_path());
    // Set far back so that a renewed time can be told from the first one even when both upserts
    // fall within the same second.
    db.exec("UPDATE files SET indexed_at = '2000-01-01 00:00:00'");
    auto second = store_->upsert_file("/p/src/a.rs", std::nullopt, 7, "h2", 20, std::nullopt);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*first, *second);
    EXPECT_EQ(
        db.rows("SELECT id, language, language_version, hash, mtime, directory_id FROM files"),
        (std::vector<std::string>{std::to_string(*first) + "|NULL|7|h2|20|NULL"}));
    EXPECT_NE(db.scalar("SELECT indexed_at FROM files"), "2000-01-01 00:00:00");
    // The version is the largest 32-bit unsigned number and must not come back negative; a
    // negative mtime is accepted. The id being one above the first shows that the repeated upsert
    // used up none.
    EXPECT_EQ(store_->upsert_file("/p/b.rs", "go", 4294967295u, "h", -5, std::nullopt).value(),
              *first + 1);
    EXPECT_EQ(db.scalar("SELECT language_version FROM files WHERE path = '/p/b.rs'"), "4294967295");
}

// A link is (child, parent) by position in the list, so {1, 0} puts inner under Outer, and {0,
// none} states outright that Outer has no parent. The parent is listed first, so insert_symbols
// can name its id in the child's own row without a later update.
TEST_F(WritersTest, SymbolsWithParentsKindsAndDisplay) {
    const std::int64_t f = file("/p/a.rs");
    std::vector<ExtractedSymbol> syms = {sym("Outer", languages::SymbolKind::Struct),
                                         sym("inner", languages::SymbolKind::TypeAlias)};
    // Only the display value is given, not its JSON, so insert_symbols makes the text itself. The
    // empty last member does not appear in the stored text.
    syms[0].display = languages::SymbolDisplay{"struct Outer", {"pub"}, {}};
    syms[1].visibility = "pub(crate)";
    const std::vector<ParentLink> links = {{1, 0}, {0, std::nullopt}};
    auto ids = store_->insert_symbols(f, syms, links);
    ASSERT_TRUE(ids.has_value()) << ids.error().to_string();
    ASSERT_EQ(ids->size(), 2u);
    testing::RawDb db(db_path());
    EXPECT_EQ(
        db.rows("SELECT id, name, kind, parent_id, signature, visibility, doc_comment, display "
                "FROM symbols ORDER BY id"),
        (std::vector<std::string>{
            std::to_string((*ids)[0]) +
                "|Outer|struct|NULL|fn|NULL|NULL|{\"label\":\"struct Outer\",\"badges\":[\"pub\"]}",
            std::to_string((*ids)[1]) + "|inner|type_alias|" + std::to_string((*ids)[0]) +
                "|fn|pub(crate)|NULL|NULL"}));
    // With no outer scope open, insert_symbols began and committed its own transaction.
    EXPECT_TRUE(store_->is_autocommit());

    // An empty list stores nothing and succeeds.
    auto none = store_->insert_symbols(f, {}, {});
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
}

// Two symbols allow positions 0 and 1. The link {0, 2} fails on its parent and {5, none} on its
// child, which is checked even when no parent is named.
TEST_F(WritersTest, ParentLinkOutOfRangeIsRefusedBeforeWriting) {
    const std::int64_t f = file("/p/a.rs");
    std::vector<ExtractedSymbol> syms = {sym("a"), sym("b")};
    for (const std::vector<ParentLink>& links :
         {std::vector<ParentLink>{{0, 2}}, std::vector<ParentLink>{{5, std::nullopt}}}) {
        auto ids = store_->insert_symbols(f, syms, links);
        ASSERT_FALSE(ids.has_value());
        EXPECT_EQ(ids.error().kind(), KestrovaError::Kind::Other);
    }
    EXPECT_EQ(testing::RawDb(db_path()).scalar("SELECT count(*) FROM symbols"), "0");
}

// A relation names its source by position in the id list and its target by name. Five go in and
// three rows come out: the one without a source and the one at position 2 of a two-id list are
// dropped without an error, while a target name that matches no symbol is still stored, with a
// NULL target.
TEST_F(WritersTest, RelationsFindTargetsAcrossFilesAndSkipThoseWithoutSource) {
    const std::int64_t a = file("/p/a.rs");
    const std::int64_t b = file("/p/b.rs");
    auto target = store_->insert_symbols(a, std::vector<ExtractedSymbol>{sym("Target")}, {});
    ASSERT_TRUE(target.has_value());
    auto ids =
        store_->insert_symbols(b, std::vector<ExtractedSymbol>{sym("user"), sym("other")}, {});
    ASSERT_TRUE(ids.has_value());
    const std::vector<ExtractedRelation> rels = {
        {0, "Target", languages::RelationKind::Calls, 3, 4},
        {1, "Missing", languages::RelationKind::TypeRef, 5, 6},
        {std::nullopt, "Target", languages::RelationKind::Imports, 7, 8},
        {2, "Target", languages::RelationKind::PathRef, 9, 10},  // no third symbol: skipped
        {0, "std::io", languages::RelationKind::Imports, 1, 0},
    };
    auto r = store_->insert_relations(rels, *ids);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    testing::RawDb db(db_path());
    EXPECT_EQ(
        db.rows("SELECT source_id, target_id, target_file_id, target_name, kind, line, col FROM "
                "relations ORDER BY id"),
        (std::vector<std::string>{std::to_string((*ids)[0]) + "|" + std::to_string((*target)[0]) +
                                      "|NULL|Target|calls|3|4",
                                  std::to_string((*ids)[1]) + "|NULL|NULL|Missing|type_ref|5|6",
                                  std::to_string((*ids)[0]) + "|NULL|NULL|std::io|imports|1|0"}));
}

TEST_F(WritersTest, DiagnosticsAndClearing) {
    // The empty message of the second diagnostic must be stored as empty text, not as NULL.
    const std::int64_t f = file("/p/a.rs");
    const std::vector<ExtractedDiagnostic> diags = {{"error", 1, 2, 3, 4, "unexpected token"},
                                                    {"warning", 5, 5, 0, 1, ""}};
    ASSERT_TRUE(store_->insert_diagnostics(f, diags).has_value());
    auto ids = store_->insert_symbols(f, std::vector<ExtractedSymbol>{sym("a"), sym("b")}, {});
    ASSERT_TRUE(store_->insert_relations(
        std::vector<ExtractedRelation>{{0, "b", languages::RelationKind::Calls, 1, 1}}, *ids));
    testing::RawDb db(db_path());
    EXPECT_EQ(db.rows("SELECT severity, line_start, line_end, col_start, col_end, message FROM "
                      "diagnostics ORDER BY id"),
              (std::vector<std::string>{"error|1|2|3|4|unexpected token", "warning|5|5|0|1|"}));
    // Relations are cleared and counted before the symbols, because clear_symbols_for_file deletes
    // them too and would hide a clear_relations_for_file that did nothing.
    ASSERT_TRUE(store_->clear_relations_for_file(f).has_value());
    EXPECT_EQ(db.scalar("SELECT count(*) FROM relations"), "0");
    ASSERT_TRUE(store_->clear_symbols_for_file(f).has_value());
    EXPECT_EQ(db.scalar("SELECT count(*) FROM symbols"), "0");
    ASSERT_TRUE(store_->clear_diagnostics_for_file(f).has_value());
    EXPECT_EQ(db.scalar("SELECT count(*) FROM diagnostics"), "0");
}

// Clearing a file's symbols takes every relation from or to them, whether the connection
// checks foreign keys (the cascade would) or not (the first pass writes with them off).
TEST_F(WritersTest, ClearingSymbolsTakesTheRelationsToThemWithForeignKeysOnOrOff) {
    for (const char* keys : {"ON", "OFF"}) {
        SCOPED_TRACE(keys);
        // The first round leaves the "own" relation behind. Were it still there, the second round
        // would count three relations with a target instead of two. Foreign keys are on here in
        // the second round, as the first turns them back on before it ends.
        ASSERT_TRUE(store_->execute("DELETE FROM files").has_value());
        ASSERT_TRUE(store_->execute(std::string("PRAGMA foreign_keys=") + keys).has_value());
        const std::int64_t a = file("/p/a.rs");
        const std::int64_t b = file("/p/b.rs");
        auto in_a = store_->insert_symbols(a, std::vector<ExtractedSymbol>{sym("target")}, {});
        ASSERT_TRUE(in_a.has_value());
        auto in_b =
            store_->insert_symbols(b, std::vector<ExtractedSymbol>{sym("caller"), sym("own")}, {});
        ASSERT_TRUE(in_b.has_value());
        // b's calls: one to a's symbol, one to its own.
        ASSERT_TRUE(store_->insert_relations(
            std::vector<ExtractedRelation>{{0, "target", languages::RelationKind::Calls, 1, 1},
                                           {0, "own", languages::RelationKind::Calls, 2, 1}},
            *in_b));
        testing::RawDb db(db_path());
        ASSERT_EQ(db.scalar("SELECT count(*) FROM relations WHERE target_id IS NOT NULL"), "2");

        // The symbol in a is the source of no relation; the one that points to it starts in b.
        ASSERT_TRUE(store_->clear_relations_for_file(a).has_value());
        ASSERT_TRUE(store_->clear_symbols_for_file(a).has_value());
        ASSERT_TRUE(store_->execute("PRAGMA foreign_keys=ON").has_value());
        EXPECT_EQ(db.rows("SELECT target_name FROM relations ORDER BY id"),
                  (std::vector<std::string>{"own"}));
        // This check scans the stored rows whether or not enforcement was on when they were
        // written, so it would find a relation left dangling by the OFF round.
        EXPECT_EQ(db.rows("PRAGMA foreign_key_check"), (std::vector<std::string>{}));
    }
}

TEST_F(WritersTest, EmptyDiagnosticsBeginNoTransaction) {
    // The file is registered before the other connection takes the lock, as this is a write as
    // well.
    const std::int64_t f = file("/p/a.rs");
    // Another connection holds the write lock: beginning a transaction here would wait
    // out the busy time-out and fail.
    testing::RawDb other(db_path());
    other.exec("BEGIN IMMEDIATE");
    auto r = store_->insert_diagnostics(f, {});
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_TRUE(store_->is_autocommit());
    other.exec("ROLLBACK");
}

// Only the outermost scope owns the transaction. Inner scopes, including the ones the insert calls
// open for themselves, join it, so a file's writes are kept or lost together.
TEST_F(WritersTest, ScopesJoinAnOpenTransactionAndTheOwnerRollsBackTheWholeFile) {
    testing::RawDb db(db_path());
    {
        auto outer = store_->begin_write();
        ASSERT_TRUE(outer.has_value());
        EXPECT_TRUE(outer->owns_transaction());
        auto inner = store_->begin_write();
        ASSERT_TRUE(inner.has_value());
        EXPECT_FALSE(inner->owns_transaction());
        ASSERT_TRUE(std::move(*inner).commit().has_value());  // commits nothing
        EXPECT_FALSE(store_->is_autocommit());

        const std::int64_t f = file("/p/a.rs");
        ASSERT_TRUE(store_->insert_diagnostics(
            f, std::vector<ExtractedDiagnostic>{{"error", 1, 1, 0, 0, "m"}}));
        // A symbol of a file that does not exist breaks the foreign key; the failing call
        // leaves the outer transaction open and rolls nothing back itself.
        auto bad = store_->insert_symbols(f + 100, std::vector<ExtractedSymbol>{sym("x")}, {});
        // The only file has id f, so f + 100 refers to no row. SQLite undoes just the failing
        // statement, which is why the file is still listed on this connection below.
        ASSERT_FALSE(bad.has_value());
        EXPECT_EQ(bad.error().to_string(), "Database error: FOREIGN KEY constraint failed");
        EXPECT_FALSE(store_->is_autocommit());
        EXPECT_EQ(store_->all_files()->size(), 1u);
        // Nothing is visible to another connection before the commit.
        EXPECT_EQ(db.scalar("SELECT count(*) FROM files"), "0");
    }  // dropped without commit
    // Leaving the block destroyed the owning scope uncommitted, which rolled back the file and the
    // diagnostic written before the failure.
    EXPECT_TRUE(store_->is_autocommit());
    EXPECT_EQ(store_->all_files()->size(), 0u);
    EXPECT_EQ(db.scalar("SELECT count(*) FROM diagnostics"), "0");
}

TEST_F(WritersTest, CommittedScopeIsVisibleToOtherConnections) {
    auto scope = store_->begin_write();
    ASSERT_TRUE(scope.has_value());
    file("/p/a.rs");
    // Committing consumes the scope, hence the move.
    ASSERT_TRUE(std::move(*scope).commit().has_value());
    EXPECT_EQ(testing::RawDb(db_path()).scalar("SELECT path FROM files"), "/p/a.rs");
}

// Runs the same indexing pass twice on one path. The file is upserted first because the clearing
// calls need its id, and the old rows are cleared before new ones go in, all within one scope.
TEST_F(WritersTest, ReindexingAFileKeepsItsRowAndReplacesItsRows) {
    testing::RawDb(db_path()).exec("INSERT INTO metadata VALUES ('project_root', '/p')");
    auto store_file = [&](const std::vector<ExtractedSymbol>& syms) {
        const std::string key = store_->file_key("/p/src/a.rs");
        auto scope = store_->begin_write();
        const auto dir = store_->upsert_directory_chain("src").value();
        const auto id = store_->upsert_file(key, "rust", 1, "h", 1, dir).value();
        EXPECT_TRUE(store_->clear_relations_for_file(id));
        EXPECT_TRUE(store_->clear_symbols_for_file(id));
        EXPECT_TRUE(store_->clear_diagnostics_for_file(id));
        auto ids = store_->insert_symbols(id, syms, {});
        EXPECT_TRUE(store_->insert_relations(
            std::vector<ExtractedRelation>{{0, "b", languages::RelationKind::Calls, 1, 1}}, *ids));
        EXPECT_TRUE(std::move(*scope).commit());
        return id;
    };
    // The first pass has a symbol "b" for the relation to find. The second stores only "c", so its
    // relation to "b" is kept with a NULL target, and the count of one shows that the first pass's
    // relation is gone.
    const auto first = store_file({sym("a"), sym("b")});
    const auto second = store_file({sym("c")});
    EXPECT_EQ(first, second);
    testing::RawDb db(db_path());
    EXPECT_EQ(db.rows("SELECT name FROM symbols"), (std::vector<std::string>{"c"}));
    EXPECT_EQ(db.scalar("SELECT count(*) FROM relations"), "1");
    EXPECT_EQ(db.scalar("SELECT target_id FROM relations"), "NULL");
}

TEST_F(WritersTest, RemoveFile) {
    testing::RawDb db(db_path());
    db.exec("INSERT INTO metadata VALUES ('project_root', '/p')");
    // Both rows are stored under the paths as given, so removing "/p//a.rs" works only if the
    // doubled slash is folded while the key is made.
    file("/p/a.rs");
    file("/elsewhere/b.rs");
    // By a path that becomes its key, and by a stored key outside the root.
    ASSERT_TRUE(store_->remove_file("/p//a.rs").has_value());
    ASSERT_TRUE(store_->remove_file("/elsewhere/b.rs").has_value());
    EXPECT_EQ(db.scalar("SELECT count(*) FROM files"), "0");
    // A path without a row deletes nothing and succeeds.
    EXPECT_TRUE(store_->remove_file("/p/none.rs").has_value());
}

TEST_F(WritersTest, BigNumbersAreRefusedRatherThanWrapped) {
    const std::int64_t f = file("/p/a.rs");
    ExtractedSymbol s = sym("huge");
    // One above INT64_MAX still fits a 64-bit size_t but not a signed column. insert_symbols meets
    // it while binding, before the statement runs, and its scope is dropped uncommitted, so no
    // symbol remains.
    s.line_end = static_cast<std::size_t>(INT64_MAX) + 1;
    auto ids = store_->insert_symbols(f, std::vector<ExtractedSymbol>{s}, {});
    ASSERT_FALSE(ids.has_value());
    EXPECT_EQ(ids.error().kind(), KestrovaError::Kind::Database);
    EXPECT_EQ(testing::RawDb(db_path()).scalar("SELECT count(*) FROM symbols"), "0");
}

}  // namespace
}  // namespace kestrova::core
