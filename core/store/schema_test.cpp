/*
 * Checks what opening a Store does to databases left behind by earlier layouts. The migration
 * tests plant old tables and rows through testing::RawDb, open a store so that Store::initialize
 * runs over them, then read the database files back through new raw connections. Their order
 * follows initialize itself: missing columns, the move of UI state out of main, the key renames,
 * and the drain into the global state. The last test starts from a fresh store and checks the
 * foreign-key actions of the schema instead.
 */
#include <gtest/gtest.h>

#include "core/store/store.h"
#include "testing/store_support.h"

namespace kestrova::core {
namespace {

// Fixture for tests that need the user and global databases to hold rows before the first open.
// The tables are written out by hand without the user_state. and global_state. prefixes, since
// each file is opened directly here and is the main database of its own connection. A test that
// skips the helper leaves those tables for initialize to create.
class MigrationTest : public testing::StoreTest {
  protected:
    // The UI-state tables of the per-project and per-user databases, as an earlier
    // program version may have left them.
    void make_ui_state_files() {
        {
            testing::RawDb user(user_state_path());
            user.exec(
                "CREATE TABLE ui_state (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
                "CREATE TABLE channels (id TEXT PRIMARY KEY, label TEXT NOT NULL, icon TEXT NOT "
                "NULL DEFAULT 'file', target_type TEXT NOT NULL, target_path TEXT NOT NULL, "
                "view_mode TEXT NOT NULL DEFAULT 'visual', position INTEGER NOT NULL DEFAULT 0, "
                "active INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL DEFAULT "
                "(datetime('now')));"
                "CREATE TABLE channel_state (channel_id TEXT NOT NULL REFERENCES channels(id) ON "
                "DELETE CASCADE, key TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY (channel_id, "
                "key));");
        }
        // SQLite creates a missing database file but not a missing directory, so the parent has to
        // exist before the global file is opened.
        std::filesystem::create_directories(global_state_path().parent_path());
        testing::RawDb global(global_state_path());
        global.exec(
            "CREATE TABLE ui_state (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
            "CREATE TABLE ui_state_tombstones (key TEXT PRIMARY KEY, deleted_at TEXT NOT NULL);");
    }
};

// The main database as the oldest layout wrote it: no directory_id or language_version on
// files, no display on symbols, UI state kept in main.
const char* const kOldLayout = R"sql(
CREATE TABLE files (id INTEGER PRIMARY KEY, path TEXT NOT NULL UNIQUE, language TEXT,
    hash TEXT NOT NULL, mtime INTEGER NOT NULL, indexed_at TEXT DEFAULT (datetime('now')));
CREATE TABLE symbols (id INTEGER PRIMARY KEY,
    file_id INTEGER NOT NULL REFERENCES files(id) ON DELETE CASCADE, name TEXT NOT NULL,
    kind TEXT NOT NULL, parent_id INTEGER REFERENCES symbols(id) ON DELETE CASCADE,
    line_start INTEGER NOT NULL, line_end INTEGER NOT NULL, col_start INTEGER, col_end INTEGER,
    signature TEXT, visibility TEXT, doc_comment TEXT);
CREATE TABLE ui_state (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE channels (id TEXT PRIMARY KEY, label TEXT NOT NULL, icon TEXT NOT NULL DEFAULT 'file',
    target_type TEXT NOT NULL, target_path TEXT NOT NULL, view_mode TEXT NOT NULL DEFAULT 'visual',
    position INTEGER NOT NULL DEFAULT 0, active INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')));
CREATE TABLE channel_state (channel_id TEXT NOT NULL REFERENCES channels(id) ON DELETE CASCADE,
    key TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY (channel_id, key));
CREATE TABLE metadata (key TEXT PRIMARY KEY, value TEXT NOT NULL);
INSERT INTO metadata VALUES ('project_root', '/home/u/app');
INSERT INTO files (id, path, language, hash, mtime) VALUES (1, '/home/u/app/a.rs', 'rust', 'h1', 10);
INSERT INTO symbols (id, file_id, name, kind, line_start, line_end) VALUES (1, 1, 'main', 'function', 1, 3);
)sql";

// Runs ensure_column over a database that lacks all three legacy columns. The expected messages
// follow the order of kLegacyColumns, so reordering that array or changing the log text breaks
// this test.
TEST_F(MigrationTest, OldLayoutGetsItsMissingColumnsInOrder) {
    {
        // The block ends the raw connection before the store opens the same file, so the switch to
        // WAL does not meet a second connection.
        testing::RawDb main(db_path());
        main.exec(kOldLayout);
    }
    // The capture has to exist before the open, because the migration messages are emitted while
    // the store is being initialized.
    testing::LogCapture log;
    Store store = open_store();
    EXPECT_EQ(
        log.messages("kestrova_core::store::schema"),
        (std::vector<std::string>{"Migrated legacy index schema: added files.directory_id",
                                  "Migrated legacy index schema: added symbols.display",
                                  "Migrated legacy index schema: added files.language_version"}));
    // Every captured event must be at Info, so a warning or an error logged on the way fails the
    // test even when the three messages match.
    for (const Event& e : log.events()) EXPECT_EQ(e.level, Level::Info);

    testing::RawDb main(db_path());
    // ADD COLUMN appends at the end, so a migrated files table has directory_id after indexed_at,
    // while a newly created one has it before. Code that reads files by position with SELECT *
    // would see two different layouts.
    EXPECT_EQ(main.rows("SELECT name FROM pragma_table_info('files')"),
              (std::vector<std::string>{"id", "path", "language", "hash", "mtime", "indexed_at",
                                        "directory_id", "language_version"}));
    EXPECT_EQ(main.scalar("SELECT name FROM pragma_table_info('symbols') ORDER BY cid DESC"),
              "display");
    // The row written before the migration takes each new column's default: NULL for directory_id,
    // which declares none, and 0 for language_version. SQLite accepts a NOT NULL column in ADD
    // COLUMN only with a non-null default, so that DEFAULT 0 cannot be dropped.
    EXPECT_EQ(main.rows("SELECT directory_id, language_version FROM files"),
              (std::vector<std::string>{"NULL|0"}));
    // The old rows read through the store as they are.
    auto symbols = store.symbols_for_file_id(1);
    ASSERT_TRUE(symbols.has_value()) << symbols.error().to_string();
    ASSERT_EQ(symbols->size(), 1u);
    EXPECT_EQ((*symbols)[0].symbol.name, "main");
    EXPECT_FALSE((*symbols)[0].symbol.display.has_value());
    auto file = store.get_file_by_path("/home/u/app/a.rs");
    // There are two layers to check before the dereference below: the outer result says whether
    // the query worked, the inner optional whether the path was found.
    ASSERT_TRUE(file.has_value() && file->has_value());
    EXPECT_EQ((*file)->directory_id, std::nullopt);
    // The index on the added column exists too.
    EXPECT_EQ(main.scalar("SELECT count(*) FROM sqlite_master WHERE name = 'idx_files_directory'"),
              "1");

    // A second open finds nothing left to migrate.
    testing::LogCapture again;
    { Store second = open_store(); }
    // With the columns present, ensure_column returns before its log call. The first store is
    // still in scope, so this also shows that a second connection can run the whole sequence
    // beside an open one.
    EXPECT_TRUE(again.messages("kestrova_core::store::schema").empty());
}

// Covers kMoveLegacyUiState when both databases hold rows. INSERT OR IGNORE keeps the row already
// in user_state, and the DELETE then clears main whether or not a row was copied, so the losing
// legacy value is gone afterwards.
TEST_F(MigrationTest, LegacyUiStateMovesToUserStateAndExistingRowsWin) {
    make_ui_state_files();
    {
        testing::RawDb user(user_state_path());
        // These rows collide with the legacy ones on each table's primary key: 'shared', 'c1' and
        // the pair ('c1', 'k'). None of the keys is renamed or user-wide, so the later steps of
        // initialize leave them alone.
        user.exec(
            "INSERT INTO ui_state VALUES ('shared', 'project copy');"
            "INSERT INTO channels (id, label, target_type, target_path) VALUES ('c1', 'kept', "
            "'file', 'x');"
            "INSERT INTO channel_state VALUES ('c1', 'k', 'kept value');");
        testing::RawDb main(db_path());
        main.exec(kOldLayout);
        main.exec(
            "INSERT INTO ui_state VALUES ('shared', 'legacy copy'), ('only-main', 'v');"
            "INSERT INTO channels (id, label, icon, target_type, target_path, view_mode, position, "
            "active, created_at) VALUES ('c1', 'legacy', 'file', 'file', 'x', 'visual', 0, 0, "
            "'t0'),"
            " ('c2', 'moved', 'star', 'dir', 'y', 'code', 3, 1, 't1');"
            "INSERT INTO channel_state VALUES ('c1', 'k', 'legacy value'), ('c2', 'k2', 'v2');");
    }
    { Store store = open_store(); }

    testing::RawDb main(db_path());
    EXPECT_EQ(main.scalar("SELECT count(*) FROM ui_state"), "0");
    EXPECT_EQ(main.scalar("SELECT count(*) FROM channels"), "0");
    EXPECT_EQ(main.scalar("SELECT count(*) FROM channel_state"), "0");

    testing::RawDb user(user_state_path());
    // 'only-main' had no rival and moved over; 'shared' kept the value from the user database.
    EXPECT_EQ(user.rows("SELECT key, value FROM ui_state ORDER BY key"),
              (std::vector<std::string>{"only-main|v", "shared|project copy"}));
    // SELECT * lists the columns in table order, so this one string checks that the move carries
    // all nine, including created_at, which would otherwise get the current time from its default.
    // Row 1 is c2, as c1 sorts first.
    EXPECT_EQ(user.rows("SELECT * FROM channels ORDER BY id").at(1),
              "c2|moved|star|dir|y|code|3|1|t1");
    EXPECT_EQ(user.scalar("SELECT label FROM channels WHERE id = 'c1'"), "kept");
    EXPECT_EQ(user.rows("SELECT * FROM channel_state ORDER BY channel_id"),
              (std::vector<std::string>{"c1|k|kept value", "c2|k2|v2"}));
}

// The row for channel 'gone' has no parent in channels. Copying it would break the foreign key of
// user_state.channel_state, which OR IGNORE does not cover, so the move filters on existing
// channels and the orphan is dropped with the rest of main.channel_state.
TEST_F(MigrationTest, OrphanChannelStateRowDoesNotBlockOpening) {
    {
        testing::RawDb main(db_path());
        main.exec(kOldLayout);
        // Written by a program that ran without foreign-key enforcement.
        main.exec(
            "PRAGMA foreign_keys=OFF;"
            "INSERT INTO channels (id, label, target_type, target_path) VALUES ('c1', 'l', 'file', "
            "'x');"
            "INSERT INTO channel_state VALUES ('c1', 'k', 'v'), ('gone', 'k', 'orphan');");
    }
    // The second round opens what the first one left, so an open that succeeds once but leaves
    // something that blocks the next is caught too. Store::open is called directly so that a
    // failure shows its error text.
    for (int round = 0; round < 2; ++round) {
        auto store = Store::open(db_path());
        ASSERT_TRUE(store.has_value()) << store.error().to_string();
    }
    testing::RawDb user(user_state_path());
    EXPECT_EQ(user.rows("SELECT * FROM channel_state"), (std::vector<std::string>{"c1|k|v"}));
    testing::RawDb main(db_path());
    EXPECT_EQ(main.scalar("SELECT count(*) FROM channel_state"), "0");
    EXPECT_EQ(main.scalar("SELECT count(*) FROM channels"), "0");
}

// Covers both outcomes of a rename. 'agentFollowMode' finds its new key taken, so 'new' stays and
// 'old' is deleted; 'default-view-mode' and 'agentFollowEnabled' find theirs free and take their
// values along.
TEST_F(MigrationTest, OldKeyNamesAreRenamedAndAnExistingNewKeyKeepsItsValue) {
    make_ui_state_files();
    {
        testing::RawDb user(user_state_path());
        user.exec(
            "INSERT INTO ui_state VALUES ('default-view-mode', 'code'),"
            " ('agentFollowMode', 'old'), ('agent.follow-mode', 'new'),"
            " ('agentFollowEnabled', 'true');");
    }
    { Store store = open_store(); }
    testing::RawDb user(user_state_path());
    EXPECT_EQ(user.rows("SELECT key, value FROM ui_state ORDER BY key"),
              (std::vector<std::string>{"agent.follow-enabled|true", "agent.follow-mode|new",
                                        "editor.default-view-mode|code"}));
}

// Covers the drain by prefix and its exceptions. 'theme.font' exists globally, so the global value
// wins; 'theme.removed' has a tombstone, so it is not brought back. Both still leave the project's
// state, because the DELETE tests only the prefixes.
TEST_F(MigrationTest, UserWideSettingsDrainToTheGlobalState) {
    make_ui_state_files();
    {
        testing::RawDb user(user_state_path());
        // 'emojiPickerEnabled' matches no prefix under its old name. It reaches the global state
        // only because initialize renames it to 'chat.emoji-picker' before the drain runs;
        // swapping the two steps would leave it behind until the next open.
        user.exec(
            "INSERT INTO ui_state VALUES ('theme.name', 'dark'), ('THEME.Accent', 'red'),"
            " ('theme.font', 'project'), ('theme.removed', 'x'), ('graph3d.bgColor', '#000'),"
            " ('graph3d.other', 'stays'), ('speech.voice', 'a'), ('emojiPickerEnabled', 'true'),"
            " ('editor.default-view-mode', 'code'), ('xtheme.y', 'stays');");
        testing::RawDb global(global_state_path());
        global.exec(
            "INSERT INTO ui_state VALUES ('theme.font', 'global');"
            "INSERT INTO ui_state_tombstones VALUES ('theme.removed', '2026-01-01');");
    }
    { Store store = open_store(); }
    testing::RawDb user(user_state_path());
    // 'graph3d.other' stays since only certain graph3d keys are listed, not the whole group, and
    // 'xtheme.y' stays since the pattern 'theme.%' is anchored at the start of the key.
    EXPECT_EQ(user.rows("SELECT key, value FROM ui_state ORDER BY key"),
              (std::vector<std::string>{"editor.default-view-mode|code", "graph3d.other|stays",
                                        "xtheme.y|stays"}));
    testing::RawDb global(global_state_path());
    // 'THEME.Accent' drained because LIKE ignores ASCII case, and it keeps its spelling. It sorts
    // first because the default collation compares bytes, which puts capitals before small
    // letters.
    EXPECT_EQ(global.rows("SELECT key, value FROM ui_state ORDER BY key"),
              (std::vector<std::string>{"THEME.Accent|red", "chat.emoji-picker|true",
                                        "graph3d.bgColor|#000", "speech.voice|a",
                                        "theme.font|global", "theme.name|dark"}));
}

// Checks the ON DELETE clauses from two sides: the store removes a file, then the raw connection
// removes a directory.
TEST_F(MigrationTest, DeletingAFileCascades) {
    Store store = open_store();
    testing::RawDb db(db_path());
    // Foreign-key enforcement is a setting of each connection, so the store having it on does
    // nothing for this one.
    db.exec(
        "PRAGMA foreign_keys=ON;"
        "INSERT INTO directories (id, path) VALUES (1, 'src');"
        "INSERT INTO directories (id, path, parent_id) VALUES (2, 'src/a', 1);"
        "INSERT INTO files (id, path, hash, mtime, directory_id) VALUES (1, 'f1', 'h', 1, 2), (2, "
        "'f2', 'h', 1, NULL);"
        "INSERT INTO symbols (id, file_id, name, kind, line_start, line_end) VALUES"
        " (1, 1, 'a', 'function', 1, 2), (2, 1, 'inner', 'function', 1, 1), (3, 2, 'b', "
        "'function', 1, 2);"
        "UPDATE symbols SET parent_id = 1 WHERE id = 2;"
        "INSERT INTO relations (source_id, target_id, target_file_id, target_name, kind, line, "
        "col) VALUES"
        " (3, 1, 1, 'a', 'calls', 1, 1), (3, NULL, NULL, 'zz', 'calls', 2, 1), (1, 3, NULL, 'b', "
        "'calls', 1, 1);"
        "INSERT INTO diagnostics (file_id, severity, line_start, line_end) VALUES (1, 'error', 1, "
        "1);");
    auto removed = store.remove_file("f1");
    ASSERT_TRUE(removed.has_value()) << removed.error().to_string();
    EXPECT_EQ(db.rows("SELECT id FROM symbols"), (std::vector<std::string>{"3"}));
    // Of the three relations, the one from symbol 3 to symbol 1 goes with its target and the one
    // from symbol 1 to symbol 3 with its source. The 'zz' relation has no resolved target and its
    // source is in f2, so it stays.
    EXPECT_EQ(db.rows("SELECT target_name FROM relations"), (std::vector<std::string>{"zz"}));
    EXPECT_EQ(db.scalar("SELECT count(*) FROM diagnostics"), "0");
    // Deleting a directory takes its subdirectories; files keep their rows.
    db.exec(
        "PRAGMA foreign_keys=ON; UPDATE files SET directory_id = 2 WHERE id = 2; DELETE FROM "
        "directories WHERE id = 1;");
    EXPECT_EQ(db.scalar("SELECT count(*) FROM directories"), "0");
    // Directory 2 goes with its parent 1, and that second deletion sets the directory_id of file 2
    // to NULL: the actions chain across tables.
    EXPECT_EQ(db.rows("SELECT id, directory_id FROM files"), (std::vector<std::string>{"2|NULL"}));
}

}  // namespace
}  // namespace kestrova::core
