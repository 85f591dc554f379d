/*
 * Opens one SQLite connection with two more databases attached, and runs statements, transactions
 * and file-key look-ups on it. A Store comes from open(), which sets the busy time-out, attaches
 * the other databases and then initialises, in that order. A cached statement leaves the
 * StatementCache while a Statement handle holds it and returns when the handle ends, so no handle
 * or WriteTx may outlive its Store. Writers take a scope from begin_write(); a scope begun inside
 * another joins the outer transaction.
 */
#include "core/store/store.h"

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "core/path.h"
#include "core/project_paths.h"
#include "core/store/schema.h"
#include "platform/result.h"
#include "platform/text.h"

namespace kestrova::core {
namespace {

// The outcome of sqlite3_exec, whose error message is ours to free.
[[nodiscard]] Result<void> batch_result(int rc, char* message) {
    if (rc == SQLITE_OK) {
        sqlite3_free(message);
        return {};
    }
    // The text is copied before the message is freed. SQLite may leave the message null, and the
    // generic text for the code stands in then.
    std::string text = message ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    return std::unexpected(KestrovaError::Database(std::move(text)));
}

// Read-write, create, URI file names, no mutex of SQLite's own: every use of a Store is
// serialised by the store lock.
constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
static_assert(kOpenFlags == 0x8046);

// The path is bound as ?1 instead of being pasted into the SQL, so quotes in a folder name need no
// escaping.
[[nodiscard]] Result<void> attach(Store& store, const std::filesystem::path& file,
                                  std::string_view schema_sql) {
    const SqlValue params[] = {platform::text::lossy(file.native())};
    return store.execute(schema_sql, params);
}

}  // namespace

Store::Store(sqlite3* db) : db_(db), cache_(std::make_unique<StatementCache>(0)) {}

// Moving the unique_ptr leaves the cache object at its address, so the cache pointer inside a live
// Statement stays valid. The source's null db_ keeps its destructor from closing the connection.
Store::Store(Store&& other) noexcept : db_(other.db_), cache_(std::move(other.cache_)) {
    other.db_ = nullptr;
}

Store& Store::operator=(Store&& other) noexcept {
    if (this != &other) {
        if (cache_) cache_->clear();
        if (db_) sqlite3_close_v2(db_);
        db_ = other.db_;
        cache_ = std::move(other.cache_);
        other.db_ = nullptr;
    }
    return *this;
}

// Clearing comes first because members are destroyed only after this body: sqlite3_close_v2 on a
// connection with unfinalised statements would keep it open until the last of them is gone. Both
// members are null in a moved-from Store.
Store::~Store() {
    if (cache_) cache_->clear();
    if (db_) sqlite3_close_v2(db_);
}

Result<Store> Store::open(const std::filesystem::path& db_path) {
    const std::string& native = db_path.native();
    if (auto nul = native.find('\0'); nul != std::string::npos) {
        // SQLite would read the name only up to the NUL and open another file.
        return std::unexpected(KestrovaError::Database(
            fmt::format("nul byte found in provided data at position: {}", nul)));
    }
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(native.c_str(), &raw, kOpenFlags, nullptr);
    Store store(raw);  // closes the connection on every early return below
    if (rc != SQLITE_OK) {
        // SQLite normally gives a handle even when opening fails, and that handle has the detailed
        // message. It is null only when SQLite could not allocate one.
        if (!raw) return std::unexpected(KestrovaError::Database(sqlite3_errstr(rc)));
        return std::unexpected(database_error(raw, rc));
    }
    // With extended codes off, variants such as SQLITE_BUSY_SNAPSHOT arrive as plain SQLITE_BUSY,
    // which is the one value execute_batch_when_free compares with.
    sqlite3_extended_result_codes(raw, 0);

    // The busy time-out is set before anything reads a file: ATTACH already reads the
    // schemas, and another process closing its connection (its last-close checkpoint
    // holds the file exclusively for a moment) would otherwise fail the open at once.
    const std::string busy = fmt::format("PRAGMA busy_timeout={};", kBusyTimeout.count());
    KESTROVA_TRY(store.execute_batch(busy.c_str()));

    std::filesystem::path user_state = db_path;
    user_state.replace_filename("user_state.db");
    KESTROVA_TRY(attach(store, user_state, "ATTACH DATABASE ?1 AS user_state"));
    auto global_state = global_state_db_path();
    KESTROVA_FORWARD_ERROR(global_state);
    KESTROVA_TRY(attach(store, *global_state, "ATTACH DATABASE ?1 AS global_state"));
    store.cache_->set_capacity(kStatementCacheCapacity);
    KESTROVA_TRY(store.initialize());
    return store;
}

// sqlite3_exec stops at the first statement that fails. Earlier ones keep their effect, and a
// transaction the text opened may still be open, so callers with a BEGIN in the text must roll
// back themselves.
Result<void> Store::execute_batch(const char* sql) {
    char* message = nullptr;
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
    return batch_result(rc, message);
}

// For statements where SQLite reports a busy file without calling its busy handler. Each try runs
// `sql` from its start, so the text must bear repeating. The deadline is checked only after a try,
// and a try may itself wait 5 s, so a call can last nearly 10 s.
Result<void> Store::execute_batch_when_free(const char* sql) {
    const auto deadline = std::chrono::steady_clock::now() + kBusyTimeout;
    for (;;) {
        char* message = nullptr;
        const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
        if (rc != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) {
            return batch_result(rc, message);
        }
        sqlite3_free(message);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The length is passed, so `sql` needs no terminating NUL. Only its first statement is compiled.
Result<sqlite3_stmt*> Store::prepare_raw(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    const int rc =
        sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(database_error(db_, rc));
    // Empty text or a lone comment compiles without error but yields no statement.
    if (!stmt) return std::unexpected(KestrovaError::Database("not an SQL statement"));
    return stmt;
}

Result<Statement> Store::prepare(std::string_view sql) {
    auto stmt = prepare_raw(sql);
    KESTROVA_FORWARD_ERROR(stmt);
    return Statement(db_, *stmt, nullptr, std::string());
}

// take() removes the entry, so a second handle on the same SQL, opened while the first is alive,
// compiles its own statement and never shares a cursor. The text is copied because it is the key
// when the statement goes back.
Result<Statement> Store::prepare_cached(std::string_view sql) {
    sqlite3_stmt* stmt = cache_->take(sql);
    if (!stmt) {
        auto fresh = prepare_raw(sql);
        KESTROVA_FORWARD_ERROR(fresh);
        stmt = *fresh;
    }
    return Statement(db_, stmt, cache_.get(), std::string(sql));
}

// Asks SQLite instead of keeping a flag, since some errors, such as a full disk, can make SQLite
// roll back by itself.
bool Store::is_autocommit() const {
    return sqlite3_get_autocommit(db_) != 0;
}

std::size_t Store::cached_statement_count() const {
    return cache_ ? cache_->size() : 0;
}

// ---- write scope -------------------------------------------------------------------

WriteTx::WriteTx(WriteTx&& other) noexcept : db_(other.db_), owned_(other.owned_) {
    other.owned_ = false;
}

WriteTx::~WriteTx() {
    // The result is ignored: if SQLite has already rolled back, this statement fails and changes
    // nothing.
    if (owned_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

Result<void> WriteTx::commit() && {
    // Success in a joined scope means only that nothing went wrong here; the writes last once the
    // owner of the outer transaction commits.
    if (!owned_) return {};
    char* message = nullptr;
    const int rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        std::string text = message ? message : sqlite3_errstr(rc);
        sqlite3_free(message);
        return std::unexpected(KestrovaError::Database(std::move(text)));
    }
    owned_ = false;
    return {};
}

Result<WriteTx> Store::begin_write() {
    if (!is_autocommit()) return WriteTx(db_, false);
    // IMMEDIATE takes the write lock at once. A deferred transaction that reads first
    // and writes later fails without waiting when another connection committed in
    // between, which the busy time-out cannot help.
    KESTROVA_TRY(execute_batch("BEGIN IMMEDIATE"));
    return WriteTx(db_, true);
}

Result<void> Store::execute(std::string_view sql, std::span<const SqlValue> params) {
    auto stmt = prepare(sql);
    KESTROVA_FORWARD_ERROR(stmt);
    KESTROVA_TRY(stmt->bind_all(params));
    return stmt->run();
}

// Call this outside any transaction: inside one, BEGIN fails and the ROLLBACK below would end the
// caller's transaction. The drops share one transaction, so either all of them take effect or
// none.
Result<void> Store::begin_bulk_load() {
    std::string sql = "BEGIN IMMEDIATE;";
    for (std::string_view name : kBulkLoadDeferredIndexes) {
        sql += fmt::format("DROP INDEX IF EXISTS {};", name);
    }
    sql += "COMMIT;";
    auto r = execute_batch(sql.c_str());
    // A failure after BEGIN leaves the transaction open, which would make later write scopes join
    // it. If BEGIN itself failed on a free connection, there is nothing to roll back.
    if (!r && !is_autocommit()) (void)execute_batch("ROLLBACK;");
    return r;
}

Result<void> Store::end_bulk_load() {
    // The text of main_indexes() must end its last statement with a semicolon, or COMMIT would be
    // read as part of it.
    const std::string sql = "BEGIN IMMEDIATE;" + main_indexes() + "COMMIT;";
    auto r = execute_batch(sql.c_str());
    if (!r && !is_autocommit()) (void)execute_batch("ROLLBACK;");
    return r;
}

// ---- metadata and file keys --------------------------------------------------------

Result<std::optional<std::string>> Store::get_metadata(std::string_view key) {
    auto stmt = prepare("SELECT value FROM metadata WHERE key = ?1");
    KESTROVA_FORWARD_ERROR(stmt);
    KESTROVA_TRY(stmt->bind(1, key));
    auto row = stmt->step();
    KESTROVA_FORWARD_ERROR(row);
    // No row gives an empty optional, not an error. A row whose value is NULL does fail, in
    // get_text.
    if (!*row) return std::optional<std::string>{};
    auto value = stmt->get_text(0);
    KESTROVA_FORWARD_ERROR(value);
    return std::optional<std::string>{std::move(*value)};
}

Result<std::string> Store::project_root() {
    auto root = get_metadata("project_root");
    KESTROVA_FORWARD_ERROR(root);
    if (!*root) return std::unexpected(KestrovaError::NotFound(std::string(kProjectRootMissing)));
    return normalize_db_path(std::filesystem::path(**root));
}

std::string Store::file_key(std::string_view path) {
    auto root = get_metadata("project_root");
    // A failed read is treated like a root that was never recorded: the path comes back as given.
    if (!root || !*root) return std::string(path);
    return key_below(**root, path);
}

// The relative part is found against the normalised root, but the key is built on the root as
// recorded. With root "/w" and a relative part "src/a.rs" the key is "/w/src/a.rs"; a root
// recorded as "/w/" gets no second slash.
std::string Store::key_below(std::string_view recorded_root, std::string_view path) {
    std::string given(path);
    const std::string stored_root(recorded_root);
    auto rel = try_relative_path(std::filesystem::path(given),
                                 std::filesystem::path(normalize_db_path(stored_root)));
    if (!rel) return given;
    // A doubled '/' after the root ("/w//a") leaves a relative part starting with '/',
    // which a path join would take as absolute and so place the key outside the root.
    std::string_view part = *rel;
    while (part.starts_with('/')) part.remove_prefix(1);
    if (part.empty()) return given;
    std::string key = stored_root;
    if (!key.ends_with('/')) key += '/';
    key += part;
    return platform::text::lossy(key);
}

// The exact look-up goes first, so an existing row wins even when file_key would spell its path
// differently.
Result<std::string> Store::stored_key_of(std::string_view path) {
    auto row = get_file_by_path(path);
    KESTROVA_FORWARD_ERROR(row);
    if (*row) return std::string(path);
    return file_key(path);
}

Result<bool> Store::needs_reindex(std::string_view key, std::int64_t mtime, std::string_view hash,
                                  std::string_view language, std::uint32_t language_version) {
    // COALESCE is needed because the std::string reader fails on NULL, and `language` may be NULL.
    auto stmt = prepare_cached(
        "SELECT mtime, hash, COALESCE(language, ''), language_version FROM files WHERE path = ?1");
    KESTROVA_FORWARD_ERROR(stmt);
    KESTROVA_TRY(stmt->bind(1, key));
    auto row = stmt->step();
    KESTROVA_FORWARD_ERROR(row);
    if (!*row) return true;
    std::int64_t stored_mtime = 0;
    std::string stored_hash;
    std::string stored_language;
    std::int64_t stored_version = 0;
    KESTROVA_TRY(stmt->read_columns(0, stored_mtime, stored_hash, stored_language, stored_version));
    // One difference is enough: equal mtime, hash and language with a stored version 1 against a
    // current 2 still gives true.
    const bool same = stored_mtime == mtime && stored_hash == hash && stored_language == language &&
                      stored_version == static_cast<std::int64_t>(language_version);
    return !same;
}

}  // namespace kestrova::core
