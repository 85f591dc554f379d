/*
 * Looks up and writes directory rows, which form a tree through parent_id and are unique by path.
 * A chain is written from the top down, because each upsert gives the id that the next level
 * stores as its parent. A lookup that finds no row gives an empty optional, not an error.
 */
#include <fmt/format.h>

#include "core/store/rows.h"
#include "core/store/store.h"
#include "platform/result.h"

namespace kestrova::core {

// Reads by position from column 0, so the fields must stay in the order of kDirectoryColumns.
[[nodiscard]] Result<StoredDirectory> read_directory(const Statement& row) {
    StoredDirectory d;
    KESTROVA_TRY(row.read_columns(0, d.id, d.path, d.parent_id));
    return d;
}

Result<std::optional<StoredDirectory>> Store::get_directory_by_path(std::string_view path) {
    auto stmt =
        prepare(fmt::format("SELECT {} FROM directories WHERE path = ?1", kDirectoryColumns));
    KESTROVA_FORWARD_ERROR(stmt);
    KESTROVA_TRY(stmt->bind(1, path));
    auto row = stmt->step();
    KESTROVA_FORWARD_ERROR(row);
    if (!*row) return std::optional<StoredDirectory>{};
    auto dir = read_directory(*stmt);
    KESTROVA_FORWARD_ERROR(dir);
    return std::optional<StoredDirectory>{std::move(*dir)};
}

// On a conflict the row is updated in place: it keeps its id, so children that point at it stay
// attached, and takes the new parent.
Result<std::int64_t> Store::upsert_directory(std::string_view path,
                                             std::optional<std::int64_t> parent_id) {
    {
        auto stmt = prepare_cached(
            "INSERT INTO directories (path, parent_id) VALUES (?1, ?2) "
            "ON CONFLICT(path) DO UPDATE SET parent_id = excluded.parent_id");
        KESTROVA_FORWARD_ERROR(stmt);
        KESTROVA_TRY(stmt->bind(1, path));
        KESTROVA_TRY(stmt->bind(2, parent_id));
        KESTROVA_TRY(stmt->run());
    }
    // The id is read back by path because SQLite's last insert rowid does not change when the
    // upsert turns into an update.
    auto stmt = prepare_cached("SELECT id FROM directories WHERE path = ?1");
    KESTROVA_FORWARD_ERROR(stmt);
    KESTROVA_TRY(stmt->bind(1, path));
    auto row = stmt->step();
    KESTROVA_FORWARD_ERROR(row);
    if (!*row) return std::unexpected(KestrovaError::Database("Query returned no rows"));
    return stmt->get_i64(0);
}

Result<std::int64_t> Store::upsert_directory_chain(std::string_view path) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    // Empty pieces are skipped: "a//b/" gives "a" and "b". A path with no other characters than
    // slashes gives none and is refused below.
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        if (slash > start) pieces.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    if (pieces.empty()) return std::unexpected(KestrovaError::Other("Empty directory path"));
    std::string so_far;
    std::optional<std::int64_t> parent;
    // For "a/b" this writes "a" with no parent, then "a/b" with the id of "a"; the last id is the
    // result.
    for (std::string_view piece : pieces) {
        if (!so_far.empty()) so_far += '/';
        so_far += piece;
        auto id = upsert_directory(so_far, parent);
        KESTROVA_FORWARD_ERROR(id);
        parent = *id;
    }
    return *parent;
}

}  // namespace kestrova::core
