/*
 * Checks what Store::open leaves on disk and how it fails, and how prepared statements are cached.
 * The files are mostly inspected through testing::RawDb, a separate connection, so the assertions
 * do not depend on the Store under test. Settings that belong to a connection are read through the
 * Store itself. The failure tests put an obstacle in place first, such as a folder where a file
 * should be, and then compare the error's kind or text.
 */
#include "core/store/store.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/project_paths.h"
#include "testing/store_support.h"

namespace kestrova::core {
namespace {

// Includes the SQL text of each object, so a table or index recreated with another declaration
// shows up as a difference, not just a missing name.
std::vector<std::string> schema_of(testing::RawDb& db, const std::string& schema) {
    return db.rows("SELECT type, name, sql FROM " + schema + ".sqlite_master ORDER BY type, name");
}

// The LIKE filter leaves out SQLite's own objects, such as automatic indexes. `schema` and `type`
// are pasted into the SQL, so pass literals only. Results are sorted by name, and expected lists
// must be too.
std::vector<std::string> names_of(testing::RawDb& db, const std::string& schema,
                                  const std::string& type) {
    return db.rows("SELECT name FROM " + schema + ".sqlite_master WHERE type = '" + type +
                   "' AND name NOT LIKE 'sqlite_%' ORDER BY name");
}

class OpenTest : public testing::StoreTest {};

TEST_F(OpenTest, FreshOpenCreatesThreeDatabasesWithEveryTableAndIndex) {
    { Store store = open_store(); }
    ASSERT_TRUE(std::filesystem::exists(db_path()));
    ASSERT_TRUE(std::filesystem::exists(user_state_path()));
    ASSERT_TRUE(std::filesystem::exists(global_state_path()));

    testing::RawDb main(db_path());
    EXPECT_EQ(names_of(main, "main", "table"),
              (std::vector<std::string>{"channel_state", "channels", "diagnostics", "directories",
                                        "files", "metadata", "relations", "symbols", "ui_state"}));
    EXPECT_EQ(
        names_of(main, "main", "index"),
        (std::vector<std::string>{
            "idx_channel_state_channel", "idx_channels_active", "idx_channels_position",
            "idx_diagnostics_file", "idx_directories_parent", "idx_directories_path",
            "idx_files_directory", "idx_files_path", "idx_relations_source", "idx_relations_target",
            "idx_relations_target_file", "idx_relations_target_name", "idx_symbols_file",
            "idx_symbols_kind", "idx_symbols_name", "idx_symbols_parent"}));
    // table_info lists columns in table order, so this fixes their order as well as their names.
    EXPECT_EQ(main.rows("SELECT name FROM pragma_table_info('files')"),
              (std::vector<std::string>{"id", "path", "language", "hash", "mtime", "directory_id",
                                        "indexed_at", "language_version"}));
    // WAL mode is recorded in the database file, which is why another connection can see it after
    // the store has closed.
    EXPECT_EQ(main.scalar("PRAGMA journal_mode"), "wal");

    // Opened directly, this file is its own "main" schema; the name user_state exists only on the
    // store's connection.
    testing::RawDb user(user_state_path());
    EXPECT_EQ(names_of(user, "main", "table"),
              (std::vector<std::string>{"channel_state", "channels", "ui_state"}));
    EXPECT_EQ(names_of(user, "main", "index"),
              (std::vector<std::string>{"idx_channel_state_channel", "idx_channels_active",
                                        "idx_channels_position"}));
    EXPECT_EQ(user.scalar("PRAGMA journal_mode"), "wal");

    testing::RawDb global(global_state_path());
    EXPECT_EQ(names_of(global, "main", "table"),
              (std::vector<std::string>{"ui_state", "ui_state_tombstones"}));
    EXPECT_EQ(global.scalar("PRAGMA journal_mode"), "wal");
}

TEST_F(OpenTest, OpensAProjectsIndexUnderTheWorkspaceFolder) {
    const std::filesystem::path root = home() / "src" / "My Project";
    // The folder has to exist before the store opens, as SQLite creates files but not folders.
    auto index = ensure_workspace_index_dir(root);
    ASSERT_TRUE(index.has_value()) << index.error().to_string();
    auto db = workspace_db_path(root);
    ASSERT_TRUE(db.has_value());
    auto store = Store::open(*db);
    ASSERT_TRUE(store.has_value()) << store.error().to_string();
    EXPECT_TRUE(std::filesystem::exists(*index / "kestrova.db"));
    EXPECT_TRUE(std::filesystem::exists(*index / "user_state.db"));
    // Never indexed: code queries say so.
    auto project_root = store->project_root();
    ASSERT_FALSE(project_root.has_value());
    EXPECT_EQ(project_root.error().to_string(),
              "Not found: project_root not set \xE2\x80\x94 re-index this project");
}

// foreign_keys and busy_timeout belong to a connection and are not stored in the file, so only the
// store's own connection can answer for them.
TEST_F(OpenTest, ConnectionSettings) {
    Store store = open_store();
    auto one = [&](const char* sql) {
        auto rows =
            store.query_vec<std::int64_t>(sql, {}, [](const Statement& s) { return s.get_i64(0); });
        EXPECT_TRUE(rows.has_value()) << sql;
        // A failed query, or one without exactly one row, gives -1, which matches none of the
        // expected values.
        return rows && rows->size() == 1 ? rows->front() : -1;
    };
    EXPECT_EQ(one("PRAGMA foreign_keys"), 1);
    EXPECT_EQ(one("PRAGMA busy_timeout"), 5000);
    EXPECT_TRUE(store.is_autocommit());
    // Ordering by seq also checks that user_state is attached before global_state.
    auto dbs = store.query_vec<std::string>("SELECT name FROM pragma_database_list ORDER BY seq",
                                            {}, [](const Statement& s) { return s.get_text(0); });
    ASSERT_TRUE(dbs.has_value());
    EXPECT_EQ(*dbs, (std::vector<std::string>{"main", "user_state", "global_state"}));
}

TEST_F(OpenTest, ReopeningChangesNothing) {
    { Store store = open_store(); }
    {
        // The rows show that a second open keeps data as well as schema. This connection closes at
        // the end of the block, before the snapshots are taken.
        testing::RawDb main(db_path());
        main.exec(
            "INSERT INTO metadata VALUES ('project_root', '/p');"
            "INSERT INTO files (path, hash, mtime) VALUES ('/p/a.rs', 'h', 1);");
    }
    testing::RawDb main(db_path());
    testing::RawDb user(user_state_path());
    testing::RawDb global(global_state_path());
    const auto main_before = schema_of(main, "main");
    const auto user_before = schema_of(user, "main");
    const auto global_before = schema_of(global, "main");
    const auto files_before = main.rows("SELECT * FROM files");
    { Store store = open_store(); }
    EXPECT_EQ(schema_of(main, "main"), main_before);
    EXPECT_EQ(schema_of(user, "main"), user_before);
    EXPECT_EQ(schema_of(global, "main"), global_before);
    EXPECT_EQ(main.rows("SELECT * FROM files"), files_before);
}

TEST_F(OpenTest, PathWithNulIsRefused) {
    std::string with_nul = (index_dir() / "kestrova.db").string();
    with_nul.insert(with_nul.size() - 3, std::string(1, '\0'));
    auto store = Store::open(std::filesystem::path(with_nul));
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error().kind(), KestrovaError::Kind::Database);
    // The rest of the message holds a position that varies with the test folder's length, so only
    // its start is compared.
    EXPECT_TRUE(store.error().to_string().starts_with("Database error: nul byte found"));
    // Nothing was created under the truncated name.
    EXPECT_FALSE(std::filesystem::exists(index_dir() / "kestrova."));
}

TEST_F(OpenTest, FolderInsteadOfFileFails) {
    // The database path itself becomes a folder, which SQLite can neither open nor create as a
    // file.
    std::filesystem::create_directories(db_path());
    auto store = Store::open(db_path());
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error().to_string(), "Database error: unable to open database file");
}

TEST_F(OpenTest, UserStateThatCannotBeAttachedFails) {
    std::filesystem::create_directories(user_state_path());
    auto store = Store::open(db_path());
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error().kind(), KestrovaError::Kind::Database);
    // The main database opens here and the ATTACH fails. Its message goes on with the file's path,
    // hence the prefix check; message() leaves out the "Database error: " that to_string() adds.
    EXPECT_TRUE(store.error().message().starts_with("unable to open database"))
        << store.error().to_string();
}

TEST_F(OpenTest, GlobalStateFolderErrorIsReturnedUnchanged) {
    // A file where the per-user folder should be.
    std::ofstream(home() / ".kestrova") << "x";
    auto store = Store::open(db_path());
    ASSERT_FALSE(store.has_value());
    // Kind Io shows that open() forwards the error of global_state_db_path() as it is, without
    // turning it into a database error.
    EXPECT_EQ(store.error().kind(), KestrovaError::Kind::Io);
    EXPECT_TRUE(store.error().to_string().starts_with("I/O error: ")) << store.error().to_string();
}

TEST_F(OpenTest, CorruptDatabaseFailsAndKeepsTheFile) {
    // The file must not be empty, since SQLite takes a zero-length file for a new database. SQLite
    // reads the header lazily, so the error comes from a statement run after the connection was
    // opened.
    std::ofstream(db_path(), std::ios::binary) << std::string(4096, 'z');
    auto store = Store::open(db_path());
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error().to_string(), "Database error: file is not a database");
    EXPECT_TRUE(std::filesystem::exists(db_path()));
}

// With capacity 2 the order, most recent first, goes 2,1 after two returns, then 1,2 once
// statement 1 is taken and given back. Returning 3 makes 3,1,2 and pushes out 2. Without that
// reuse, 1 would have been dropped.
TEST(StatementCacheTest, KeepsTheMostRecentlyUsedWithinCapacity) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    {
        StatementCache cache(2);
        auto prep = [&](const char* sql) {
            sqlite3_stmt* stmt = nullptr;
            EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr), SQLITE_OK);
            return stmt;
        };
        cache.give_back("SELECT 1", prep("SELECT 1"));
        cache.give_back("SELECT 2", prep("SELECT 2"));
        sqlite3_stmt* one = cache.take("SELECT 1");
        ASSERT_NE(one, nullptr);
        cache.give_back("SELECT 1", one);  // now the most recent
        cache.give_back("SELECT 3", prep("SELECT 3"));
        EXPECT_EQ(cache.size(), 2u);
        EXPECT_EQ(cache.take("SELECT 2"), nullptr);  // the oldest was dropped
        sqlite3_stmt* again = cache.take("SELECT 1");
        // The same pointer means the compiled statement itself was kept, not compiled again from
        // its text.
        EXPECT_EQ(again, one);
        // Given back so that the cache finalises it at the end of the block; a statement still
        // held here would make the close below fail.
        cache.give_back("SELECT 1", again);
    }
    // Plain sqlite3_close returns SQLITE_BUSY while a statement is left, unlike sqlite3_close_v2,
    // so it can serve as the check.
    EXPECT_EQ(sqlite3_close(db), SQLITE_OK);  // every statement was finalised
}

TEST_F(OpenTest, StatementsComeFromTheCacheAndAreReused) {
    Store store = open_store();
    // Opening may already have left statements in the cache, so only the growth is compared.
    const std::size_t before = store.cached_statement_count();
    for (int i = 0; i < 3; ++i) {
        auto r = store.needs_reindex("/p/a.rs", 1, "h", "rust", 1);
        ASSERT_TRUE(r.has_value());
        EXPECT_TRUE(*r);
    }
    // Three calls with one SQL text add one entry. A statement that was not returned would add
    // none.
    EXPECT_EQ(store.cached_statement_count(), before + 1);
}

}  // namespace
}  // namespace kestrova::core
