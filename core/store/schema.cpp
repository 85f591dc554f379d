#include "core/store/schema.h"

#include <fmt/format.h>

#include <string>

#include "core/store/log.h"
#include "core/store/store.h"
#include "platform/result.h"

namespace kestrova::core {

// The editor's own state: its settings, its open channels and each channel's settings. The
// project's index once held them (main); they live in user_state now, and the old tables stay
// so that what they hold can be moved across.
const char* const kUiStateTables = R"sql(
CREATE TABLE IF NOT EXISTS {0}ui_state (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS {0}channels (
    id TEXT PRIMARY KEY,
    label TEXT NOT NULL,
    icon TEXT NOT NULL DEFAULT 'file',
    target_type TEXT NOT NULL,
    target_path TEXT NOT NULL,
    view_mode TEXT NOT NULL DEFAULT 'visual',
    position INTEGER NOT NULL DEFAULT 0,
    active INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS {0}channel_state (
    channel_id TEXT NOT NULL REFERENCES channels(id) ON DELETE CASCADE,
    key TEXT NOT NULL,
    value TEXT NOT NULL,
    PRIMARY KEY (channel_id, key)
);
)sql";
const char* const kUiStateIndexes = R"sql(
CREATE INDEX IF NOT EXISTS {0}idx_channels_position ON channels(position);
CREATE INDEX IF NOT EXISTS {0}idx_channels_active ON channels(active);
CREATE INDEX IF NOT EXISTS {0}idx_channel_state_channel ON channel_state(channel_id);
)sql";

const char* const kMainTablesBefore = R"sql(
CREATE TABLE IF NOT EXISTS directories (
    id INTEGER PRIMARY KEY,
    path TEXT NOT NULL UNIQUE,
    parent_id INTEGER REFERENCES directories(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS files (
    id INTEGER PRIMARY KEY,
    path TEXT NOT NULL UNIQUE,
    language TEXT,
    hash TEXT NOT NULL,
    mtime INTEGER NOT NULL,
    directory_id INTEGER REFERENCES directories(id) ON DELETE SET NULL,
    indexed_at TEXT DEFAULT (datetime('now')),
    language_version INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS symbols (
    id INTEGER PRIMARY KEY,
    file_id INTEGER NOT NULL REFERENCES files(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    kind TEXT NOT NULL,
    parent_id INTEGER REFERENCES symbols(id) ON DELETE CASCADE,
    line_start INTEGER NOT NULL,
    line_end INTEGER NOT NULL,
    col_start INTEGER,
    col_end INTEGER,
    signature TEXT,
    visibility TEXT,
    doc_comment TEXT,
    display TEXT
);
CREATE TABLE IF NOT EXISTS relations (
    id INTEGER PRIMARY KEY,
    source_id INTEGER NOT NULL REFERENCES symbols(id) ON DELETE CASCADE,
    target_id INTEGER REFERENCES symbols(id) ON DELETE CASCADE,
    target_file_id INTEGER REFERENCES files(id) ON DELETE SET NULL,
    target_name TEXT,
    kind TEXT NOT NULL,
    line INTEGER,
    col INTEGER
);
CREATE TABLE IF NOT EXISTS diagnostics (
    id INTEGER PRIMARY KEY,
    file_id INTEGER NOT NULL REFERENCES files(id) ON DELETE CASCADE,
    severity TEXT NOT NULL,
    line_start INTEGER NOT NULL,
    line_end INTEGER NOT NULL,
    col_start INTEGER,
    col_end INTEGER,
    message TEXT
);
)sql";
const char* const kMainTablesAfter = R"sql(
CREATE TABLE IF NOT EXISTS metadata (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
)sql";

const std::array<LegacyColumn, 3> kLegacyColumns = {{
    {"files", "directory_id", "INTEGER REFERENCES directories(id) ON DELETE SET NULL"},
    {"symbols", "display", "TEXT"},
    {"files", "language_version", "INTEGER NOT NULL DEFAULT 0"},
}};

const char* const kMainIndexes = R"sql(
CREATE INDEX IF NOT EXISTS idx_directories_path ON directories(path);
CREATE INDEX IF NOT EXISTS idx_directories_parent ON directories(parent_id);
CREATE INDEX IF NOT EXISTS idx_diagnostics_file ON diagnostics(file_id);
CREATE INDEX IF NOT EXISTS idx_files_path ON files(path);
CREATE INDEX IF NOT EXISTS idx_files_directory ON files(directory_id);
CREATE INDEX IF NOT EXISTS idx_symbols_name ON symbols(name);
CREATE INDEX IF NOT EXISTS idx_symbols_kind ON symbols(kind);
CREATE INDEX IF NOT EXISTS idx_symbols_file ON symbols(file_id);
CREATE INDEX IF NOT EXISTS idx_symbols_parent ON symbols(parent_id);
CREATE INDEX IF NOT EXISTS idx_relations_source ON relations(source_id);
CREATE INDEX IF NOT EXISTS idx_relations_target ON relations(target_id);
CREATE INDEX IF NOT EXISTS idx_relations_target_file ON relations(target_file_id);
CREATE INDEX IF NOT EXISTS idx_relations_target_name ON relations(target_name);
)sql";

const std::array<std::string_view, 2> kBulkLoadDeferredIndexes = {
    "idx_relations_target",
    "idx_relations_target_name",
};

namespace {

// The statements for the tables of one database, without the raw string's opening line break.
std::string ui_state(const char* statements, std::string_view schema_prefix) {
    return fmt::format(fmt::runtime(statements + 1), schema_prefix);
}

}  // namespace

std::string main_tables() {
    return kMainTablesBefore + ui_state(kUiStateTables, "") + (kMainTablesAfter + 1);
}

std::string main_indexes() {
    return kMainIndexes + ui_state(kUiStateIndexes, "");
}

std::string user_state_tables() {
    return "\n" + ui_state(kUiStateTables, "user_state.") +
           ui_state(kUiStateIndexes, "user_state.");
}

const char* const kGlobalStateTables = R"sql(
CREATE TABLE IF NOT EXISTS global_state.ui_state (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS global_state.ui_state_tombstones (
    key TEXT PRIMARY KEY,
    deleted_at TEXT NOT NULL
);
)sql";

// channel_state rows are copied only when their channel exists in user_state: a row left
// without its channel (written while foreign keys were off) would otherwise fail the
// whole copy on every open, and no workspace could be opened again.
const char* const kMoveLegacyUiState = R"sql(
INSERT OR IGNORE INTO user_state.ui_state (key, value) SELECT key, value FROM main.ui_state;
DELETE FROM main.ui_state;
INSERT OR IGNORE INTO user_state.channels
    (id, label, icon, target_type, target_path, view_mode, position, active, created_at)
    SELECT id, label, icon, target_type, target_path, view_mode, position, active, created_at
    FROM main.channels;
INSERT OR IGNORE INTO user_state.channel_state (channel_id, key, value)
    SELECT channel_id, key, value FROM main.channel_state
    WHERE channel_id IN (SELECT id FROM user_state.channels);
DELETE FROM main.channel_state;
DELETE FROM main.channels;
)sql";

const std::array<UiStateKeyRename, 4> kUiStateKeyRenames = {{
    {"default-view-mode", "editor.default-view-mode"},
    {"agentFollowMode", "agent.follow-mode"},
    {"agentFollowEnabled", "agent.follow-enabled"},
    {"emojiPickerEnabled", "chat.emoji-picker"},
}};

std::string rename_ui_state_keys_sql() {
    // The keys are constants without quotes, so writing them into the text is safe. A value
    // already under the new key wins over the old one, which goes either way.
    std::string sql;
    for (const UiStateKeyRename& r : kUiStateKeyRenames) {
        sql += fmt::format(
            "INSERT OR IGNORE INTO user_state.ui_state (key, value)\n"
            "    SELECT '{1}', value FROM user_state.ui_state WHERE key = '{0}';\n"
            "DELETE FROM user_state.ui_state WHERE key = '{0}';\n",
            r.from, r.to);
    }
    return sql;
}

const std::array<std::string_view, 13> kUserWidePrefixes = {
    "theme.",
    "graph3d.nodeStyle",
    "graph3d.stylePreset",
    "graph3d.styleCustom",
    "graph3d.bgColor",
    "graph3d.bgTransparent",
    "dev.",
    "chrome.",
    "team.",
    "notes.",
    "chat.emoji-picker",
    "sky.",
    "speech.",
};

std::string drain_user_wide_settings_sql() {
    // The prefixes are constants without quotes or LIKE wildcards, so writing them into
    // the text is safe; LIKE ignores ASCII case, so "THEME.x" drains as well.
    std::string condition;
    for (std::string_view prefix : kUserWidePrefixes) {
        if (!condition.empty()) condition += " OR ";
        condition += fmt::format("key LIKE '{}%'", prefix);
    }
    return fmt::format(
        "INSERT OR IGNORE INTO global_state.ui_state (key, value) "
        "SELECT key, value FROM user_state.ui_state WHERE ({0}) "
        "AND key NOT IN (SELECT key FROM global_state.ui_state_tombstones);\n"
        "DELETE FROM user_state.ui_state WHERE {0};",
        condition);
}

Result<void> Store::ensure_column(std::string_view table, std::string_view column,
                                  std::string_view declaration) {
    auto probe = prepare("SELECT EXISTS(SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2)");
    KESTROVA_FORWARD_ERROR(probe);
    if (auto b = probe->bind(1, table); !b) return b;
    if (auto b = probe->bind(2, column); !b) return b;
    auto row = probe->step();
    KESTROVA_FORWARD_ERROR(row);
    if (!*row) return std::unexpected(KestrovaError::Database("Query returned no rows"));
    auto exists = probe->get_i64(0);
    KESTROVA_FORWARD_ERROR(exists);
    if (*exists != 0) return {};
    // Table, column and declaration are the constants of kLegacyColumns, never outside text.
    const std::string alter =
        fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, declaration);
    if (auto r = execute_batch(alter.c_str()); !r) return r;
    if (enabled(Level::Info)) {
        emit(Level::Info, "kestrova_core::store::schema",
             fmt::format("Migrated legacy index schema: added {}.{}", table, column));
    }
    return {};
}

Result<void> Store::initialize() {
    // Turning a file to WAL takes it exclusively, and SQLite answers "database is locked" at
    // once for that step instead of waiting through the busy handler: two processes opening a
    // new index together would otherwise see one of them fail.
    if (auto r = execute_batch_when_free("PRAGMA journal_mode=WAL;"); !r) return r;
    if (auto r = execute_batch("PRAGMA foreign_keys=ON;"); !r) return r;
    if (auto r = execute_batch(main_tables().c_str()); !r) return r;
    for (const LegacyColumn& c : kLegacyColumns) {
        if (auto r = ensure_column(c.table, c.column, c.declaration); !r) return r;
    }
    if (auto r = execute_batch(main_indexes().c_str()); !r) return r;
    if (auto r = execute_batch_when_free("PRAGMA user_state.journal_mode=WAL;"); !r) return r;
    if (auto r = execute_batch(user_state_tables().c_str()); !r) return r;
    if (auto r = execute_batch_when_free("PRAGMA global_state.journal_mode=WAL;"); !r) return r;
    if (auto r = execute_batch(kGlobalStateTables); !r) return r;
    if (auto r = execute_batch(kMoveLegacyUiState); !r) return r;
    const std::string renames = rename_ui_state_keys_sql();
    if (auto r = execute_batch(renames.c_str()); !r) return r;
    const std::string drain = drain_user_wide_settings_sql();
    return execute_batch(drain.c_str());
}

}  // namespace kestrova::core
