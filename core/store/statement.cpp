/*
 * Wraps prepared SQLite statements: values are bound, step moves to a row, and the getters read
 * its columns, with SQLite result codes turned into KestrovaError values. Column reads are strict
 * about the stored type instead of letting SQLite convert. A finished Statement hands its handle
 * back to a StatementCache if it has one and finalizes it otherwise. The cache keeps handles by
 * SQL text with the latest returned in front, and taking one out removes it, so a handle has one
 * owner at a time.
 */
#include "core/store/statement.h"
#include "platform/result.h"

#include <fmt/format.h>

namespace kestrova::core {

// The message belongs to the connection and is replaced by later calls on it, so this has to run
// right after the failing call.
KestrovaError database_error(sqlite3* db) {
    const char* msg = db ? sqlite3_errmsg(db) : nullptr;
    return KestrovaError::Database(msg ? msg : "unknown error");
}

KestrovaError database_error(sqlite3* db, int code) {
    // The connection's message describes the latest failure on it; fall back to the
    // generic text of the code when the connection has none (or a stale success).
    if (db && sqlite3_errcode(db) == code) return database_error(db);
    return KestrovaError::Database(sqlite3_errstr(code));
}

// Takes ownership of stmt but only borrows db and cache. The SQL text is kept because it is the
// key under which the handle goes back to the cache; a null cache means the destructor finalizes.
Statement::Statement(sqlite3* db, sqlite3_stmt* stmt, StatementCache* cache, std::string sql)
    : db_(db), stmt_(stmt), cache_(cache), sql_(std::move(sql)) {}

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(other.stmt_), cache_(other.cache_), sql_(std::move(other.sql_)) {
    // A null handle marks the source as empty, so its destructor does nothing and the statement is
    // not given back or finalized twice.
    other.stmt_ = nullptr;
}

Statement::~Statement() {
    if (!stmt_) return;
    if (cache_) {
        // Reset ends a query that was left halfway, which would otherwise keep its read
        // transaction open while the handle sits in the cache. It does not touch the bindings, so
        // these are cleared separately; values from bind_kept may point to memory that is about to
        // go away. The cache must still be alive here.
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
        cache_->give_back(std::move(sql_), stmt_);
    } else {
        sqlite3_finalize(stmt_);
    }
}

namespace {

[[nodiscard]] Result<void> check_bind(sqlite3* db, int rc) {
    if (rc != SQLITE_OK) return std::unexpected(database_error(db, rc));
    return {};
}

}  // namespace

Result<void> Statement::bind(int index, std::int64_t value) {
    return check_bind(db_, sqlite3_bind_int64(stmt_, index, value));
}

Result<void> Statement::bind(int index, double value) {
    return check_bind(db_, sqlite3_bind_double(stmt_, index, value));
}

// SQLITE_TRANSIENT makes SQLite copy the bytes at once, so the caller's string may go away after
// the call. Parameter indexes start at 1, unlike column indexes, which start at 0.
Result<void> Statement::bind(int index, std::string_view value) {
    return check_bind(db_, sqlite3_bind_text64(stmt_, index, value.data(), value.size(),
                                               SQLITE_TRANSIENT, SQLITE_UTF8));
}

// SQLITE_STATIC makes SQLite read the caller's bytes in place, which saves the copy. They must
// stay alive and unchanged until the parameter is bound again or cleared, or the statement is
// finalized.
Result<void> Statement::bind_kept(int index, std::string_view value) {
    return check_bind(db_, sqlite3_bind_text64(stmt_, index, value.data(), value.size(),
                                               SQLITE_STATIC, SQLITE_UTF8));
}

Result<void> Statement::bind_kept(int index, const std::optional<std::string>& value) {
    return value ? bind_kept(index, std::string_view(*value)) : bind(index, nullptr);
}

Result<void> Statement::bind(int index, std::nullptr_t) {
    return check_bind(db_, sqlite3_bind_null(stmt_, index));
}

Result<void> Statement::bind(int index, const std::optional<std::int64_t>& value) {
    return value ? bind(index, *value) : bind(index, nullptr);
}

Result<void> Statement::bind(int index, const std::optional<std::string_view>& value) {
    return value ? bind(index, *value) : bind(index, nullptr);
}

Result<void> Statement::bind(int index, const std::optional<std::string>& value) {
    return value ? bind(index, std::string_view(*value)) : bind(index, nullptr);
}

Result<void> Statement::bind(int index, const SqlValue& value) {
    return std::visit(
        [&](const auto& v) -> Result<void> {
            using T = std::decay_t<decltype(v)>;
            // A std::string converts equally well to several bind overloads, so the call would be
            // ambiguous without the explicit view.
            if constexpr (std::is_same_v<T, std::string>) {
                return bind(index, std::string_view(v));
            } else {
                return bind(index, v);
            }
        },
        value);
}

Result<void> Statement::bind_all(std::span<const SqlValue> values) {
    // SQLite reports the highest parameter index, not the number of places: a query using ?1 twice
    // needs one value, one using only ?3 needs three. Checking first means a mismatch binds
    // nothing.
    const int needed = parameter_count();
    if (static_cast<std::size_t>(needed) != values.size()) {
        return std::unexpected(KestrovaError::Database(
            fmt::format("Wrong number of parameters passed to query. Got {}, needed {}",
                        values.size(), needed)));
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (auto r = bind(static_cast<int>(i + 1), values[i]); !r) return r;
    }
    return {};
}

int Statement::parameter_count() const {
    return sqlite3_bind_parameter_count(stmt_);
}

// True means a row is ready for the getters, false that the statement has finished.
Result<bool> Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(database_error(db_, rc));
}

// Steps to the end and drops the rows, since a statement that returns rows is not complete after
// its first step.
Result<void> Statement::run() {
    for (;;) {
        auto r = step();
        KESTROVA_FORWARD_ERROR(r);
        if (!*r) return {};
    }
}

bool Statement::is_null(int column) const {
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

int Statement::column_count() const {
    return sqlite3_column_count(stmt_);
}

KestrovaError Statement::column_type_error(int column) const {
    // Indexed by SQLite's type codes, which run from 1 for integer to 5 for null, so slot 0 is a
    // filler. Text found where get_i64 expected a number has code 3 and is reported as "Text".
    static const char* const kTypeNames[] = {"", "Integer", "Real", "Text", "Blob", "Null"};
    const int type = sqlite3_column_type(stmt_, column);
    const char* name = sqlite3_column_name(stmt_, column);
    if (column < 0 || column >= column_count()) {
        return KestrovaError::Database(fmt::format("Invalid column index: {}", column));
    }
    return KestrovaError::Database(fmt::format("Invalid column type {} at index: {}, name: {}",
                                               (type >= 1 && type <= 5) ? kTypeNames[type] : "?",
                                               column, name ? name : ""));
}

Result<std::int64_t> Statement::get_i64(int column) const {
    // Without this test SQLite would convert silently, giving 0 for NULL or for text such as
    // 'abc'. NULL is an error here; columns that may hold it go through get_opt_i64.
    if (column < 0 || column >= column_count() ||
        sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) {
        return std::unexpected(column_type_error(column));
    }
    return sqlite3_column_int64(stmt_, column);
}

Result<std::optional<std::int64_t>> Statement::get_opt_i64(int column) const {
    // Only a NULL in a valid column gives an empty optional. A bad index falls through to get_i64,
    // which reports it.
    if (column >= 0 && column < column_count() && is_null(column)) {
        return std::optional<std::int64_t>{};
    }
    auto v = get_i64(column);
    KESTROVA_FORWARD_ERROR(v);
    return std::optional<std::int64_t>{*v};
}

Result<std::string> Statement::get_text(int column) const {
    if (column < 0 || column >= column_count() ||
        sqlite3_column_type(stmt_, column) != SQLITE_TEXT) {
        return std::unexpected(column_type_error(column));
    }
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    // Asked for after sqlite3_column_text, so the size is that of the UTF-8 form just returned.
    // Using it keeps text with embedded zero bytes whole.
    const int size = sqlite3_column_bytes(stmt_, column);
    if (!data) return std::string();
    return std::string(data, static_cast<std::size_t>(size));
}

Result<std::optional<std::string>> Statement::get_opt_text(int column) const {
    if (column >= 0 && column < column_count() && is_null(column)) {
        return std::optional<std::string>{};
    }
    auto v = get_text(column);
    KESTROVA_FORWARD_ERROR(v);
    return std::optional<std::string>{std::move(*v)};
}

namespace {

// Shared by the read_column overloads, where the type of the output decides between a strict and a
// nullable read. On an error out keeps its old value.
template <class T>
Result<void> assign(Result<T> read, T& out) {
    KESTROVA_FORWARD_ERROR(read);
    out = std::move(*read);
    return {};
}

}  // namespace

Result<void> Statement::read_column(int column, std::int64_t& out) const {
    return assign(get_i64(column), out);
}

Result<void> Statement::read_column(int column, std::optional<std::int64_t>& out) const {
    return assign(get_opt_i64(column), out);
}

Result<void> Statement::read_column(int column, std::string& out) const {
    return assign(get_text(column), out);
}

Result<void> Statement::read_column(int column, std::optional<std::string>& out) const {
    return assign(get_opt_text(column), out);
}

StatementCache::~StatementCache() {
    clear();
}

void StatementCache::clear() {
    for (auto& [sql, stmt] : entries_) sqlite3_finalize(stmt);
    entries_.clear();
}

// Drops entries from the back, the ones returned longest ago: five entries cut to a capacity of 3
// lose the last two. A capacity of 0 empties the cache.
void StatementCache::set_capacity(std::size_t capacity) {
    capacity_ = capacity;
    while (entries_.size() > capacity_) {
        sqlite3_finalize(entries_.back().second);
        entries_.pop_back();
    }
}

// Compares the text exactly, so a difference in spacing is a miss. On a hit the caller owns the
// handle; nullptr means it must prepare the statement itself.
sqlite3_stmt* StatementCache::take(std::string_view sql) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->first == sql) {
            sqlite3_stmt* stmt = it->second;
            entries_.erase(it);
            return stmt;
        }
    }
    return nullptr;
}

void StatementCache::give_back(std::string sql, sqlite3_stmt* stmt) {
    if (capacity_ == 0) {
        sqlite3_finalize(stmt);
        return;
    }
    // The same text may have been prepared twice while one copy was in use; keep the newer.
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->first == sql) {
            sqlite3_finalize(it->second);
            entries_.erase(it);
            break;
        }
    }
    // The new entry goes in before the trim. With capacity 2 and A, B held, returning C gives C,
    // A, B, and the trim then finalizes B.
    entries_.emplace_front(std::move(sql), stmt);
    set_capacity(capacity_);
}

}  // namespace kestrova::core
