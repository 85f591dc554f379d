#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/error.h"

namespace kestrova::core {

// A value bound to a positional parameter of a statement.
using SqlValue = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

// The SQLite error of `db` as a store error ("Database error: database is locked").
KestrovaError database_error(sqlite3* db);
KestrovaError database_error(sqlite3* db, int code);

class StatementCache;

// A prepared statement. Cached statements go back to their cache (reset, bindings
// cleared) when this handle ends; others are finalised.
class Statement {
  public:
    Statement(sqlite3* db, sqlite3_stmt* stmt, StatementCache* cache, std::string sql);
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&&) = delete;
    Statement(const Statement&) = delete;
    ~Statement();

    [[nodiscard]] Result<void> bind(int index, std::int64_t value);
    Result<void> bind(int index, double value);
    [[nodiscard]] Result<void> bind(int index, std::string_view value);
    Result<void> bind(int index, std::nullptr_t);
    [[nodiscard]] Result<void> bind(int index, const std::optional<std::int64_t>& value);
    Result<void> bind(int index, const std::optional<std::string_view>& value);
    [[nodiscard]] Result<void> bind(int index, const std::optional<std::string>& value);
    Result<void> bind(int index, const SqlValue& value);
    // Text bound without a copy: the caller keeps it unchanged until this handle has run
    // and ended (the handle's end clears the bindings). For the many-row inserts, whose
    // copies of every text cost more than the rows' own writing.
    [[nodiscard]] Result<void> bind_kept(int index, std::string_view value);
    [[nodiscard]] Result<void> bind_kept(int index, const std::optional<std::string>& value);
    // Binds ?1, ?2, ... in order; a count that differs from the statement's fails first.
    [[nodiscard]] Result<void> bind_all(std::span<const SqlValue> values);

    int parameter_count() const;

    // true when a row is ready, false when the statement is done.
    [[nodiscard]] Result<bool> step();
    // Runs the statement to its end, discarding rows.
    [[nodiscard]] Result<void> run();

    // Column readers for the current row. A NULL in a non-optional reader, or a value of
    // another storage class, fails like any database error.
    bool is_null(int column) const;
    [[nodiscard]] Result<std::int64_t> get_i64(int column) const;
    Result<std::optional<std::int64_t>> get_opt_i64(int column) const;
    [[nodiscard]] Result<std::string> get_text(int column) const;
    Result<std::optional<std::string>> get_opt_text(int column) const;
    int column_count() const;

    // Columns `first`, `first + 1`, ... into `fields` in order, each read by the reader above
    // that fits its type; the first column that fails stops the read.
    template <class... Fields>
    [[nodiscard]] Result<void> read_columns(int first, Fields&... fields) const {
        Result<void> read;
        int column = first;
        (void)((read = read_column(column++, fields)) && ...);
        return read;
    }
    [[nodiscard]] Result<void> read_column(int column, std::int64_t& out) const;
    [[nodiscard]] Result<void> read_column(int column, std::optional<std::int64_t>& out) const;
    [[nodiscard]] Result<void> read_column(int column, std::string& out) const;
    [[nodiscard]] Result<void> read_column(int column, std::optional<std::string>& out) const;

    sqlite3_stmt* raw() const { return stmt_; }

  private:
    KestrovaError column_type_error(int column) const;

    sqlite3* db_;
    sqlite3_stmt* stmt_;
    StatementCache* cache_;
    std::string sql_;
};

// Least-recently-used prepared statements of one connection, keyed by their SQL text.
class StatementCache {
  public:
    explicit StatementCache(std::size_t capacity) : capacity_(capacity) {}
    StatementCache(const StatementCache&) = delete;
    ~StatementCache();

    void set_capacity(std::size_t capacity);
    std::size_t capacity() const { return capacity_; }
    std::size_t size() const { return entries_.size(); }
    void clear();

    // The cached statement for `sql`, removed from the cache while it is in use.
    sqlite3_stmt* take(std::string_view sql);
    // Puts a statement back as the most recently used, finalising the oldest beyond capacity.
    void give_back(std::string sql, sqlite3_stmt* stmt);

  private:
    std::size_t capacity_;
    std::list<std::pair<std::string, sqlite3_stmt*>> entries_;  // most recent first
};

}  // namespace kestrova::core
