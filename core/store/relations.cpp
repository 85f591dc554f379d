#include "core/store/rows.h"
#include "core/store/store.h"
#include "languages/kinds.h"

namespace kestrova_core::store {

Result<void> Store::clear_relations_for_file(std::int64_t file_id) {
    auto stmt = prepare_cached(
        "DELETE FROM relations WHERE source_id IN (SELECT id FROM symbols WHERE file_id = ?1)");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind(1, file_id); !b) return b;
    return stmt->run();
}

Result<void> Store::insert_relations(std::span<const parser::types::ExtractedRelation> relations,
                                     std::span<const std::int64_t> symbol_ids) {
    auto scope = begin_write();
    if (!scope) return std::unexpected(scope.error());
    for (const parser::types::ExtractedRelation& rel : relations) {
        if (!rel.source || *rel.source >= symbol_ids.size()) continue;
        const std::int64_t source_id = symbol_ids[*rel.source];

        std::optional<std::int64_t> target_id;
        {
            auto lookup = prepare_cached("SELECT id FROM symbols WHERE name = ?1 LIMIT 1");
            if (!lookup) return std::unexpected(lookup.error());
            if (auto b = lookup->bind(1, std::string_view(rel.target_name)); !b) {
                return std::unexpected(b.error());
            }
            auto row = lookup->step();
            if (!row) return std::unexpected(row.error());
            if (*row) {
                auto id = lookup->get_i64(0);
                if (!id) return std::unexpected(id.error());
                target_id = *id;
            }
        }
        auto line = rows::checked_i64(rel.line);
        if (!line) return std::unexpected(line.error());
        auto col = rows::checked_i64(rel.col);
        if (!col) return std::unexpected(col.error());

        auto stmt = prepare_cached(
            "INSERT INTO relations (source_id, target_id, target_name, kind, line, col) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
        if (!stmt) return std::unexpected(stmt.error());
        Result<void> bound = stmt->bind(1, source_id);
        if (bound) bound = stmt->bind(2, target_id);
        if (bound) bound = stmt->bind(3, std::string_view(rel.target_name));
        if (bound) bound = stmt->bind(4, kestrova_languages::word(rel.kind));
        if (bound) bound = stmt->bind(5, *line);
        if (bound) bound = stmt->bind(6, *col);
        if (!bound) return std::unexpected(bound.error());
        if (auto r = stmt->run(); !r) return std::unexpected(r.error());
    }
    return std::move(*scope).commit();
}

}  // namespace kestrova_core::store
