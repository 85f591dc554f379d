#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "core/store/extracted.h"
#include "core/store/statement.h"
#include "core/store/types.h"
#include "platform/result.h"

namespace kestrova::core {

// The message of the not-found error that every code query gives on a project whose
// index never recorded its root.
inline constexpr std::string_view kProjectRootMissing =
    "project_root not set \xE2\x80\x94 re-index this project";

// Prepared statements kept per connection.
inline constexpr std::size_t kStatementCacheCapacity = 64;

class Store;

// A write scope. It owns a transaction only when the connection had none open when it
// began; otherwise its writes join the open transaction, whose owner decides. An owned
// transaction that is not committed is rolled back when the scope ends.
class WriteTx {
  public:
    WriteTx(WriteTx&& other) noexcept;
    WriteTx& operator=(WriteTx&&) = delete;
    WriteTx(const WriteTx&) = delete;
    ~WriteTx();

    // Commits an owned transaction; a failed COMMIT is returned and the transaction is
    // rolled back as the scope ends.
    [[nodiscard]] Result<void> commit() &&;

    bool owns_transaction() const { return owned_; }

  private:
    friend class Store;
    WriteTx(sqlite3* db, bool owned) : db_(db), owned_(owned) {}

    sqlite3* db_;
    bool owned_;
};

// The handle on one project's code-index database, with the project's and the user's
// UI-state databases attached. One connection, used by one thread at a time (callers
// serialise through the store lock).
class Store {
  public:
    // Opens (creating when absent) the database at `db_path`, attaches
    // "user_state.db" beside it and the user's global-state database, and brings all
    // three up to date.
    [[nodiscard]] static Result<Store> open(const std::filesystem::path& db_path);

    Store(Store&& other) noexcept;
    Store& operator=(Store&& other) noexcept;
    Store(const Store&) = delete;
    ~Store();

    // ---- reading -------------------------------------------------------------------

    [[nodiscard]] Result<std::optional<std::string>> get_metadata(std::string_view key);
    // The recorded project root with '/' separators; NotFound when it was never recorded.
    [[nodiscard]] Result<std::string> project_root();
    // The key under which `path` is stored: the recorded root joined with the path's part
    // below it. A path outside the root, the root itself, or an unknown root leave the
    // path unchanged. Never fails.
    std::string file_key(std::string_view path);
    // file_key with the recorded root given: for callers that make many keys off the
    // connection's thread.
    static std::string key_below(std::string_view recorded_root, std::string_view path);
    // `path` itself when a files row already has that key, else file_key(path).
    [[nodiscard]] Result<std::string> stored_key_of(std::string_view path);
    // Whether the stored row for `key` differs from what the indexer has now.
    [[nodiscard]] Result<bool> needs_reindex(std::string_view key, std::int64_t mtime,
                                             std::string_view hash, std::string_view language,
                                             std::uint32_t language_version);
    [[nodiscard]] Result<std::optional<StoredFile>> get_file_by_path(std::string_view key);
    Result<std::vector<StoredFile>> all_files();
    [[nodiscard]] Result<std::optional<StoredDirectory>> get_directory_by_path(
        std::string_view path);
    // Symbols whose name contains `name_pattern` (ASCII case ignored) and whose file key
    // contains `path_pattern`, of exactly `kind` when given; by name, at most `limit`
    // (a negative limit is read as 0).
    [[nodiscard]] Result<std::vector<SymbolWithPath>> search_symbols(
        std::optional<std::string_view> name_pattern, std::optional<std::string_view> kind,
        std::optional<std::string_view> path_pattern, std::int64_t limit);
    [[nodiscard]] Result<std::vector<SymbolWithPath>> symbols_for_file_id(std::int64_t file_id);
    // Relations whose target name is exactly `name`, by source file key and line.
    [[nodiscard]] Result<std::vector<RelationWithContext>> find_references(std::string_view name);

    // Runs `sql` with `params` bound as ?1, ?2, ... and maps every row in order; the first
    // mapping error fails the call. For internal queries only: `sql` is never built from
    // outside input.
    template <class T>
    [[nodiscard]] Result<std::vector<T>> query_vec(
        std::string_view sql, std::span<const SqlValue> params,
        const std::function<Result<T>(const Statement&)>& map) {
        auto stmt = prepare(sql);
        KESTROVA_FORWARD_ERROR(stmt);
        KESTROVA_TRY(stmt->bind_all(params));
        std::vector<T> out;
        for (;;) {
            auto row = stmt->step();
            KESTROVA_FORWARD_ERROR(row);
            if (!*row) break;
            auto value = map(*stmt);
            KESTROVA_FORWARD_ERROR(value);
            out.push_back(std::move(*value));
        }
        return out;
    }

    // ---- writing -------------------------------------------------------------------

    [[nodiscard]] Result<WriteTx> begin_write();
    // Runs one statement with `params` bound as ?1, ?2, ... to its end, discarding any rows.
    // For internal statements only, as query_vec.
    [[nodiscard]] Result<void> execute(std::string_view sql, std::span<const SqlValue> params = {});
    Result<std::int64_t> upsert_directory(std::string_view path,
                                          std::optional<std::int64_t> parent_id);
    // Registers every level of a '/'-separated directory path; gives the deepest row id.
    [[nodiscard]] Result<std::int64_t> upsert_directory_chain(std::string_view path);
    Result<std::int64_t> upsert_file(std::string_view key, std::optional<std::string_view> language,
                                     std::uint32_t language_version, std::string_view hash,
                                     std::int64_t mtime, std::optional<std::int64_t> directory_id);
    [[nodiscard]] Result<void> remove_file(std::string_view path);
    Result<void> clear_relations_for_file(std::int64_t file_id);
    [[nodiscard]] Result<void> clear_symbols_for_file(std::int64_t file_id);
    Result<void> clear_diagnostics_for_file(std::int64_t file_id);
    [[nodiscard]] Result<void> insert_diagnostics(std::int64_t file_id,
                                                  std::span<const ExtractedDiagnostic> diagnostics);
    // Gives the new row ids in symbol order. A parent link naming a position outside
    // `symbols` is refused before anything is written.
    [[nodiscard]] Result<std::vector<std::int64_t>> insert_symbols(
        std::int64_t file_id, std::span<const ExtractedSymbol> symbols,
        std::span<const ParentLink> parents);
    // The first stored symbol of each name looked up so far. Such an answer holds until a
    // symbol is deleted or a write is rolled back (later symbols only get larger ids), so a
    // caller may keep one across the files of one transaction and clear it then.
    using FirstSymbolIds = std::unordered_map<std::string, std::int64_t>;
    // `known`, when given, answers the look-ups it holds and keeps the ones made here.
    [[nodiscard]] Result<void> insert_relations(std::span<const ExtractedRelation> relations,
                                                std::span<const std::int64_t> symbol_ids,
                                                FirstSymbolIds* known = nullptr);

    // A bulk load into the tables of symbols, relations and diagnostics: their secondary
    // indexes but the one the writer reads are dropped here and built again, each in one
    // pass, by end_bulk_load. A process that ends between the two leaves a database whose
    // every query still answers rightly (only slower), and the next open of the store
    // builds the missing indexes again.
    [[nodiscard]] Result<void> begin_bulk_load();
    [[nodiscard]] Result<void> end_bulk_load();

    // ---- statements ----------------------------------------------------------------

    // A statement prepared for one use.
    [[nodiscard]] Result<Statement> prepare(std::string_view sql);
    // A statement from the connection's cache (prepared on first use).
    [[nodiscard]] Result<Statement> prepare_cached(std::string_view sql);

    // Whether the connection is outside any transaction.
    bool is_autocommit() const;
    std::size_t cached_statement_count() const;

  private:
    Store(sqlite3* db);

    // How long a statement waits for a file another connection holds.
    static constexpr std::chrono::milliseconds kBusyTimeout{5000};

    [[nodiscard]] Result<void> initialize();
    Result<void> ensure_column(std::string_view table, std::string_view column,
                               std::string_view declaration);
    [[nodiscard]] Result<void> execute_batch(const char* sql);
    // As execute_batch, but a busy file is tried again until the busy time-out has passed.
    [[nodiscard]] Result<void> execute_batch_when_free(const char* sql);
    Result<sqlite3_stmt*> prepare_raw(std::string_view sql);

    sqlite3* db_ = nullptr;
    std::unique_ptr<StatementCache> cache_;
};

}  // namespace kestrova::core
