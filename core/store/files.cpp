/*
 * Reads, upserts and deletes the rows of the files table, which are unique by path. Lookup and
 * upsert take the stored key and use it unchanged, while removal takes a path and first turns it
 * into that key. Rows become StoredFile values through one shared reader, for single lookups and
 * for the full list alike.
 */
#include <fmt/format.h>

#include "core/store/rows.h"
#include "core/store/store.h"
#include "platform/result.h"

namespace kestrova::core {

// Reads by position from column 0, so this field list and kFileColumns must change together.
[[nodiscard]] Result<StoredFile> read_file(const Statement& row) {
    StoredFile f;
    KESTROVA_TRY(row.read_columns(0, f.id, f.path, f.language, f.hash, f.mtime, f.directory_id));
    return f;
}

Result<std::optional<StoredFile>> Store::get_file_by_path(std::string_view key) {
    auto stmt = prepare(fmt::format("SELECT {} FROM files WHERE path = ?1", kFileColumns));
    KESTROVA_FORWARD_ERROR(stmt);
    KESTROVA_TRY(stmt->bind(1, key));
    auto row = stmt->step();
    KESTROVA_FORWARD_ERROR(row);
    // No row is a normal answer, kept apart from a database error by the empty optional inside the
    // Result.
    if (!*row) return std::optional<StoredFile>{};
    auto file = read_file(*stmt);
    KESTROVA_FORWARD_ERROR(file);
    return std::optional<StoredFile>{std::move(*file)};
}

Result<std::vector<StoredFile>> Store::all_files() {
    const std::string sql = fmt::format("SELECT {} FROM files ORDER BY path", kFileColumns);
    return query_vec<StoredFile>(sql, {}, read_file);
}

// An existing path is updated in place rather than replaced, so its id stays the same and rows
// that refer to the file by that id, such as its diagnostics, still match. The id is returned in
// both cases.
Result<std::int64_t> Store::upsert_file(std::string_view key,
                                        std::optional<std::string_view> language,
                                        std::uint32_t language_version, std::string_view hash,
                                        std::int64_t mtime,
                                        std::optional<std::int64_t> directory_id) {
    {
        // Only the update branch sets indexed_at; a new row gets the column's default. A column
        // added to the insert also needs a line in the update, or a second upsert would keep its
        // old value.
        auto stmt = prepare_cached(
            "INSERT INTO files (path, language, language_version, hash, mtime, directory_id) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
            "ON CONFLICT(path) DO UPDATE SET "
            "language = excluded.language, "
            "language_version = excluded.language_version, "
            "hash = excluded.hash, "
            "mtime = excluded.mtime, "
            "directory_id = excluded.directory_id, "
            "indexed_at = datetime('now')");
        KESTROVA_FORWARD_ERROR(stmt);
        KESTROVA_TRY(stmt->bind(1, key));
        KESTROVA_TRY(stmt->bind(2, language));
        // Widened to the signed 64-bit integer SQLite stores, which holds every 32-bit unsigned
        // value.
        KESTROVA_TRY(stmt->bind(3, static_cast<std::int64_t>(language_version)));
        KESTROVA_TRY(stmt->bind(4, hash));
        KESTROVA_TRY(stmt->bind(5, mtime));
        KESTROVA_TRY(stmt->bind(6, directory_id));
        KESTROVA_TRY(stmt->run());
    }
    // Read back by path, since an upsert that updates leaves the last insert rowid unchanged.
    auto stmt = prepare_cached("SELECT id FROM files WHERE path = ?1");
    KESTROVA_FORWARD_ERROR(stmt);
    KESTROVA_TRY(stmt->bind(1, key));
    auto row = stmt->step();
    KESTROVA_FORWARD_ERROR(row);
    if (!*row) return std::unexpected(KestrovaError::Database("Query returned no rows"));
    return stmt->get_i64(0);
}

Result<void> Store::remove_file(std::string_view path) {
    // A failed conversion returns here, before anything is deleted.
    auto key = stored_key_of(path);
    KESTROVA_FORWARD_ERROR(key);
    auto stmt = prepare("DELETE FROM files WHERE path = ?1");
    KESTROVA_FORWARD_ERROR(stmt);
    if (auto b = stmt->bind(1, std::string_view(*key)); !b) return b;
    return stmt->run();
}

}  // namespace kestrova::core
