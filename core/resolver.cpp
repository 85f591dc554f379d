/*
 * Fills in target_file_id for stored imports whose text leads to a stored file. candidates
 * collects the unresolved rows for the scope, then resolve_file_relations_in maps path texts to
 * file ids and looks up one key per import. All reading is finished before the write transaction
 * begins, and the commit is reached only when every update has succeeded. An import without a
 * match stays NULL, so a later run can pick it up again.
 */
#include "core/resolver.h"

#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/path.h"
#include "platform/result.h"

namespace kestrova::core {

namespace {

// The column order must match the reads in map_row. Each query appends a WHERE clause that begins
// with a space.
constexpr std::string_view kBase =
    "SELECT r.id, r.target_name, f.path AS source_file_path\n"
    "         FROM relations r\n"
    "         JOIN symbols s ON s.id = r.source_id\n"
    "         JOIN files f ON f.id = s.file_id";

struct Candidate {
    std::int64_t id = 0;
    std::string target;
    std::string source_path;
};

[[nodiscard]] Result<Candidate> map_row(const Statement& row) {
    Candidate c;
    KESTROVA_TRY(row.read_columns(0, c.id, c.target, c.source_path));
    return c;
}

std::string_view trim_all(std::string_view s, char c) {
    while (!s.empty() && s.front() == c) s.remove_prefix(1);
    while (!s.empty() && s.back() == c) s.remove_suffix(1);
    return s;
}

std::string_view trim_space(std::string_view s) {
    constexpr std::string_view kSpace = " \t\n\r\v\f";
    const auto first = s.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(kSpace);
    return s.substr(first, last - first + 1);
}

[[nodiscard]] Result<std::vector<Candidate>> candidates(Store& store, const ResolveScope& scope) {
    const std::function<Result<Candidate>(const Statement&)> mapper = map_row;
    if (std::holds_alternative<ResolveScopeAll>(scope)) {
        const std::string sql =
            std::string(kBase) + " WHERE r.target_file_id IS NULL AND r.kind = 'imports'";
        return store.query_vec<Candidate>(sql, {}, mapper);
    }
    const auto& file = std::get<ResolveScopeFile>(scope);
    // The unary + keeps SQLite from using an index on target_file_id for this term, which leaves
    // the planner to narrow by other terms such as s.file_id; the comparison itself is unchanged.
    const std::string own = std::string(kBase) +
                            " WHERE +r.target_file_id IS NULL AND r.kind = 'imports' AND "
                            "s.file_id = ?1";
    const SqlValue own_params[] = {file.file_id};
    auto rows = store.query_vec<Candidate>(own, own_params, mapper);
    if (!rows) return rows;
    // For "/w/src/late.ts" the name "late.ts" also finds "./translate.ts". Such extra rows are
    // acceptable because the exact key lookup decides later. The file's own rows are excluded, as
    // the first query already holds them.
    if (file.is_new) {
        const std::string normalized = normalize_db_path(file.path);
        const auto slash = normalized.rfind('/');
        std::string name = slash == std::string::npos ? normalized : normalized.substr(slash + 1);
        const std::string others = std::string(kBase) +
                                   " WHERE r.target_file_id IS NULL AND r.kind = 'imports'\n"
                                   "                           AND s.file_id != ?1 AND "
                                   "instr(r.target_name, ?2) > 0";
        const SqlValue params[] = {file.file_id, std::move(name)};
        auto more = store.query_vec<Candidate>(others, params, mapper);
        if (!more) return more;
        rows->insert(rows->end(), std::make_move_iterator(more->begin()),
                     std::make_move_iterator(more->end()));
    }
    return rows;
}

}  // namespace

Result<std::size_t> resolve_file_relations_in(Store& store, const ResolveScope& scope) {
    auto rows = candidates(store, scope);
    KESTROVA_FORWARD_ERROR(rows);
    if (rows->empty()) return std::size_t{0};

    auto files = store.all_files();
    KESTROVA_FORWARD_ERROR(files);
    // Every stored path and each of its suffixes after a '/'; the first file (by path) to
    // bring a text keeps it.
    std::unordered_map<std::string, std::int64_t> by_path;
    by_path.reserve(files->size() * 8);
    for (const auto& f : *files) {
        // "/w/src/a.ts" is entered as itself, "w/src/a.ts", "src/a.ts" and "a.ts". try_emplace
        // never overwrites, so the order of all_files settles which file owns a shared suffix.
        by_path.try_emplace(f.path, f.id);
        for (std::size_t at = f.path.find('/'); at != std::string::npos;
             at = f.path.find('/', at + 1)) {
            by_path.try_emplace(f.path.substr(at + 1), f.id);
        }
    }

    auto tx = store.begin_write();
    KESTROVA_FORWARD_ERROR(tx);
    std::size_t resolved = 0;
    for (const auto& row : *rows) {
        // Outer spaces go before the quotes, so spaces just inside the quotes stay. The view
        // points into row.
        std::string_view target = trim_all(trim_all(trim_space(row.target), '"'), '\'');
        if (!looks_like_file_path(target)) continue;
        const std::string source = normalize_db_path(row.source_path);
        const auto slash = source.rfind('/');
        const std::string dir =
            slash == std::string::npos || slash == 0 ? std::string() : source.substr(0, slash);
        const std::string joined =
            dir.empty() ? std::string(target) : dir + "/" + std::string(target);
        // With source "/w/src/app.ts" and target "../lib.h", joined is "/w/src/../lib.h" and the
        // key "w/lib.h". The leading slash is gone, so an absolute stored path is found through
        // its suffix entry and not its full text.
        const std::string key = normalize_relative_path(joined);
        if (by_path.empty()) continue;
        const auto hit = by_path.find(key);
        if (hit == by_path.end()) continue;
        auto update =
            store.prepare_cached("UPDATE relations SET target_file_id = ?1 WHERE id = ?2");
        KESTROVA_FORWARD_ERROR(update);
        KESTROVA_TRY(update->bind(1, hit->second));
        KESTROVA_TRY(update->bind(2, row.id));
        auto stepped = update->step();
        KESTROVA_FORWARD_ERROR(stepped);
        // An UPDATE without RETURNING yields no rows, so a row here is treated as an error, and
        // the return skips the commit.
        if (*stepped) {
            return std::unexpected(KestrovaError::Database("Execute returned results"));
        }
        ++resolved;
    }
    KESTROVA_TRY(std::move(*tx).commit());
    return resolved;
}

}  // namespace kestrova::core
